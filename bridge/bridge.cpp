#include "bridge.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "event_service.h"
#include "inbound.h"
#include "private.h"

namespace wymqtt {
namespace {

using ServiceEventPtr = std::unique_ptr<ServiceEvent, wy::Deleter<event_free>>;
using DeclarationPtr = std::unique_ptr<EventDeclaration, wy::Deleter<event_declaration_free>>;

constexpr auto kMinBackoff = std::chrono::milliseconds(100);
constexpr auto kMaxBackoff = std::chrono::seconds(30);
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
};
struct Connected {};
struct Disconnected {
  gint reason;
};
struct Message {
  std::string topic;
  std::string payload;
  gsize oversize = 0;  // the length of a payload too large to be copied
};
struct Wake {};
using Item = std::variant<Declared, Ended, Event, Connected, Disconnected, Message, Wake>;

// What the main thread keeps of a retained topic: the latest payload, or a
// clear still to be published.
struct Retained {
  std::string payload;
  guint owner = 0;  // the declaration whose event it is
  bool clear = false;
  bool dirty = false;
};

struct Watched {
  Declaration declaration;
  std::unordered_set<std::string> topics;
};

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
      : config(c), context(g_main_context_ref(ctx ? ctx : g_main_context_default())) {
    status = status_topic(config.topic_prefix);
  }
  ~State() {
    if (source) {
      g_source_destroy(source);
      g_source_unref(source);
    }
    if (mosq) mosquitto_destroy(mosq);
    mosquitto_property_free_all(&json_properties);
    mosquitto_property_free_all(&stateless_properties);
    g_main_context_unref(context);
  }

  Config config;
  GMainContext *context;
  std::string status;
  Counters counters;
  mosquitto *mosq = nullptr;
  mosquitto_property *json_properties = nullptr;
  mosquitto_property *stateless_properties = nullptr;

  // The hand-over queue, from the service's and the MQTT thread.
  std::mutex queue_mu;
  std::vector<Item> queue;
  std::unordered_set<guint> stateful_ids;       // which declarations' events are never dropped
  std::atomic<guint64> dropped_at_handover{0};  // stateless events, for the next report
  GSource *source = nullptr;

  // The MQTT thread.
  std::thread thread;
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::chrono::milliseconds backoff = kMinBackoff;  // MQTT thread only
  std::atomic<guint64> acknowledged{0};             // publishes libmosquitto is done with
  std::atomic<bool> want_wake{false};               // the main thread waits for publishes to finish

  // Main thread only.
  std::unordered_map<guint, Watched> declarations;
  std::unordered_map<std::string, Retained> retained;
  std::deque<std::string> dirty;
  bool connected = false;
  guint64 sent = 0;  // publishes handed to libmosquitto since the connection
  guint64 acknowledged_base = 0;
  guint64 dropped_unreported = 0;
  gint64 last_report = 0;  // monotonic time of the last report of drops
  InboundSender inbound;

  // -- hand-over --

  void push(Item item) {
    bool was_empty;
    {
      std::lock_guard lock(queue_mu);
      if (auto *d = std::get_if<Declared>(&item); d && d->declaration.stateful)
        stateful_ids.insert(d->declaration.id);
      else if (auto *e = std::get_if<Ended>(&item))
        stateful_ids.erase(e->id);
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
    }
    dropped_unreported += dropped_at_handover.exchange(0);
    for (Item &item : items) std::visit([this](auto &i) { handle(i); }, item);
    flush();
  }

  // -- main thread --

  guint64 in_flight() const {
    const guint64 done = acknowledged.load() - acknowledged_base;
    return sent > done ? sent - done : 0;
  }

  bool can_publish() const { return connected && in_flight() < config.max_in_flight; }

  // libmosquitto's answer: MOSQ_ERR_NO_CONN is worth another try, any other
  // refusal (a topic or payload too large) is logged.
  int publish(const std::string &topic, const std::string &payload, gint qos, bool retain,
              const mosquitto_property *properties) {
    const int rc = mosquitto_publish_v5(mosq, nullptr, topic.c_str(),
                                        static_cast<int>(payload.size()), payload.data(), qos,
                                        retain, config.protocol == 5 ? properties : nullptr);
    if (rc == MOSQ_ERR_SUCCESS) {
      sent++;
      counters.published++;
    } else if (rc != MOSQ_ERR_NO_CONN) {
      bridge_log(G_LOG_LEVEL_WARNING, "could not publish on %s: %s", topic.c_str(),
                 mosquitto_strerror(rc));
    }
    return rc;
  }

  void mark_dirty(const std::string &topic, Retained &r) {
    if (r.dirty) return;
    r.dirty = true;
    dirty.push_back(topic);
  }

  void flush() {
    while (!dirty.empty() && can_publish()) {
      auto it = retained.find(dirty.front());
      if (it == retained.end() || !it->second.dirty) {
        dirty.pop_front();
        continue;
      }
      Retained &r = it->second;
      const int rc = publish(it->first, r.clear ? std::string() : r.payload, config.qos_state, true,
                             r.clear ? nullptr : json_properties);
      if (rc == MOSQ_ERR_NO_CONN) break;  // again once connected
      dirty.pop_front();
      r.dirty = false;
      // A refused clear is not tried again either.
      if (r.clear) retained.erase(it);
    }
    if (can_publish()) {
      report_drops("while backed up", false);
    } else if (connected && !dirty.empty()) {
      // on_publish wakes the main thread once there is room; room made
      // before the flag was up wakes it here.
      want_wake = true;
      if (in_flight() < config.max_in_flight && want_wake.exchange(false)) push(Wake{});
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
    const Declaration &declaration = d.declaration;
    if (declaration.producer == kInboundProducerName &&
        declaration.pid == static_cast<guint>(getpid()))
      return;  // the bridge's own events came from the broker
    // Declared again (the watch is replayed after the daemon came back): the
    // topics it had are still to be cleared at its end.
    const guint id = declaration.id;
    Watched &w = declarations[id];
    w.declaration = std::move(d.declaration);
  }

  void handle(Ended &e) {
    auto it = declarations.find(e.id);
    if (it == declarations.end()) return;
    for (const std::string &topic : it->second.topics) {
      auto r = retained.find(topic);
      if (r == retained.end() || r->second.owner != e.id) continue;
      r->second.clear = true;
      r->second.payload.clear();
      mark_dirty(topic, r->second);
    }
    declarations.erase(it);
    flush();
  }

  void handle(Event &e) {
    auto it = declarations.find(e.id);
    if (it == declarations.end()) return;
    const Declaration &declaration = it->second.declaration;
    std::string topic = event_topic(config.topic_prefix, declaration, e.event.get());
    std::string payload = event_payload(declaration, e.event.get());
    if (!declaration.stateful) {
      if (!can_publish() || publish(topic, payload, config.qos_events, false,
                                    stateless_properties) != MOSQ_ERR_SUCCESS)
        drop();
      return;
    }
    it->second.topics.insert(topic);
    Retained &r = retained[topic];
    r.payload = std::move(payload);
    r.owner = e.id;
    r.clear = false;
    mark_dirty(topic, r);
    // At once while the broker keeps up, so that a live subscriber sees every
    // change; only a backlog is coalesced to the latest state.
    flush();
  }

  void drop() {
    counters.stateless_dropped++;
    dropped_unreported++;
  }

  void handle(Connected &) {
    connected = true;
    sent = 0;
    acknowledged_base = acknowledged.load();
    bridge_log(G_LOG_LEVEL_MESSAGE, "connected to %s:%d", config.host.c_str(), config.port);
    report_drops("while disconnected", true);
    // The broker may have lost what it retained: every state goes again.
    dirty.clear();
    for (auto &[topic, r] : retained) {
      r.dirty = false;
      mark_dirty(topic, r);
    }
  }

  void handle(Disconnected &d) {
    if (!connected) return;
    connected = false;
    bridge_log(G_LOG_LEVEL_MESSAGE, "disconnected from %s:%d (%s); reconnecting",
               config.host.c_str(), config.port,
               d.reason ? mosquitto_strerror(d.reason) : "closed");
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
                   m.topic.c_str(), why.c_str(), n);
      return;
    }
    if (!inbound.send(m.topic, in, &why)) {
      bridge_log(G_LOG_LEVEL_WARNING, "could not send the message on %s as an event: %s",
                 m.topic.c_str(), why.c_str());
      return;
    }
    counters.inbound++;
  }

  void handle(Wake &) {}

  // -- MQTT thread --

  bool stop_requested() {
    std::lock_guard lock(stop_mu);
    return stopping;
  }

  void run() {
    bool first = true;
    bool reported = false;
    while (!stop_requested()) {
      const int rc = first ? mosquitto_connect_bind_v5(mosq, config.host.c_str(), config.port,
                                                       kKeepAlive, nullptr, nullptr)
                           : mosquitto_reconnect(mosq);
      first = false;
      if (rc == MOSQ_ERR_SUCCESS) {
        reported = false;
        loop();
        if (stop_requested()) break;
      } else if (!reported) {
        reported = true;
        bridge_log(G_LOG_LEVEL_WARNING, "cannot connect to %s:%d: %s; retrying",
                   config.host.c_str(), config.port,
                   rc == MOSQ_ERR_ERRNO ? g_strerror(errno) : mosquitto_strerror(rc));
      }
      std::unique_lock lock(stop_mu);
      stop_cv.wait_for(lock, backoff, [this] { return stopping; });
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
    }
  }

  // Runs the connection until it ends; once a stop is asked, for a grace
  // period at most, so that "offline" and the disconnect go out.
  void loop() {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    while (mosquitto_loop(mosq, 1000, 1) == MOSQ_ERR_SUCCESS) {
      if (!stop_requested()) continue;
      const auto now = std::chrono::steady_clock::now();
      if (!deadline) deadline = now + kStopGrace;
      if (now > *deadline) break;
    }
  }

  static State *of(void *obj) { return static_cast<State *>(obj); }

  static void on_connect(mosquitto *mosq, void *obj, int rc, int, const mosquitto_property *) {
    State *s = of(obj);
    if (rc != 0) {
      bridge_log(
          G_LOG_LEVEL_WARNING, "the broker refused the connection: %s",
          s->config.protocol == 5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc));
      return;
    }
    s->backoff = kMinBackoff;
    s->counters.connects++;
    mosquitto_publish_v5(mosq, nullptr, s->status.c_str(), 6, "online", s->config.qos_state, true,
                         nullptr);
    // A new session has no subscriptions: they are made again on every connect.
    const int options = s->config.protocol == 5 ? MQTT_SUB_OPT_NO_LOCAL : 0;
    for (const std::string &topic : s->config.inbound_topics) {
      const int sub = mosquitto_subscribe_v5(mosq, nullptr, topic.c_str(), s->config.qos_events,
                                             options, nullptr);
      if (sub != MOSQ_ERR_SUCCESS)
        bridge_log(G_LOG_LEVEL_WARNING, "could not subscribe to %s: %s", topic.c_str(),
                   mosquitto_strerror(sub));
    }
    s->push(Connected{});
  }

  static void on_disconnect(mosquitto *, void *obj, int rc, const mosquitto_property *) {
    of(obj)->push(Disconnected{rc});
  }

  static void on_publish(mosquitto *, void *obj, int, int, const mosquitto_property *) {
    State *s = of(obj);
    s->acknowledged++;
    if (s->want_wake.exchange(false)) s->push(Wake{});
  }

  static void on_message(mosquitto *, void *obj, const mosquitto_message *message,
                         const mosquitto_property *) {
    State *s = of(obj);
    if (!s->room_for(0)) {
      s->counters.inbound_dropped++;
      return;
    }
    const auto *bytes = static_cast<const char *>(message->payload);
    const auto length =
        static_cast<gsize>(bytes && message->payloadlen > 0 ? message->payloadlen : 0);
    Message m{message->topic ? message->topic : "", {}};
    if (length > kMaxInboundPayload)
      m.oversize = length;  // refused without a copy
    else
      m.payload.assign(bytes ? bytes : "", length);
    s->push(std::move(m));
  }

  static void on_log(mosquitto *, void *, int, const char *text) {
    bridge_log(G_LOG_LEVEL_DEBUG, "libmosquitto: %s", text);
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
    rc = mosquitto_tls_set(s.mosq, c.ca_file.c_str(), nullptr,
                           c.cert_file.empty() ? nullptr : c.cert_file.c_str(),
                           c.key_file.empty() ? nullptr : c.key_file.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return refused("TLS files refused", rc);
  }
  rc = mosquitto_will_set_v5(s.mosq, s.status.c_str(), 7, "offline", c.qos_state, true, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return refused("cannot set the last will", rc);
  mosquitto_property_add_string(&s.json_properties, MQTT_PROP_CONTENT_TYPE, "application/json");
  mosquitto_property_add_string(&s.stateless_properties, MQTT_PROP_CONTENT_TYPE,
                                "application/json");
  if (c.message_expiry)
    mosquitto_property_add_int32(&s.stateless_properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL,
                                 c.message_expiry);
  mosquitto_connect_v5_callback_set(s.mosq, State::on_connect);
  mosquitto_disconnect_v5_callback_set(s.mosq, State::on_disconnect);
  mosquitto_publish_v5_callback_set(s.mosq, State::on_publish);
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
  s.connected = false;
  s.report_drops("while disconnected", true);
}

void Bridge::declared(Declaration declaration) {
  state_->push(Declared{std::move(declaration)});
}

void Bridge::ended(guint declaration_id) {
  state_->push(Ended{declaration_id});
}

void Bridge::event(guint declaration_id, ServiceEvent *event) {
  ServiceEventPtr owned(event);
  if (!state_->room_for(declaration_id)) {
    state_->counters.stateless_dropped++;
    state_->dropped_at_handover++;
    return;
  }
  state_->push(Event{declaration_id, std::move(owned)});
}

const Counters &Bridge::counters() const {
  return state_->counters;
}

bool Bridge::connected() const {
  return state_->connected;
}

}  // namespace wymqtt
