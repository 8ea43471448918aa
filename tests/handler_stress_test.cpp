// Many threads on many handlers declaring, sending, subscribing,
// unsubscribing, undeclaring and freeing at once. Every event sent while a
// matching subscription is live arrives exactly once, and nothing arrives
// after a confirmed unsubscribe.
//
// WYEVENT_STRESS_SECONDS sets the length of the run (default 3).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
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
  std::atomic<long> sent{0}, delivered{0}, lost{0}, duplicated{0}, late{0}, rounds{0};
};

// One subscription's view of the events of one declaration.
struct Receiver {
  std::mutex mutex;
  std::vector<int> seen = std::vector<int>(kEventsPerRound, 0);
  bool closed = false;
  long late = 0;

  bool complete() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::all_of(seen.begin(), seen.end(), [](int n) { return n > 0; });
  }

  static void deliver(guint, WYEvent *event, gpointer self) {
    auto *r = static_cast<Receiver *>(self);
    gint32 seq = -1;
    wy_event_key_value_set_get_integer(wy_event_get_key_value_set(event), "seq", nullptr, &seq,
                                       nullptr);
    wy_event_free(event);
    std::lock_guard<std::mutex> lock(r->mutex);
    if (r->closed)
      r->late++;
    else if (seq >= 0 && seq < kEventsPerRound)
      r->seen[seq]++;
  }
};

void add_int(WYEventKeyValueSet *set, const gchar *key, gint32 v) {
  wy_event_key_value_set_add_key_value(set, key, nullptr, &v, WY_VALUE_TYPE_INT, nullptr);
}

void worker(int index, gint64 end_time, Totals *totals) {
  WYEventHandler *producer = wy_event_handler_new();
  WYEventHandler *consumer = wy_event_handler_new();
  for (int round = 0; g_get_monotonic_time() < end_time; round++) {
    auto set = new_set();
    add_int(set.get(), "thread", index);
    add_int(set.get(), "seq", 0);
    wy_event_key_value_set_mark_as_source(set.get(), "thread", nullptr, nullptr);
    guint declaration = 0;
    ASSERT_TRUE(wy_event_handler_declare(producer, set.get(), TRUE, &declaration, nullptr, nullptr,
                                         nullptr));

    // Only this thread's events: the others' pass the index without matching.
    Receiver receiver;
    auto filter = new_set();
    add_int(filter.get(), "thread", index);
    guint subscription = 0;
    ASSERT_TRUE(wy_event_handler_subscribe(consumer, filter.get(), &subscription, Receiver::deliver,
                                           &receiver, nullptr));
    for (gint32 seq = 0; seq < kEventsPerRound; seq++) {
      add_int(set.get(), "seq", seq);
      EventPtr event(wy_event_new(set.get(), nullptr));
      ASSERT_TRUE(wy_event_handler_send_event(producer, declaration, event.get(), nullptr));
      totals->sent++;
    }

    // Wait for them, then end the subscription and send once more.
    for (int tries = 0; tries < 2500 && !receiver.complete(); tries++) g_usleep(2000);
    ASSERT_TRUE(wy_event_handler_unsubscribe(consumer, subscription, nullptr));
    {
      std::lock_guard<std::mutex> lock(receiver.mutex);
      receiver.closed = true;
    }
    EventPtr after(wy_event_new(set.get(), nullptr));
    ASSERT_TRUE(wy_event_handler_send_event(producer, declaration, after.get(), nullptr));
    ASSERT_TRUE(wy_event_handler_undeclare(producer, declaration, nullptr));

    std::lock_guard<std::mutex> lock(receiver.mutex);
    for (int n : receiver.seen) {
      totals->delivered += n;
      if (n == 0) totals->lost++;
      if (n > 1) totals->duplicated += n - 1;
    }
    totals->late += receiver.late;
    totals->rounds++;

    // Now and then start over with fresh handlers, some of them still busy.
    if (round % 7 == 3) {
      wy_event_handler_free(consumer);
      consumer = wy_event_handler_new();
    }
  }
  wy_event_handler_free(producer);
  wy_event_handler_free(consumer);
}

TEST(HandlerStress, EveryEventArrivesExactlyOnce) {
  const char *env = std::getenv("WYEVENT_STRESS_SECONDS");
  const int seconds = env ? std::atoi(env) : 3;
  const gint64 end_time = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
  Totals totals;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) threads.emplace_back(worker, i, end_time, &totals);
  for (auto &t : threads) t.join();
  settle();

  std::printf(
      "stress: %d threads x %d s, %ld rounds, %ld sent, %ld delivered, %ld lost, "
      "%ld duplicated, %ld late\n",
      kThreads, seconds, totals.rounds.load(), totals.sent.load(), totals.delivered.load(),
      totals.lost.load(), totals.duplicated.load(), totals.late.load());
  EXPECT_GT(totals.rounds, 0);
  EXPECT_EQ(totals.delivered, totals.sent);
  EXPECT_EQ(totals.lost, 0);
  EXPECT_EQ(totals.duplicated, 0);
  EXPECT_EQ(totals.late, 0);
  EventServiceCounts c = counts();
  EXPECT_EQ(c.producers + c.consumers + c.declarations + c.subscriptions, 0u);
}

}  // namespace

G_GNUC_END_IGNORE_DEPRECATIONS
