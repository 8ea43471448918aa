#include "bridge.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "event_service.h"
#include "inbound.h"
#include "state.h"
#include "wyevent_guards.h"

namespace wymqtt {
namespace {

using ServiceEventPtr = std::unique_ptr<ServiceEvent, wy::Deleter<event_free>>;
using DeclarationPtr = std::unique_ptr<EventDeclaration, wy::Deleter<event_declaration_free>>;

constexpr auto kMinBackoff = std::chrono::milliseconds(100);
constexpr auto kMaxBackoff = std::chrono::seconds(30);
// Only a connection that lasted this long resets the backoff: a broker that
// accepts and then drops each connection is not tried ten times a second.
constexpr auto kSteadyConnection = std::chrono::seconds(10);
// MQTT's limit on a topic's length, and how much of a topic a warning shows.
constexpr gsize kMaxTopic = 65535;
constexpr gsize kTopicShown = 200;
// How much of libmosquitto's error lines a connection failure shows.
constexpr gsize kErrorShown = 300;
// Topics warned of as too large, at most.
constexpr gsize kMaxWarned = 4096;
// How long the broker may take to hand over its retained topics.
constexpr guint kSyncTimeoutSeconds = 10;
constexpr auto kStopGrace = std::chrono::seconds(2);
constexpr gint kKeepAlive = 30;
// Beyond this many items waiting for the main thread, stateless events and
// inbound messages are dropped (counted) instead of queued.
constexpr gsize kMaxQueued = 10000;
// Distinct inbound key shapes that keep a declaration; the least recently
// used one goes first.
constexpr gsize kMaxShapes = 64;
constexpr guint kMalformedLogged = 16;
constexpr gint64 kReportInterval = 10 * G_USEC_PER_SEC;

#define bridge_log(level, ...) g_log(G_LOG_DOMAIN, level, __VA_ARGS__)

struct Declared {
  Declaration declaration;
};
struct Ended {
  guint id;
};
struct Event {
  guint id;
  ServiceEventPtr event;
  bool matched;
};
struct Snapshot {
  bool begin;
};
struct Reachable {
  bool reachable;
};
struct Connected {
  guint32 max_packet;  // 0: no limit
};
struct Disconnected {
  gint reason;
};
struct Message {
  std::string topic;
  std::string payload;
  gsize oversize = 0;  // the length of a payload too large to be copied
};
// A retained topic under the prefix that the broker handed over while the
// bridge was learning them, and the end of them.
struct SyncTopic {
  std::string topic;
};
struct SyncDone {
  guint round;
};
struct Wake {};
using Item = std::variant<Declared, Ended, Event, Snapshot, Reachable, Connected, Disconnected,
                          Message, SyncTopic, SyncDone, Wake>;

// The bytes of MQTT's variable byte integer for n.
gsize varint_size(gsize n) {
  gsize size = 1;
  while (n >= 128) {
    n /= 128;
    size++;
  }
  return size;
}

// "a topic" cut for a log line.
std::string shown(const std::string &topic) {
  if (topic.size() <= kTopicShown) return topic;
  gsize cut = kTopicShown;
  while (cut > 0 && (static_cast<guchar>(topic[cut]) & 0xc0) == 0x80) cut--;  // whole characters
  return topic.substr(0, cut) + "...";
}

// The bridge's own declarations: their events came from the broker.
bool own_declaration(const Declaration &d) {
  return g_str_has_prefix(d.producer.c_str(), kInboundProducerName) &&
         d.pid == static_cast<guint>(getpid());
}

// The bridge's own producer for inbound messages: one stateless declaration
// per shape of keys.
class InboundSender {
 public:
  ~InboundSender() {
    if (producer_) event_producer_free(producer_);  // ends its declarations
  }

  bool send(const std::string &topic, const InboundEvent &in, std::string *error) {
    if (!producer_) producer_ = event_producer_new(kInboundProducerName);
    if (!producer_) return failed(error, "the event service refused a producer");
    const guint id = declaration_for(in);
    if (!id) return failed(error, "the event service refused the declaration");
    ServiceEventPtr event(event_producer_prepare_event(producer_, id));
    if (!event) return failed(error, "the event service refused to prepare an event");
    bool ok = event_set_value(event.get(), kTopicKey, topic.c_str(), EVENT_VALUE_STRING);
    for (const InboundKey &key : in.keys) {
      switch (key.type) {
        case EVENT_TYPE_INT:
          ok =
              ok && event_set_value(event.get(), key.name.c_str(), &key.int_value, EVENT_VALUE_INT);
          break;
        case EVENT_TYPE_BOOL:
          ok = ok &&
               event_set_value(event.get(), key.name.c_str(), &key.bool_value, EVENT_VALUE_BOOL);
          break;
        case EVENT_TYPE_DOUBLE:
          ok = ok && event_set_value(event.get(), key.name.c_str(), &key.double_value,
                                     EVENT_VALUE_DOUBLE);
          break;
        default:
          ok = ok && event_set_value(event.get(), key.name.c_str(), key.text.c_str(),
                                     key.element ? EVENT_VALUE_ELEMENT_TEXT : EVENT_VALUE_STRING);
      }
    }
    if (!ok) return failed(error, "the event service refused a value");
    if (in.has_time)
      event_set_timestamp(event.get(), static_cast<glong>(in.seconds), in.microseconds);
    g_autoptr(GError) send_error = nullptr;
    if (!event_producer_send_event(producer_, event.get(), &send_error))
      return failed(error, send_error->message);
    return true;
  }

 private:
  struct Shape {
    guint id;
    std::list<std::string>::iterator use;
  };

  static bool failed(std::string *error, std::string_view why) {
    *error = why;
    return false;
  }

  guint declaration_for(const InboundEvent &in) {
    std::string shape = inbound_shape(in);
    if (auto it = shapes_.find(shape); it != shapes_.end()) {
      uses_.splice(uses_.begin(), uses_, it->second.use);
      return it->second.id;
    }
    if (shapes_.size() >= kMaxShapes) {
      auto oldest = shapes_.find(uses_.back());
      event_producer_undeclare_and_notify(producer_, oldest->second.id, nullptr, nullptr);
      shapes_.erase(oldest);
      uses_.pop_back();
    }
    DeclarationPtr declaration(event_declaration_new(0));
    bool ok = event_declaration_add_key(declaration.get(), kTopicKey, EVENT_TYPE_STRING);
    for (const InboundKey &key : in.keys) {
      const gchar *name = key.name.c_str();
      ok =
          ok && event_declaration_add_key(declaration.get(), name, key.type) &&
          event_declaration_add_key_tag(
              declaration.get(), name, key.role == Role::kSource ? wy::kTagSource : wy::kTagData) &&
          (!key.element || event_declaration_add_key_tag(declaration.get(), name, wy::kTagElement));
    }
    const guint id =
        ok ? event_producer_declare_and_notify(producer_, declaration.get(), nullptr, nullptr) : 0;
    if (!id) return 0;
    uses_.push_front(shape);
    shapes_.emplace(std::move(shape), Shape{id, uses_.begin()});
    return id;
  }

  EventProducer *producer_ = nullptr;
  std::unordered_map<std::string, Shape> shapes_;
  std::list<std::string> uses_;  // most recently used first
};

}  // namespace

struct Bridge::State {
  State(const Config &c, GMainContext *ctx)
      : config(c),
        context(g_main_context_ref(ctx ? ctx : g_main_context_default())),
        discovery(discovery_settings(c)),
        table(c.topic_prefix, discovery) {
    status = status_topic(config.topic_prefix);
    root = topic_root(config.topic_prefix);
    own_prefix = config.topic_prefix.empty() ? std::string() : config.topic_prefix + "/";
  }
  ~State() {
    if (sync_timer) {
      g_source_destroy(sync_timer);
      g_source_unref(sync_timer);
    }
    if (source) {
      g_source_destroy(source);
      g_source_unref(source);
    }
    if (mosq) mosquitto_destroy(mosq);
    mosquitto_property_free_all(&json_properties);
    mosquitto_property_free_all(&stateless_properties);
    std::fill(key_password.begin(), key_password.end(), '\0');
    g_main_context_unref(context);
  }

  Config config;
  GMainContext *context;
  std::string status;
  std::string root;        // "PREFIX/onvif-ej/"
  std::string own_prefix;  // "PREFIX/", or "" for none
  std::string key_password;
  Counters counters;
  mosquitto *mosq = nullptr;
  mosquitto_property *json_properties = nullptr;
  mosquitto_property *stateless_properties = nullptr;
  gsize json_properties_size = 0;  // their bytes in a PUBLISH packet
  gsize stateless_properties_size = 0;

  // The hand-over queue, from the service's and the MQTT thread.
  std::mutex queue_mu;
  std::vector<Item> queue;
  std::unordered_set<guint> stateful_ids;  // which declarations' events are never dropped
  // The live stateless declarations, whose events the service's thread may
  // publish itself, and whether the main thread is handling items it took.
  std::unordered_map<guint, std::shared_ptr<const Declaration>> stateless;
  bool draining = false;
  std::atomic<guint64> dropped_at_handover{0};  // stateless events, for the next report
  GSource *source = nullptr;

  // The MQTT thread.
  std::thread thread;
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::chrono::milliseconds backoff = kMinBackoff;  // MQTT thread only
  std::chrono::steady_clock::time_point connected_at;
  bool accepted = false;  // the broker accepted this attempt's connection
  // Reasons logged since the broker last accepted a connection: a TLS failure
  // may alternate between the alert and a bare protocol error from one attempt
  // to the next, which should not log every attempt.
  std::unordered_set<std::string> failures_reported;
  std::mutex log_mu;
  std::string last_error;                // libmosquitto's error lines since the last attempt
  std::atomic<guint64> acknowledged{0};  // publishes libmosquitto is done with
  std::atomic<bool> want_wake{false};    // the main thread waits for publishes to finish
  std::atomic<bool> service_up{true};
  // Learning the broker's retained topics: 1 while subscribed, 2 once the
  // status subscription is acknowledged; its retained message ends the round.
  std::atomic<int> sync_phase{0};
  std::atomic<int> sync_mid{0};
  std::atomic<guint> sync_round{0};

  // The connection as the main thread knows it: it alone writes these, under
  // link_mu, which the service's thread reads them under; both count sent.
  std::mutex link_mu;
  bool connected = false;
  guint32 max_packet = 0;
  guint64 sent = 0;  // publishes handed to libmosquitto since the connection
  guint64 acknowledged_base = 0;

  // Main thread only.
  DiscoverySettings discovery;
  StateTable table;
  guint64 dropped_unreported = 0;
  gint64 last_report = 0;  // monotonic time of the last report of drops
  bool syncing = false, sync_again = false;
  std::vector<std::string> sync_topics;
  GSource *sync_timer = nullptr;
  std::unordered_set<std::string> warned;  // topics warned of as too large
  InboundSender inbound;

  // -- hand-over --

  void push(Item item) {
    bool was_empty;
    std::shared_ptr<const Declaration> direct;
    if (auto *d = std::get_if<Declared>(&item);
        d && !d->declaration.stateful && !own_declaration(d->declaration))
      direct = std::make_shared<const Declaration>(d->declaration);
    {
      std::lock_guard lock(queue_mu);
      if (auto *d = std::get_if<Declared>(&item)) {
        const guint id = d->declaration.id;
        if (d->declaration.stateful) stateful_ids.insert(id);
        if (direct)
          stateless.insert_or_assign(id, std::move(direct));
        else
          stateless.erase(id);
      } else if (auto *e = std::get_if<Ended>(&item)) {
        stateful_ids.erase(e->id);
        stateless.erase(e->id);
      } else if (auto *s = std::get_if<Snapshot>(&item); s && s->begin) {
        stateless.clear();  // as the table: live again once declared again
      }
      was_empty = queue.empty();
      queue.push_back(std::move(item));
    }
    if (was_empty) g_main_context_wakeup(context);
  }

  // Whether an event or message may still wait in the queue.
  bool room_for(guint stateful_id) {
    std::lock_guard lock(queue_mu);
    return queue.size() < kMaxQueued || (stateful_id && stateful_ids.contains(stateful_id));
  }

  bool has_items() {
    std::lock_guard lock(queue_mu);
    return !queue.empty();
  }

  void drain() {
    std::vector<Item> items;
    {
      std::lock_guard lock(queue_mu);
      items.swap(queue);
      draining = true;
    }
    dropped_unreported += dropped_at_handover.exchange(0);
    for (Item &item : items) std::visit([this](auto &i) { handle(i); }, item);
    flush();
    std::lock_guard lock(queue_mu);
    draining = false;
  }

  // The service's thread: a stateless event is published at once, sparing it
  // the main thread's wake-up, while nothing waits ahead of it (the order
  // holds) and the broker takes it as it is; else it takes the queue and the
  // main thread decides as always. Whether it was dealt with.
  bool publish_at_once(guint id, const ServiceEvent *event, bool matched) {
    std::shared_ptr<const Declaration> declaration;
    {
      std::lock_guard lock(queue_mu);
      if (draining || !queue.empty()) return false;
      auto it = stateless.find(id);
      if (it == stateless.end()) return false;
      declaration = it->second;
    }
    if (!matched) return true;
    const std::string topic = event_topic(config.topic_prefix, *declaration, event);
    const std::string payload = event_payload(*declaration, event);
    {
      std::lock_guard lock(link_mu);
      if (!connected || !room_in_flight() || topic.size() > kMaxTopic ||
          (max_packet && packet_size(topic, payload.size(), config.qos_events,
                                     stateless_properties_size) > max_packet))
        return false;
    }
    return publish(topic, payload, config.qos_events, false, stateless_properties, false) ==
           MOSQ_ERR_SUCCESS;
  }

  // -- main thread --

  // link_mu held.
  bool room_in_flight() const {
    const guint64 done = acknowledged.load() - acknowledged_base;
    return (sent > done ? sent - done : 0) < config.max_in_flight;
  }

  bool has_room() {
    std::lock_guard lock(link_mu);
    return room_in_flight();
  }

  bool can_publish() { return connected && has_room(); }

  // Warns once per topic of a message MQTT cannot carry.
  void refuse(const std::string &topic, const gchar *why, gsize size, gsize limit) {
    counters.refused++;
    if (warned.contains(topic)) return;
    if (warned.size() >= kMaxWarned) warned.clear();
    warned.insert(topic);
    bridge_log(G_LOG_LEVEL_WARNING,
               "dropped the message on %s: its %s is %zu bytes, more than the %zu allowed",
               shown(topic).c_str(), why, static_cast<size_t>(size), static_cast<size_t>(limit));
  }

  // The bytes of the PUBLISH packet.
  gsize packet_size(const std::string &topic, gsize payload, gint qos, gsize properties) const {
    if (config.protocol == 5) properties += varint_size(properties);
    const gsize remaining = 2 + topic.size() + (qos ? 2 : 0) + properties + payload;
    return 1 + varint_size(remaining) + remaining;
  }

  // Whether the broker takes the message: a topic within MQTT's limit and a
  // packet within the broker's (MQTT 5) or the configured one (3.1.1).
  bool fits(const std::string &topic, gsize payload, gint qos, gsize properties) {
    if (topic.size() > kMaxTopic) {
      refuse(topic, "topic", topic.size(), kMaxTopic);
      return false;
    }
    if (!max_packet) return true;
    const gsize packet = packet_size(topic, payload, qos, properties);
    if (packet <= max_packet) return true;
    refuse(topic, "packet", packet, max_packet);
    return false;
  }

  // libmosquitto's answer: MOSQ_ERR_NO_CONN is worth another try, any other
  // refusal is logged (by the main thread, which tries again what the
  // service's thread could not publish).
  int publish(const std::string &topic, const std::string &payload, gint qos, bool retain,
              const mosquitto_property *properties, bool logged = true) {
    const int rc = mosquitto_publish_v5(mosq, nullptr, topic.c_str(),
                                        static_cast<int>(payload.size()), payload.data(), qos,
                                        retain, config.protocol == 5 ? properties : nullptr);
    if (rc == MOSQ_ERR_SUCCESS) {
      std::lock_guard lock(link_mu);
      sent++;
      counters.published++;
    } else if (rc != MOSQ_ERR_NO_CONN && logged) {
      bridge_log(G_LOG_LEVEL_WARNING, "could not publish on %s: %s", shown(topic).c_str(),
                 mosquitto_strerror(rc));
    }
    return rc;
  }

  void flush() {
    std::deque<std::string> &dirty = table.dirty;
    while (!dirty.empty() && can_publish()) {
      auto it = table.retained.find(dirty.front());
      if (it == table.retained.end() || !it->second.dirty) {
        dirty.pop_front();
        continue;
      }
      Retained &r = it->second;
      const std::string &topic = it->first;
      int rc = MOSQ_ERR_SUCCESS;
      if (r.clear) {
        if (fits(topic, 0, config.qos_state, 0))
          rc = publish(topic, {}, config.qos_state, true, nullptr);
      } else if (fits(topic, r.payload.size(), config.qos_state, json_properties_size)) {
        rc = publish(topic, r.payload, config.qos_state, true, json_properties);
      } else if (topic.size() <= kMaxTopic) {
        // The broker keeps no older state in its place.
        rc = publish(topic, {}, config.qos_state, true, nullptr);
      }
      if (rc == MOSQ_ERR_NO_CONN) break;  // again once connected
      dirty.pop_front();
      r.dirty = false;
      // A refused clear is not tried again either.
      if (r.clear) table.retained.erase(it);
    }
    if (can_publish()) {
      report_drops("while backed up", false);
    } else if (connected && !dirty.empty()) {
      // on_publish wakes the main thread once there is room; room made
      // before the flag was up wakes it here.
      want_wake = true;
      if (has_room() && want_wake.exchange(false)) push(Wake{});
    }
  }

  // Logs the stateless events dropped since the last report; while
  // connected at most every kReportInterval.
  void report_drops(const gchar *when, bool now) {
    if (!dropped_unreported) return;
    const gint64 time = g_get_monotonic_time();
    if (!now && time - last_report < kReportInterval) return;
    last_report = time;
    bridge_log(G_LOG_LEVEL_MESSAGE,
               "dropped %" G_GUINT64_FORMAT " stateless events %s (%" G_GUINT64_FORMAT " in all)",
               dropped_unreported, when, counters.stateless_dropped.load());
    dropped_unreported = 0;
  }

  void handle(Declared &d) {
    if (own_declaration(d.declaration)) return;
    table.declared(std::move(d.declaration));
    flush();
  }

  void handle(Ended &e) {
    table.ended(e.id);
    flush();
  }

  void handle(Event &e) {
    const Declaration *declaration = table.find(e.id);
    if (!declaration) return;
    if (declaration->stateful) {
      // At once while the broker keeps up (flush after each batch), so that a
      // live subscriber sees every change; only a backlog is coalesced to the
      // latest state.
      table.state(e.id, e.event.get(), e.matched);
      flush();
      return;
    }
    if (!e.matched) return;
    const std::string topic = event_topic(config.topic_prefix, *declaration, e.event.get());
    const std::string payload = event_payload(*declaration, e.event.get());
    if (!fits(topic, payload.size(), config.qos_events, stateless_properties_size)) return;
    if (!can_publish() ||
        publish(topic, payload, config.qos_events, false, stateless_properties) != MOSQ_ERR_SUCCESS)
      drop();
  }

  void handle(Snapshot &s) {
    if (s.begin) {
      table.begin_snapshot();
      return;
    }
    table.end_snapshot();
    start_sync();
  }

  void handle(Reachable &r) {
    if (connected)
      mosquitto_publish_v5(mosq, nullptr, status.c_str(), r.reachable ? 6 : 7,
                           r.reachable ? "online" : "offline", config.qos_state, true, nullptr);
  }

  void drop() {
    counters.stateless_dropped++;
    dropped_unreported++;
  }

  void handle(Connected &c) {
    {
      std::lock_guard lock(link_mu);
      connected = true;
      max_packet = config.protocol == 5 ? c.max_packet : config.max_packet_size;
      sent = 0;
      acknowledged_base = acknowledged.load();
    }
    bridge_log(G_LOG_LEVEL_MESSAGE, "connected to %s:%d", config.host.c_str(), config.port);
    report_drops("while disconnected", true);
    // The broker may have lost what it retained, or kept what is gone: every
    // state goes again, then what no instance owns is cleared.
    table.mark_all_dirty();
    syncing = false;
    start_sync();
  }

  void handle(Disconnected &d) {
    if (!connected) return;
    set_disconnected();
    syncing = false;
    sync_phase = 0;
    bridge_log(G_LOG_LEVEL_MESSAGE, "disconnected from %s:%d (%s); reconnecting",
               config.host.c_str(), config.port,
               d.reason ? mosquitto_strerror(d.reason) : "closed");
  }

  // -- learning the broker's retained topics --

  // Subscribes to PREFIX/onvif-ej/# for as long as the broker takes to hand
  // over its retained messages there; then to PREFIX/status, whose retained
  // message comes after all of them.
  void start_sync() {
    if (!connected || !table.complete()) return;
    if (syncing) {
      sync_again = true;
      return;
    }
    syncing = true;
    sync_again = false;
    sync_topics.clear();
    const guint round = ++sync_round;
    sync_phase = 1;
    int mid = 0;
    int rc = mosquitto_subscribe_v5(mosq, nullptr, (root + "#").c_str(), 0, 0, nullptr);
    if (rc == MOSQ_ERR_SUCCESS && discovery.enabled)
      rc =
          mosquitto_subscribe_v5(mosq, nullptr, discovery_filter(discovery).c_str(), 0, 0, nullptr);
    if (rc == MOSQ_ERR_SUCCESS)
      rc = mosquitto_subscribe_v5(mosq, &mid, status.c_str(), 0, 0, nullptr);
    sync_mid = mid;
    if (rc != MOSQ_ERR_SUCCESS) {
      sync_phase = 0;
      syncing = false;
      return;  // the next connection tries again
    }
    if (sync_timer) {
      g_source_destroy(sync_timer);
      g_source_unref(sync_timer);
    }
    sync_timer = g_timeout_source_new_seconds(kSyncTimeoutSeconds);
    struct Timeout {
      State *s;
      guint round;
    };
    g_source_set_callback(
        sync_timer,
        [](gpointer data) -> gboolean {
          auto *t = static_cast<Timeout *>(data);
          SyncDone done{t->round};
          t->s->handle(done);
          t->s->flush();
          return G_SOURCE_REMOVE;
        },
        new Timeout{this, round}, [](gpointer data) { delete static_cast<Timeout *>(data); });
    g_source_attach(sync_timer, context);
  }

  void handle(SyncTopic &t) {
    if (syncing) sync_topics.push_back(std::move(t.topic));
  }

  void handle(SyncDone &d) {
    if (!syncing || d.round != sync_round) return;
    syncing = false;
    sync_phase = 0;
    if (sync_timer) {
      g_source_destroy(sync_timer);
      g_source_unref(sync_timer);
      sync_timer = nullptr;
    }
    auto keep = [this](const std::string &filter) {
      return std::find(config.inbound_topics.begin(), config.inbound_topics.end(), filter) !=
             config.inbound_topics.end();
    };
    const std::string all = root + "#";
    if (!keep(all)) mosquitto_unsubscribe_v5(mosq, nullptr, all.c_str(), nullptr);
    if (!keep(status)) mosquitto_unsubscribe_v5(mosq, nullptr, status.c_str(), nullptr);
    if (discovery.enabled && !keep(discovery_filter(discovery)))
      mosquitto_unsubscribe_v5(mosq, nullptr, discovery_filter(discovery).c_str(), nullptr);
    const gsize before = table.dirty.size();
    table.reconcile(sync_topics);
    counters.cleared_stale += table.dirty.size() - before;
    sync_topics.clear();
    if (sync_again) start_sync();
  }

  void handle(Message &m) {
    InboundEvent in;
    std::string why;
    const bool ok =
        m.oversize ? inbound_length_ok(m.oversize, &why) : parse_inbound(m.payload, &in, &why);
    if (!ok) {
      const guint64 n = ++counters.malformed;
      if (n <= kMalformedLogged || n % 1000 == 0)
        bridge_log(G_LOG_LEVEL_WARNING,
                   "dropped a malformed message on %s: %s (%" G_GUINT64_FORMAT " so far)",
                   shown(m.topic).c_str(), why.c_str(), n);
      return;
    }
    if (!inbound.send(m.topic, in, &why)) {
      bridge_log(G_LOG_LEVEL_WARNING, "could not send the message on %s as an event: %s",
                 shown(m.topic).c_str(), why.c_str());
      return;
    }
    counters.inbound++;
  }

  void handle(Wake &) {}

  void set_disconnected() {
    std::lock_guard lock(link_mu);
    connected = false;
  }

  // -- MQTT thread --

  bool stop_requested() {
    std::lock_guard lock(stop_mu);
    return stopping;
  }

  // Logs why a connection failed, once for each reason of an outage: TLS failures
  // with the TLS library's own words.
  void connection_failed(int rc) {
    std::string reason;
    {
      std::lock_guard lock(log_mu);
      reason = last_error;
      last_error.clear();
    }
    if (reason.empty() || (rc != MOSQ_ERR_TLS && reason.find("OpenSSL") == std::string::npos))
      reason = rc == MOSQ_ERR_ERRNO ? g_strerror(errno) : mosquitto_strerror(rc);
    if (!failures_reported.insert(reason).second) return;
    bridge_log(G_LOG_LEVEL_WARNING, "cannot connect to %s:%d: %s; retrying", config.host.c_str(),
               config.port, reason.c_str());
  }

  void run() {
    bool first = true;
    while (!stop_requested()) {
      accepted = false;
      int rc = first ? mosquitto_connect_bind_v5(mosq, config.host.c_str(), config.port, kKeepAlive,
                                                 nullptr, nullptr)
                     : mosquitto_reconnect(mosq);
      first = false;
      if (rc == MOSQ_ERR_SUCCESS) {
        rc = loop();
        if (stop_requested()) break;
      }
      if (accepted) {
        if (std::chrono::steady_clock::now() - connected_at >= kSteadyConnection)
          backoff = kMinBackoff;
      } else if (rc != MOSQ_ERR_SUCCESS) {
        connection_failed(rc);
      }
      std::unique_lock lock(stop_mu);
      stop_cv.wait_for(lock, backoff, [this] { return stopping; });
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
    }
  }

  // Runs the connection until it ends; once a stop is asked, for a grace
  // period at most, so that "offline" and the disconnect go out. Returns
  // libmosquitto's last answer.
  int loop() {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    int rc;
    while ((rc = mosquitto_loop(mosq, 1000, 1)) == MOSQ_ERR_SUCCESS) {
      if (!stop_requested()) continue;
      const auto now = std::chrono::steady_clock::now();
      if (!deadline) deadline = now + kStopGrace;
      if (now > *deadline) break;
    }
    return rc;
  }

  static State *of(void *obj) { return static_cast<State *>(obj); }

  static void on_connect(mosquitto *mosq, void *obj, int rc, int,
                         const mosquitto_property *properties) {
    State *s = of(obj);
    if (rc != 0) {
      const std::string reason =
          s->config.protocol == 5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
      if (s->failures_reported.insert(reason).second)
        bridge_log(G_LOG_LEVEL_WARNING, "the broker refused the connection: %s", reason.c_str());
      return;
    }
    s->accepted = true;
    s->failures_reported.clear();
    s->connected_at = std::chrono::steady_clock::now();
    s->counters.connects++;
    const bool up = s->service_up.load();
    mosquitto_publish_v5(mosq, nullptr, s->status.c_str(), up ? 6 : 7, up ? "online" : "offline",
                         s->config.qos_state, true, nullptr);
    // A new session has no subscriptions: they are made again on every connect.
    const int options = s->config.protocol == 5 ? MQTT_SUB_OPT_NO_LOCAL : 0;
    for (const std::string &topic : s->config.inbound_topics) {
      const int sub = mosquitto_subscribe_v5(mosq, nullptr, topic.c_str(), s->config.qos_events,
                                             options, nullptr);
      if (sub != MOSQ_ERR_SUCCESS)
        bridge_log(G_LOG_LEVEL_WARNING, "could not subscribe to %s: %s", topic.c_str(),
                   mosquitto_strerror(sub));
    }
    guint32 max_packet = 0;
    if (properties)
      mosquitto_property_read_int32(properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, &max_packet, false);
    s->push(Connected{max_packet});
  }

  static void on_disconnect(mosquitto *, void *obj, int rc, const mosquitto_property *) {
    of(obj)->push(Disconnected{rc});
  }

  static void on_publish(mosquitto *, void *obj, int, int, const mosquitto_property *) {
    State *s = of(obj);
    s->acknowledged++;
    if (s->want_wake.exchange(false)) s->push(Wake{});
  }

  static void on_subscribe(mosquitto *, void *obj, int mid, int, const int *,
                           const mosquitto_property *) {
    State *s = of(obj);
    int phase = 1;
    if (mid && mid == s->sync_mid.load()) s->sync_phase.compare_exchange_strong(phase, 2);
  }

  static void on_message(mosquitto *, void *obj, const mosquitto_message *message,
                         const mosquitto_property *) {
    State *s = of(obj);
    const std::string_view topic = wy::view(message->topic);
    // The bridge's own prefix never becomes events, whatever the inbound
    // filters cover: on 3.1.1 the bridge hears its own publishes.
    const bool own = s->own_prefix.empty() ? topic.starts_with(s->root) || topic == s->status
                                           : topic.starts_with(s->own_prefix);
    if (own) {
      if (!message->retain || !s->sync_phase.load()) return;
      if (topic == s->status) {
        int phase = 2;
        if (s->sync_phase.compare_exchange_strong(phase, 0)) s->push(SyncDone{s->sync_round});
      } else if (topic.starts_with(s->root) && message->payloadlen > 0) {
        s->push(SyncTopic{std::string(topic)});
      }
      return;
    }
    if (is_discovery_topic(s->discovery, topic)) {
      if (message->retain && s->sync_phase.load() && message->payloadlen > 0)
        s->push(SyncTopic{std::string(topic)});
      return;  // never an event either
    }
    if (message->retain && !s->config.inbound_retained) return;  // a command of the past
    if (!s->room_for(0)) {
      s->counters.inbound_dropped++;
      return;
    }
    const auto *bytes = static_cast<const char *>(message->payload);
    const auto length =
        static_cast<gsize>(bytes && message->payloadlen > 0 ? message->payloadlen : 0);
    if (!length) return;  // a retained message being cleared: nothing to send
    Message m{std::string(topic), {}};
    if (length > kMaxInboundPayload)
      m.oversize = length;  // refused without a copy
    else
      m.payload.assign(bytes, length);
    s->push(std::move(m));
  }

  static void on_log(mosquitto *, void *obj, int level, const char *text) {
    if (level & MOSQ_LOG_ERR) {
      // A failure often takes several lines (libmosquitto's, then OpenSSL's
      // queue): the first few say it.
      State *s = of(obj);
      std::lock_guard lock(s->log_mu);
      if (s->last_error.size() < kErrorShown) {
        if (!s->last_error.empty()) s->last_error.append("; ");
        s->last_error.append(wy::view(text));
      }
    }
    bridge_log(G_LOG_LEVEL_DEBUG, "libmosquitto: %s", text);
  }

  // Answers OpenSSL's question for an encrypted client key, so that it never
  // prompts on the terminal; without key-password-file the key is refused.
  static int key_password_callback(char *buffer, int size, int, void *mosq) {
    const std::string &password =
        of(mosquitto_userdata(static_cast<mosquitto *>(mosq)))->key_password;
    if (password.empty() || static_cast<gsize>(size) <= password.size()) return 0;
    std::copy(password.begin(), password.end(), buffer);
    buffer[password.size()] = '\0';
    return static_cast<int>(password.size());
  }

  // The main context's source for the queue: ready while it holds items.
  struct QueueSource {
    GSource source;
    State *state;
  };

  static State *of_source(GSource *source) {
    return reinterpret_cast<QueueSource *>(source)->state;
  }

  static gboolean queue_prepare(GSource *source, gint *timeout) {
    *timeout = -1;
    return of_source(source)->has_items();
  }

  static gboolean queue_check(GSource *source) { return of_source(source)->has_items(); }

  static gboolean queue_dispatch(GSource *source, GSourceFunc, gpointer) {
    of_source(source)->drain();
    return G_SOURCE_CONTINUE;
  }

  static inline GSourceFuncs queue_funcs = {queue_prepare, queue_check, queue_dispatch,
                                            nullptr,       nullptr,     nullptr};
};

G_DEFINE_QUARK(wyevent - mqtt - error - quark, error)

Bridge::Bridge(const Config &config, GMainContext *context)
    : state_(std::make_unique<State>(config, context)) {}

Bridge::~Bridge() {
  stop();
}

bool Bridge::start(GError **error) {
  State &s = *state_;
  const Config &c = s.config;
  auto refused = [error](const gchar *what, int rc) {
    g_set_error(error, WYMQTT_ERROR, 0, "%s: %s", what,
                rc == MOSQ_ERR_ERRNO ? g_strerror(errno) : mosquitto_strerror(rc));
    return false;
  };
  // Without an id libmosquitto makes one up.
  s.mosq = mosquitto_new(c.client_id.empty() ? nullptr : c.client_id.c_str(), true, &s);
  if (!s.mosq) return refused("cannot make an MQTT client", MOSQ_ERR_ERRNO);
  int rc = mosquitto_int_option(s.mosq, MOSQ_OPT_PROTOCOL_VERSION,
                                c.protocol == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  // Each event is a packet of its own: holding it back to coalesce it with
  // the next only adds latency.
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_int_option(s.mosq, MOSQ_OPT_TCP_NODELAY, 1);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_threaded_set(s.mosq, true);
  if (rc != MOSQ_ERR_SUCCESS) return refused("cannot set up the MQTT client", rc);
  if (!c.username.empty() || c.has_password) {
    rc = mosquitto_username_pw_set(s.mosq, c.username.empty() ? nullptr : c.username.c_str(),
                                   c.has_password ? c.password.c_str() : nullptr);
    // libmosquitto keeps its own copy.
    std::fill(s.config.password.begin(), s.config.password.end(), '\0');
    if (rc != MOSQ_ERR_SUCCESS) return refused("username or password refused", rc);
  }
  if (!c.ca_file.empty()) {
    s.key_password = c.key_password;
    std::fill(s.config.key_password.begin(), s.config.key_password.end(), '\0');
    rc = mosquitto_tls_set(
        s.mosq, c.ca_file.c_str(), nullptr, c.cert_file.empty() ? nullptr : c.cert_file.c_str(),
        c.key_file.empty() ? nullptr : c.key_file.c_str(), State::key_password_callback);
    if (rc != MOSQ_ERR_SUCCESS) return refused("TLS files refused", rc);
  }
  rc = mosquitto_will_set_v5(s.mosq, s.status.c_str(), 7, "offline", c.qos_state, true, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return refused("cannot set the last will", rc);
  static constexpr std::string_view kJson = "application/json";
  mosquitto_property_add_string(&s.json_properties, MQTT_PROP_CONTENT_TYPE, kJson.data());
  mosquitto_property_add_string(&s.stateless_properties, MQTT_PROP_CONTENT_TYPE, kJson.data());
  // An identifier byte, then a string (two bytes of length) or four bytes.
  s.json_properties_size = s.stateless_properties_size = 1 + 2 + kJson.size();
  if (c.message_expiry) {
    mosquitto_property_add_int32(&s.stateless_properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL,
                                 c.message_expiry);
    s.stateless_properties_size += 1 + 4;
  }
  mosquitto_connect_v5_callback_set(s.mosq, State::on_connect);
  mosquitto_disconnect_v5_callback_set(s.mosq, State::on_disconnect);
  mosquitto_publish_v5_callback_set(s.mosq, State::on_publish);
  mosquitto_subscribe_v5_callback_set(s.mosq, State::on_subscribe);
  mosquitto_message_v5_callback_set(s.mosq, State::on_message);
  mosquitto_log_callback_set(s.mosq, State::on_log);

  s.source = g_source_new(&State::queue_funcs, sizeof(State::QueueSource));
  reinterpret_cast<State::QueueSource *>(s.source)->state = &s;
  g_source_attach(s.source, s.context);
  s.thread = std::thread([&s] { s.run(); });
  return true;
}

void Bridge::stop() {
  State &s = *state_;
  if (!s.thread.joinable()) return;
  {
    std::lock_guard lock(s.stop_mu);
    s.stopping = true;
  }
  s.stop_cv.notify_all();
  if (s.connected)
    mosquitto_publish_v5(s.mosq, nullptr, s.status.c_str(), 7, "offline", s.config.qos_state, true,
                         nullptr);
  mosquitto_disconnect_v5(s.mosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
  s.thread.join();
  s.set_disconnected();
  s.report_drops("while disconnected", true);
}

void Bridge::declared(Declaration declaration) {
  state_->push(Declared{std::move(declaration)});
}

void Bridge::ended(guint declaration_id) {
  state_->push(Ended{declaration_id});
}

void Bridge::event(guint declaration_id, ServiceEvent *event, bool matched) {
  ServiceEventPtr owned(event);
  if (state_->publish_at_once(declaration_id, owned.get(), matched)) return;
  if (!state_->room_for(declaration_id)) {
    state_->counters.stateless_dropped++;
    state_->dropped_at_handover++;
    return;
  }
  state_->push(Event{declaration_id, std::move(owned), matched});
}

void Bridge::begin_snapshot() {
  state_->push(Snapshot{true});
}

void Bridge::end_snapshot() {
  state_->push(Snapshot{false});
}

void Bridge::service_reachable(bool reachable) {
  if (state_->service_up.exchange(reachable) != reachable) state_->push(Reachable{reachable});
}

const Counters &Bridge::counters() const {
  return state_->counters;
}

bool Bridge::connected() const {
  return state_->connected;
}

}  // namespace wymqtt
