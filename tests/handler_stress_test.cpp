// Many threads on one shared producer and one shared consumer (or a pair of
// handlers each), declaring, sending, subscribing (on the service's thread and
// through each thread's own main context), unsubscribing (from the thread, or
// from inside the callback) and undeclaring at once, with private handlers
// freed while busy now and then. No event arrives twice; every event sent
// while its subscription was live arrives before the call that ended it from
// the thread returns (up to the ending one, when a callback ends it); and no
// callback starts after that call has returned, though most rounds end theirs
// while events for it are still on their way.
//
// WYEVENT_STRESS_SECONDS sets the length of the run (default 3).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "handler_support.h"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

using namespace wytest;

constexpr int kThreads = 4;
constexpr gint32 kEventsPerRound = 50;

struct Totals {
  std::atomic<long> sent{0}, delivered{0}, lost{0}, duplicated{0}, late{0}, rounds{0}, notifies{0};
};

// How a round receives its events and ends its subscription. All but the
// main-context rounds end it while events are still queued for it.
enum class Mode { kUnsubscribe, kMainContext, kFromCallback, kFreeHandler, kCount };

// One subscription's view of the events of one declaration.
struct Receiver {
  std::mutex mutex;
  std::vector<int> seen = std::vector<int>(kEventsPerRound, 0);
  bool closed = false;  // the ending call has returned
  long late = 0;
  int notified = 0;
  // For kFromCallback: the callback ends its own subscription halfway.
  WYEventHandler *consumer = nullptr;
  guint subscription = 0;
  bool ends_itself = false;

  bool complete() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::all_of(seen.begin(), seen.end(), [](int n) { return n > 0; });
  }
  bool is_closed() {
    std::lock_guard<std::mutex> lock(mutex);
    return closed;
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
  }

  static void deliver(guint, WYEvent *event, gpointer self) {
    auto *r = static_cast<Receiver *>(self);
    gint32 seq = -1;
    wy_event_key_value_set_get_integer(wy_event_get_key_value_set(event), "seq", nullptr, &seq,
                                       nullptr);
    wy_event_free(event);
    bool last;
    {
      std::lock_guard<std::mutex> lock(r->mutex);
      if (r->closed) {
        r->late++;
        return;
      }
      if (seq >= 0 && seq < kEventsPerRound) r->seen[seq]++;
      last = seq == kEventsPerRound / 2;
    }
    if (last && r->ends_itself) {
      EXPECT_TRUE(wy_event_handler_unsubscribe(r->consumer, r->subscription, nullptr));
      r->close();
    }
  }
  static void notify(gpointer self) {
    auto *r = static_cast<Receiver *>(self);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->notified++;
  }
};

void add_int(WYEventKeyValueSet *set, const gchar *key, gint32 v) {
  wy_event_key_value_set_add_key_value(set, key, nullptr, &v, WY_VALUE_TYPE_INT, nullptr);
}

// Without shared handlers, the worker makes a pair of its own.
void worker(int index, WYEventHandler *shared_producer, WYEventHandler *shared_consumer,
            gint64 end_time, Totals *totals) {
  WYEventHandler *producer = shared_producer ? shared_producer : wy_event_handler_new();
  WYEventHandler *consumer = shared_consumer ? shared_consumer : wy_event_handler_new();
  GMainContext *context = g_main_context_new();
  g_main_context_push_thread_default(context);
  for (int round = 0; g_get_monotonic_time() < end_time; round++) {
    const auto mode = static_cast<Mode>(round % static_cast<int>(Mode::kCount));
    auto set = new_set();
    add_int(set.get(), "thread", index);
    add_int(set.get(), "round", round);
    add_int(set.get(), "seq", 0);
    wy_event_key_value_set_mark_as_source(set.get(), "thread", nullptr, nullptr);
    guint declaration = 0;
    ASSERT_TRUE(wy_event_handler_declare(producer, set.get(), TRUE, &declaration, nullptr, nullptr,
                                         nullptr));

    // Only this thread's events of this round: the others' pass without matching.
    Receiver receiver;
    auto filter = new_set();
    add_int(filter.get(), "thread", index);
    add_int(filter.get(), "round", round);
    WYEventHandler *own = mode == Mode::kFreeHandler ? wy_event_handler_new() : consumer;
    guint subscription = 0;
    if (mode == Mode::kMainContext) {
      ASSERT_TRUE(wy_event_handler_subscribe_full(own, filter.get(), WY_EVENT_SUBSCRIBE_DEFAULT,
                                                  &subscription, Receiver::deliver, &receiver,
                                                  nullptr, Receiver::notify, nullptr));
    } else {
      // Set before any event can come: the callback may end the subscription.
      receiver.consumer = own;
      receiver.ends_itself = mode == Mode::kFromCallback;
      std::lock_guard<std::mutex> lock(receiver.mutex);
      ASSERT_TRUE(wy_event_handler_subscribe(own, filter.get(), &subscription, Receiver::deliver,
                                             &receiver, nullptr));
      receiver.subscription = subscription;
    }
    for (gint32 seq = 0; seq < kEventsPerRound; seq++) {
      wy_event_key_value_set_update_value(set.get(), "seq", nullptr, &seq, WY_VALUE_TYPE_INT,
                                          nullptr);
      EventPtr event(wy_event_new(set.get(), nullptr));
      ASSERT_TRUE(wy_event_handler_send_event(producer, declaration, event.get(), nullptr));
    }

    // End the subscription (on a main context, once every event is in),
    // then send more.
    switch (mode) {
      case Mode::kMainContext:
        iterate_until(context, [&] { return receiver.complete(); });
        ASSERT_TRUE(wy_event_handler_unsubscribe(own, subscription, nullptr));
        break;
      case Mode::kFromCallback:
        for (int tries = 0; tries < 5000 && !receiver.is_closed(); tries++) g_usleep(2000);
        break;
      case Mode::kFreeHandler: wy_event_handler_free(own); break;
      default: ASSERT_TRUE(wy_event_handler_unsubscribe(own, subscription, nullptr)); break;
    }
    receiver.close();
    for (int i = 0; i < 3; i++) {
      EventPtr after(wy_event_new(set.get(), nullptr));
      ASSERT_TRUE(wy_event_handler_send_event(producer, declaration, after.get(), nullptr));
    }
    ASSERT_TRUE(wy_event_handler_undeclare(producer, declaration, nullptr));
    if (mode == Mode::kMainContext) {
      iterate_until(context, [&] {
        std::lock_guard<std::mutex> lock(receiver.mutex);
        return receiver.notified > 0;
      });
    }

    std::lock_guard<std::mutex> lock(receiver.mutex);
    // A callback that ends its subscription drops what is queued behind it.
    const int owed = mode == Mode::kFromCallback ? kEventsPerRound / 2 + 1 : kEventsPerRound;
    totals->sent += owed;
    for (int seq = 0; seq < kEventsPerRound; seq++) {
      const int n = receiver.seen[seq];
      totals->delivered += std::min(n, 1);
      if (n == 0 && seq < owed) totals->lost++;
      if (n > 1) totals->duplicated += n - 1;
    }
    totals->late += receiver.late;
    totals->rounds++;
    if (mode == Mode::kMainContext) {
      EXPECT_EQ(receiver.notified, 1);
      totals->notifies += receiver.notified;
    }
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (!shared_producer) wy_event_handler_free(producer);
  if (!shared_consumer) wy_event_handler_free(consumer);
}

// Peak resident memory in kB, from /proc/self/status.
long peak_resident_kb() {
  FILE *f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atol(line + 6);
  std::fclose(f);
  return kb;
}

class HandlerStress : public ::testing::TestWithParam<bool> {};

TEST_P(HandlerStress, NothingTwiceNothingLostNothingAfterItsEnd) {
  const bool shared = GetParam();
  const char *env = std::getenv("WYEVENT_STRESS_SECONDS");
  const int seconds = env ? std::atoi(env) : 3;
  const gint64 end_time = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
  Totals totals;
  WYEventHandler *producer = shared ? wy_event_handler_new() : nullptr;
  WYEventHandler *consumer = shared ? wy_event_handler_new() : nullptr;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++)
    threads.emplace_back(worker, i, producer, consumer, end_time, &totals);
  for (auto &t : threads) t.join();
  if (shared) {
    wy_event_handler_free(producer);
    wy_event_handler_free(consumer);
  }
  settle();

  std::printf(
      "stress: %s service, %d threads x %d s on %s, %ld rounds; %ld sent while live, "
      "%ld delivered, %ld lost, %ld duplicated, %ld late, %ld notifies; peak resident %ld kB\n",
      event_service_backend_name(), kThreads, seconds,
      shared ? "one shared producer and consumer" : "a producer and a consumer per thread",
      totals.rounds.load(), totals.sent.load(), totals.delivered.load(), totals.lost.load(),
      totals.duplicated.load(), totals.late.load(), totals.notifies.load(), peak_resident_kb());
  EXPECT_GT(totals.rounds, 0);
  EXPECT_LE(totals.sent, totals.delivered);
  EXPECT_EQ(totals.lost, 0);
  EXPECT_EQ(totals.duplicated, 0);
  EXPECT_EQ(totals.late, 0);
  EventServiceCounts c = counts();
  EXPECT_EQ(c.producers + c.consumers + c.declarations + c.subscriptions, 0u);
}

INSTANTIATE_TEST_SUITE_P(Handlers, HandlerStress, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "Shared" : "PerThread";
                         });

}  // namespace

G_GNUC_END_IGNORE_DEPRECATIONS
