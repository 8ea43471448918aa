// wyevent-mqtt in its place: a client of wyeventd, with `wyevent send` as
// the producer in a process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mosquitto_fixture.h"

namespace {

using namespace wymqtt_test;

class BridgeDaemon : public testing::Test {
 protected:
  void SetUp() override {
    if (!g_file_test(WYEVENTD, G_FILE_TEST_IS_EXECUTABLE))
      GTEST_SKIP() << "no wyeventd built at " WYEVENTD;
    if (!g_file_test(WYEVENT_COMMAND, G_FILE_TEST_IS_EXECUTABLE))
      GTEST_SKIP() << "no wyevent command built at " WYEVENT_COMMAND;
    mosquitto_lib_init();
    ASSERT_TRUE(broker_.start());
    socket_ = broker_.dir().file("wyevent.socket");
    service_ = "WYEVENT_SERVICE=unix:" + socket_;
    start_daemon();
    start_bridge();
  }

  void start_bridge() {
    ASSERT_TRUE(bridge_.start({WYEVENT_MQTT_BINARY, "--host", "127.0.0.1", "--port",
                               std::to_string(broker_.port()), "--topic-prefix", "cam"},
                              broker_.dir().file("bridge.log"), {service_}));
    ASSERT_TRUE(bridge_.wait_for_log("connected to 127.0.0.1")) << bridge_.log();
  }

  void start_daemon() {
    ASSERT_TRUE(daemon_.start(WYEVENTD, socket_, broker_.dir().file("wyeventd.log")))
        << daemon_.log();
  }

  // A stateful Port (source) and Level (data) in a process of its own,
  // declared at level 0 and sent at level 1 (bridge_state_producer).
  bool hold(Process &producer, gint port) {
    return producer.start({STATE_PRODUCER, std::to_string(port)},
                          broker_.dir().file("hold" + std::to_string(port) + ".log"), {service_}) &&
           producer.wait_for_log("level 1");
  }

  // The producer sends its next level, which the service takes.
  static bool raise_level(Process &producer, gint level) {
    kill(producer.pid(), SIGUSR1);
    return producer.wait_for_log("level " + std::to_string(level));
  }

  // Polls until the broker retains payload on topic.
  bool retains(const std::string &topic, const std::string &payload_tail) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      auto client = Client::subscribed(broker_.port(), topic);
      if (client && client->sync() && !client->on(topic).empty() &&
          client->on(topic).back().payload.ends_with(payload_tail))
        return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      g_usleep(100000);
    }
  }

  // Polls until the broker's retained topics under the prefix are these.
  bool retained_are(std::vector<std::string> topics) {
    std::sort(topics.begin(), topics.end());
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (retained_topics(broker_.port(), "cam/onvif-ej/#") != topics) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      g_usleep(100000);
    }
    return true;
  }

  std::string retained_now() {
    std::string all;
    for (const std::string &t : retained_topics(broker_.port(), "cam/onvif-ej/#")) all += t + "\n";
    return "retained:\n" + all + "bridge:\n" + bridge_.log();
  }

  void TearDown() override {
    producer_.stop(SIGKILL);
    for (Process &p : held_) p.stop(SIGKILL);
    // A clean exit also says that a sanitizer build of the bridge found nothing.
    if (bridge_.running()) {
      bridge_.stop();
      EXPECT_EQ(bridge_.exit_status(), 0) << bridge_.log();
    }
    daemon_.stop();
    mosquitto_lib_cleanup();
  }

  // `wyevent send` of a stateful Port (source) and Active (data) event.
  bool send(const std::vector<std::string> &options, const std::string &active) {
    std::vector<std::string> args = {WYEVENT_COMMAND, "send"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"tns1:Port=int:1:source", "tns1:Active=bool:" + active + ":data"});
    return producer_.start(args, broker_.dir().file("send.log"), {service_});
  }

  // The first topic under PREFIX/onvif-ej/ ending in the Port level.
  static std::string port_topic(Client &client) {
    std::string topic;
    client.wait_for([&](const std::vector<Received> &m) {
      for (const Received &r : m)
        if (r.topic.starts_with("cam/onvif-ej/") && r.topic.ends_with("/&1")) {
          topic = r.topic;
          return true;
        }
      return false;
    });
    return topic;
  }

  static bool has(Client &client, const std::string &topic, const std::string &tail,
                  bool retained) {
    return client.wait_for([&](const std::vector<Received> &m) {
      for (const Received &r : m)
        if (r.topic == topic && r.payload.ends_with(tail) && r.retain == retained) return true;
      return false;
    });
  }

  Broker broker_;
  std::string socket_, service_;
  wytest::Daemon daemon_;
  Process bridge_, producer_;
  Process held_[2];
};

// Two programs hold a state each, on topics of their own (the program's name
// and its own id of the declaration); while the bridge, the daemon or the
// broker is away one of them ends, and the other changes its state (after
// the daemon's return, which sends wait for). Afterwards the broker retains
// exactly the live one's current state. A bridge that starts after the
// daemon came back gets the state the new daemon learnt from a send, or, with
// none sent since (kDaemonThenBridgeUnchanged), the one its producer answers.
enum class Away { kBridge, kDaemon, kBroker, kDaemonThenBridge, kDaemonThenBridgeUnchanged };
struct RestartCase {
  const gchar *name;
  Away away;
  int signal;
};

void PrintTo(const RestartCase &c, std::ostream *os) {
  *os << c.name;
}

class BridgeRestart : public BridgeDaemon, public testing::WithParamInterface<RestartCase> {};

const std::string kHeld1 = "cam/onvif-ej/bridge_state_producer/1/&1";
const std::string kHeld2 = "cam/onvif-ej/bridge_state_producer/1/&2";
const std::string kLevel1 = R"("Source":{"Port":2},"Data":{"Level":1}})";
const std::string kLevel2 = R"("Source":{"Port":2},"Data":{"Level":2}})";

TEST_P(BridgeRestart, RetainedTopicsAreTheServiceStateAfterwards) {
  const RestartCase &c = GetParam();
  ASSERT_TRUE(hold(held_[0], 1));
  ASSERT_TRUE(hold(held_[1], 2));
  ASSERT_TRUE(retained_are({kHeld1, kHeld2})) << retained_now();
  ASSERT_TRUE(retains(kHeld2, kLevel1)) << retained_now();
  auto watcher = Client::subscribed(broker_.port(), "cam/onvif-ej/#");
  ASSERT_TRUE(watcher);

  switch (c.away) {
    case Away::kBridge:
      bridge_.stop(c.signal);
      held_[0].stop(SIGKILL);
      ASSERT_TRUE(raise_level(held_[1], 2)) << held_[1].log();
      start_bridge();
      break;
    case Away::kDaemon:
      daemon_.stop(c.signal);
      held_[0].stop(SIGKILL);
      start_daemon();
      ASSERT_TRUE(held_[1].wait_for_log("Reconnected to the event service daemon"))
          << held_[1].log();
      ASSERT_TRUE(raise_level(held_[1], 2)) << held_[1].log();
      break;
    case Away::kBroker:
      broker_.stop(c.signal);
      held_[0].stop(SIGKILL);
      ASSERT_TRUE(raise_level(held_[1], 2)) << held_[1].log();
      ASSERT_TRUE(broker_.start());
      break;
    case Away::kDaemonThenBridge:
    case Away::kDaemonThenBridgeUnchanged:
      bridge_.stop(SIGTERM);
      daemon_.stop(c.signal);
      held_[0].stop(SIGKILL);
      start_daemon();
      ASSERT_TRUE(held_[1].wait_for_log("Reconnected to the event service daemon"))
          << held_[1].log();
      if (c.away == Away::kDaemonThenBridge) {
        ASSERT_TRUE(raise_level(held_[1], 2)) << held_[1].log();
      }
      start_bridge();
      break;
  }
  EXPECT_TRUE(retained_are({kHeld2})) << retained_now();
  EXPECT_TRUE(retains(kHeld2, c.away == Away::kDaemonThenBridgeUnchanged ? kLevel1 : kLevel2))
      << retained_now();
  // Meanwhile no other topic showed up, and the live one's never went back to
  // its declared state.
  for (const Received &r : watcher->messages()) {
    EXPECT_TRUE(r.topic == kHeld1 || r.topic == kHeld2) << r.topic;
    if (r.topic == kHeld2) {
      EXPECT_EQ(r.payload.find(R"("Level":0)"), std::string::npos) << r.payload;
    }
  }
}

const RestartCase kRestartCases[] = {
    {"bridge_terminated", Away::kBridge, SIGTERM},
    {"bridge_killed", Away::kBridge, SIGKILL},
    {"daemon_terminated", Away::kDaemon, SIGTERM},
    {"daemon_killed", Away::kDaemon, SIGKILL},
    {"broker_terminated", Away::kBroker, SIGTERM},
    {"broker_killed", Away::kBroker, SIGKILL},
    {"daemon_killed_then_bridge", Away::kDaemonThenBridge, SIGKILL},
    {"daemon_terminated_then_bridge_unchanged", Away::kDaemonThenBridgeUnchanged, SIGTERM},
    {"daemon_killed_then_bridge_unchanged", Away::kDaemonThenBridgeUnchanged, SIGKILL},
};

INSTANTIATE_TEST_SUITE_P(Bridge, BridgeRestart, testing::ValuesIn(kRestartCases));

// A producer that does not answer holds a starting bridge back for a bound
// only; its instance is then published with what the daemon has, the
// declared state.
TEST_F(BridgeDaemon, AProducerThatDoesNotAnswerHoldsAStartingBridgeForABoundOnly) {
  ASSERT_TRUE(hold(held_[1], 2));
  ASSERT_TRUE(retains(kHeld2, kLevel1)) << retained_now();
  bridge_.stop(SIGTERM);
  daemon_.stop(SIGKILL);
  start_daemon();
  ASSERT_TRUE(held_[1].wait_for_log("Reconnected to the event service daemon")) << held_[1].log();
  kill(held_[1].pid(), SIGSTOP);
  start_bridge();
  EXPECT_TRUE(retains(kHeld2, R"("Source":{"Port":2},"Data":{"Level":0}})")) << retained_now();
  kill(held_[1].pid(), SIGCONT);
}

TEST_F(BridgeDaemon, TwoProgramsOnOneTopicKeepItUntilTheLastEnds) {
  ASSERT_TRUE(hold(held_[0], 1));
  ASSERT_TRUE(retained_are({kHeld1})) << retained_now();
  ASSERT_TRUE(hold(held_[1], 1));  // the same program and source: the same topic
  ASSERT_TRUE(held_[1].wait_for_log("") && retained_are({kHeld1}));
  held_[0].stop(SIGKILL);
  g_usleep(500000);
  EXPECT_TRUE(retained_are({kHeld1})) << retained_now();
  held_[1].stop(SIGKILL);
  EXPECT_TRUE(retained_are({})) << retained_now();
}

TEST_F(BridgeDaemon, StatusIsOfflineWhileTheDaemonIsAway) {
  auto client = Client::subscribed(broker_.port(), "cam/status");
  ASSERT_TRUE(client);
  auto last_is = [&](const std::string &value) {
    return client->wait_for(
        [&](const std::vector<Received> &m) { return !m.empty() && m.back().payload == value; });
  };
  ASSERT_TRUE(last_is("online"));
  daemon_.stop(SIGKILL);
  ASSERT_TRUE(last_is("offline")) << bridge_.log();
  start_daemon();
  EXPECT_TRUE(last_is("online")) << bridge_.log();
}

TEST_F(BridgeDaemon, HeldStateIsRetainedForLateSubscribersAndClearedWhenItsProducerDies) {
  auto client = Client::subscribed(broker_.port(), "cam/onvif-ej/#");
  ASSERT_TRUE(client);
  ASSERT_TRUE(send({"--hold"}, "true"));
  const std::string topic = port_topic(*client);
  ASSERT_FALSE(topic.empty()) << bridge_.log();
  ASSERT_TRUE(has(*client, topic, R"("Source":{"Port":1},"Data":{"Active":true}})", false));

  auto late = Client::subscribed(broker_.port(), "cam/onvif-ej/#");
  ASSERT_TRUE(late);
  ASSERT_TRUE(has(*late, topic, R"("Data":{"Active":true}})", true));

  producer_.stop(SIGKILL);
  ASSERT_TRUE(has(*late, topic, "", false)) << bridge_.log();
  auto after = Client::subscribed(broker_.port(), "cam/onvif-ej/#");
  ASSERT_TRUE(after);
  ASSERT_TRUE(after->sync());
  EXPECT_TRUE(after->on(topic).empty());
}

TEST_F(BridgeDaemon, DaemonKilledAndStartedAgainKeepsTheWatch) {
  auto client = Client::subscribed(broker_.port(), "cam/onvif-ej/#");
  ASSERT_TRUE(client);
  ASSERT_TRUE(send({"--hold"}, "true"));
  const std::string topic = port_topic(*client);
  ASSERT_FALSE(topic.empty()) << bridge_.log();

  daemon_.stop(SIGKILL);
  ASSERT_TRUE(daemon_.start(WYEVENTD, socket_, broker_.dir().file("wyeventd.log")))
      << daemon_.log();
  ASSERT_TRUE(bridge_.wait_for_log("Reconnected to the event service daemon")) << bridge_.log();
  // The producer declares again on the new daemon, the watch hands the
  // declaration over again, and its death still clears its topic.
  ASSERT_TRUE(producer_.wait_for_log("Reconnected to the event service daemon")) << producer_.log();
  producer_.stop(SIGKILL);
  EXPECT_TRUE(has(*client, topic, "", false)) << bridge_.log();
}

TEST_F(BridgeDaemon, EventThenUndeclareClearsTheTopic) {
  auto client = Client::subscribed(broker_.port(), "cam/onvif-ej/#");
  ASSERT_TRUE(client);
  ASSERT_TRUE(send({}, "false"));
  const std::string topic = port_topic(*client);
  ASSERT_FALSE(topic.empty()) << bridge_.log();
  EXPECT_TRUE(has(*client, topic, R"("Data":{"Active":false}})", false)) << [&] {
    std::string all;
    for (const Received &r : client->messages()) all += r.topic + " " + r.payload + "\n";
    return all + bridge_.log();
  }();
  EXPECT_TRUE(has(*client, topic, "", false));  // sent, then undeclared
  producer_.stop(0);
  EXPECT_EQ(producer_.exit_status(), 0) << producer_.log();
}

TEST_F(BridgeDaemon, KilledBridgeLeavesItsLastWill) {
  auto client = Client::subscribed(broker_.port(), "cam/status");
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->wait_for(
      [](const std::vector<Received> &m) { return !m.empty() && m.back().payload == "online"; }));
  bridge_.stop(SIGKILL);
  EXPECT_TRUE(client->wait_for(
      [](const std::vector<Received> &m) { return !m.empty() && m.back().payload == "offline"; }));
}

}  // namespace
