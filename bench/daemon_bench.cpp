// Two-process delivery: a producer process sends a six-key event, a consumer
// process reads every key of it. Five ways, in one run:
//   embedded      the in-process back-end (producer and consumer threads of one process);
//   wyeventd      through the daemon (libevent2 with WYEVENT_SERVICE=unix:PATH);
//   bare_relay    the floor: the same values packed by hand (no GVariant, no check) through
//                 a relay process that only copies bytes from one Unix socket to another,
//                 read back with 64 KiB reads;
//   relay_framing the relay with our framing: the daemon's own frames (values by position,
//                 written and read in place), checked once as the daemon checks them, through
//                 the same relay, read back with 64 KiB reads;
//   dbus_daemon   GDBus signals with an a{sv} body through a private dbus-daemon;
//   mosquitto     the bare relay's packed values as MQTT messages at QoS 0 through a
//                 mosquitto broker of its own (libmosquitto at both ends).
// Each iteration is one run: a burst of events as fast as the producer sends
// them (throughput: to the consumer having read the last), then events one
// at a time, 300 us apart, each stamped when the producer starts building it
// (latency: to the consumer having read every key). The relaying process's
// CPU time (daemon, relay, dbus-daemon; /proc/PID/schedstat) per event is a
// counter of its own.
// Through wyeventd also: fan-out (one producer to 256 connections speaking the
// daemon's frames, each subscribed to every event), idle filters (bursts of a
// fifth of the events beside 10,000 subscriptions {Source=camera, Label=cam-i}
// that no event matches, and beside none, in alternating rounds through the
// same daemon) and fan-in (16 producer processes at full speed to one
// consumer process, WYEVENT_BENCH_FAN_IN events in all, 1,000,000 by
// default): lost events and failed sends are counters.
//   daemon_bench [benchmark options]   WYEVENT_BENCH_EVENTS sets the burst (20000)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "event_service_control.h"
#include "frame_codec.h"
#include "processes.h"
#include "wire.h"

extern char **environ;

namespace {

namespace w = evs::wire;

constexpr int kLatencyEvents = 1000;
constexpr gulong kLatencyGapUs = 300;
constexpr const char kRegion[] =
    "<tt:Region a=\"1\"><tt:P x=\"0\" y=\"0\"/><tt:P x=\"1\" y=\"1\"/></tt:Region>";
constexpr const char *kKeys[6] = {"Count", "Active", "Level", "Source", "Label", "Region"};
constexpr guint kTypes[6] = {EVENT_TYPE_INT,    EVENT_TYPE_BOOL,   EVENT_TYPE_DOUBLE,
                             EVENT_TYPE_STRING, EVENT_TYPE_STRING, EVENT_TYPE_STRING};

int burst() {
  const gchar *n = g_getenv("WYEVENT_BENCH_EVENTS");
  return n && atoi(n) > 0 ? atoi(n) : 20000;
}

std::string self_exe() {
  g_autofree gchar *p = g_file_read_link("/proc/self/exe", nullptr);
  return p ? p : "";
}

// ---------------------------------------------------------------------------
// What a consumer does with every event, whatever carried it: the figures.

struct Tally {
  int burst = 0;
  int seen = 0;
  gint64 burst_done = 0;  // monotonic us when the burst's last event was read
  gint64 last = 0;        // when the latest was read
  std::vector<double> latencies;
  int awaited = 0;  // the count wait_for waits for
  // On the stack a GMutex holds whatever was there: unset, it may read as
  // locked and every thread that takes it waits for ever.
  GMutex mu;
  GCond cond;

  Tally() {
    g_mutex_init(&mu);
    g_cond_init(&cond);
  }
  ~Tally() {
    g_cond_clear(&cond);
    g_mutex_clear(&mu);
  }
  Tally(const Tally &) = delete;
  Tally &operator=(const Tally &) = delete;

  // count: the event's sequence number; stamp: when it was built (0 in the burst).
  void add(gint32 count, double stamp, gsize read_bytes) {
    benchmark::DoNotOptimize(read_bytes);
    const gint64 now = g_get_monotonic_time();
    g_mutex_lock(&mu);
    ++seen;
    last = now;
    if (count == burst) burst_done = now;
    if (count > burst) latencies.push_back(static_cast<double>(now) - stamp);
    // The waiter wakes once, at its count, not for every event.
    if (seen >= awaited) g_cond_broadcast(&cond);
    g_mutex_unlock(&mu);
  }
  bool wait_for(int n, gint64 timeout_us = 60 * G_USEC_PER_SEC) {
    const gint64 end = g_get_monotonic_time() + timeout_us;
    g_mutex_lock(&mu);
    awaited = n;
    while (seen < n && g_cond_wait_until(&cond, &mu, end)) {
    }
    const bool ok = seen >= n;
    g_mutex_unlock(&mu);
    return ok;
  }
  double percentile(double p) {
    if (latencies.empty()) return 0;
    std::sort(latencies.begin(), latencies.end());
    return latencies[static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1))];
  }
};

void say(const std::string &line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// A child consumer reports: "burst US", then "latency P50 P99".
void report(Tally &t) {
  if (!t.wait_for(t.burst)) say("lost");
  say("burst " + std::to_string(t.burst_done));
  if (!t.wait_for(t.burst + kLatencyEvents)) say("lost");
  say("latency " + std::to_string(t.percentile(0.5)) + " " + std::to_string(t.percentile(0.99)));
}

// ---------------------------------------------------------------------------
// libevent2, either back-end.

void on_service_event(ServiceEvent *event, gpointer tally) {
  gint32 count = 0;
  double stamp = 0;
  gsize bytes = 0;
  for (guint i = 0; i < event_get_key_count(event); ++i) {
    union {
      gint32 i;
      gdouble d;
      const gchar *s;
      gint64 raw;
    } v = {};
    event_get_typed_value_at(event, i, &v);
    const char *key = event_get_key_at(event, i);
    if (!std::strcmp(key, "Count")) count = v.i;
    if (!std::strcmp(key, "Level")) stamp = v.d;
    if (event_get_type_at(event, i) == EVENT_TYPE_STRING) bytes += std::strlen(v.s);
  }
  static_cast<Tally *>(tally)->add(count, stamp, bytes);
  event_free(event);
}

EventConsumer *service_consumer(Tally *tally) {
  EventConsumer *consumer = event_consumer_new("bench consumer");
  SubscribeExpression *e = subscribe_expression_new();
  subscribe_expression_add_key(e, "Count");
  event_consumer_subscribe(consumer, e, on_service_event, tally);
  subscribe_expression_free(e);
  event_service_wait_idle(10 * G_USEC_PER_SEC);
  return consumer;
}

// Sends the burst, waits for wait_burst, then the paced events.
template <class Send>
void produce(int n, Send send, const std::function<void()> &wait_burst) {
  for (int i = 1; i <= n; ++i) send(i, 0.0);
  wait_burst();
  for (int i = n + 1; i <= n + kLatencyEvents; ++i) {
    send(i, static_cast<double>(g_get_monotonic_time()));
    g_usleep(kLatencyGapUs);
  }
}

struct ServiceProducer {
  EventProducer *producer = event_producer_new("bench producer");
  guint id = 0;
  ServiceProducer() {
    EventDeclaration *d = event_declaration_new(0);
    for (int k = 0; k < 6; ++k) event_declaration_add_key(d, kKeys[k], kTypes[k]);
    id = event_producer_declare_and_notify(producer, d, nullptr, nullptr);
    event_declaration_free(d);
    event_service_wait_idle(10 * G_USEC_PER_SEC);
  }
  ~ServiceProducer() { event_producer_free(producer); }
  bool send(gint32 count, double stamp) {
    ServiceEvent *e = event_producer_prepare_event(producer, id);
    gboolean active = count % 2;
    event_set_value(e, "Count", &count, 0);
    event_set_value(e, "Active", &active, 1);
    event_set_value(e, "Level", &stamp, 2);
    event_set_value(e, "Source", "camera", 3);
    event_set_value(e, "Label", "Front door", 3);
    event_set_value(e, "Region", kRegion, 4);
    const bool ok = event_producer_send_event(producer, e, nullptr);
    event_free(e);
    return ok;
  }
};

// ---------------------------------------------------------------------------
// The floor: the daemon's frames through a byte relay.

std::shared_ptr<evs::Schema> floor_schema() {
  auto schema = std::make_shared<evs::Schema>();
  for (int k = 0; k < 6; ++k) {
    evs::KeySpec shape;
    shape.set_name(kKeys[k]);
    shape.type = kTypes[k];
    schema->keys.push_back(shape);
  }
  return schema;
}

std::string floor_frame(gint32 count, double stamp) {
  std::vector<evs::Value> values = {count,
                                    gint32(count % 2),
                                    stamp,
                                    std::string("camera"),
                                    std::string("Front door"),
                                    std::string(kRegion)};
  return w::send_frame(1, 0, 0, values);
}

bool write_all(int fd, const char *p, std::size_t n) {
  while (n) {
    ssize_t r = write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

int dial(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  for (int i = 0; i < 1000; ++i) {
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return fd;
    g_usleep(1000);
  }
  return -1;
}

// The relay: the first connection is the consumer's, the second the producer's.
int run_relay(const std::string &path) {
  int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (bind(l, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(l, 2) != 0) return 1;
  say("ready");
  int consumer = accept(l, nullptr, nullptr);
  int producer = accept(l, nullptr, nullptr);
  char buf[65536];
  ssize_t n;
  while ((n = read(producer, buf, sizeof buf)) > 0)
    if (!write_all(consumer, buf, static_cast<std::size_t>(n))) break;
  return 0;
}

// The bare floor's frame: u32 length, then count, active, level and the
// three strings, each u32 length and bytes.
std::string bare_frame(gint32 count, double stamp) {
  std::string f(4, '\0');
  auto put = [&](const void *p, std::size_t n) { f.append(static_cast<const char *>(p), n); };
  const gint32 active = count % 2;
  put(&count, 4);
  put(&active, 4);
  put(&stamp, 8);
  for (std::string_view s :
       {std::string_view("camera"), std::string_view("Front door"), std::string_view(kRegion)}) {
    const guint32 n = static_cast<guint32>(s.size());
    put(&n, 4);
    put(s.data(), s.size());
  }
  const guint32 body = static_cast<guint32>(f.size() - 4);
  std::memcpy(f.data(), &body, 4);
  return f;
}

// Reads the values of a bare frame's body.
void bare_read(const char *p, std::size_t size, Tally &t) {
  if (size < 16) return;
  const char *end = p + size;
  gint32 count, active;
  double stamp;
  std::memcpy(&count, p, 4);
  std::memcpy(&active, p + 4, 4);
  std::memcpy(&stamp, p + 8, 8);
  benchmark::DoNotOptimize(active);
  gsize bytes = 0;
  for (p += 16; end - p >= 4;) {
    guint32 n;
    std::memcpy(&n, p, 4);
    p += 4 + n;
    bytes += n;
  }
  t.add(count, stamp, bytes);
}

// Reads frames 64 KiB at a time, handing each body to read.
template <class Read>
void consume_frames(int fd, Read read_body) {
  std::vector<char> buf(65536);
  std::size_t have = 0;
  for (;;) {
    ssize_t r = read(fd, buf.data() + have, buf.size() - have);
    if (r <= 0) return;
    have += static_cast<std::size_t>(r);
    std::size_t at = 0;
    for (;;) {
      guint32 body;
      if (have - at < 4) break;
      std::memcpy(&body, buf.data() + at, 4);
      if (have - at - 4 < body) break;
      if (!read_body(std::string_view(buf.data() + at + 4, body))) return;
      at += 4 + body;
    }
    std::memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
  }
}

void bare_consume(int fd, Tally &t) {
  consume_frames(fd, [&](std::string_view body) {
    bare_read(body.data(), body.size(), t);
    return true;
  });
}

void floor_consume(int fd, Tally &t) {
  std::shared_ptr<evs::Schema> schema = floor_schema();
  std::vector<evs::Value> v;
  consume_frames(fd, [&](std::string_view body) {
    // Checked once, fully, as the daemon checks a SEND.
    w::Timed send;
    if (!w::read_timed(body, w::kSend, w::Check::kFull, &send) ||
        !w::read_values(send.values, *schema, w::Check::kFull, &v))
      return false;
    gsize bytes = std::get<std::string>(v[3]).size() + std::get<std::string>(v[4]).size() +
                  std::get<std::string>(v[5]).size();
    t.add(std::get<gint32>(v[0]), std::get<gdouble>(v[2]), bytes);
    return true;
  });
}

// ---------------------------------------------------------------------------
// GDBus signals through dbus-daemon.

GDBusConnection *bus(const std::string &address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

GVariant *dbus_body(gint32 count, double stamp) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "Count", g_variant_new_int32(count));
  g_variant_builder_add(&b, "{sv}", "Active", g_variant_new_boolean(count % 2));
  g_variant_builder_add(&b, "{sv}", "Level", g_variant_new_double(stamp));
  g_variant_builder_add(&b, "{sv}", "Source", g_variant_new_string("camera"));
  g_variant_builder_add(&b, "{sv}", "Label", g_variant_new_string("Front door"));
  g_variant_builder_add(&b, "{sv}", "Region", g_variant_new_string(kRegion));
  return g_variant_new("(a{sv})", &b);
}

void on_signal(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
               GVariant *parameters, gpointer tally) {
  g_autoptr(GVariant) dict = g_variant_get_child_value(parameters, 0);
  gint32 count = 0;
  gboolean active = FALSE;
  gdouble stamp = 0;
  const gchar *s1 = "", *s2 = "", *s3 = "";
  g_variant_lookup(dict, "Count", "i", &count);
  g_variant_lookup(dict, "Active", "b", &active);
  g_variant_lookup(dict, "Level", "d", &stamp);
  g_variant_lookup(dict, "Source", "&s", &s1);
  g_variant_lookup(dict, "Label", "&s", &s2);
  g_variant_lookup(dict, "Region", "&s", &s3);
  static_cast<Tally *>(tally)->add(count, stamp,
                                   std::strlen(s1) + std::strlen(s2) + std::strlen(s3));
}

// ---------------------------------------------------------------------------
// MQTT at QoS 0 through mosquitto.

constexpr const char kTopic[] = "bench/event";

mosquitto *mqtt_client(int port, void *user) {
  mosquitto *m = mosquitto_new(nullptr, true, user);
  for (int i = 0; i < 1000; ++i) {
    if (mosquitto_connect(m, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS) break;
    g_usleep(1000);
  }
  mosquitto_loop_start(m);
  return m;
}

// A TCP port that was free a moment ago.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
    std::abort();
  ::close(fd);
  return ntohs(addr.sin_port);
}

// ---------------------------------------------------------------------------
// Child processes.

int run_consumer(const std::string &how, int n, const std::string &address) {
  Tally t;
  t.burst = n;
  if (how == "service") {
    EventConsumer *c = service_consumer(&t);
    say("ready");
    report(t);
    event_consumer_free(c);
  } else if (how == "floor" || how == "bare") {
    int fd = dial(address);
    say("ready");
    std::thread reader([&] { how == "bare" ? bare_consume(fd, t) : floor_consume(fd, t); });
    report(t);
    shutdown(fd, SHUT_RDWR);
    reader.join();
  } else if (how == "mqtt") {
    mosquitto_lib_init();
    struct Subscribed {
      Tally *t;
      std::atomic<bool> done{false};
    } state{&t};
    mosquitto *m = mosquitto_new(nullptr, true, &state);
    mosquitto_message_callback_set(m, [](mosquitto *, void *p, const mosquitto_message *msg) {
      bare_read(static_cast<const char *>(msg->payload), static_cast<std::size_t>(msg->payloadlen),
                *static_cast<Subscribed *>(p)->t);
    });
    mosquitto_subscribe_callback_set(m, [](mosquitto *, void *p, int, int, const int *) {
      static_cast<Subscribed *>(p)->done = true;
    });
    mosquitto_connect_callback_set(
        m, [](mosquitto *c, void *, int) { mosquitto_subscribe(c, nullptr, kTopic, 0); });
    const int port = std::atoi(address.c_str());
    for (int i = 0; i < 1000 && mosquitto_connect(m, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS;
         ++i)
      g_usleep(1000);
    mosquitto_loop_start(m);
    while (!state.done) g_usleep(1000);
    say("ready");
    report(t);
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, true);
    mosquitto_destroy(m);
  } else if (how == "dbus") {
    GDBusConnection *c = bus(address);
    if (!c) return 1;
    GMainContext *context = g_main_context_new();
    g_main_context_push_thread_default(context);
    g_dbus_connection_signal_subscribe(c, nullptr, "org.wyevent.Bench", "Event", "/bench", nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &t, nullptr);
    // A round trip: the match rule is in before the producer starts.
    g_autoptr(GVariant) id = g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    (void)id;  // only awaited
    std::atomic<bool> done{false};
    std::thread reporter([&] {
      report(t);
      done = true;
      g_main_context_wakeup(context);
    });
    say("ready");
    while (!done) g_main_context_iteration(context, TRUE);
    reporter.join();
  }
  return 0;
}

// The embedded back-end: producer and consumer of this one process.
int run_embedded(int n) {
  Tally t;
  t.burst = n;
  EventConsumer *c = service_consumer(&t);
  {
    ServiceProducer p;
    const gint64 t0 = g_get_monotonic_time();
    produce(
        n, [&](gint32 i, double s) { p.send(i, s); }, [&] { t.wait_for(n); });
    t.wait_for(n + kLatencyEvents);
    say("burst " + std::to_string(t.burst_done - t0));
    say("latency " + std::to_string(t.percentile(0.5)) + " " + std::to_string(t.percentile(0.99)));
  }
  event_consumer_free(c);
  return 0;
}

// ---------------------------------------------------------------------------
// The benchmark's side.

// A run that went wrong (a child silent too long, events lost): the
// benchmark ends with this message instead of waiting.
struct Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How long a child may stay silent: above the consumer's own 60 s wait for
// the burst and the producers' 30 s wait for their sends.
constexpr int kChildSilenceMs = 120 * 1000;

class Child {
 public:
  explicit Child(std::vector<std::string> argv, const std::vector<std::string> &env = {}) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::vector<char *> args, envp;
    for (std::string &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> environment(env);
    for (char **e = environ; *e; ++e) environment.emplace_back(*e);
    for (std::string &e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    in_ = in[1];
    out_ = out[0];
    g_autofree gchar *program = g_path_get_basename(argv[0].c_str());
    name_ = program;
    for (std::size_t i = 1; i < argv.size() && i < 3; ++i) name_ += " " + argv[i];
  }
  ~Child() {
    kill(pid_, SIGTERM);
    // A child that ignores SIGTERM gets SIGKILL after 5 s.
    for (int i = 0; i < 500 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) g_usleep(10000);
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(in_);
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  void tell(const std::string &l) { write_all(in_, (l + "\n").data(), l.size() + 1); }
  // The child's next line; Failed if it says nothing for kChildSilenceMs or ends.
  std::string line() {
    for (;;) {
      const std::size_t end = buffered_.find('\n');
      if (end != std::string::npos) {
        std::string l = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return l;
      }
      pollfd p = {out_, POLLIN, 0};
      const int ready = poll(&p, 1, kChildSilenceMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0)
        throw Failed("child " + name_ + " (pid " + std::to_string(pid_) + ") said nothing for " +
                     std::to_string(kChildSilenceMs / 1000) + " s");
      char buf[512];
      const ssize_t r = ready > 0 ? read(out_, buf, sizeof buf) : -1;
      if (r <= 0) throw Failed("child " + name_ + " (pid " + std::to_string(pid_) + ") ended");
      buffered_.append(buf, static_cast<std::size_t>(r));
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string name_;
  std::string buffered_;
};

// Nanoseconds the process has run on a CPU (its main thread, which relays).
double cpu_ns(pid_t pid) {
  g_autofree gchar *path = g_strdup_printf("/proc/%d/schedstat", pid);
  g_autofree gchar *text = nullptr;
  if (!g_file_get_contents(path, &text, nullptr, nullptr)) return 0;
  return g_ascii_strtod(text, nullptr);
}

struct Dir {
  std::string path;
  Dir() {
    g_autofree gchar *p = g_dir_make_tmp("daemon_bench.XXXXXX", nullptr);
    path = p;
  }
  ~Dir() {
    g_autofree gchar *rm = g_strdup_printf("rm -rf '%s'", path.c_str());
    (void)!system(rm);
  }
};

struct Figures {
  double burst_us = 0, p50 = 0, p99 = 0, relay_cpu_ns = 0;
};

// The burst's figure, then (the producer told to go on) the latency's.
void read_figures(Child &consumer, Child *producer, Figures *f, gint64 t0) {
  std::string l = consumer.line();
  if (l == "lost") throw Failed("the consumer did not read the whole burst within 60 s");
  if (l.rfind("burst ", 0) == 0) f->burst_us = std::atof(l.c_str() + 6) - static_cast<double>(t0);
  if (producer) producer->tell("go");
  l = consumer.line();
  if (l == "lost") throw Failed("the consumer did not read every paced event within 60 s");
  if (l.rfind("latency ", 0) == 0) std::sscanf(l.c_str(), "latency %lf %lf", &f->p50, &f->p99);
}

// One run of a transport; the consumer (and any relay) are children.
Figures run_once(const std::string &transport, int n) {
  Figures f;
  Dir dir;
  const std::string self = self_exe();
  const std::string sn = std::to_string(n);
  if (transport == "embedded") {
    Child c({self, "--embedded", sn}, {"WYEVENT_SERVICE=embedded"});
    read_figures(c, nullptr, &f, 0);
    return f;
  }
  if (transport == "wyeventd") {
    const std::string socket = dir.path + "/socket";
    wytest::Daemon daemon;
    if (!daemon.start(WYEVENTD_FILE, socket, dir.path + "/wyeventd.log")) std::abort();
    const std::string env = "WYEVENT_SERVICE=unix:" + socket;
    Child consumer({self, "--consumer", "service", sn, ""}, {env});
    consumer.line();
    Child producer({self, "--producer", "service", sn, ""}, {env});
    producer.line();  // "ready"
    const double cpu0 = cpu_ns(daemon.pid());
    const gint64 t0 = std::atoll(producer.line().c_str());  // "T0" as it starts
    read_figures(consumer, &producer, &f, t0);
    f.relay_cpu_ns = cpu_ns(daemon.pid()) - cpu0;
    return f;
  }
  if (transport == "bare_relay" || transport == "relay_framing") {
    const std::string how = transport == "bare_relay" ? "bare" : "floor";
    const std::string socket = dir.path + "/relay";
    Child relay({self, "--relay", socket});
    relay.line();
    Child consumer({self, "--consumer", how, sn, socket});
    consumer.line();
    const double cpu0 = cpu_ns(relay.pid());
    Child producer({self, "--producer", how, sn, socket});
    producer.line();
    const gint64 t0 = std::atoll(producer.line().c_str());
    read_figures(consumer, &producer, &f, t0);
    f.relay_cpu_ns = cpu_ns(relay.pid()) - cpu0;
    return f;
  }
  if (transport == "mosquitto") {
    const std::string port = std::to_string(free_port());
    Child broker({MOSQUITTO_FILE, "-p", port});
    Child consumer({self, "--consumer", "mqtt", sn, port});
    consumer.line();
    const double cpu0 = cpu_ns(broker.pid());
    Child producer({self, "--producer", "mqtt", sn, port});
    producer.line();
    const gint64 t0 = std::atoll(producer.line().c_str());
    read_figures(consumer, &producer, &f, t0);
    f.relay_cpu_ns = cpu_ns(broker.pid()) - cpu0;
    return f;
  }
  // dbus_daemon
  const std::string conf = dir.path + "/bus.conf";
  g_autofree gchar *text = g_strdup_printf(
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig><type>session</type><listen>unix:dir=%s</listen><auth>EXTERNAL</auth>\n"
      "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
      "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>\n"
      "<limit name=\"max_incoming_bytes\">1000000000</limit>\n"
      "<limit name=\"max_outgoing_bytes\">1000000000</limit>\n"
      "<limit name=\"max_connections_per_user\">100</limit></busconfig>\n",
      dir.path.c_str());
  g_file_set_contents(conf.c_str(), text, -1, nullptr);
  Child daemon({"/usr/bin/dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1"});
  const std::string address = daemon.line();
  Child consumer({self, "--consumer", "dbus", sn, address});
  consumer.line();
  const double cpu0 = cpu_ns(daemon.pid());
  Child producer({self, "--producer", "dbus", sn, address});
  producer.line();
  const gint64 t0 = std::atoll(producer.line().c_str());
  read_figures(consumer, &producer, &f, t0);
  f.relay_cpu_ns = cpu_ns(daemon.pid()) - cpu0;
  return f;
}

// A producer child: says "ready", then the time it starts, then sends the
// burst; the paced events once told that the consumer has read it.
int run_producer(const std::string &how, int n, const std::string &address) {
  auto settle = [] {
    char buf[16];
    (void)!read(0, buf, sizeof buf);
  };
  if (how == "service") {
    ServiceProducer p;
    say("ready");
    say(std::to_string(g_get_monotonic_time()));
    produce(
        n, [&](gint32 i, double s) { p.send(i, s); }, settle);
    event_service_wait_idle(10 * G_USEC_PER_SEC);
  } else if (how == "floor" || how == "bare") {
    int fd = dial(address);
    say("ready");
    say(std::to_string(g_get_monotonic_time()));
    produce(
        n,
        [&](gint32 i, double s) {
          std::string f = how == "bare" ? bare_frame(i, s) : floor_frame(i, s);
          write_all(fd, f.data(), f.size());
        },
        settle);
    ::close(fd);
  } else if (how == "mqtt") {
    mosquitto_lib_init();
    mosquitto *m = mqtt_client(std::atoi(address.c_str()), nullptr);
    say("ready");
    say(std::to_string(g_get_monotonic_time()));
    produce(
        n,
        [&](gint32 i, double s) {
          std::string f = bare_frame(i, s);
          mosquitto_publish(m, nullptr, kTopic, static_cast<int>(f.size() - 4), f.data() + 4, 0,
                            false);
        },
        settle);
  } else {
    GDBusConnection *c = bus(address);
    say("ready");
    say(std::to_string(g_get_monotonic_time()));
    produce(
        n,
        [&](gint32 i, double s) {
          g_dbus_connection_emit_signal(c, nullptr, "/bench", "org.wyevent.Bench", "Event",
                                        dbus_body(i, s), nullptr);
        },
        settle);
    g_dbus_connection_flush_sync(c, nullptr, nullptr);
  }
  pause();  // until the benchmark ends this run
  return 0;
}

// ---------------------------------------------------------------------------
// Fan-out, fan-in and idle filters through wyeventd.

// A producer child: says "ready", sends N events at full speed at each "go",
// then says "done SENT FAILED MAX_SEND_US", until its input ends.
int run_burst_producer(int n) {
  ServiceProducer p;
  say("ready");
  char buf[16];
  while (read(0, buf, sizeof buf) > 0) {
    long failed = 0;
    gint64 max_us = 0;
    for (gint32 i = 1; i <= n; ++i) {
      const gint64 t0 = g_get_monotonic_time();
      if (!p.send(i, 0)) ++failed;
      max_us = std::max(max_us, g_get_monotonic_time() - t0);
    }
    event_service_wait_idle(30 * G_USEC_PER_SEC);
    say("done " + std::to_string(n - failed) + " " + std::to_string(failed) + " " +
        std::to_string(max_us));
  }
  return 0;
}

// A consumer child: says "ready", then "got SEEN LAST_US" once it has total
// events or none came for 5 s.
int run_count_consumer(int total) {
  Tally t;
  t.burst = G_MAXINT;  // no burst, no latencies
  EventConsumer *c = service_consumer(&t);
  say("ready");
  gint64 last = 0;
  int seen = -1;
  for (;;) {
    t.wait_for(total, 5 * G_USEC_PER_SEC);
    g_mutex_lock(&t.mu);
    const int now = t.seen;
    last = t.last;
    g_mutex_unlock(&t.mu);
    if (now >= total || now == seen) break;
    seen = now;
  }
  say("got " + std::to_string(std::max(seen, t.seen)) + " " + std::to_string(last));
  event_consumer_free(c);
  return 0;
}

class Wyeventd {
 public:
  Wyeventd() : socket_(dir_.path + "/socket") {
    // WYEVENT_BENCH_DAEMON_WRAP: a command the daemon runs under (valgrind, for its instructions).
    std::vector<std::string> wrap;
    if (const gchar *words = g_getenv("WYEVENT_BENCH_DAEMON_WRAP")) {
      g_auto(GStrv) split = g_strsplit(words, " ", -1);
      for (gchar **w = split; *w; ++w)
        if (**w) wrap.emplace_back(*w);
    }
    // Quotas above what the fan-out (257 connections) and the idle filters
    // (10,000 subscriptions of one client) take.
    if (!daemon_.start(WYEVENTD_FILE, socket_, dir_.path + "/wyeventd.log",
                       {"--max-connections=1024", "--max-subscriptions=20000"}, {}, wrap))
      std::abort();
  }
  std::string env() const { return "WYEVENT_SERVICE=unix:" + socket_; }
  const std::string &socket() const { return socket_; }
  double cpu() const { return cpu_ns(daemon_.pid()); }

 private:
  Dir dir_;
  std::string socket_;
  wytest::Daemon daemon_;
};

// A client of the daemon's own frames, for many connections from one
// process: it counts the DELIVER frames it reads.
struct WireClient {
  int fd = -1;
  std::string in;
  long delivered = 0;

  explicit WireClient(const std::string &socket) {
    fd = dial(socket);
    std::string hello =
        w::frame(w::kHello, g_variant_new("(uu@ay)", w::kVersion, static_cast<guint32>(getpid()),
                                          w::bytes("daemon_bench")));
    write_all(fd, hello.data(), hello.size());
  }
  ~WireClient() { ::close(fd); }
  void subscribe(guint id, const std::vector<SubscribeExpression::Entry> &entries) {
    std::string f =
        w::frame(w::kSubscribe, g_variant_new("(uu@a(aymaymay))", id, 0u, w::entries(entries)));
    write_all(fd, f.data(), f.size());
  }
  void unsubscribe(guint id) {
    std::string f = w::frame(w::kUnsubscribe, g_variant_new("(uu)", ++asked, id));
    write_all(fd, f.data(), f.size());
  }
  // Everything written so far is handled once every reply comes.
  void ping() {
    std::string f = w::frame(w::kPing, g_variant_new("(u)", ++asked));
    write_all(fd, f.data(), f.size());
    pollfd p = {fd, POLLIN, 0};
    while (replied < asked) {
      if (poll(&p, 1, kChildSilenceMs) <= 0 || !read_some())
        throw Failed("wyeventd did not answer a PING within " +
                     std::to_string(kChildSilenceMs / 1000) + " s");
    }
  }
  // Reads what is there; FALSE at the end.
  bool read_some() {
    char buf[65536];
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) return false;
    in.append(buf, static_cast<std::size_t>(r));
    std::size_t at = 0;
    while (in.size() - at >= 8) {
      guint32 size, kind;
      std::memcpy(&size, in.data() + at, 4);
      if (in.size() - at - 4 < size) break;
      std::memcpy(&kind, in.data() + at + 4, 4);
      if (kind == w::kDeliver) ++delivered;
      if (kind == w::kReply) ++replied;
      at += 4 + size;
    }
    in.erase(0, at);
    return true;
  }
  guint asked = 0, replied = 0;
};

// Reads the clients on a few threads until each has want deliveries.
gint64 read_until(std::vector<std::unique_ptr<WireClient>> &clients, long want) {
  constexpr std::size_t kThreads = 4;
  std::vector<std::thread> readers;
  std::atomic<gint64> last{0};
  for (std::size_t t = 0; t < kThreads; ++t)
    readers.emplace_back([&, t] {
      std::vector<pollfd> fds;
      std::vector<WireClient *> mine;
      for (std::size_t i = t; i < clients.size(); i += kThreads) {
        fds.push_back({clients[i]->fd, POLLIN, 0});
        mine.push_back(clients[i].get());
      }
      std::size_t done = 0;
      while (done < mine.size() && poll(fds.data(), fds.size(), 10000) > 0) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP)) || fds[i].fd < 0) continue;
          if (!mine[i]->read_some() || mine[i]->delivered >= want) {
            fds[i].fd = -1;
            ++done;
          }
        }
      }
      gint64 now = g_get_monotonic_time(), seen = last.load();
      while (now > seen && !last.compare_exchange_weak(seen, now)) {
      }
    });
  for (std::thread &r : readers) r.join();
  return last;
}

// One producer, consumers wire clients each subscribed to every event.
void BM_FanOut(benchmark::State &state, int consumers, int n) {
  const std::string self = self_exe();
  long delivered = 0, failed = 0;
  double us = 0, cpu_ns_total = 0;
  for (auto _ : state) {
    Wyeventd daemon;
    std::vector<std::unique_ptr<WireClient>> clients;
    for (int i = 0; i < consumers; ++i) {
      clients.push_back(std::make_unique<WireClient>(daemon.socket()));
      clients.back()->subscribe(1, {});
    }
    for (auto &c : clients) c->ping();
    Child producer({self, "--burst-producer", std::to_string(n)}, {daemon.env()});
    producer.line();
    const double cpu0 = daemon.cpu();
    const gint64 t0 = g_get_monotonic_time();
    producer.tell("go");
    const gint64 t1 = read_until(clients, n);
    cpu_ns_total += daemon.cpu() - cpu0;
    long sent = 0, f = 0, max_us = 0;
    std::sscanf(producer.line().c_str(), "done %ld %ld %ld", &sent, &f, &max_us);
    failed += f;
    for (auto &c : clients) delivered += c->delivered;
    us += static_cast<double>(t1 - t0);
    state.SetIterationTime(static_cast<double>(t1 - t0) / 1e6);
  }
  state.counters["deliveries_per_s"] = static_cast<double>(delivered) / (us / 1e6);
  state.counters["daemon_cpu_us_per_delivery"] =
      delivered ? cpu_ns_total / 1000.0 / static_cast<double>(delivered) : 0;
  state.counters["failed_sends"] = static_cast<double>(failed);
  state.counters["lost"] =
      static_cast<double>(static_cast<long>(state.iterations()) * consumers * n - delivered);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Bursts of n events to a wire client subscribed to every event, in rounds
// with filters more subscriptions {Source=camera, Label=cam-i} that no event
// matches and rounds without: the same daemon, producer and consumer for
// both, so that where the machine placed them counts alike, and rounds paired
// in either order (without, with; with, without; ...), so that the filters
// come and go once a round and a changing load falls on both alike.
void BM_IdleFilters(benchmark::State &state, int filters, int n, int rounds) {
  const std::string self = self_exe();
  for (auto _ : state) {
    Wyeventd daemon;
    std::vector<std::unique_ptr<WireClient>> consumer;
    consumer.push_back(std::make_unique<WireClient>(daemon.socket()));
    consumer.back()->subscribe(1, {});
    consumer.back()->ping();
    WireClient idle(daemon.socket());
    Child producer({self, "--burst-producer", std::to_string(n)}, {daemon.env()});
    producer.line();
    long failed = 0, bursts = 0;
    double us[2] = {0, 0}, cpu[2] = {0, 0};
    auto burst = [&](bool with) {
      if (with)
        for (int i = 0; i < filters; ++i)
          idle.subscribe(static_cast<guint>(i + 1),
                         {{"Source", std::nullopt, std::string("camera")},
                          {"Label", std::nullopt, "cam-" + std::to_string(i)}});
      idle.ping();
      const double cpu0 = daemon.cpu();
      const gint64 t0 = g_get_monotonic_time();
      producer.tell("go");
      const gint64 t1 = read_until(consumer, static_cast<long>(n) * ++bursts);
      cpu[with] += daemon.cpu() - cpu0;
      long sent = 0, f = 0, max_us = 0;
      std::sscanf(producer.line().c_str(), "done %ld %ld %ld", &sent, &f, &max_us);
      failed += f;
      us[with] += static_cast<double>(t1 - t0);
      if (with)
        for (int i = 0; i < filters; ++i) idle.unsubscribe(static_cast<guint>(i + 1));
      return static_cast<double>(t1 - t0);
    };
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
      double with = 0, without = 0;
      if (r % 2) {
        with = burst(true);
        without = burst(false);
      } else {
        without = burst(false);
        with = burst(true);
      }
      ratios.push_back(without / with);  // of the rates
    }
    const double events = static_cast<double>(n) * rounds;
    state.SetIterationTime(us[1] / 1e6);
    state.counters["events_per_s"] = events / (us[1] / 1e6);
    state.counters["events_per_s_without"] = events / (us[0] / 1e6);
    state.counters["rate_ratio"] = us[0] / us[1];
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    state.counters["round_ratio_min"] = *low;
    state.counters["round_ratio_max"] = *high;
    state.counters["round_ratio_median"] = median(ratios);
    state.counters["daemon_cpu_us_per_event"] = cpu[1] / 1000.0 / events;
    state.counters["daemon_cpu_us_per_event_without"] = cpu[0] / 1000.0 / events;
    state.counters["failed_sends"] = static_cast<double>(failed);
    state.counters["lost"] = 2 * events - static_cast<double>(consumer[0]->delivered);
  }
}

// Producers processes of n events each at full speed, one consumer process.
void BM_FanIn(benchmark::State &state, int producers, int n) {
  const std::string self = self_exe();
  long got = 0, failed = 0, max_send_us = 0;
  double us = 0;
  for (auto _ : state) {
    Wyeventd daemon;
    Child consumer({self, "--count-consumer", std::to_string(producers * n)}, {daemon.env()});
    consumer.line();
    std::vector<std::unique_ptr<Child>> ps;
    for (int i = 0; i < producers; ++i) {
      ps.push_back(std::make_unique<Child>(
          std::vector<std::string>{self, "--burst-producer", std::to_string(n)},
          std::vector<std::string>{daemon.env()}));
      ps.back()->line();
    }
    const gint64 t0 = g_get_monotonic_time();
    for (auto &p : ps) p->tell("go");
    for (auto &p : ps) {
      long sent = 0, f = 0, m = 0;
      std::sscanf(p->line().c_str(), "done %ld %ld %ld", &sent, &f, &m);
      failed += f;
      max_send_us = std::max(max_send_us, m);
    }
    long seen = 0;
    gint64 last = 0;
    std::sscanf(consumer.line().c_str(), "got %ld %" G_GINT64_FORMAT, &seen, &last);
    got += seen;
    us += static_cast<double>(last - t0);
    state.SetIterationTime(static_cast<double>(last - t0) / 1e6);
  }
  state.counters["events_per_s"] = static_cast<double>(got) / (us / 1e6);
  state.counters["lost"] =
      static_cast<double>(static_cast<long>(state.iterations()) * producers * n - got);
  state.counters["failed_sends"] = static_cast<double>(failed);
  state.counters["max_send_us"] = static_cast<double>(max_send_us);
}

void BM_Delivery(benchmark::State &state, const char *transport) {
  const int n = burst();
  std::vector<Figures> all;
  for (auto _ : state) {
    Figures f = run_once(transport, n);
    state.SetIterationTime(f.burst_us / 1e6);
    all.push_back(f);
  }
  const Figures &f = all.back();
  state.counters["events_per_s"] = f.burst_us > 0 ? n / (f.burst_us / 1e6) : 0;
  state.counters["p50_us"] = f.p50;
  state.counters["p99_us"] = f.p99;
  state.counters["relay_cpu_us_per_event"] =
      f.relay_cpu_ns / 1000.0 / static_cast<double>(n + kLatencyEvents);
}

// Whether a benchmark failed: the exit status says so.
bool any_failed = false;

// A benchmark whose run fails ends with the failure's message.
template <class... Args>
void guarded(benchmark::State &state, void (*bm)(benchmark::State &, Args...), Args... args) {
  try {
    bm(state, args...);
  } catch (const Failed &e) {
    std::fprintf(stderr, "daemon_bench: %s\n", e.what());
    state.SkipWithError(e.what());
    any_failed = true;
  }
}

}  // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  // A child ends with the benchmark, however the benchmark ends.
  if (argc >= 2 && !std::strncmp(argv[1], "--", 2) && std::strncmp(argv[1], "--benchmark", 11)) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) return 1;
  }
  if (argc >= 3 && !std::strcmp(argv[1], "--embedded")) return run_embedded(std::atoi(argv[2]));
  if (argc >= 3 && !std::strcmp(argv[1], "--relay")) return run_relay(argv[2]);
  if (argc >= 3 && !std::strcmp(argv[1], "--burst-producer"))
    return run_burst_producer(std::atoi(argv[2]));
  if (argc >= 3 && !std::strcmp(argv[1], "--count-consumer"))
    return run_count_consumer(std::atoi(argv[2]));
  if (argc >= 5 && !std::strcmp(argv[1], "--consumer"))
    return run_consumer(argv[2], std::atoi(argv[3]), argc > 4 ? argv[4] : "");
  if (argc >= 5 && !std::strcmp(argv[1], "--producer"))
    return run_producer(argv[2], std::atoi(argv[3]), argc > 4 ? argv[4] : "");
  for (const char *t :
       {"embedded", "wyeventd", "bare_relay", "relay_framing", "dbus_daemon", "mosquitto"})
    benchmark::RegisterBenchmark((std::string("two_process/") + t).c_str(), guarded<const char *>,
                                 BM_Delivery, t)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  const int fan_out = burst() / 5;
  benchmark::RegisterBenchmark("fan_out/256", guarded<int, int>, BM_FanOut, 256, fan_out)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  // WYEVENT_BENCH_IDLE_ROUNDS: rounds of a burst with the filters and one
  // without (50), each a fifth of WYEVENT_BENCH_EVENTS: many short rounds
  // keep the ratio steady on a shared machine where a few long ones do not.
  // WYEVENT_BENCH_IDLE_FILTERS: how many filters (10000).
  const gchar *rounds = g_getenv("WYEVENT_BENCH_IDLE_ROUNDS");
  const int idle_rounds = rounds && atoi(rounds) > 0 ? atoi(rounds) : 50;
  const gchar *filters = g_getenv("WYEVENT_BENCH_IDLE_FILTERS");
  const int idle_filters = filters && atoi(filters) >= 0 ? atoi(filters) : 10000;
  benchmark::RegisterBenchmark(("idle_filters/" + std::to_string(idle_filters)).c_str(),
                               guarded<int, int, int>, BM_IdleFilters, idle_filters, fan_out,
                               idle_rounds)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  const gchar *fan_in = g_getenv("WYEVENT_BENCH_FAN_IN");
  const int fan_in_events = fan_in && atoi(fan_in) > 0 ? atoi(fan_in) : 1000000;
  benchmark::RegisterBenchmark("fan_in/16", guarded<int, int>, BM_FanIn, 16, fan_in_events / 16)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return any_failed ? 1 : 0;
}
