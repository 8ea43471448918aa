// The same seeded random operations (declare, send, subscribe on the
// service's thread or on a main context, unsubscribe, undeclare, free, one
// right after the other) run on whichever service the program is started
// with, in one process, and split between two (the producers in a second
// process, told over a pipe), each checked against a model of what the
// handler promises:
// - every event sent while a subscription was live and matching reaches it
//   once, in order, by the time the call that ended it has returned;
// - a subscription made after a stateful declaration gets one state, no older
//   than the last event sent before it was made, nor than any event it has;
//   so does one made before it, with the declared values;
// - the state comes marked Initialized, a stateful declaration's events
//   Changed, a stateless one's None;
// - nothing reaches a subscription once its ending call has returned, and a
//   main-context subscription's notify runs once;
// - a send on an ended declaration fails.
//
// WYEVENT_DIFF_SEEDS sets the number of seeds (default 200).
// The program is its own second process: "--child" runs the producers'
// side, reading one command a line on stdin and answering on stdout.
#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "handler_support.h"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

using namespace wytest;

constexpr int kOperations = 40;
constexpr int kHandlers = 2;  // producers, and consumers
constexpr int kGroups = 2;

void add_int(WYEventKeyValueSet *set, const gchar *key, gint32 v) {
  wy_event_key_value_set_add_key_value(set, key, nullptr, &v, WY_VALUE_TYPE_INT, nullptr);
}

gint32 int_of(const WYEventKeyValueSet *set, const gchar *key) {
  gint32 v = -1;
  wy_event_key_value_set_get_integer(set, key, nullptr, &v, nullptr);
  return v;
}

// The keys of declaration num of a seed: its number and group as sources,
// seq as data.
SetPtr event_set(int seed, int num, int group, int seq) {
  auto set = new_set();
  add_int(set.get(), "seed", seed);
  add_int(set.get(), "decl", num);
  add_int(set.get(), "group", group);
  add_int(set.get(), "seq", seq);
  for (const gchar *key : {"seed", "decl", "group"})
    wy_event_key_value_set_mark_as_source(set.get(), key, nullptr, nullptr);
  wy_event_key_value_set_mark_as_data(set.get(), "seq", nullptr, nullptr);
  return set;
}

void count_completion(guint, gpointer counter) {
  g_atomic_int_inc(static_cast<gint *>(counter));
}

// ---------------------------------------------------------------------------
// The producers' side: in this process, or in the child.

class Producers {
 public:
  virtual ~Producers() = default;
  // 0 when refused. Returns once the declaration is complete.
  virtual guint declare(int p, int seed, int num, int group, bool stateful) = 0;
  virtual bool send(int p, guint id, int seed, int num, int group, int seq) = 0;
  virtual bool undeclare(int p, guint id) = 0;
  virtual void free(int p) = 0;
};

class LocalProducers final : public Producers {
 public:
  // Whether a send returns only once the service has it (in the child).
  explicit LocalProducers(bool sync) : sync_(sync) {}
  ~LocalProducers() override {
    for (int p = 0; p < kHandlers; p++) free(p);
  }

  guint declare(int p, int seed, int num, int group, bool stateful) override {
    gint completed = 0;
    guint id = 0;
    if (!wy_event_handler_declare(handler(p), event_set(seed, num, group, 0).get(), !stateful, &id,
                                  count_completion, &completed, nullptr))
      return 0;
    const gint64 until = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (!g_atomic_int_get(&completed) && g_get_monotonic_time() < until) g_usleep(100);
    return g_atomic_int_get(&completed) ? id : 0;
  }
  bool send(int p, guint id, int seed, int num, int group, int seq) override {
    EventPtr event(wy_event_new(event_set(seed, num, group, seq).get(), nullptr));
    const bool sent = wy_event_handler_send_event(handler(p), id, event.get(), nullptr);
    if (sync_) event_service_wait_idle(5 * G_USEC_PER_SEC);
    return sent;
  }
  bool undeclare(int p, guint id) override {
    return wy_event_handler_undeclare(handler(p), id, nullptr);
  }
  void free(int p) override {
    if (handlers_[p]) wy_event_handler_free(std::exchange(handlers_[p], nullptr));
  }

 private:
  WYEventHandler *handler(int p) {
    if (!handlers_[p]) handlers_[p] = wy_event_handler_new();
    return handlers_[p];
  }
  const bool sync_;
  WYEventHandler *handlers_[kHandlers] = {};
};

int run_child() {
  LocalProducers producers(true);
  char line[256];
  while (std::fgets(line, sizeof line, stdin)) {
    int p, seed, num, group, flag;
    unsigned id;
    long answer = -1;
    if (std::sscanf(line, "declare %d %d %d %d %d", &p, &seed, &num, &group, &flag) == 5)
      answer = producers.declare(p, seed, num, group, flag != 0);
    else if (std::sscanf(line, "send %d %u %d %d %d %d", &p, &id, &seed, &num, &group, &flag) == 6)
      answer = producers.send(p, id, seed, num, group, flag);
    else if (std::sscanf(line, "undeclare %d %u", &p, &id) == 2)
      answer = producers.undeclare(p, id);
    else if (std::sscanf(line, "free %d", &p) == 1) {
      producers.free(p);
      answer = 0;
    }
    std::printf("%ld\n", answer);
    std::fflush(stdout);
  }
  return 0;
}

class RemoteProducers final : public Producers {
 public:
  bool started() const { return child_.started(); }

  guint declare(int p, int seed, int num, int group, bool stateful) override {
    return static_cast<guint>(ask(fmt("declare %d %d %d %d %d", p, seed, num, group, stateful)));
  }
  bool send(int p, guint id, int seed, int num, int group, int seq) override {
    return ask(fmt("send %d %u %d %d %d %d", p, id, seed, num, group, seq)) > 0;
  }
  bool undeclare(int p, guint id) override { return ask(fmt("undeclare %d %u", p, id)) > 0; }
  void free(int p) override { ask(fmt("free %d", p)); }

 private:
  template <class... A>
  static std::string fmt(const char *format, A... a) {
    g_autofree gchar *s = g_strdup_printf(format, a...);
    return s;
  }
  long ask(const std::string &line) {
    const std::string answer = child_.ask(line);
    if (answer.empty()) ADD_FAILURE() << "the producers' process did not answer " << line;
    return answer.empty() ? -1 : std::atol(answer.c_str());
  }

  ChildProcess child_{WYEVENT_DIFFERENTIAL_FILE};
};

// ---------------------------------------------------------------------------
// The consumers' side and the model.

// What one subscription received.
struct Received {
  std::mutex mutex;
  std::vector<std::tuple<int, int, WYEventPropertyOperation>> events;  // (declaration, seq, op)
  bool ended = false;  // its ending call has returned
  int late = 0;
  int notified = 0;

  static void deliver(guint, WYEvent *event, gpointer self) {
    auto *r = static_cast<Received *>(self);
    const WYEventKeyValueSet *set = wy_event_get_key_value_set(event);
    const int num = int_of(set, "decl"), seq = int_of(set, "seq");
    const WYEventPropertyOperation op = wy_event_get_property_operation(event);
    wy_event_free(event);
    std::lock_guard<std::mutex> lock(r->mutex);
    if (r->ended)
      r->late++;
    else
      r->events.emplace_back(num, seq, op);
  }
  static void notify(gpointer self) {
    auto *r = static_cast<Received *>(self);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->notified++;
  }
};

struct ModelDeclaration {
  int num;
  int producer;
  int group;
  bool stateful;
  guint id;
  int last_seq = 0;
  bool live = true;
};

// What one subscription is owed by one declaration: a state no older than
// min_state when it was made after a stateful declaration, and the events sent
// while it was live. The state is sure once it was waited for: ended at once,
// either may end before the state has been read for it.
struct Owed {
  bool state = false;
  bool sure = false;
  int min_state = 0;
  std::vector<int> events;
};

struct ModelSubscription {
  int consumer;
  std::optional<int> group;
  bool on_context;
  guint id = 0;
  bool live = true;
  std::unique_ptr<Received> received = std::make_unique<Received>();
  std::map<int, Owed> owed;  // by declaration
};

// Checks one declaration's events at one subscription against what it owed:
// its events marked Changed (stateful) or None, the state Initialized.
std::string check_received(const std::vector<int> &got,
                           const std::vector<WYEventPropertyOperation> &ops, const Owed &owed,
                           int last_seq, bool stateful) {
  const WYEventPropertyOperation sent =
      stateful ? WY_EVENT_PROPERTY_CHANGED : WY_EVENT_PROPERTY_NONE;
  const auto marked = [&](std::size_t state_at) {
    for (std::size_t i = 0; i < ops.size(); i++)
      if (ops[i] != (i == state_at ? WY_EVENT_PROPERTY_INITIALIZED : sent)) return false;
    return true;
  };
  if (!owed.state || (!owed.sure && got == owed.events)) {
    if (got != owed.events) return "events differ";
    return marked(got.size()) ? "" : "events not marked as sent";
  }
  if (got.size() != owed.events.size() + 1) return "not one state beside the events";
  for (size_t at = 0; at < got.size(); at++) {
    std::vector<int> rest = got;
    const int state = rest[at];
    rest.erase(rest.begin() + static_cast<long>(at));
    if (rest != owed.events || state < owed.min_state || state > last_seq || !marked(at)) continue;
    bool older = false;
    for (size_t i = 0; i < at; i++) older = older || got[i] > state;
    if (!older) return "";
  }
  return "no fitting state";
}

std::string describe(const std::vector<int> &v) {
  std::ostringstream os;
  for (int x : v) os << x << ' ';
  return os.str();
}

class Seed {
 public:
  Seed(int seed, Producers &producers)
      : seed_(seed), rng_(static_cast<unsigned>(seed)), producers_(producers) {}

  void operations() {
    for (int op = 0; op < kOperations; op++) {
      switch (pick(10)) {
        case 0:
        case 1: declare(); break;
        case 2:
        case 3:
        case 4: send(); break;
        case 5:
        case 6: subscribe(); break;
        case 7: unsubscribe(); break;
        case 8: undeclare(); break;
        case 9: pick(2) ? free_consumer(pick(kHandlers)) : free_producer(pick(kHandlers)); break;
      }
      if (::testing::Test::HasFailure()) return;
    }
    for (int c = 0; c < kHandlers; c++) free_consumer(c);
    for (int p = 0; p < kHandlers; p++) free_producer(p);
    settle();
    wait_until([&] {
      for (auto &s : subscriptions_) {
        std::lock_guard<std::mutex> lock(s.received->mutex);
        if (s.on_context && !s.received->notified) return false;
      }
      return true;
    });
    loop_.reset();
    for (auto &s : subscriptions_) {
      std::lock_guard<std::mutex> lock(s.received->mutex);
      EXPECT_EQ(s.received->late, 0) << where(s);
      if (s.on_context) {
        EXPECT_EQ(s.received->notified, 1) << where(s);
      }
    }
  }

 private:
  template <class F>
  static bool wait_until(F &&done) {
    const gint64 until = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < until) g_usleep(200);
    return done();
  }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  template <class T>
  T *pick_live(std::vector<T> &all) {
    std::vector<T *> live;
    for (auto &x : all)
      if (x.live) live.push_back(&x);
    return live.empty() ? nullptr : live[static_cast<size_t>(pick(static_cast<int>(live.size())))];
  }

  std::string where(const ModelSubscription &s) const {
    return "seed " + std::to_string(seed_) + ", subscription " + std::to_string(s.id) +
           (s.on_context ? " on a context" : "");
  }

  WYEventHandler *consumer(int c) {
    if (!consumers_[c]) consumers_[c] = wy_event_handler_new();
    return consumers_[c];
  }

  void declare() {
    const int p = pick(kHandlers), group = pick(kGroups);
    const bool stateful = pick(2);
    const int num = static_cast<int>(declarations_.size());
    const guint id = producers_.declare(p, seed_, num, group, stateful);
    ASSERT_NE(id, 0u) << "seed " << seed_;
    declarations_.push_back({num, p, group, stateful, id});
    // Subscriptions made before it are owed its declared state too.
    if (stateful)
      for (auto &s : subscriptions_)
        if (s.live && matches(s, declarations_.back())) s.owed[num] = {true, false, 0, {}};
  }

  void send() {
    ModelDeclaration *d = pick_live(declarations_);
    if (!d) return;
    if (!pick(8)) {
      // An ended one of the same producer, if there is one: refused.
      for (auto &e : declarations_) {
        if (e.live || e.producer != d->producer) continue;
        EXPECT_FALSE(producers_.send(e.producer, e.id, seed_, e.num, e.group, e.last_seq + 1))
            << "seed " << seed_ << ": a send on an ended declaration";
        return;
      }
    }
    const int seq = d->last_seq + 1;
    ASSERT_TRUE(producers_.send(d->producer, d->id, seed_, d->num, d->group, seq))
        << "seed " << seed_;
    d->last_seq = seq;
    for (auto &s : subscriptions_)
      if (s.live && matches(s, *d)) s.owed[d->num].events.push_back(seq);
  }

  static bool matches(const ModelSubscription &s, const ModelDeclaration &d) {
    return !s.group || *s.group == d.group;
  }

  void subscribe() {
    ModelSubscription s;
    s.consumer = pick(kHandlers);
    if (pick(2)) s.group = pick(kGroups);
    s.on_context = pick(2);
    auto filter = new_set();
    add_int(filter.get(), "seed", seed_);
    if (s.group) add_int(filter.get(), "group", *s.group);
    if (s.on_context) {
      if (!loop_) loop_ = std::make_unique<LoopThread>();
      ASSERT_TRUE(wy_event_handler_subscribe_full(
          consumer(s.consumer), filter.get(), WY_EVENT_SUBSCRIBE_DEFAULT, &s.id, Received::deliver,
          s.received.get(), loop_->context(), Received::notify, nullptr));
    } else {
      ASSERT_TRUE(wy_event_handler_subscribe(consumer(s.consumer), filter.get(), &s.id,
                                             Received::deliver, s.received.get(), nullptr));
    }
    for (auto &d : declarations_)
      if (d.live && d.stateful && matches(s, d)) s.owed[d.num] = {true, false, d.last_seq, {}};
    // Half the time, wait for the states: then they must come.
    if (pick(2)) {
      Received &r = *s.received;
      const bool came = wait_until([&] {
        std::lock_guard<std::mutex> lock(r.mutex);
        std::set<int> from;
        for (const auto &e : r.events) from.insert(std::get<0>(e));
        return from.size() >= s.owed.size();
      });
      EXPECT_TRUE(came) << where(s) << ": states missing";
      for (auto &[num, owed] : s.owed) owed.sure = true;
    }
    subscriptions_.push_back(std::move(s));
  }

  // After its ending call has returned: it has everything it was owed.
  void ended(ModelSubscription &s) {
    s.live = false;
    std::map<int, std::vector<int>> got;
    std::map<int, std::vector<WYEventPropertyOperation>> ops;
    {
      std::lock_guard<std::mutex> lock(s.received->mutex);
      s.received->ended = true;
      for (auto [num, seq, op] : s.received->events) {
        got[num].push_back(seq);
        ops[num].push_back(op);
      }
    }
    for (auto &[num, owed] : s.owed) {
      checked_ += static_cast<long>(got[num].size());
      const ModelDeclaration &d = declarations_[num];
      const std::string fault = check_received(got[num], ops[num], owed, d.last_seq, d.stateful);
      EXPECT_EQ(fault, "") << where(s) << ", declaration " << num << ": got " << describe(got[num])
                           << "owed " << (owed.state ? "a state and " : "")
                           << describe(owed.events);
      got.erase(num);
    }
    for (auto &[num, seqs] : got)
      EXPECT_TRUE(seqs.empty()) << where(s) << ": unowed events of declaration " << num;
  }

  void unsubscribe() {
    ModelSubscription *s = pick_live(subscriptions_);
    if (!s) return;
    ASSERT_TRUE(wy_event_handler_unsubscribe(consumers_[s->consumer], s->id, nullptr));
    ended(*s);
  }

  void undeclare() {
    ModelDeclaration *d = pick_live(declarations_);
    if (!d) return;
    ASSERT_TRUE(producers_.undeclare(d->producer, d->id)) << "seed " << seed_;
    d->live = false;
  }

  void free_consumer(int c) {
    if (!consumers_[c]) return;
    wy_event_handler_free(std::exchange(consumers_[c], nullptr));
    for (auto &s : subscriptions_)
      if (s.live && s.consumer == c) ended(s);
  }

  void free_producer(int p) {
    producers_.free(p);
    for (auto &d : declarations_)
      if (d.producer == p) d.live = false;
  }

 public:
  long checked() const { return checked_; }

 private:
  const int seed_;
  long checked_ = 0;  // events received and held to the model
  std::mt19937 rng_;
  Producers &producers_;
  WYEventHandler *consumers_[kHandlers] = {};
  std::unique_ptr<LoopThread> loop_;
  std::vector<ModelDeclaration> declarations_;
  std::vector<ModelSubscription> subscriptions_;
};

int seeds() {
  const char *env = std::getenv("WYEVENT_DIFF_SEEDS");
  return env ? std::atoi(env) : 200;
}

bool embedded() {
  return std::string(event_service_backend_name()) == "embedded";
}

void run_seeds(Producers &producers, const char *how) {
  long checked = 0;
  int seed = 1;
  for (; seed <= seeds() && !::testing::Test::HasFailure(); seed++) {
    Seed run(seed, producers);
    run.operations();
    checked += run.checked();
  }
  std::printf("differential: %s service, %s: %d seeds of %d operations, %ld events checked\n",
              event_service_backend_name(), how, seed - 1, kOperations, checked);
}

TEST(Differential, InOneProcess) {
  LocalProducers producers(false);
  run_seeds(producers, "one process");
  settle();
  expect_service_empty();
}

TEST(Differential, SplitBetweenTwoProcesses) {
  if (embedded()) GTEST_SKIP() << "two processes share only a wyeventd";
  RemoteProducers producers;
  ASSERT_TRUE(producers.started());
  run_seeds(producers, "producers in a second process");
  settle();
}

}  // namespace

int main(int argc, char **argv) {
  return wytest::child_or_tests(argc, argv, run_child);
}

G_GNUC_END_IGNORE_DEPRECATIONS
