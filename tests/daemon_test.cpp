// Several processes against one wyeventd: exactly-once delivery with a table
// of filters, state for late subscribers, and faults (a producer, a consumer
// or the daemon killed mid-stream, a consumer stopped, a peer of another uid).
//
// The program is its own client processes: started with "--child MODE ...",
// it runs one producer or consumer that talks to the test over stdin and
// stdout, one line at a time. Each test starts a daemon of its own on one
// socket path, which every process of the run (this one included) uses.
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "event_service_control.h"
#include "processes.h"
#include "wyevent.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Times are printed as figures, never held to: the suite runs on loaded
// machines, under sanitizers and valgrind.

// Generous, for a loaded two-core machine under sanitizers.
constexpr auto kPatience = std::chrono::seconds(60);

std::string self_path;   // this program, as children run it
std::string socket_dir;  // of this run
std::string socket_path;

double ms_since(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// ---------------------------------------------------------------------------
// The child side.

std::string read_line_stdin() {
  std::string line;
  int c;
  while ((c = std::getchar()) != EOF && c != '\n') line += static_cast<char>(c);
  return c == EOF && line.empty() ? "eof" : line;
}

void say(const std::string &line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

gint32 int_key(const ServiceEvent *event, const char *key) {
  for (guint i = 0; i < event_get_key_count(event); ++i) {
    if (std::strcmp(event_get_key_at(event, i), key) != 0) continue;
    gint64 value = 0;  // the accessor writes 8 bytes
    event_get_typed_value_at(event, i, &value);
    gint32 v;
    std::memcpy(&v, &value, sizeof v);
    return v;
  }
  return -1;
}

struct ProducerState {
  std::atomic<gint32> seq{0};  // the latest sent, the state
};

void fill_state(ServiceEvent *event, gpointer p) {
  auto *state = static_cast<ProducerState *>(p);
  gint32 seq = state->seq.load();
  gint32 origin = 1;
  gint32 parity = seq % 2;
  event_set_value(event, "seq", &seq, 0);
  event_set_value(event, "parity", &parity, 0);
  event_set_value(event, "origin", &origin, 0);
}

// producer ID COUNT INTERVAL_US STATEFUL PAD: declares, says "ready", sends
// COUNT events (0: until "stop") after "go", says "done ...", exits on "stop".
int run_producer(char **argv) {
  const gint32 id = std::atoi(argv[0]);
  const gint32 count = std::atoi(argv[1]);
  const gint64 interval = std::atoll(argv[2]);
  const bool stateful = std::atoi(argv[3]) != 0;
  const std::string pad(static_cast<std::size_t>(std::atoi(argv[4])), 'x');
  ProducerState state;
  EventProducer *producer = event_producer_new("daemon_test producer");
  if (!producer) return 3;
  EventDeclaration *declaration = event_declaration_new(0);
  event_declaration_add_key_value(declaration, "producer", &id, EVENT_TYPE_INT);
  for (const char *key : {"seq", "parity", "origin"})
    event_declaration_add_key(declaration, key, EVENT_TYPE_INT);
  if (!pad.empty())
    event_declaration_add_key_value(declaration, "pad", pad.c_str(), EVENT_TYPE_STRING);
  if (stateful)
    for (const char *key : {"seq", "parity", "origin"})
      event_declaration_set_property(declaration, key, fill_state, &state);
  guint declared = event_producer_declare_and_notify(producer, declaration, nullptr, nullptr);
  event_declaration_free(declaration);
  if (!declared || !event_service_wait_idle(30 * G_USEC_PER_SEC)) return 3;
  say("ready " + std::to_string(getpid()));
  if (read_line_stdin() != "go") return 3;

  std::atomic<bool> stop{false};
  std::thread watcher;
  if (count == 0)
    watcher = std::thread([&] {
      read_line_stdin();
      stop = true;
    });
  gint64 sent = 0, failed = 0, max_send_us = 0;
  bool failing = false;
  for (gint32 seq = 1; count ? seq <= count : !stop.load(); ++seq) {
    state.seq = seq;  // the state changes, then the event says so
    ServiceEvent *event = event_producer_prepare_event(producer, declared);
    gint32 parity = seq % 2, origin = 0;
    event_set_value(event, "seq", &seq, 0);
    event_set_value(event, "parity", &parity, 0);
    event_set_value(event, "origin", &origin, 0);
    GError *error = nullptr;
    const gint64 t0 = g_get_monotonic_time();
    const bool ok = event_producer_send_event(producer, event, &error);
    max_send_us = std::max(max_send_us, g_get_monotonic_time() - t0);
    event_free(event);
    if (ok) {
      ++sent;
      if (failing) say("ok " + std::to_string(seq));
      failing = false;
    } else {
      ++failed;
      if (!failing) say("fail " + std::to_string(seq) + " " + error->message);
      failing = true;
      g_error_free(error);
    }
    if (interval) g_usleep(static_cast<gulong>(interval));
  }
  event_service_wait_idle(30 * G_USEC_PER_SEC);
  say("done " + std::to_string(sent) + " " + std::to_string(failed) + " " +
      std::to_string(max_send_us));
  if (watcher.joinable()) watcher.join();
  read_line_stdin();
  event_producer_free(producer);
  return 0;
}

void on_delivery(ServiceEvent *event, gpointer index) {
  say("ev " + std::to_string(GPOINTER_TO_INT(index)) + " " +
      std::to_string(int_key(event, "producer")) + " " + std::to_string(int_key(event, "seq")) +
      " " + std::to_string(int_key(event, "origin")));
  event_free(event);
}

// consumer FILTER...: one subscription per FILTER, entries split by ','
// ("key" or "key=value"; "-" for none); says "ready", prints "ev SUB
// PRODUCER SEQ ORIGIN" per delivery, and "end" after "stop".
int run_consumer(int argc, char **argv) {
  EventConsumer *consumer = event_consumer_new("daemon_test consumer");
  if (!consumer) {
    say("refused");
    return 0;
  }
  for (int i = 0; i < argc; ++i) {
    SubscribeExpression *expression = subscribe_expression_new();
    g_auto(GStrv) entries = g_strsplit(argv[i], ",", -1);
    for (gchar **e = entries; *e; ++e) {
      if (!std::strcmp(*e, "-")) continue;
      g_auto(GStrv) kv = g_strsplit(*e, "=", 2);
      if (kv[1])
        subscribe_expression_add_key_value(expression, kv[0], kv[1]);
      else
        subscribe_expression_add_key(expression, kv[0]);
    }
    guint id = event_consumer_subscribe(consumer, expression, on_delivery, GINT_TO_POINTER(i));
    subscribe_expression_free(expression);
    if (!id) return 3;
  }
  if (!event_service_wait_idle(30 * G_USEC_PER_SEC)) return 3;
  say("ready " + std::to_string(getpid()));
  read_line_stdin();
  event_service_wait_idle(30 * G_USEC_PER_SEC);
  say("end");
  event_consumer_free(consumer);
  return 0;
}

// A stateful declaration of the library, Port=1 (source) and Seq (data):
// says "ready", then answers each "set N" with "ok N" or "fail N"; ends on
// "stop".
WYEventKeyValueSet *port_and_seq(gint32 seq) {
  WYEventKeyValueSet *set = wy_event_key_value_set_new();
  const gint32 port = 1;
  wy_event_key_value_set_add_key_value(set, "Port", "tns1", &port, WY_VALUE_TYPE_INT, nullptr);
  wy_event_key_value_set_add_key_value(set, "Seq", "tns1", &seq, WY_VALUE_TYPE_INT, nullptr);
  wy_event_key_value_set_mark_as_source(set, "Port", "tns1", nullptr);
  wy_event_key_value_set_mark_as_data(set, "Seq", "tns1", nullptr);
  return set;
}

int run_state_producer() {
  WYEventHandler *handler = wy_event_handler_new();
  WYEventKeyValueSet *declared = port_and_seq(0);
  guint id = 0;
  if (!wy_event_handler_declare(handler, declared, FALSE, &id, nullptr, nullptr, nullptr)) return 3;
  wy_event_key_value_set_free(declared);
  say("ready " + std::to_string(getpid()));
  for (std::string line; (line = read_line_stdin()).rfind("set ", 0) == 0;) {
    const gint32 seq = std::atoi(line.c_str() + 4);
    WYEventKeyValueSet *set = port_and_seq(seq);
    WYEvent *event = wy_event_new(set, nullptr);
    const bool ok = wy_event_handler_send_event(handler, id, event, nullptr);
    wy_event_free(event);
    wy_event_key_value_set_free(set);
    say((ok ? "ok " : "fail ") + std::to_string(seq));
  }
  wy_event_handler_free(handler);
  return 0;
}

void on_state(guint, WYEvent *event, gpointer) {
  static constexpr char kOps[] = "nicd";
  gint32 seq = -1, port = -1;
  wy_event_key_value_set_get_integer(event->key_value_set, "Seq", "tns1", &seq, nullptr);
  wy_event_key_value_set_get_integer(event->key_value_set, "Port", "tns1", &port, nullptr);
  say(std::string("st ") + kOps[wy_event_get_property_operation(event) & 3] + " " +
      std::to_string(seq) + " " + std::to_string(port));
  wy_event_free(event);
}

WYEventKeyValueSet *on_port(gint32 port, gint32 seq) {
  WYEventKeyValueSet *set = port_and_seq(seq);
  wy_event_key_value_set_update_value(set, "Port", "tns1", &port, WY_VALUE_TYPE_INT, nullptr);
  return set;
}

// Declares Port=BASE and sends Port=BASE+1; "undeclare" ends the declaration
// ("undeclared"); "declare" declares Port=BASE+2 and says "complete" when its
// completion runs. Stops at "stop" or the end of input.
void on_complete(guint, gpointer) {
  say("complete");
}
int run_instances_producer(gint32 base) {
  WYEventHandler *handler = wy_event_handler_new();
  WYEventKeyValueSet *declared = on_port(base, 0), *sent = on_port(base + 1, 1);
  guint id = 0, later = 0;
  WYEvent *event = wy_event_new(sent, nullptr);
  if (!wy_event_handler_declare(handler, declared, FALSE, &id, nullptr, nullptr, nullptr) ||
      !wy_event_handler_send_event(handler, id, event, nullptr))
    return 3;
  wy_event_free(event);
  wy_event_key_value_set_free(declared);
  wy_event_key_value_set_free(sent);
  say("ready " + std::to_string(getpid()));
  for (std::string line; !(line = read_line_stdin()).empty() && line != "stop";) {
    if (line == "undeclare" && wy_event_handler_undeclare(handler, id, nullptr)) say("undeclared");
    if (line == "declare") {
      WYEventKeyValueSet *more = on_port(base + 2, 0);
      if (wy_event_handler_declare(handler, more, FALSE, &later, on_complete, nullptr, nullptr))
        say("declared");
      wy_event_key_value_set_free(more);
    }
  }
  wy_event_handler_free(handler);
  return 0;
}

// Subscribes to Port through the library; prints "st OP SEQ" (OP n, i, c or
// d) per event, "end" after "stop".
// With FLAGS, subscribes with those WYEventSubscribeFlags; either way the
// events come on a context of its own.
int run_state_consumer(const char *flags) {
  WYEventHandler *handler = wy_event_handler_new();
  WYEventKeyValueSet *filter = wy_event_key_value_set_new();
  wy_event_key_value_set_add_key_value(filter, "Port", "tns1", nullptr, WY_VALUE_TYPE_INT, nullptr);
  guint id = 0;
  GMainContext *context = g_main_context_new();
  GMainLoop *loop = g_main_loop_new(context, FALSE);
  std::thread looping([loop] { g_main_loop_run(loop); });
  const bool subscribed =
      flags ? wy_event_handler_subscribe_full(handler, filter,
                                              static_cast<WYEventSubscribeFlags>(std::atoi(flags)),
                                              &id, on_state, nullptr, context, nullptr, nullptr)
            : wy_event_handler_subscribe(handler, filter, &id, on_state, nullptr, nullptr);
  wy_event_key_value_set_free(filter);
  if (!subscribed) std::_Exit(3);
  say("ready " + std::to_string(getpid()));
  read_line_stdin();
  wy_event_handler_free(handler);
  g_main_loop_quit(loop);
  looping.join();
  g_main_loop_unref(loop);
  g_main_context_unref(context);
  say("end");
  return 0;
}

int run_child(int argc, char **argv) {
  // A child that throws says where, for the test's log.
  std::set_terminate([] {
    void *frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
    std::abort();
  });
  const std::string mode = argv[0];
  if (mode == "producer" && argc == 6) return run_producer(argv + 1);
  if (mode == "consumer") return run_consumer(argc - 1, argv + 1);
  if (mode == "state_producer") return run_state_producer();
  if (mode == "state_consumer") return run_state_consumer(argc > 1 ? argv[1] : nullptr);
  if (mode == "instances_producer" && argc == 2) return run_instances_producer(std::atoi(argv[1]));
  return 2;
}

// ---------------------------------------------------------------------------
// The test side.

// The command line of a child of this program.
std::vector<std::string> child(std::vector<std::string> args) {
  args.insert(args.begin(), {self_path, "--child"});
  return args;
}

// A process started from this program (or any other), with its output read
// line by line as it comes.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::string &stderr_file = "") {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (!stderr_file.empty())
      posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char *> args;
    for (std::string &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    EXPECT_EQ(rc, 0) << "cannot start " << argv[0] << ": " << g_strerror(rc);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    reader_ = std::thread([this] { read_loop(); });
  }

  Process(Process &&) = delete;
  ~Process() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    reader_.join();
    ::close(out_);
  }

  pid_t pid() const { return pid_; }

  void tell(const std::string &line) {
    std::string l = line + "\n";
    EXPECT_EQ(write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

  // The first line (from the start) that begins with prefix; "" after the timeout.
  std::string wait_for(const std::string &prefix, Clock::duration timeout = kPatience) {
    std::unique_lock lock(mu_);
    std::string found;
    changed_.wait_for(lock, timeout, [&] {
      for (const std::string &l : lines_)
        if (l.compare(0, prefix.size(), prefix) == 0) {
          found = l;
          return true;
        }
      return eof_;
    });
    return found;
  }

  // Waits until pred holds for the lines so far; false after the timeout.
  bool wait_until(const std::function<bool(const std::vector<std::string> &)> &pred,
                  Clock::duration timeout = kPatience) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return pred(lines_) || eof_; }) && pred(lines_);
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // The exit status, or -1 when it did not end within the timeout.
  int wait_exit(Clock::duration timeout = kPatience) {
    const auto deadline = Clock::now() + timeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) return -1;
      std::this_thread::sleep_for(milliseconds(1));
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void kill9() {
    ::kill(pid_, SIGKILL);
    wait_exit();
  }

 private:
  void read_loop() {
    std::string partial;
    char buf[4096];
    ssize_t n;
    while ((n = read(out_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n < 0) continue;
      partial.append(buf, static_cast<std::size_t>(n));
      std::size_t at;
      std::lock_guard lock(mu_);
      while ((at = partial.find('\n')) != std::string::npos) {
        lines_.push_back(partial.substr(0, at));
        partial.erase(0, at + 1);
      }
      changed_.notify_all();
    }
    std::lock_guard lock(mu_);
    eof_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1, out_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// A wyeventd on this run's socket, ready once constructed.
class Daemon {
 public:
  explicit Daemon(std::vector<std::string> extra = {}) {
    ready_ = process_.start(WYEVENTD_FILE, socket_path, log_path(), extra);
    EXPECT_TRUE(ready_) << log();
  }
  ~Daemon() { stop(); }

  bool ready() const { return ready_; }
  pid_t pid() const { return process_.running() ? process_.pid() : -1; }

  void kill9() { process_.stop(SIGKILL); }

  void stop() {
    if (!process_.running()) return;
    process_.stop();
    EXPECT_EQ(process_.exit_status(), 0) << log();
  }

  static std::string log_path() { return socket_dir + "/daemon.log"; }
  static std::string log() {
    g_autofree gchar *text = nullptr;
    g_file_get_contents(log_path().c_str(), &text, nullptr, nullptr);
    return text ? text : "";
  }

 private:
  wytest::Daemon process_;
  bool ready_ = false;
};

EventServiceStatus status() {
  EventServiceStatus s = {};
  GError *error = nullptr;
  if (!event_service_query_status(&s, &error)) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  return s;
}

struct Delivery {
  int subscription, producer, seq, origin;
};

std::vector<Delivery> deliveries(const std::vector<std::string> &lines) {
  std::vector<Delivery> out;
  for (const std::string &l : lines) {
    Delivery d;
    if (std::sscanf(l.c_str(), "ev %d %d %d %d", &d.subscription, &d.producer, &d.seq, &d.origin) ==
        4)
      out.push_back(d);
  }
  return out;
}

std::size_t count_events(const std::vector<std::string> &lines) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [](const std::string &l) { return l.rfind("ev ", 0) == 0; }));
}

// "done SENT FAILED MAX_SEND_US" of a producer.
struct Done {
  long sent = -1, failed = -1, max_send_us = -1;
};
Done done_of(Process &p) {
  Done d;
  std::string line = p.wait_for("done ");
  std::sscanf(line.c_str(), "done %ld %ld %ld", &d.sent, &d.failed, &d.max_send_us);
  return d;
}

// The sequence numbers a subscription got from one producer: in order, each once.
void expect_in_order_once(const std::vector<int> &seqs, const std::string &what) {
  for (std::size_t i = 1; i < seqs.size(); ++i)
    if (seqs[i] <= seqs[i - 1]) {
      ADD_FAILURE() << what << ": " << seqs[i] << " after " << seqs[i - 1];
      return;
    }
}

std::vector<int> seqs_of(const std::vector<Delivery> &ds, int producer, int subscription = -1) {
  std::vector<int> out;
  for (const Delivery &d : ds)
    if (d.producer == producer && (subscription < 0 || d.subscription == subscription))
      out.push_back(d.seq);
  return out;
}

// Producer ID sending until told to stop, an event every interval_us, with a
// string key of pad bytes; streaming once this returns.
std::unique_ptr<Process> streaming_producer(int id, int interval_us, int pad = 0) {
  auto p =
      std::make_unique<Process>(child({"producer", std::to_string(id), "0",
                                       std::to_string(interval_us), "0", std::to_string(pad)}));
  EXPECT_NE(p->wait_for("ready"), "");
  p->tell("go");
  return p;
}

class DaemonProcesses : public ::testing::Test {
 protected:
  void SetUp() override { ::unlink(Daemon::log_path().c_str()); }
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "wyeventd's log:\n%s", Daemon::log().c_str());
  }
};

// ---------------------------------------------------------------------------

// Three producers, three consumer processes holding five subscriptions between
// them: each (producer, sequence) reaches every matching subscription once, in
// the producer's order, and the daemon counts what was sent.
TEST_F(DaemonProcesses, EveryEventArrivesOnceInOrderAtEveryMatchingSubscription) {
  Daemon daemon;
  ASSERT_TRUE(daemon.ready());
  constexpr int kEvents = 2000;
  struct Filter {
    const char *entries;
    std::function<bool(int producer, int seq)> matches;
  };
  // By consumer process, its subscriptions.
  const std::vector<std::vector<Filter>> table = {
      {{"-", [](int, int) { return true; }}},
      {{"producer=2", [](int p, int) { return p == 2; }},
       {"parity=0", [](int, int s) { return s % 2 == 0; }}},
      {{"producer=3,parity=1", [](int p, int s) { return p == 3 && s % 2 == 1; }},
       {"seq,producer=9", [](int, int) { return false; }}},
  };
  std::vector<std::unique_ptr<Process>> consumers;
  for (const auto &filters : table) {
    std::vector<std::string> args = {"consumer"};
    for (const Filter &f : filters) args.push_back(f.entries);
    consumers.push_back(std::make_unique<Process>(child(args)));
  }
  std::vector<std::unique_ptr<Process>> producers;
  for (int p = 1; p <= 3; ++p)
    producers.push_back(std::make_unique<Process>(
        child({"producer", std::to_string(p), std::to_string(kEvents), "0", "0", "0"})));
  for (auto &c : consumers) ASSERT_NE(c->wait_for("ready"), "");
  for (auto &p : producers) ASSERT_NE(p->wait_for("ready"), "");
  const auto t0 = Clock::now();
  for (auto &p : producers) p->tell("go");
  for (auto &p : producers) {
    Done d = done_of(*p);
    EXPECT_EQ(d.sent, kEvents);
    EXPECT_EQ(d.failed, 0);
  }
  const auto t1 = Clock::now();
  EventServiceStatus s = status();
  EXPECT_EQ(s.events, 3u * kEvents);
  EXPECT_EQ(s.drops, 0u);
  EXPECT_EQ(s.declarations, 3u);
  EXPECT_EQ(s.subscriptions, 5u);
  EXPECT_GE(s.clients, 6u);

  std::size_t total = 0;
  for (std::size_t c = 0; c < consumers.size(); ++c) {
    consumers[c]->tell("stop");
    ASSERT_NE(consumers[c]->wait_for("end"), "");
    const std::vector<std::string> lines = consumers[c]->lines();
    const std::vector<Delivery> got = deliveries(lines);
    total += got.size();
    for (std::size_t sub = 0; sub < table[c].size(); ++sub)
      for (int p = 1; p <= 3; ++p) {
        std::vector<int> expected;
        for (int seq = 1; seq <= kEvents; ++seq)
          if (table[c][sub].matches(p, seq)) expected.push_back(seq);
        std::vector<int> seqs = seqs_of(got, p, static_cast<int>(sub));
        EXPECT_EQ(seqs, expected) << "consumer " << c << ", filter \"" << table[c][sub].entries
                                  << "\", producer " << p;
      }
  }
  for (auto &p : producers) p->tell("stop");
  for (auto &p : producers) EXPECT_EQ(p->wait_exit(), 0);
  for (auto &c : consumers) EXPECT_EQ(c->wait_exit(), 0);
  s = status();
  EXPECT_EQ(s.declarations, 0u);
  EXPECT_EQ(s.subscriptions, 0u);
  std::printf(
      "exactly once: %d events from 3 producers in %.0f ms, %zu deliveries to 5 "
      "subscriptions in 3 processes, 0 lost, 0 twice\n",
      3 * kEvents, ms_since(t0, t1), total);
}

// A subscriber that comes while a stateful producer streams gets its state,
// and never anything older than what it already had; one that comes after
// the stream gets exactly the last state.
TEST_F(DaemonProcesses, LateSubscriberGetsStateNeverOlderThanWhatItSaw) {
  Daemon daemon;
  ASSERT_TRUE(daemon.ready());
  constexpr int kEvents = 3000;
  Process producer(child({"producer", "1", std::to_string(kEvents), "200", "1", "0"}));
  ASSERT_NE(producer.wait_for("ready"), "");
  producer.tell("go");
  int states = 0;
  // What a subscriber of producer 1 that comes now gets, once it has n events.
  auto late_subscriber = [](std::size_t n) {
    Process late(child({"consumer", "producer=1"}));
    EXPECT_NE(late.wait_for("ready"), "");
    EXPECT_TRUE(late.wait_until([n](const auto &l) { return count_events(l) >= n; }));
    late.tell("stop");
    EXPECT_NE(late.wait_for("end"), "");
    EXPECT_EQ(late.wait_exit(), 0);
    return deliveries(late.lines());
  };
  for (int round = 0; round < 4; ++round) {
    std::vector<Delivery> got = late_subscriber(20);
    int last = 0;
    for (const Delivery &d : got) {
      EXPECT_GE(d.seq, last) << "round " << round << ": " << (d.origin ? "state " : "event ")
                             << d.seq << " after " << last;
      last = std::max(last, d.seq);
      states += d.origin;
    }
  }
  Done d = done_of(producer);
  EXPECT_EQ(d.sent, kEvents);
  // Most rounds see the state before the stream catches up with it.
  EXPECT_GE(states, 1);
  std::vector<Delivery> got = late_subscriber(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, kEvents);
  EXPECT_EQ(got[0].origin, 1);
  producer.tell("stop");
  EXPECT_EQ(producer.wait_exit(), 0);
  std::printf("late subscribers: %d of 4 mid-stream subscribers got the state first\n", states);
}

struct Ended {
  std::mutex mu;
  std::condition_variable cv;
  std::map<guint, Clock::time_point> at;  // declaration -> when it ended
  std::map<guint, guint> pid_of;          // declaration -> producer pid
  std::map<guint, EventWatchEndReason> reason;
};

// A producer killed mid-stream: its declaration ends at once for the others,
// who keep everything it sent; a consumer killed: its subscription goes, the
// others lose nothing.
TEST_F(DaemonProcesses, KilledProducerAndConsumerEndAtOnce) {
  Daemon daemon;
  ASSERT_TRUE(daemon.ready());
  Ended ended;
  EventWatch *watch = event_service_watch_new(
      nullptr,
      [](const EventWatchDeclaration *d, gpointer p) {
        auto *e = static_cast<Ended *>(p);
        std::lock_guard lock(e->mu);
        e->pid_of[d->declaration_id] = d->producer_pid;
      },
      [](guint id, EventWatchEndReason reason, gpointer p) {
        auto *e = static_cast<Ended *>(p);
        std::lock_guard lock(e->mu);
        e->at[id] = Clock::now();
        e->reason[id] = reason;
        e->cv.notify_all();
      },
      nullptr, &ended, nullptr);
  ASSERT_NE(watch, nullptr);
  std::unique_ptr<EventWatch, decltype(&event_service_watch_free)> watch_guard(
      watch, event_service_watch_free);
  Process survivor(child({"consumer", "-"}));
  Process victim(child({"consumer", "-"}));
  ASSERT_NE(survivor.wait_for("ready"), "");
  ASSERT_NE(victim.wait_for("ready"), "");
  std::vector<std::unique_ptr<Process>> producers;
  for (int p = 1; p <= 3; ++p) producers.push_back(streaming_producer(p, 300));
  auto events_from = [](int producer, std::size_t n) {
    return [producer, n](const std::vector<std::string> &l) {
      return seqs_of(deliveries(l), producer).size() >= n;
    };
  };
  for (int p = 1; p <= 3; ++p) ASSERT_TRUE(victim.wait_until(events_from(p, 50)));

  // The consumer first: the daemon's count of subscriptions tells.
  const guint subscriptions = status().subscriptions;
  const auto kill_consumer = Clock::now();
  victim.kill9();
  double consumer_gone_ms = -1;
  while (ms_since(kill_consumer, Clock::now()) < 10000) {
    if (status().subscriptions == subscriptions - 1) {
      consumer_gone_ms = ms_since(kill_consumer, Clock::now());
      break;
    }
  }
  ASSERT_GE(consumer_gone_ms, 0);
  const std::size_t victim_got = count_events(victim.lines());

  // Then each producer in turn; the watch sees its declaration end.
  std::vector<double> producer_gone_ms;
  std::vector<int> last_seen;
  for (int p = 1; p <= 3; ++p) {
    ASSERT_TRUE(survivor.wait_until(events_from(p, 100)));
    const auto t0 = Clock::now();
    producers[p - 1]->signal(SIGKILL);
    guint declaration = 0;
    {
      std::unique_lock lock(ended.mu);
      ASSERT_TRUE(ended.cv.wait_for(lock, kPatience, [&] {
        for (const auto &[id, pid] : ended.pid_of)
          if (pid == static_cast<guint>(producers[p - 1]->pid()) && ended.at.contains(id)) {
            declaration = id;
            return true;
          }
        return false;
      }));
      producer_gone_ms.push_back(ms_since(t0, ended.at[declaration]));
      EXPECT_EQ(ended.reason[declaration], EVENT_WATCH_PRODUCER_GONE);
    }
    producers[p - 1]->wait_exit();
  }
  EXPECT_EQ(status().declarations, 0u);
  survivor.tell("stop");
  ASSERT_NE(survivor.wait_for("end"), "");
  // Everything the dead producers had handed to the socket arrived, in order, once.
  std::vector<Delivery> got = deliveries(survivor.lines());
  for (int p = 1; p <= 3; ++p) {
    std::vector<int> seqs = seqs_of(got, p);
    ASSERT_FALSE(seqs.empty());
    for (std::size_t i = 0; i < seqs.size(); ++i)
      ASSERT_EQ(seqs[i], static_cast<int>(i) + 1) << "producer " << p;
    last_seen.push_back(seqs.back());
  }
  EXPECT_EQ(survivor.wait_exit(), 0);
  watch_guard.reset();
  std::vector<double> sorted = producer_gone_ms;
  std::sort(sorted.begin(), sorted.end());
  std::printf(
      "kill -9 consumer: its subscription gone after %.2f ms; it had %zu events, "
      "the other consumer lost none\n",
      consumer_gone_ms, victim_got);
  std::printf(
      "kill -9 producers: declarations ended for a watcher after %.2f, %.2f, %.2f ms; "
      "the consumer had all up to sequence %d, %d, %d, none lost or twice\n",
      producer_gone_ms[0], producer_gone_ms[1], producer_gone_ms[2], last_seen[0], last_seen[1],
      last_seen[2]);
}

// The daemon killed mid-stream and started again: sends fail clearly while
// it is away, the clients reconnect, declare and subscribe again under their
// ids, and the stream carries on; nothing arrives twice or out of order.
TEST_F(DaemonProcesses, DaemonKilledAndRestartedClientsCarryOn) {
  auto daemon = std::make_unique<Daemon>();
  ASSERT_TRUE(daemon->ready());
  Process consumer(child({"consumer", "producer=1"}));
  Process leaving(child({"consumer", "-"}));  // ends while the daemon is away
  ASSERT_NE(consumer.wait_for("ready"), "");
  ASSERT_NE(leaving.wait_for("ready"), "");
  std::unique_ptr<Process> streaming = streaming_producer(1, 500);
  Process &producer = *streaming;
  ASSERT_TRUE(consumer.wait_until([](const auto &l) { return count_events(l) >= 50; }));
  daemon->kill9();
  const std::string failure = producer.wait_for("fail ");
  ASSERT_NE(failure, "");
  EXPECT_NE(failure.find(" The event service daemon at " + socket_path + " is not reachable: "),
            std::string::npos)
      << failure;
  leaving.tell("stop");
  EXPECT_EQ(leaving.wait_exit(), 0);
  std::this_thread::sleep_for(milliseconds(100));  // away for a while
  const std::size_t before = count_events(consumer.lines());
  const auto restart = Clock::now();
  daemon = std::make_unique<Daemon>();
  ASSERT_TRUE(daemon->ready());
  ASSERT_TRUE(producer.wait_for("ok ") != "");
  ASSERT_TRUE(consumer.wait_until([&](const auto &l) { return count_events(l) > before; }));
  const double back_ms = ms_since(restart, Clock::now());
  ASSERT_TRUE(consumer.wait_until([&](const auto &l) { return count_events(l) >= before + 50; }));
  EventServiceStatus s = status();
  EXPECT_EQ(s.declarations, 1u);  // replayed
  EXPECT_EQ(s.subscriptions, 1u);
  producer.tell("stop");
  Done d = done_of(producer);
  consumer.tell("stop");
  ASSERT_NE(consumer.wait_for("end"), "");
  std::vector<int> seqs = seqs_of(deliveries(consumer.lines()), 1);
  expect_in_order_once(seqs, "after the daemon came back");
  const long lost = d.sent - static_cast<long>(seqs.size());
  EXPECT_GT(d.failed, 0);
  EXPECT_GE(lost, 0);
  producer.tell("stop");
  EXPECT_EQ(producer.wait_exit(), 0);
  EXPECT_EQ(consumer.wait_exit(), 0);
  std::printf(
      "kill -9 daemon: %ld sends failed while it was away (\"%s\"); events flowed again "
      "%.1f ms after the new daemon started; %ld sent but not received (in flight at "
      "the kill or before the consumer's replay), 0 twice\n",
      d.failed, failure.substr(failure.find(' ', 5) + 1).c_str(), back_ms, lost);
}

void on_wy_event(guint, WYEvent *event, gpointer) {
  wy_event_free(event);
}

// While the daemon is away, declare, subscribe and send say so with their own
// code and the reason, and a new handle does too; all work again once it is back.
TEST_F(DaemonProcesses, UnreachableDaemonIsItsOwnError) {
  auto daemon = std::make_unique<Daemon>();
  ASSERT_TRUE(daemon->ready());
  const std::string prefix = "The event service daemon at " + socket_path + " is not reachable: ";
  g_autoptr(WYEventHandler) producer = wy_event_handler_new();
  g_autoptr(WYEventKeyValueSet) set = wy_event_key_value_set_new();
  gint32 one = 1;
  ASSERT_TRUE(
      wy_event_key_value_set_add_key_value(set, "port", nullptr, &one, WY_VALUE_TYPE_INT, nullptr));
  guint declaration = 0, subscription = 0;
  ASSERT_TRUE(
      wy_event_handler_declare(producer, set, TRUE, &declaration, nullptr, nullptr, nullptr));
  daemon->kill9();
  g_autoptr(WYEvent) event = wy_event_new(set, nullptr);
  g_autoptr(GError) send_error = nullptr;
  // Until the client has seen the connection close.
  const auto deadline = Clock::now() + kPatience;
  while (wy_event_handler_send_event(producer, declaration, event, nullptr) &&
         Clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(1));
  EXPECT_FALSE(wy_event_handler_send_event(producer, declaration, event, &send_error));
  ASSERT_NE(send_error, nullptr);
  EXPECT_EQ(send_error->code, WY_EVENT_ERROR_UNAVAILABLE);
  EXPECT_EQ(std::string(send_error->message).rfind(prefix, 0), 0u) << send_error->message;
  EXPECT_GT(std::strlen(send_error->message), prefix.size()) << "a reason";

  g_autoptr(WYEventHandler) late = wy_event_handler_new();
  g_autoptr(GError) declare_error = nullptr, subscribe_error = nullptr;
  EXPECT_FALSE(
      wy_event_handler_declare(late, set, TRUE, &declaration, nullptr, nullptr, &declare_error));
  EXPECT_FALSE(
      wy_event_handler_subscribe(late, set, &subscription, on_wy_event, nullptr, &subscribe_error));
  for (const GError *e : {declare_error, subscribe_error}) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, WY_EVENT_ERROR_UNAVAILABLE) << e->message;
    EXPECT_EQ(std::string(e->message).rfind(prefix, 0), 0u) << e->message;
  }

  daemon = std::make_unique<Daemon>();
  ASSERT_TRUE(daemon->ready());
  bool sent = false;
  while (!(sent = wy_event_handler_send_event(producer, declaration, event, nullptr)) &&
         Clock::now() < deadline + kPatience)
    std::this_thread::sleep_for(milliseconds(1));
  EXPECT_TRUE(sent);
}

// The seq of a state consumer's last event, and its Changed events seen twice.
struct StateSeen {
  int last = -1;
  int duplicated_changes = 0;
};
StateSeen state_seen(const std::vector<std::string> &lines) {
  StateSeen seen;
  std::set<int> changed;
  for (const std::string &l : lines) {
    char op = 0;
    int seq = 0;
    if (std::sscanf(l.c_str(), "st %c %d", &op, &seq) != 2) continue;
    seen.last = seq;
    if (op == 'c' && !changed.insert(seq).second) seen.duplicated_changes++;
  }
  return seen;
}

// Rounds of SIGTERM, then of SIGKILL, of the daemon (WYEVENT_RESTART_ROUNDS
// each): the producer changes its state just before, and tries to while the
// daemon is away. A consumer running throughout and one started after end on
// the last send that succeeded.
TEST_F(DaemonProcesses, RestartDrillEveryoneEndsOnTheLastSuccessfulSend) {
  const gchar *env = g_getenv("WYEVENT_RESTART_ROUNDS");
  const int rounds = env ? std::max(1, std::atoi(env)) : 3;
  auto daemon = std::make_unique<Daemon>();
  ASSERT_TRUE(daemon->ready());
  Process consumer(child({"state_consumer"}));
  ASSERT_NE(consumer.wait_for("ready"), "");
  Process producer(child({"state_producer"}));
  ASSERT_NE(producer.wait_for("ready"), "");
  int seq = 0, last_ok = 0, stale = 0, failed_while_down = 0;
  auto set = [&](int n) {
    producer.tell("set " + std::to_string(n));
    const std::string ok = "ok " + std::to_string(n), fail = "fail " + std::to_string(n);
    std::string said;
    EXPECT_TRUE(producer.wait_until([&](const auto &lines) {
      for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (*it == ok || *it == fail) return said = *it, true;
      return false;
    }));
    if (said == ok) last_ok = n;
    return said == ok;
  };
  for (int round = 0; round < 2 * rounds; round++) {
    SCOPED_TRACE(round);
    set(++seq);  // just before
    if (round < rounds)
      daemon->stop();
    else
      daemon->kill9();
    if (!set(++seq)) failed_while_down++;
    daemon = std::make_unique<Daemon>();
    ASSERT_TRUE(daemon->ready());
    // Until the producer is back: each failure changes nothing.
    const auto deadline = Clock::now() + kPatience;
    while (!set(++seq) && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
    if (!consumer.wait_until([&](const auto &l) { return state_seen(l).last == last_ok; },
                             std::chrono::seconds(10)))
      stale++;
  }
  Process late(child({"state_consumer"}));
  ASSERT_NE(late.wait_for("ready"), "");
  ASSERT_TRUE(late.wait_until([&](const auto &l) { return state_seen(l).last >= 0; }));
  const StateSeen throughout = state_seen(consumer.lines()), after = state_seen(late.lines());
  EXPECT_EQ(stale, 0);
  EXPECT_EQ(throughout.last, last_ok);
  EXPECT_EQ(after.last, last_ok);
  EXPECT_EQ(throughout.duplicated_changes, 0);
  EXPECT_EQ(failed_while_down, 2 * rounds);
  std::printf(
      "restart drill: %d SIGTERM and %d SIGKILL rounds, %d sends, last successful %d; "
      "consumer throughout ended on %d, started after on %d; %d stale rounds, %d duplicated "
      "Changed, %d of %d sends while down failed\n",
      rounds, rounds, seq, last_ok, throughout.last, after.last, stale,
      throughout.duplicated_changes, failed_while_down, 2 * rounds);
  producer.tell("stop");
  consumer.tell("stop");
  late.tell("stop");
  EXPECT_EQ(producer.wait_exit(), 0);
  EXPECT_EQ(consumer.wait_exit(), 0);
  EXPECT_EQ(late.wait_exit(), 0);
}

// "st OP SEQ PORT" lines of a state consumer, as (OP, PORT), from line from.
std::multiset<std::pair<char, int>> ops_of(const std::vector<std::string> &lines,
                                           std::size_t from = 0) {
  std::multiset<std::pair<char, int>> ops;
  for (std::size_t i = from; i < lines.size(); ++i) {
    char op = 0;
    int seq = 0, port = 0;
    if (std::sscanf(lines[i].c_str(), "st %c %d %d", &op, &seq, &port) == 3) ops.emplace(op, port);
  }
  return ops;
}

// While the daemon is away one producer undeclares and another is killed: a
// subscription asking for Deleted hears of each of their instances once
// after the daemon is back, whichever client replays first, and of nothing
// that lives on; the others hear nothing of them.
TEST_F(DaemonProcesses, InstancesEndedWhileTheDaemonIsAwayAreDeletedAfter) {
  auto daemon = std::make_unique<Daemon>();
  ASSERT_TRUE(daemon->ready());
  const std::string deleted = std::to_string(WY_EVENT_SUBSCRIBE_DELETED),
                    deleted_only = std::to_string(WY_EVENT_SUBSCRIBE_DELETED |
                                                  WY_EVENT_SUBSCRIBE_NO_INITIAL_STATE);
  // One subscribes before the producers declare, the others after.
  Process only(child({"state_consumer", deleted_only}));
  ASSERT_NE(only.wait_for("ready"), "");
  Process undeclaring(child({"instances_producer", "10"})),
      killed(child({"instances_producer", "20"})), living(child({"instances_producer", "30"}));
  for (Process *p : {&undeclaring, &killed, &living}) ASSERT_NE(p->wait_for("ready"), "");
  Process asks(child({"state_consumer", deleted})), plain(child({"state_consumer"}));
  for (Process *p : {&asks, &plain}) ASSERT_NE(p->wait_for("ready"), "");
  const auto has = [](std::initializer_list<std::pair<char, int>> want) {
    return [want](const std::vector<std::string> &l) {
      auto ops = ops_of(l);
      return std::all_of(want.begin(), want.end(), [&](const auto &w) { return ops.contains(w); });
    };
  };
  for (Process *p : {&asks, &plain})
    ASSERT_TRUE(
        p->wait_until(has({{'i', 10}, {'i', 11}, {'i', 20}, {'i', 21}, {'i', 30}, {'i', 31}})));
  ASSERT_TRUE(only.wait_until(has({{'c', 11}, {'c', 21}, {'c', 31}})));
  const std::size_t before_asks = asks.lines().size(), before_only = only.lines().size(),
                    before_plain = plain.lines().size();

  daemon->kill9();
  undeclaring.tell("undeclare");
  ASSERT_NE(undeclaring.wait_for("undeclared"), "");
  killed.signal(SIGKILL);
  killed.wait_exit();
  daemon = std::make_unique<Daemon>();
  ASSERT_TRUE(daemon->ready());
  const auto back = Clock::now();

  for (Process *p : {&asks, &only})
    ASSERT_TRUE(
        p->wait_until(has({{'d', 10}, {'d', 11}, {'d', 20}, {'d', 21}}), std::chrono::seconds(10)));
  std::printf("instances ended while the daemon was away: Deleted %.0f ms after it was back\n",
              ms_since(back, Clock::now()));
  ASSERT_TRUE(plain.wait_until(has({{'i', 31}})));  // the living one's state came back
  // Longer than the wait for live producers: nothing more comes.
  std::this_thread::sleep_for(milliseconds(2500));
  auto after_asks = ops_of(asks.lines(), before_asks),
       after_only = ops_of(only.lines(), before_only),
       after_plain = ops_of(plain.lines(), before_plain);
  EXPECT_EQ(after_asks, (std::multiset<std::pair<char, int>>{
                            {'d', 10}, {'d', 11}, {'d', 20}, {'d', 21}, {'i', 30}, {'i', 31}}));
  EXPECT_EQ(after_only,
            (std::multiset<std::pair<char, int>>{{'d', 10}, {'d', 11}, {'d', 20}, {'d', 21}}));
  EXPECT_EQ(after_plain, (std::multiset<std::pair<char, int>>{{'i', 30}, {'i', 31}}));

  undeclaring.tell("stop");
  living.tell("stop");
  for (Process *p : {&asks, &only, &plain}) p->tell("stop");
  for (Process *p : {&undeclaring, &living, &asks, &only, &plain}) EXPECT_EQ(p->wait_exit(), 0);
}

// A declaration whose ping the lost daemon never answered completes once a
// restarted daemon has it back, not at the loss.
TEST_F(DaemonProcesses, DeclarationCutOffByTheDaemonsLossCompletesAfterItsReturn) {
  auto daemon = std::make_unique<Daemon>();
  ASSERT_TRUE(daemon->ready());
  Process producer(child({"instances_producer", "40"}));
  ASSERT_NE(producer.wait_for("ready"), "");
  ::kill(daemon->pid(), SIGSTOP);  // takes the declaration but answers nothing
  producer.tell("declare");
  ASSERT_NE(producer.wait_for("declared"), "");
  daemon->kill9();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(producer.wait_for("complete", milliseconds(1)), "") << "completed at the loss";
  daemon = std::make_unique<Daemon>();
  ASSERT_TRUE(daemon->ready());
  ASSERT_NE(producer.wait_for("complete"), "");
  // In place by then: a new subscriber gets its state.
  Process late(child({"state_consumer"}));
  ASSERT_NE(late.wait_for("ready"), "");
  EXPECT_TRUE(late.wait_until([](const auto &l) { return ops_of(l).contains({'i', 42}); }));
  producer.tell("stop");
  late.tell("stop");
  EXPECT_EQ(producer.wait_exit(), 0);
  EXPECT_EQ(late.wait_exit(), 0);
}

// A consumer that stops reading past --max-buffer is cut off after 250 ms,
// counted and logged; the producer is held no longer (none of its sends
// fails) and the other consumer gets all.
TEST_F(DaemonProcesses, StoppedConsumerIsCutOffOthersCarryOn) {
  Daemon daemon({"--max-buffer", "262144"});
  ASSERT_TRUE(daemon.ready());
  Process healthy(child({"consumer", "-"}));
  Process stopped(child({"consumer", "-"}));
  ASSERT_NE(healthy.wait_for("ready"), "");
  ASSERT_NE(stopped.wait_for("ready"), "");
  std::unique_ptr<Process> streaming = streaming_producer(1, 100, 1000);
  Process &producer = *streaming;
  ASSERT_TRUE(stopped.wait_until([](const auto &l) { return count_events(l) >= 100; }));
  const guint64 drops = status().drops;
  stopped.signal(SIGSTOP);
  const auto t0 = Clock::now();
  double cut_ms = -1;
  while (ms_since(t0, Clock::now()) < 60000) {
    if (status().drops > drops) {
      cut_ms = ms_since(t0, Clock::now());
      break;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_GE(cut_ms, 0) << "never cut off";
  const std::size_t healthy_at_cut = count_events(healthy.lines());
  ASSERT_TRUE(
      healthy.wait_until([&](const auto &l) { return count_events(l) >= healthy_at_cut + 200; }));
  stopped.signal(SIGCONT);
  const std::size_t stopped_had = count_events(stopped.lines());
  // Cut off, it connects again and receives anew.
  ASSERT_TRUE(
      stopped.wait_until([&](const auto &l) { return count_events(l) > stopped_had + 50; }));
  producer.tell("stop");
  Done d = done_of(producer);
  healthy.tell("stop");
  stopped.tell("stop");
  ASSERT_NE(healthy.wait_for("end"), "");
  ASSERT_NE(stopped.wait_for("end"), "");
  std::vector<int> seqs = seqs_of(deliveries(healthy.lines()), 1);
  ASSERT_EQ(static_cast<long>(seqs.size()), d.sent);
  for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], static_cast<int>(i) + 1);
  std::vector<int> cut = seqs_of(deliveries(stopped.lines()), 1);
  expect_in_order_once(cut, "the consumer that was cut off");
  EXPECT_NE(Daemon::log().find("more than --max-buffer 262144"), std::string::npos)
      << Daemon::log();
  // No send met the socket's one-second bound: the producer was never held up.
  EXPECT_EQ(d.failed, 0);
  producer.tell("stop");
  EXPECT_EQ(producer.wait_exit(), 0);
  EXPECT_EQ(healthy.wait_exit(), 0);
  EXPECT_EQ(stopped.wait_exit(), 0);
  std::printf(
      "SIGSTOP consumer: cut off %.1f ms after it stopped (1 KB events, 10 k/s, "
      "--max-buffer 256 KiB), counted in drops; the producer's longest send took %ld us; "
      "the other consumer got all %ld events; the stopped one got %zu of them, then "
      "connected again\n",
      cut_ms, d.max_send_us, d.sent, cut.size());
}

// Sixteen producers bursting at one consumer through a small high-water mark:
// they are slowed instead, and every event arrives once, in order.
TEST_F(DaemonProcesses, FanInToOneConsumerSlowsProducersAndLosesNothing) {
  Daemon daemon({"--max-buffer", "16384"});
  ASSERT_TRUE(daemon.ready());
  constexpr int kProducers = 16, kEvents = 2000;
  Process consumer(child({"consumer", "-"}));
  ASSERT_NE(consumer.wait_for("ready"), "");
  std::vector<std::unique_ptr<Process>> producers;
  for (int p = 1; p <= kProducers; ++p)
    producers.push_back(std::make_unique<Process>(
        child({"producer", std::to_string(p), std::to_string(kEvents), "0", "0", "200"})));
  for (auto &p : producers) ASSERT_NE(p->wait_for("ready"), "");
  const auto t0 = Clock::now();
  for (auto &p : producers) p->tell("go");
  long max_send_us = 0;
  for (auto &p : producers) {
    Done d = done_of(*p);
    EXPECT_EQ(d.sent, kEvents);
    EXPECT_EQ(d.failed, 0);
    max_send_us = std::max(max_send_us, d.max_send_us);
  }
  const double ms = ms_since(t0, Clock::now());
  consumer.tell("stop");
  ASSERT_NE(consumer.wait_for("end"), "");
  std::vector<Delivery> got = deliveries(consumer.lines());
  std::vector<int> all(kEvents);
  for (int i = 0; i < kEvents; ++i) all[static_cast<std::size_t>(i)] = i + 1;
  for (int p = 1; p <= kProducers; ++p)
    EXPECT_TRUE(seqs_of(got, p) == all) << "producer " << p << ": " << seqs_of(got, p).size();
  EXPECT_EQ(status().drops, 0u) << Daemon::log();
  for (auto &p : producers) p->tell("stop");
  for (auto &p : producers) EXPECT_EQ(p->wait_exit(), 0);
  EXPECT_EQ(consumer.wait_exit(), 0);
  std::printf(
      "fan-in: %d producers x %d events to one consumer through a 16 KiB mark in %.0f ms, "
      "0 lost; the longest send waited %ld us\n",
      kProducers, kEvents, ms, max_send_us);
}

// A subscriber whose state requests pile up at a stateful producer far past
// the mark paces itself: the producer is not cut and every state arrives.
TEST_F(DaemonProcesses, StateRequestsPastTheMarkCutNobody) {
  constexpr int kSubscriptions = 20000;
  Daemon daemon({"--max-buffer", "4096", "--max-subscriptions", std::to_string(kSubscriptions)});
  ASSERT_TRUE(daemon.ready());
  Process producer(child({"producer", "1", "1", "0", "1", "0"}));
  ASSERT_NE(producer.wait_for("ready"), "");
  std::vector<std::string> args = {"consumer"};
  args.insert(args.end(), kSubscriptions, "-");
  Process consumer(child(args));
  ASSERT_NE(consumer.wait_for("ready"), "");
  ASSERT_TRUE(consumer.wait_until(
      [&](const auto &l) { return count_events(l) >= static_cast<std::size_t>(kSubscriptions); }));
  std::set<int> stated;
  for (const Delivery &d : deliveries(consumer.lines()))
    if (d.origin == 1) {
      EXPECT_TRUE(stated.insert(d.subscription).second) << d.subscription;
    }
  EXPECT_EQ(stated.size(), static_cast<std::size_t>(kSubscriptions));
  EXPECT_EQ(status().drops, 0u) << Daemon::log();
  producer.tell("go");
  EXPECT_EQ(done_of(producer).failed, 0);
  consumer.tell("stop");
  ASSERT_NE(consumer.wait_for("end"), "");
  producer.tell("stop");
  EXPECT_EQ(producer.wait_exit(), 0);
  EXPECT_EQ(consumer.wait_exit(), 0);
}

// Only the daemon's uid and root may connect, and members of --allow-group.
TEST_F(DaemonProcesses, PeerOfAnotherUidIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run a client as nobody";
  g_autofree gchar *setpriv = g_find_program_in_path("setpriv");
  if (!setpriv) GTEST_SKIP() << "needs setpriv";
  for (const bool allowed : {false, true}) {
    std::vector<std::string> extra;
    if (allowed) extra = {"--allow-group", "nogroup"};
    Daemon daemon(extra);
    ASSERT_TRUE(daemon.ready());
    // Let the peer reach the socket, so that the daemon is what refuses it.
    ASSERT_EQ(chmod(socket_dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(socket_path.c_str(), 0666), 0);
    const std::string err = socket_dir + "/nobody.err";
    ::unlink(err.c_str());
    Process nobody({setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups", self_path,
                    "--child", "consumer", "-"},
                   err);
    if (allowed) {
      EXPECT_NE(nobody.wait_for("ready"), "");
      nobody.tell("stop");
    } else {
      EXPECT_NE(nobody.wait_for("refused"), "");
    }
    EXPECT_EQ(nobody.wait_exit(), 0);
    g_autofree gchar *warning = nullptr;
    g_file_get_contents(err.c_str(), &warning, nullptr, nullptr);
    if (!allowed) {
      EXPECT_NE(std::string(warning ? warning : "")
                    .find("refused: this uid may not use the event service"),
                std::string::npos)
          << warning;
      EXPECT_NE(Daemon::log().find("Refused client"), std::string::npos) << Daemon::log();
      EXPECT_NE(Daemon::log().find("uid 65534"), std::string::npos) << Daemon::log();
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);  // a child that died is an error to report, not an end
  if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) return run_child(argc - 2, argv + 2);
  // Not /proc/self/exe itself: under valgrind that is valgrind.
  g_autofree gchar *self = g_file_read_link("/proc/self/exe", nullptr);
  self_path = self ? self : argv[0];
  g_autofree gchar *dir = g_dir_make_tmp("daemon_test.XXXXXX", nullptr);
  if (!dir) return 1;
  socket_dir = dir;
  socket_path = socket_dir + "/socket";
  // Every process of the run, this one too, reaches the daemon there.
  g_setenv("WYEVENT_SERVICE", ("unix:" + socket_path).c_str(), TRUE);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  g_autofree gchar *rm = g_strdup_printf("rm -rf '%s'", dir);
  (void)!system(rm);
  return rc;
}
