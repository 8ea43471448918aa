// The bridge core against a real mosquitto: declarations and events handed
// in as the watch hands them, an MQTT client on the other side.
#include "bridge.h"

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mosquitto_fixture.h"
#include "service_events.h"
#include "watch.h"

namespace {

using namespace wymqtt_test;
using wymqtt::Bridge;

// Each declaration is its producer's first.
const std::string kStateTopic = "cam/onvif-ej/app7/1/&1";
// declare_port(8, ...) names its producer "app8 Producer". Without a plain string key the path is
// the application and the producer's own id, app8/1, and the source Port=1 adds "/&1".
const std::string kEventTopic = "cam/onvif-ej/app8/1/&1";

// Values reach build as text, TRUE as "1". p and a are named variables because the key list holds
// bare pointers into them while build runs.
ServiceEventPtr port_event(gint port, gboolean active) {
  const std::string p = std::to_string(port), a = std::to_string(active);
  return build({{"tns1", "Port", EVENT_TYPE_INT, kSource, p.c_str()},
                {"tns1", "Active", EVENT_TYPE_BOOL, kData, a.c_str()}});
}

// The exact JSON expected for port_event(1, active), its fixed time included. Events for other
// ports, or stamped by the service itself, have to be compared in another way.
std::string port_payload(gboolean active) {
  return std::string(R"({"UtcTime":"2023-11-14T22:13:20Z","Source":{"Port":1},"Data":{"Active":)") +
         (active ? "true" : "false") + "}}";
}

// The retain flag as a subscriber sees it: a broker sets it on what it had stored before the
// subscription and leaves it off what it passes on as it comes in. kEither is for tests where the
// subscription and the publish race.
enum Retain { kLive, kRetained, kEither };

// Looks through everything received so far, so a match may be older than the step just taken.
// Tests that see the same payload twice on a topic look at its last message instead.
bool has(const std::vector<Received> &messages, const std::string &topic,
         const std::string &payload, Retain retain) {
  for (const Received &r : messages)
    if (r.topic == topic && r.payload == payload &&
        (retain == kEither || r.retain == (retain == kRetained)))
      return true;
  return false;
}

// Runs a Bridge on a main context of its own, which moves only while the test iterates it in
// run_until. A test can therefore hand in any number of declarations and events first and know
// that the bridge has not worked on them yet. Settings in config_ take effect if they are changed
// between SetUp and start_bridge.
class BridgeCore : public testing::Test {
 protected:
  void SetUp() override {
    mosquitto_lib_init();
    ASSERT_TRUE(broker_.start());
    context_ = g_main_context_new();
    config_.host = "127.0.0.1";
    config_.port = broker_.port();
    config_.topic_prefix = "cam";
    config_.client_id = "bridge-under-test";
  }

  void TearDown() override {
    // The bridge goes first, as it still uses the context and the mosquitto library released
    // below. With it gone nothing more is logged, so the text added to a failure is complete.
    bridge_.reset();
    g_main_context_unref(context_);
    mosquitto_lib_cleanup();
    if (HasFailure()) ADD_FAILURE() << "the bridge logged:\n" << log_.text();
  }

  // Returns once the broker has accepted the connection, not merely once it was asked for. The
  // error message is read only if start fails, as gtest evaluates what is streamed into an
  // assertion only then.
  void start_bridge() {
    bridge_ = std::make_unique<Bridge>(config_, context_);
    GError *error = nullptr;
    ASSERT_TRUE(bridge_->start(&error)) << error->message;
    ASSERT_TRUE(run_until([&] { return bridge_->connected(); }));
  }

  // The only place where this fixture lets the bridge work. It gives false when done has not come
  // true in the time iterate_until allows, so its result has to be asserted.
  bool run_until(const std::function<bool()> &done) { return iterate_until(context_, done); }

  // Runs the bridge until the client has a message.
  bool run_until_received(Client &client, const std::string &topic, const std::string &payload,
                          Retain retain) {
    return run_until([&] { return has(client.messages(), topic, payload, retain); });
  }

  std::unique_ptr<Client> subscriber(const std::string &filter = "cam/#") {
    auto client = Client::subscribed(broker_.port(), filter);
    // EXPECT and not ASSERT, because gtest's fatal assertions return from the function without a
    // value and so fit only void functions.
    EXPECT_TRUE(client);
    return client;
  }

  // Port has a declared value but Active has none, and a declared state needs at least one data
  // value. A stateful declaration made here therefore publishes nothing until its first event.
  void declare_port(guint id, bool stateful) {
    const std::string producer = "app" + std::to_string(id) + " Producer";
    bridge_->declared(declare({{"tns1", "Port", EVENT_TYPE_INT, kSource, "1"},
                               {"tns1", "Active", EVENT_TYPE_BOOL, kData, nullptr}},
                              id, stateful, producer.c_str()));
  }

  // Before the bridge: its threads log until it is gone.
  LogCapture log_;
  Broker broker_;
  GMainContext *context_ = nullptr;
  wymqtt::Config config_;
  std::unique_ptr<Bridge> bridge_;
};

TEST_F(BridgeCore, StatefulEventIsRetainedForLateSubscribersAndClearedAtItsEnd) {
  start_bridge();
  auto early = subscriber();
  declare_port(7, true);
  // release() gives up the test's ownership of the event in favour of the bridge.
  bridge_->event(7, port_event(1, TRUE).release());
  // Once it has reached one subscriber the broker retains it for the next.
  ASSERT_TRUE(run_until_received(*early, kStateTopic, port_payload(TRUE), kLive));

  auto late = subscriber();
  ASSERT_TRUE(run_until_received(*late, kStateTopic, port_payload(TRUE), kRetained));
  EXPECT_EQ(late->on(kStateTopic).front().content_type, "application/json");
  EXPECT_EQ(late->on(kStateTopic).front().qos, 1);
  ASSERT_TRUE(run_until_received(*late, "cam/status", "online", kRetained));

  bridge_->ended(7);
  ASSERT_TRUE(run_until_received(*late, kStateTopic, "", kLive));
  auto later = subscriber();
  // The check for absence needs the sync: without it an empty list could just mean that the broker
  // had not answered yet.
  ASSERT_TRUE(later->sync());
  EXPECT_TRUE(later->on(kStateTopic).empty());
}

// Hands in two states and the end before the first iteration and expects all three messages, in
// order. A queue that kept only the newest message of a topic would show the clear alone.
TEST_F(BridgeCore, EveryChangeReachesALiveSubscriberBeforeTheClear) {
  start_bridge();
  auto client = subscriber();
  // All handed over before the bridge runs: nothing is coalesced while the
  // broker keeps up.
  declare_port(7, true);
  bridge_->event(7, port_event(1, TRUE).release());
  bridge_->event(7, port_event(1, FALSE).release());
  bridge_->ended(7);
  // The clear is the last of the three, so once it is here the list below is complete.
  ASSERT_TRUE(run_until_received(*client, kStateTopic, "", kLive));
  std::vector<std::string> payloads;
  for (const Received &r : client->on(kStateTopic)) payloads.push_back(r.payload);
  EXPECT_EQ(payloads, (std::vector<std::string>{port_payload(TRUE), port_payload(FALSE), ""}));
}

// The second declaration has the same id and identity, so the table returns early and keeps the
// first entry with its topics. Had a fresh entry replaced it without taking over its share, the
// end would find no topic to clear and the state would stay on the broker.
TEST_F(BridgeCore, DeclaredAgainKeepsTheTopicsItsEndClears) {
  start_bridge();
  auto client = subscriber();
  declare_port(7, true);
  bridge_->event(7, port_event(1, TRUE).release());
  ASSERT_TRUE(run_until_received(*client, kStateTopic, port_payload(TRUE), kLive));
  declare_port(7, true);  // as a watch replays it after the daemon came back
  bridge_->ended(7);
  ASSERT_TRUE(run_until_received(*client, kStateTopic, "", kLive));
}

// Two producers declare the same plain string key, so both paths are "Door" and both instances own
// one topic. Their shares get the orders 1 (TRUE) and 2 (FALSE); ending 9 leaves the share of 7 as
// the latest, which differs from the message on the topic and is published again; ending 7 leaves
// none, which is the clear.
TEST_F(BridgeCore, TopicSharedByTwoInstancesHoldsTheLatestLiveStateUntilTheLastEnds) {
  start_bridge();
  auto client = subscriber();
  const std::vector<K> door = {{nullptr, "Topic", EVENT_TYPE_STRING, nullptr, "Door"},
                               {"tns1", "Port", EVENT_TYPE_INT, kSource, "1"},
                               {"tns1", "Active", EVENT_TYPE_BOOL, kData, nullptr}};
  const std::string topic = "cam/onvif-ej/Door/&1";
  auto event = [&](gboolean active) {
    ServiceEventPtr e = build({{nullptr, "Topic", EVENT_TYPE_STRING, nullptr, "Door"},
                               {"tns1", "Port", EVENT_TYPE_INT, kSource, "1"},
                               {"tns1", "Active", EVENT_TYPE_BOOL, kData, active ? "1" : "0"}});
    // Bare, since each result goes straight into bridge_->event, which takes it over.
    return e.release();
  };
  bridge_->declared(declare(door, 7, true, "one Producer"));
  bridge_->declared(declare(door, 9, true, "two Producer"));
  bridge_->event(7, event(TRUE));
  bridge_->event(9, event(FALSE));
  ASSERT_TRUE(run_until_received(*client, topic, port_payload(FALSE), kLive));
  // The one that published last ends: the other's state is back.
  bridge_->ended(9);
  // The last message is looked at, because TRUE was already received at the start and
  // run_until_received would be content with that one. back() is valid here: the wait above saw a
  // message on the topic.
  ASSERT_TRUE(run_until([&] { return client->on(topic).back().payload == port_payload(TRUE); }));
  bridge_->ended(7);
  ASSERT_TRUE(run_until_received(*client, topic, "", kLive));
  std::vector<std::string> payloads;
  for (const Received &r : client->on(topic)) payloads.push_back(r.payload);
  EXPECT_EQ(payloads, (std::vector<std::string>{port_payload(TRUE), port_payload(FALSE),
                                                port_payload(TRUE), ""}));
}

TEST_F(BridgeCore, SnapshotClearsRetainedTopicsNoLiveInstanceOwnsAndKeepsTheLiveOnes) {
  Client other(broker_.port());
  ASSERT_TRUE(other.connect());
  // One topic of each kind: under the prefix but owned by nobody, under the prefix and about to be
  // owned by declaration 7, and outside the prefix, which the bridge has to leave alone.
  const std::string stale = "cam/onvif-ej/gone/1/&1", elsewhere = "other/onvif-ej/x";
  for (const std::string &t : {stale, kStateTopic, elsewhere})
    ASSERT_TRUE(other.publish(t, port_payload(TRUE), true));
  start_bridge();
  bridge_->begin_snapshot();
  // Declared and given a state before the snapshot ends, so its topic is already in the table when
  // the broker's retained topics are compared with it.
  declare_port(7, true);
  bridge_->event(7, port_event(1, FALSE).release());
  bridge_->end_snapshot();
  // Exactly one: only the stale topic is cleared. The live one gets its new state over the old
  // message and the one outside the prefix is passed over.
  ASSERT_TRUE(run_until([&] { return bridge_->counters().cleared_stale.load() == 1; }));
  // Waited for apart from the counter, as the broker may drop the message later than the bridge
  // counts it. "cam/status" is in the list because the bridge retains its own status there.
  ASSERT_TRUE(run_until([&] {
    return retained_topics(broker_.port(), "#") ==
           std::vector<std::string>{"cam/onvif-ej/app7/1/&1", "cam/status", elsewhere};
  })) << testing::PrintToString(retained_topics(broker_.port(), "#"));
  // A declaration the next snapshot does not hand over again is gone.
  bridge_->begin_snapshot();
  // Nothing is declared in between, so declaration 7 is still in previous_ when the snapshot
  // closes, and its share is dropped.
  bridge_->end_snapshot();
  ASSERT_TRUE(run_until([&] { return retained_topics(broker_.port(), "cam/onvif-ej/#").empty(); }));
}

// The configs as Home Assistant's MQTT discovery reads them: the topic
// <prefix>/<component>/<node_id>/<object_id>/config with ids of [a-zA-Z0-9_-],
// a JSON object holding what the component requires.
struct Discovered {
  // For "homeassistant/sensor/bridge-under-test/gone/config" these are "sensor",
  // "bridge-under-test" and "gone".
  std::string component, node, object;
  JsonObject *config;  // owned by parser
  std::unique_ptr<JsonParser, wy::Deleter<g_object_unref>> parser;
};

// Splits the topic first and parses the payload only if its shape is right. d keeps the parser as
// well as the object, because the object lives in the tree the parser owns. When only the payload
// is bad the names in d are already set, so d is to be used only after true.
bool discovered(const Received &r, Discovered *d) {
  gchar **parts = g_strsplit(r.topic.c_str(), "/", -1);
  // The length is tested first, so parts[4] is read only when there are five levels.
  const bool shaped = g_strv_length(parts) == 5 && std::string_view(parts[0]) == "homeassistant" &&
                      std::string_view(parts[4]) == "config";
  // An empty level fails too; without the first test all_of would accept it, as it is true for an
  // empty range.
  auto id = [](const gchar *text) {
    return *text && std::all_of(text, text + strlen(text),
                                [](char c) { return g_ascii_isalnum(c) || c == '_' || c == '-'; });
  };
  const bool ok = shaped && id(parts[2]) && id(parts[3]);
  if (ok) {
    d->component = parts[1];
    d->node = parts[2];
    d->object = parts[3];
  }
  // The names were copied into d above, so the array can go before the early return below.
  g_strfreev(parts);
  if (!ok) return false;
  d->parser.reset(json_parser_new());
  if (!json_parser_load_from_data(d->parser.get(), r.payload.data(),
                                  static_cast<gssize>(r.payload.size()), nullptr))
    return false;
  JsonNode *root = json_parser_get_root(d->parser.get());
  if (!JSON_NODE_HOLDS_OBJECT(root)) return false;
  // Borrowed: this getter adds no reference, which is why d->parser has to outlive every use of
  // config.
  d->config = json_node_get_object(root);
  return true;
}

// A missing member reads as "", so a test for a non-empty value also proves that the member is
// there.
std::string member(JsonObject *o, const gchar *name) {
  return std::string(
      json_object_has_member(o, name) ? wy::view(json_object_get_string_member(o, name)) : "");
}

TEST_F(BridgeCore, HomeAssistantDiscoveryConfigsForStatesAndTriggersComeAndGo) {
  // Set before the start, since the bridge gets its settings when it is made.
  config_.discovery = true;
  start_bridge();
  auto ha = subscriber("homeassistant/#");
  // The data keys have no declared values, so there is no declared state, and the configs for
  // Active and Level appear only with the event below. The trigger of the stateless declaration 8
  // comes with the declaration itself.
  bridge_->declared(declare({{"tns1", "Port", EVENT_TYPE_INT, kSource, "1"},
                             {"tns1", "Active", EVENT_TYPE_BOOL, kData, nullptr},
                             {"tns1", "Level", EVENT_TYPE_DOUBLE, kData, nullptr},
                             {"tns1", "Name", EVENT_TYPE_STRING, kData, nullptr}},
                            7, true, "app7 Producer"));
  declare_port(8, false);
  bridge_->event(7, build({{"tns1", "Port", EVENT_TYPE_INT, kSource, "1"},
                           {"tns1", "Active", EVENT_TYPE_BOOL, kData, "1"},
                           {"tns1", "Level", EVENT_TYPE_DOUBLE, kData, "0.5"},
                           {"tns1", "Name", EVENT_TYPE_STRING, kData, "n"}})
                        .release());
  // Waits for at least three; the exact count is checked after the loop, where one config too many
  // would show.
  ASSERT_TRUE(run_until([&] { return ha->count() >= 3; }));
  std::map<std::string, std::string> objects;  // component -> config topic
  for (const Received &r : ha->messages()) {
    Discovered d;
    ASSERT_TRUE(discovered(r, &d)) << r.topic << " " << r.payload;
    EXPECT_EQ(d.node, "bridge-under-test");
    JsonObject *device = json_object_get_object_member(d.config, "device");
    ASSERT_TRUE(device) << r.payload;
    EXPECT_EQ(member(device, "name"), "bridge-under-test");
    EXPECT_EQ(json_array_get_length(json_object_get_array_member(device, "identifiers")), 1u);
    // Keyed by component, so three entries at the end mean three different components, not one
    // config received again.
    objects[d.component] = r.topic;
    if (d.component == "device_automation") {
      EXPECT_EQ(member(d.config, "automation_type"), "trigger");
      // Events of declaration 8 go to its path followed by the source levels, such as
      // "cam/onvif-ej/app8/1/&1". The wildcard covers them for any source value.
      EXPECT_EQ(member(d.config, "topic"), "cam/onvif-ej/app8/1/#");
      EXPECT_FALSE(member(d.config, "type").empty());
      EXPECT_FALSE(member(d.config, "subtype").empty());
      continue;
    }
    EXPECT_EQ(member(d.config, "state_topic"), kStateTopic);
    EXPECT_EQ(member(d.config, "availability_topic"), "cam/status");
    EXPECT_EQ(member(d.config, "payload_available"), "online");
    EXPECT_FALSE(member(d.config, "unique_id").empty());
    // The boolean becomes the binary sensor and the number the sensor, so the component tells
    // which key the config has to read.
    const std::string key = d.component == "binary_sensor" ? "Active" : "Level";
    // JSON carries the boolean as true or false, while Home Assistant's binary sensor expects ON
    // or OFF by default, so the template translates. A number is passed on as it is.
    EXPECT_EQ(member(d.config, "value_template"),
              d.component == "binary_sensor" ? "{{ 'ON' if value_json.Data['Active'] else 'OFF' }}"
                                             : "{{ value_json.Data['Level'] }}");
  }
  // A boolean, a number and a trigger; the string key has none.
  EXPECT_EQ(objects.size(), 3u);
  EXPECT_EQ(ha->count(), 3u);
  std::vector<std::string> retained;
  for (const auto &[component, topic] : objects) retained.push_back(topic);
  // Sorted so that the two lists can be compared directly; equality shows that each config was
  // also retained, not just sent.
  std::sort(retained.begin(), retained.end());
  EXPECT_EQ(retained_topics(broker_.port(), "homeassistant/#"), retained);
  // Configs are shares in the same table as states, so ending both declarations has to clear all
  // three.
  bridge_->ended(7);
  bridge_->ended(8);
  ASSERT_TRUE(
      run_until([&] { return retained_topics(broker_.port(), "homeassistant/#").empty(); }));

  // Configs of this node that no instance owns go when the bridge
  // reconciles; another node's stay.
  Client other(broker_.port());
  ASSERT_TRUE(other.connect());
  // The two differ in the node level: the bridge may clear only those under its own client id.
  const std::string mine = "homeassistant/sensor/bridge-under-test/gone/config",
                    theirs = "homeassistant/sensor/other-node/x/config";
  ASSERT_TRUE(other.publish(mine, "{}", true));
  ASSERT_TRUE(other.publish(theirs, "{}", true));
  // An empty snapshot is enough: once it is closed the table counts as the service's whole state,
  // and what it does not hold can be cleared.
  bridge_->begin_snapshot();
  bridge_->end_snapshot();
  ASSERT_TRUE(run_until([&] {
    return retained_topics(broker_.port(), "homeassistant/#") == std::vector<std::string>{theirs};
  })) << testing::PrintToString(retained_topics(broker_.port(), "homeassistant/#"));
}

TEST_F(BridgeCore, FullHandOverDropsStatelessEventsButKeepsStates) {
  // Ten thousand publishes at valgrind's pace outlast the test subscriber's
  // session with the broker; the bound itself is the same there.
  if (wytest::running_on_valgrind())
    GTEST_SKIP() << "a flood of ten thousand publishes under valgrind";
  config_.max_in_flight = 100000;  // only the hand-over queue is bounded here
  start_bridge();
  auto client = subscriber();
  declare_port(8, false);
  declare_port(7, true);
  // The bridge's thread does not run meanwhile: its queue fills up.
  constexpr int kEvents = 10050, kQueued = 10000 - 2;  // the two declarations take room too
  // The two declarations and the first 9998 events fill the 10000 places, so the remaining 52 of
  // the 10050 are dropped while they are handed in. The counter below can be read at once, without
  // running the bridge.
  for (int i = 0; i < kEvents; i++) bridge_->event(8, port_event(1, TRUE).release());
  // Handed in after the queue is full, and still expected to arrive: the bound applies to
  // stateless events, while a state must not be lost.
  bridge_->event(7, port_event(1, FALSE).release());
  EXPECT_EQ(bridge_->counters().stateless_dropped.load(), guint64(kEvents - kQueued));
  ASSERT_TRUE(run_until_received(*client, kStateTopic, port_payload(FALSE), kLive));
  // Waits for the exact number, so an event lost after it had its place in the queue would fail
  // the test, as would one too many.
  ASSERT_TRUE(run_until([&] { return client->on(kEventTopic).size() == size_t(kQueued); }));
  EXPECT_NE(log_.text().find("dropped 52 stateless events while backed up"), std::string::npos)
      << log_.text();
}

// Sets a QoS and an expiry for stateless events and checks both on the message received. A second
// subscriber then shows that the broker has stored nothing.
TEST_F(BridgeCore, StatelessEventsAreNotRetainedAndExpireWhenConfigured) {
  config_.qos_events = 1;
  config_.message_expiry = 30;
  start_bridge();
  auto client = subscriber();
  declare_port(8, false);
  bridge_->event(8, port_event(1, FALSE).release());
  ASSERT_TRUE(run_until_received(*client, kEventTopic, port_payload(FALSE), kLive));
  const Received r = client->on(kEventTopic).front();
  EXPECT_EQ(r.qos, 1);
  // A broker takes the time a message waited with it off the expiry, so the full 30 relies on a
  // subscriber that is already there.
  EXPECT_EQ(r.expiry, 30);
  EXPECT_EQ(r.content_type, "application/json");

  auto late = subscriber();
  // Gives the broker time to send a retained message, if it had one, before the list is taken as
  // empty.
  ASSERT_TRUE(late->sync());
  EXPECT_TRUE(late->on(kEventTopic).empty());
}

TEST_F(BridgeCore, StatelessEventsKeepTheirPlaceAmongStatesHandedInMeanwhile) {
  // Both at QoS 0: the broker keeps one client's order only within a QoS.
  config_.qos_state = 0;
  start_bridge();
  auto client = subscriber();
  declare_port(7, true);
  declare_port(8, false);
  // From a thread of its own, as the service's callback thread hands them in,
  // while this one runs the bridge: a stateless event that finds a state
  // still waiting must not overtake it.
  constexpr int kRounds = 300;
  // The port goes up with each round, so each event has a topic of its own: the topics alone show
  // the order, and no state replaces an earlier one that still waits. The list begins app7 with 1,
  // app8 with 1, app7 with 2.
  std::vector<std::string> expected;
  for (int i = 1; i <= kRounds; i++)
    for (int app : {7, 8})
      expected.push_back("cam/onvif-ej/app" + std::to_string(app) + "/1/&" + std::to_string(i));
  std::thread service([&] {
    for (int i = 1; i <= kRounds; i++) {
      bridge_->event(7, port_event(i, TRUE).release());
      bridge_->event(8, port_event(i, TRUE).release());
      // The short pauses let this thread catch up now and then, so that stateless events can meet
      // an empty queue as well as one with states waiting.
      if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Leaves out "cam/status", which the subscriber also receives but which has no place in the
  // expected order.
  auto topics = [&] {
    std::vector<std::string> seen;
    for (const Received &r : client->messages())
      if (r.topic.starts_with("cam/onvif-ej/")) seen.push_back(r.topic);
    return seen;
  };
  // The result is kept and asserted only after the join: a failed ASSERT returns from the test,
  // and destroying a thread that was not joined ends the program.
  const bool all = run_until([&] { return topics().size() >= expected.size(); });
  service.join();
  ASSERT_TRUE(all);
  EXPECT_EQ(topics(), expected);
  // Nothing dropped, so the equal lists above are not owed to a missing pair.
  EXPECT_EQ(bridge_->counters().stateless_dropped.load(), 0u);
}

TEST_F(BridgeCore, StatusIsOnlineThenOfflineWhenStopped) {
  // Subscribed before the bridge starts, so "online" comes as a live message and not as a retained
  // one.
  auto client = subscriber("cam/status");
  start_bridge();
  ASSERT_TRUE(run_until_received(*client, "cam/status", "online", kLive));
  bridge_->stop();
  // Waits on the client alone: the bridge is stopped, and its context need not run for the message
  // to arrive.
  ASSERT_TRUE(client->wait_for(
      [](const std::vector<Received> &m) { return has(m, "cam/status", "offline", kLive); }));
  // A later subscriber has to find "offline" stored, in place of the retained "online".
  auto late = subscriber("cam/status");
  ASSERT_TRUE(late->wait_for(
      [](const std::vector<Received> &m) { return has(m, "cam/status", "offline", kRetained); }));
}

TEST_F(BridgeCore, MqttThreeOneOneCarriesTheSameTopicsWithoutProperties) {
  // 4 is the protocol level by which MQTT 3.1.1 names itself; 5 is MQTT 5.
  config_.protocol = 4;
  start_bridge();
  declare_port(7, true);
  bridge_->event(7, port_event(1, TRUE).release());
  // Subscribes after the event was handed in, so the messages can come either way, which is why
  // kEither is used below.
  auto client = subscriber();
  ASSERT_TRUE(run_until_received(*client, kStateTopic, port_payload(TRUE), kEither));
  // The content type is a property, and those came with MQTT 5, so on this connection it has to be
  // empty although the payload is the same JSON.
  EXPECT_EQ(client->on(kStateTopic).front().content_type, "");
  ASSERT_TRUE(run_until_received(*client, "cam/status", "online", kEither));
}

TEST_F(BridgeCore, BrokerStoppedAndStartedKeepsTheLatestStateAndCountsDrops) {
  config_.inbound_topics = {"cmd/#"};
  start_bridge();
  declare_port(7, true);
  declare_port(8, false);
  bridge_->event(7, port_event(1, TRUE).release());
  auto client = subscriber();
  ASSERT_TRUE(run_until_received(*client, kStateTopic, port_payload(TRUE), kLive));
  // This subscriber's session would end with the broker; a new one takes its place after the
  // restart.
  client.reset();

  broker_.stop();
  // Waits until the bridge has noticed, since what is handed in before that would count as sent on
  // a live connection.
  ASSERT_TRUE(run_until([&] { return !bridge_->connected(); }));
  // Many changes of one state while disconnected: only the latest is kept.
  constexpr int kChanges = 1000, kStateless = 50;
  // The last round has i = 999, which is odd, so the state left at the end is FALSE, the one
  // expected after the restart.
  for (int i = 0; i < kChanges; i++) bridge_->event(7, port_event(1, i % 2 == 0).release());
  for (int i = 0; i < kStateless; i++) bridge_->event(8, port_event(1, TRUE).release());
  // The stateless events are not kept for later: all 50 are counted as dropped while the broker is
  // away.
  ASSERT_TRUE(run_until([&] {
    return bridge_->counters().stateless_dropped.load() == static_cast<guint64>(kStateless);
  }));
  // Read once the drops are counted and before the broker is back, so the difference checked below
  // is what the new connection caused.
  const guint64 published = bridge_->counters().published.load();

  ASSERT_TRUE(broker_.start());  // without persistence: nothing retained
  ASSERT_TRUE(run_until([&] { return bridge_->connected(); }));
  // The bridge may publish it again before or after this subscribes.
  auto late = subscriber();
  ASSERT_TRUE(run_until_received(*late, kStateTopic, port_payload(FALSE), kEither));
  ASSERT_TRUE(run_until_received(*late, "cam/status", "online", kEither));
  ASSERT_TRUE(late->sync());
  // One message for a thousand changes: the table keeps one payload for each topic, and the queue
  // holds the topic once.
  EXPECT_EQ(late->on(kStateTopic).size(), 1u);
  // Only the state adds to this counter. The "online" received above went out on the same
  // connection and is not in it.
  EXPECT_EQ(bridge_->counters().published.load(), published + 1);
  EXPECT_EQ(bridge_->counters().stateless_dropped.load(), static_cast<guint64>(kStateless));
  EXPECT_EQ(bridge_->counters().connects.load(), 2u);
  EXPECT_NE(log_.text().find("dropped 50 stateless events while disconnected (50 in all)"),
            std::string::npos)
      << log_.text();

  // Subscribed again on the new connection.
  Client sender(broker_.port());
  ASSERT_TRUE(sender.connect());
  ASSERT_TRUE(run_until([&] {
    // Sent again at each check, because a message that comes in before the bridge has subscribed
    // again reaches nobody.
    sender.publish("cmd/x", "{}");
    return bridge_->counters().inbound.load() > 0;
  }));
}

// Events the service delivers to a consumer of the embedded service.
class Consumer {
 public:
  // Subscribes in the body and not in the initialiser list: by then mu_ and events_ exist, which
  // deliver uses and which are declared after consumer_.
  Consumer() : consumer_(event_consumer_new("test consumer")) {
    SubscribeExpression *all = subscribe_expression_new();
    event_consumer_subscribe(consumer_, all, deliver, this);
    subscribe_expression_free(all);
  }
  // The body runs before the members are destroyed, so the consumer is freed while the mutex and
  // the list it delivers into are still there.
  ~Consumer() { event_consumer_free(consumer_); }

  // Events can be delivered on another thread than the test's, so the list is read under the lock
  // here too.
  size_t size() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  // The text of key name in event i, or "(none)".
  std::string text(size_t i, const gchar *name) {
    // The lock is held to the end, as e belongs to the list. An index past the end throws, and
    // size() - 1 on an empty list is such an index, so callers wait for a first event.
    std::lock_guard lock(mu_);
    const ServiceEvent *e = events_.at(i).get();
    for (guint k = 0; k < event_get_key_count(e); k++) {
      // Compares the name alone, so the first key of that name is taken, whatever its namespace.
      if (g_strcmp0(event_get_key_at(e, k), name)) continue;
      // Large and aligned enough for a pointer as well as for a 32-bit integer. The accessor
      // writes the value as raw bytes, and memcpy then reads them as the type the key has.
      alignas(8) unsigned char raw[8] = {};
      event_get_typed_value_at(e, k, raw);
      gint32 n;
      const gchar *s;
      switch (event_get_type_at(e, k)) {
        case EVENT_TYPE_STRING: memcpy(&s, raw, sizeof s); return s ? s : "(unset)";
        // Every type but the string is read as a 32-bit integer, so a true boolean comes out as
        // "1". That fits the integer and boolean keys the tests ask for.
        default: memcpy(&n, raw, sizeof n); return std::to_string(n);
      }
    }
    return "(none)";
  }

 private:
  // Static, as the service calls it through a plain function pointer; self is the this given at
  // the subscription. The smart pointer put into events_ owns the event from here on.
  static void deliver(ServiceEvent *event, gpointer self) {
    auto *c = static_cast<Consumer *>(self);
    std::lock_guard lock(c->mu_);
    c->events_.emplace_back(event);
  }

  EventConsumer *consumer_;
  std::mutex mu_;
  std::vector<ServiceEventPtr> events_;
};

TEST_F(BridgeCore, InboundMessagesBecomeEventsAndMalformedOnesAreCountedAndDropped) {
  config_.inbound_topics = {"cmd/#"};
  Consumer consumer;
  start_bridge();
  Client client(broker_.port());
  ASSERT_TRUE(client.connect());
  // Each fails for its own reason: unfinished JSON, an array instead of an object, an array as a
  // data value, nesting 64 deep, bytes that are not UTF-8, and a payload of 300 KiB.
  const std::vector<std::string> bad = {
      "{",
      "[]",
      "{\"Data\":{\"a\":[1]}}",
      std::string(64, '{'),
      "\xff\xfe",
      std::string(300 * 1024, ' ')};  // refused before it is copied
  // The bridge subscribes in its connect callback: retry until it is there.
  ASSERT_TRUE(run_until([&] {
    client.publish("cmd/light", R"({"Source":{"Port":2},"Data":{"On":true}})");
    return consumer.size() > 0;
  }));
  // The MQTT topic becomes the event's Topic key. Event 0 is looked at because the retries above
  // may have made more than one.
  EXPECT_EQ(consumer.text(0, "Topic"), "cmd/light");
  EXPECT_EQ(consumer.text(0, "Port"), "2");
  EXPECT_EQ(consumer.text(0, "On"), "1");

  // Messages of one client are handled in order: the bad ones are behind the
  // bridge once the good one after them is an event.
  for (const std::string &payload : bad) ASSERT_TRUE(client.publish("cmd/x", payload));
  // An object as a value becomes XML text: the member "a" is the element, and "@k" inside it is
  // the attribute k of that element.
  ASSERT_TRUE(client.publish("cmd/y/z", R"({"Data":{"Box":{"a":{"@k":"v"}}}})"));
  ASSERT_TRUE(run_until([&] { return consumer.text(consumer.size() - 1, "Topic") == "cmd/y/z"; }));
  // Exactly one count for each bad payload, so none of them was skipped silently and neither good
  // message was counted.
  EXPECT_EQ(bridge_->counters().malformed.load(), bad.size());
  EXPECT_EQ(consumer.text(consumer.size() - 1, "Box"), "<a k=\"v\"></a>");
}

// On 3.1.1 the bridge hears its own publishes; an inbound filter over its
// prefix still makes no events of them. A retained command is the past: it
// is not carried out at connection unless asked; an empty message clears a
// retained one and is no error.
TEST_F(BridgeCore, InboundIgnoresItsOwnPrefixRetainedCommandsAndClears) {
  for (const bool retained : {false, true}) {
    SCOPED_TRACE(retained ? "retained=true" : "retained=false");
    config_.protocol = 4;
    config_.inbound_topics = {"#"};
    config_.inbound_retained = retained;
    Consumer consumer;
    Client sender(broker_.port());
    ASSERT_TRUE(sender.connect());
    // Retained before the bridge is there, so the broker delivers it at the subscription with its
    // retain flag set, which tells it from a command given now.
    ASSERT_TRUE(sender.publish("cmd/old", R"({"Data":{"On":true}})", true));
    start_bridge();
    auto watcher = subscriber();
    declare_port(7, true);
    bridge_->event(7, port_event(1, TRUE).release());
    // Echoed to the bridge before the messages below reach it.
    ASSERT_TRUE(run_until_received(*watcher, kStateTopic, port_payload(TRUE), kLive));
    ASSERT_TRUE(sender.publish("cmd/old", "", true));  // clears it
    ASSERT_TRUE(sender.publish("cmd/new", R"({"Data":{"On":false}})"));
    // The sender's messages are handled in order, so once cmd/new is the last event the clear
    // before it has been dealt with too.
    ASSERT_TRUE(run_until([&] {
      return consumer.size() > 0 && consumer.text(consumer.size() - 1, "Topic") == "cmd/new";
    }));
    // With retained commands asked for these are cmd/old and cmd/new, otherwise cmd/new alone. The
    // echoed state and the empty message would each show up as one more.
    EXPECT_EQ(consumer.size(), retained ? 2u : 1u);
    if (retained) {
      EXPECT_EQ(consumer.text(0, "Topic"), "cmd/old");
    }
    EXPECT_EQ(bridge_->counters().malformed.load(), 0u);
    // The next pass starts a bridge with the same client id, and a broker drops the older of two
    // connections with one id, so this one has to be gone first.
    bridge_.reset();
  }
}

}  // namespace

namespace {

// The whole path in one process: an application's handler declares and sends
// through the embedded service, whose watch feeds the bridge.
class BridgeWatched : public BridgeCore {
 protected:
  void SetUp() override {
    BridgeCore::SetUp();
    handler_ = wy_event_handler_new();
  }
  void TearDown() override {
    // The watch goes first, as it feeds the bridge that the base class destroys at the end; the
    // handler that declares and sends goes between them.
    watch_.reset();
    if (handler_) wy_event_handler_free(handler_);
    BridgeCore::TearDown();
  }

  // The bridge has to exist before the watch, which is started on a reference to it. From then on
  // declarations and events come from the service and not from the test.
  void start_watched() {
    start_bridge();
    GError *error = nullptr;
    watch_ = wymqtt::Watch::start(*bridge_, config_, &error);
    ASSERT_TRUE(watch_) << error->message;
  }

  // Declares Port (source) and Active (data); returns the declaration id.
  guint declare_port(bool stateless) {
    // The flag is the reverse of the one in BridgeCore's declare_port, which this hides: true
    // means stateless here. Both values are set, so a stateful declaration carries a state of its
    // own, Port 1 and Active false.
    wy::SetPtr set(port_set(1, FALSE));
    guint id = 0;
    GError *error = nullptr;
    EXPECT_TRUE(
        wy_event_handler_declare(handler_, set.get(), stateless, &id, nullptr, nullptr, &error));
    return id;
  }

  void send(guint id, gint32 port, gboolean active) {
    wy::SetPtr set(port_set(port, active));
    wy::EventPtr event(wy_event_new(set.get(), nullptr));
    EXPECT_TRUE(wy_event_handler_send_event(handler_, id, event.get(), nullptr));
  }

  static WYEventKeyValueSet *port_set(gint32 port, gboolean active) {
    WYEventKeyValueSet *set = wy_event_key_value_set_new();
    // The arguments go in fours, key, namespace, address of the value and its type, and a null
    // pointer ends the list. Leaving it out would make the call read past its arguments.
    wy_event_key_value_set_add_key_values(set, nullptr, "Port", "tns1", &port, WY_VALUE_TYPE_INT,
                                          "Active", "tns1", &active, WY_VALUE_TYPE_BOOL, nullptr);
    // The marks decide where a value ends up: the source Port becomes a topic level, and Active
    // goes into the data of the payload.
    wy_event_key_value_set_mark_as_source(set, "Port", "tns1", nullptr);
    wy_event_key_value_set_mark_as_data(set, "Active", "tns1", nullptr);
    return set;
  }

  // The test program's declaration (its own id, after any the bridge's
  // inbound side declared first) with source PORT.
  static bool topic_of(const std::vector<Received> &messages, gint port, std::string *topic) {
    const std::string program = "cam/onvif-ej/bridge_bridge_test/";
    const std::string source = "/&" + std::to_string(port);
    // The first '/' after the program has to be the one that starts the source, which allows
    // exactly one level, the declaration's own id, in between. In
    // "cam/onvif-ej/bridge_bridge_test/2/&1" the prefix is 32 characters, the next '/' is at 33,
    // and 36 - 3 is 33 too. Without a match, topic is left as it was.
    for (const Received &r : messages)
      if (r.topic.starts_with(program) && r.topic.ends_with(source) &&
          r.topic.find('/', program.size()) == r.topic.size() - source.size()) {
        *topic = r.topic;
        return true;
      }
    return false;
  }

  WYEventHandler *handler_ = nullptr;
  std::unique_ptr<wymqtt::Watch> watch_;
};

TEST_F(BridgeWatched, StatefulDeclarationIsRetainedAndItsUndeclareClearsIt) {
  // Subscribed before the declaration, so that the declared state and each change come in as live
  // messages.
  auto client = subscriber("cam/onvif-ej/#");
  start_watched();
  const guint id = declare_port(false);
  // Its declared state is published at once.
  std::string topic;
  ASSERT_TRUE(run_until([&] { return topic_of(client->messages(), 1, &topic); }));
  // Only the end is compared, since the payload begins with the time at which the declaration was
  // read.
  EXPECT_TRUE(client->on(topic).front().payload.ends_with(
      R"("Source":{"Port":1},"Data":{"Active":false}})"))
      << client->on(topic).front().payload;
  send(id, 1, TRUE);
  std::string payload;
  ASSERT_TRUE(run_until([&] {
    // Kept whole, with its time, so that the late subscriber below can be held to the very same
    // message.
    payload = client->on(topic).back().payload;
    return payload.ends_with(R"("Source":{"Port":1},"Data":{"Active":true}})");
  }));

  auto late = subscriber("cam/onvif-ej/#");
  ASSERT_TRUE(run_until([&] { return has(late->messages(), topic, payload, kRetained); }));

  // Undeclaring in the service has to come through the watch as the end of the declaration, which
  // drops its share and clears the topic.
  ASSERT_TRUE(wy_event_handler_undeclare(handler_, id, nullptr));
  ASSERT_TRUE(run_until([&] { return has(late->messages(), topic, "", kLive); }));
}

TEST_F(BridgeWatched, FilterPassesOnlyMatchingEvents) {
  // Set before start_watched, which hands the settings to the watch as well as to the bridge.
  config_.filter_words = {"tns1:Port=2"};
  auto client = subscriber("cam/#");
  start_watched();
  const guint id = declare_port(true);
  // The event that must not pass is sent first: when the one for port 2 has arrived, the one for
  // port 1 would have arrived before it.
  send(id, 1, TRUE);
  send(id, 2, TRUE);
  std::string topic;
  ASSERT_TRUE(run_until([&] { return topic_of(client->messages(), 2, &topic); }));
  EXPECT_FALSE(topic_of(client->messages(), 1, &topic));
}

TEST_F(BridgeWatched, StateThatLeavesTheFilterClearsItsTopic) {
  config_.filter_words = {"tns1:Active=1"};
  auto client = subscriber("cam/onvif-ej/#");
  start_watched();
  const guint id = declare_port(false);  // declared inactive: not published
  send(id, 1, TRUE);
  std::string topic;
  ASSERT_TRUE(run_until([&] { return topic_of(client->messages(), 1, &topic); }));
  // The event no longer matches, so the instance is taken off its topic. It was the only one
  // there, and an empty message goes out instead of the new state.
  send(id, 1, FALSE);
  ASSERT_TRUE(run_until([&] { return has(client->messages(), topic, "", kLive); }));
  // Two messages, the active state and the clear. A third would mean that the inactive state had
  // been published, at the declaration or later.
  ASSERT_EQ(client->on(topic).size(), 2u);
  EXPECT_TRUE(client->on(topic).front().payload.ends_with(R"("Data":{"Active":true}})"));
}

TEST_F(BridgeWatched, OwnInboundEventsStayOffMqtt) {
  config_.inbound_topics = {"cmd/#"};
  auto client = subscriber("cam/#");
  start_watched();
  Client sender(broker_.port());
  ASSERT_TRUE(sender.connect());
  // Tried again until one message has become an event, since those sent before the bridge has
  // subscribed are lost.
  ASSERT_TRUE(run_until([&] {
    sender.publish("cmd/light", R"({"Source":{"Port":2},"Data":{"On":true}})");
    return bridge_->counters().inbound.load() > 0;
  }));
  // An event sent after the inbound one is published once the inbound one
  // has been through the bridge.
  const guint id = declare_port(true);
  send(id, 3, TRUE);
  std::string topic;
  ASSERT_TRUE(run_until([&] { return topic_of(client->messages(), 3, &topic); }));
  for (const Received &r : client->messages())
    EXPECT_EQ(r.topic.find(wymqtt::kInboundProducerName), std::string::npos) << r.topic;
}

}  // namespace

namespace {

// A bridge alone against a broker of the test's own settings.
bool connects(const wymqtt::Config &config, LogCapture &log) {
  GMainContext *context = g_main_context_new();
  bool connected;
  {
    Bridge bridge(config, context);
    GError *error = nullptr;
    if (!bridge.start(&error)) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      g_main_context_unref(context);
      return false;
    }
    // Ends on a refusal as well, so that a wrong password does not have to wait for the time
    // limit.
    connected = iterate_until(context, [&] {
      return bridge.connected() || log.text().find("refused") != std::string::npos;
    });
    // The wait is also true after a refusal, so whether the bridge is connected has to be asked
    // once more.
    connected = connected && bridge.connected();
  }
  g_main_context_unref(context);
  return connected;
}

TEST(BridgeBroker, TlsWithTheCaOfTheBrokersCertificate) {
  TempDir certificates;
  if (!make_certificates(certificates)) GTEST_SKIP() << "openssl cannot make certificates";
  Broker broker("allow_anonymous true\ncafile " + certificates.file("ca.crt") + "\ncertfile " +
                certificates.file("server.crt") + "\nkeyfile " + certificates.file("server.key") +
                "\n");
  ASSERT_TRUE(broker.start());
  // These tests have no fixture to set up the library, so each does it for itself and cleans up at
  // its end.
  mosquitto_lib_init();
  // Outlives the bridge, which exists only inside connects, so the bridge's threads can log for as
  // long as they run.
  LogCapture log;
  wymqtt::Config config;
  // A name and not an address, because the name the client connects to is checked against the
  // broker's certificate.
  config.host = "localhost";
  config.port = broker.port();
  config.ca_file = certificates.file("ca.crt");
  EXPECT_TRUE(connects(config, log)) << log.text();
  mosquitto_lib_cleanup();
}

TEST(BridgeBroker, PasswordFromItsFileLogsInAndAWrongOneIsRefusedUnlogged) {
  TempDir dir;
  const std::string passwords = dir.file("passwords");
  // -c creates the file and -b takes the password from the command line, so that nothing is asked
  // for at a terminal.
  ASSERT_TRUE(run({"mosquitto_passwd", "-b", "-c", passwords, "cam", "right horse"}));
  Broker broker("allow_anonymous false\npassword_file " + passwords + "\n");
  ASSERT_TRUE(broker.start());
  mosquitto_lib_init();
  for (const std::string &password : {std::string("right horse"), std::string("wrong battery")}) {
    // The line end is no part of the password, yet the first round has to log in with what is read
    // from this file.
    dir.write("password", password + "\n");
    wymqtt::Config config;
    config.host = "127.0.0.1";
    config.port = broker.port();
    config.username = "cam";
    config.password_file = dir.file("password");
    GError *error = nullptr;
    ASSERT_TRUE(wymqtt::config_finish(&config, &error));
    // New in each round, so the text of one round cannot satisfy or spoil the checks of the other.
    LogCapture log;
    EXPECT_EQ(connects(config, log), password == "right horse") << log.text();
    // Checked in both rounds: neither the accepted password nor the refused one may appear in the
    // log.
    EXPECT_EQ(log.text().find(password), std::string::npos) << log.text();
    if (password != "right horse") {
      EXPECT_NE(log.text().find("the broker refused the connection: Not authorized"),
                std::string::npos)
          << log.text();
    }
  }
  mosquitto_lib_cleanup();
}

// Runs a bridge against the broker for a while; how often it said why it
// could not connect.
int failures_logged(const wymqtt::Config &config, LogCapture &log,
                    std::chrono::milliseconds how_long) {
  GMainContext *context = g_main_context_new();
  {
    // The inner block ends the bridge before its context is released, and also before the log is
    // read, so no line is still to come.
    Bridge bridge(config, context);
    GError *error = nullptr;
    EXPECT_TRUE(bridge.start(&error)) << error->message;
    // The condition is never met, so the bridge runs for the whole of how_long, through as many
    // attempts as its backoff allows.
    iterate_until(
        context, [] { return false; }, how_long);
  }
  g_main_context_unref(context);
  int n = 0;
  const std::string text = log.text();
  // Goes on one character after each hit, so the same place is not found twice; npos ends the
  // loop.
  for (gsize at = 0; (at = text.find("cannot connect to", at)) != std::string::npos; at++) n++;
  return n;
}

struct TlsCase {
  const gchar *name;
  bool client_certificate;  // the broker asks for one
  bool wrong_ca;
  const gchar *key_pass_phrase;  // the client's key, with this pass phrase file; nullptr: none
  const gchar *reason;           // in the warning; nullptr: it connects
  const gchar *names = "DNS:localhost,IP:127.0.0.1";  // the broker's certificate's
};

// gtest finds this by the type of its argument, so it has to stay in the namespace of TlsCase.
// Failures then give the name of the case and not the bytes of the struct.
void PrintTo(const TlsCase &c, std::ostream *os) {
  *os << c.name;
}

class BridgeTls : public testing::TestWithParam<TlsCase> {};

TEST_P(BridgeTls, FailuresAreWarnedOfOnceWithTheirReason) {
  const TlsCase &c = GetParam();
  // Two separate sets: the broker uses the first, and the CA of the second stands for one that did
  // not sign the broker's certificate.
  TempDir certificates, other;
  if (!make_certificates(certificates, c.names) || !make_certificates(other) ||
      !make_client_certificate(certificates, "right horse"))
    GTEST_SKIP() << "openssl cannot make certificates";
  Broker broker("allow_anonymous true\ncafile " + certificates.file("ca.crt") + "\ncertfile " +
                certificates.file("server.crt") + "\nkeyfile " + certificates.file("server.key") +
                (c.client_certificate ? "\nrequire_certificate true\n" : "\n"));
  ASSERT_TRUE(broker.start());
  mosquitto_lib_init();
  LogCapture log;
  wymqtt::Config config;
  config.host = "localhost";
  config.port = broker.port();
  // The only thing the wrong_ca cases change: the broker is the same, but the client checks it
  // against the other CA.
  config.ca_file = (c.wrong_ca ? other : certificates).file("ca.crt");
  if (c.key_pass_phrase) {
    config.cert_file = certificates.file("client.crt");
    config.key_file = certificates.file("client.key");
    // A case with an empty pass phrase gives the client its certificate and key but no pass phrase
    // file.
    if (*c.key_pass_phrase) {
      certificates.write("key-password", std::string(c.key_pass_phrase) + "\n");
      config.key_password_file = certificates.file("key-password");
    }
  }
  GError *error = nullptr;
  ASSERT_TRUE(wymqtt::config_finish(&config, &error)) << error->message;
  // A case without a reason has to connect; the others run into several attempts and have to name
  // their reason in a single warning.
  if (!c.reason) {
    EXPECT_TRUE(connects(config, log)) << log.text();
  } else {
    // Several attempts (100 ms, 200 ms, 400 ms, ... apart), one warning.
    EXPECT_EQ(failures_logged(config, log, 1500ms), 1) << log.text();
    EXPECT_NE(log.text().find(c.reason), std::string::npos) << log.text();
  }
  mosquitto_lib_cleanup();
}

// A wrong CA and a wrong host name are found by the client itself, so their reason is matched.
// Where the client's certificate or key is the trouble, only the start of the warning is. The last
// case replaces the names in the broker's certificate, so "localhost" is no longer among them.
const TlsCase kTlsCases[] = {
    {"another_ca", false, true, nullptr, "certificate verify failed"},
    {"no_client_certificate", true, false, nullptr, "cannot connect to localhost"},
    {"encrypted_key_without_its_pass_phrase", true, false, "", "cannot connect to localhost"},
    {"encrypted_key_wrong_pass_phrase", true, false, "wrong battery",
     "cannot connect to localhost"},
    {"encrypted_key_with_its_pass_phrase", true, false, "right horse", nullptr},
    {"certificate_for_another_name", false, false, nullptr, "host name verification failed",
     "DNS:elsewhere.invalid"},
};

INSTANTIATE_TEST_SUITE_P(Bridge, BridgeTls, testing::ValuesIn(kTlsCases));

// A state larger than the broker takes is dropped with one warning, on a
// connection that stays up; the next state that fits goes out.
class BridgePacketSize : public BridgeCore, public testing::WithParamInterface<gint> {};

TEST_P(BridgePacketSize, OversizeStateIsDroppedWithOneWarningOnOneConnection) {
  // The limit takes effect only when the broker starts, so the one from SetUp is stopped and
  // started again before the bridge connects. config_.port was read in SetUp, so it has to come
  // back on the same port.
  broker_.stop();
  broker_.configure("max_packet_size 1000\n");
  ASSERT_TRUE(broker_.start());
  config_.protocol = GetParam();
  // An MQTT 5 broker can tell the client its largest packet as it connects. MQTT 3.1.1 has no such
  // field, so the bridge has to be given the limit.
  if (config_.protocol == 4) config_.max_packet_size = 1000;
  start_bridge();
  auto client = subscriber();
  bridge_->declared(declare({{"tns1", "Port", EVENT_TYPE_INT, kSource, "1"},
                             {"tns1", "Active", EVENT_TYPE_STRING, kData, nullptr}},
                            7, true, "app7 Producer"));
  const std::string big(2000, 'x');
  auto state = [&](const std::string &text) {
    return build({{"tns1", "Port", EVENT_TYPE_INT, kSource, "1"},
                  {"tns1", "Active", EVENT_TYPE_STRING, kData, text.c_str()}})
        .release();
  };
  // The two large states differ by one character, so the second is news and is refused as well;
  // the same payload again would not be queued at all.
  bridge_->event(7, state(big));
  bridge_->event(7, state(big + "y"));
  bridge_->event(7, state("small"));
  ASSERT_TRUE(run_until([&] {
    const auto on = client->on(kStateTopic);
    return !on.empty() && on.back().payload.ends_with(R"("Data":{"Active":"small"}})");
  }));
  EXPECT_EQ(bridge_->counters().connects.load(), 1u);
  // Both large states are counted, though only one warning is allowed below.
  EXPECT_EQ(bridge_->counters().refused.load(), 2u);
  const std::string text = log_.text();
  const gsize first = text.find("dropped the message on " + kStateTopic + ": its packet is ");
  EXPECT_NE(first, std::string::npos) << text;
  // Searches again from just behind the first hit, so any second warning would be found, whatever
  // topic it names.
  EXPECT_EQ(text.find("dropped the message on", first + 1), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Bridge, BridgePacketSize, testing::Values(5, 4),
                         [](const testing::TestParamInfo<gint> &info) {
                           // Replaces the index gtest would use in the test's name; such names may
                           // hold only letters, digits and underscores.
                           return info.param == 5 ? std::string("mqtt5") : std::string("mqtt311");
                         });

// A 3.1.1 broker that drops each connection (the state is too large, and the
// bridge was not told the limit): the backoff grows instead of starting
// again at each accepted connection.
TEST_F(BridgeCore, ConnectionsThatEndAtOnceDoNotResetTheBackoff) {
  broker_.stop();
  broker_.configure("max_packet_size 1000\n");
  ASSERT_TRUE(broker_.start());
  // Unlike the test before, max_packet_size stays unset here, so the bridge sends the state in
  // good faith and the broker ends the connection.
  config_.protocol = 4;
  start_bridge();
  bridge_->declared(declare({{"tns1", "Port", EVENT_TYPE_INT, kSource, "1"},
                             {"tns1", "Active", EVENT_TYPE_STRING, kData, nullptr}},
                            7, true, "app7 Producer"));
  const std::string big(2000, 'x');
  // Stays the state of its topic after each failure, and each new connection publishes every topic
  // again, so the next connection ends the same way.
  bridge_->event(7, build({{"tns1", "Port", EVENT_TYPE_INT, kSource, "1"},
                           {"tns1", "Active", EVENT_TYPE_STRING, kData, big.c_str()}})
                        .release());
  // 100, 200, 400, 800 and 1600 ms apart: six connections in 3 s at most
  // (thirty with the backoff reset at each).
  iterate_until(
      context_, [] { return false; }, 3s);
  // At least one reconnection, or the upper bound would also hold for a bridge that had given up.
  EXPECT_GE(bridge_->counters().connects.load(), 2u);
  EXPECT_LE(bridge_->counters().connects.load(), 6u);
}

TEST_F(BridgeCore, TopicLongerThanMqttAllowsIsRefusedWithItsOwnReason) {
  start_bridge();
  // A plain string key makes up the path, so the topic is the 13 bytes of "cam/onvif-ej/" and
  // these 70000, which gives the 70013 in the log. There is no source key to add more. MQTT writes
  // the length of a topic in two bytes, hence 65535.
  const std::string huge(70000, 'a');
  bridge_->declared(declare({{nullptr, "Topic", EVENT_TYPE_STRING, nullptr, huge.c_str()},
                             {"tns1", "Active", EVENT_TYPE_BOOL, kData, nullptr}},
                            8, false));
  bridge_->event(8, build({{nullptr, "Topic", EVENT_TYPE_STRING, nullptr, huge.c_str()},
                           {"tns1", "Active", EVENT_TYPE_BOOL, kData, "1"}})
                        .release());
  ASSERT_TRUE(run_until([&] { return bridge_->counters().refused.load() == 1; }));
  const std::string text = log_.text();
  EXPECT_NE(text.find("its topic is 70013 bytes, more than the 65535 allowed"), std::string::npos)
      << text.substr(0, 2000);
  EXPECT_LT(text.size(), 2000u);  // the topic is cut in the line
  // Refused and dropped are counted apart: this event did not fall to a full queue or a lost
  // connection.
  EXPECT_EQ(bridge_->counters().stateless_dropped.load(), 0u);
}

}  // namespace
