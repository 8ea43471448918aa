// Two processes hand over through something else than the event service (a
// pipe): once subscribe has returned, or a declaration's completion has run,
// the daemon has the subscription or declaration, so an event the other
// process sends after hearing of it is matched, and a subscriber it tells
// receives the state.
//
// The program is its own second process: started with "--child", it is a
// consumer that reads "sub R" (subscribe to round R, answer "subscribed R")
// and "end N" (answer "got K", the rounds it received something for, once
// that is N or five seconds have passed) on its stdin. Run through a wyeventd
// (tests/support/with_wyeventd.cpp).
#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "child_process.h"
#include "handler_support.h"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

using namespace wytest;

constexpr int kRounds = 500;

SetPtr round_set(gint32 round) {
  auto set = new_set();
  wy_event_key_value_set_add_key_value(set.get(), "handoff", nullptr, &round, WY_VALUE_TYPE_INT,
                                       nullptr);
  return set;
}

// ---------------------------------------------------------------------------
// The child.

struct Rounds {
  std::mutex mutex;
  std::set<gint32> seen;

  static void deliver(guint, WYEvent *event, gpointer self) {
    auto *r = static_cast<Rounds *>(self);
    gint32 round = -1;
    wy_event_key_value_set_get_integer(wy_event_get_key_value_set(event), "handoff", nullptr,
                                       &round, nullptr);
    wy_event_free(event);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->seen.insert(round);
  }
};

int run_child() {
  Rounds rounds;
  WYEventHandler *consumer = wy_event_handler_new();
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
    int round;
    if (std::sscanf(line, "sub %d", &round) == 1) {
      guint id = 0;
      if (!wy_event_handler_subscribe(consumer, round_set(round).get(), &id, Rounds::deliver,
                                      &rounds, nullptr))
        return 3;
      std::printf("subscribed %d\n", round);
      std::fflush(stdout);
    } else if (std::sscanf(line, "end %d", &round) == 1) {
      // States come from the producer's process, after this one's last call.
      const gint64 until = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
      std::size_t got = 0;
      while (g_get_monotonic_time() < until) {
        event_service_wait_idle(G_USEC_PER_SEC);
        std::lock_guard<std::mutex> lock(rounds.mutex);
        if ((got = rounds.seen.size()) >= static_cast<std::size_t>(round)) break;
      }
      std::printf("got %zu\n", got);
      std::fflush(stdout);
      break;
    }
  }
  wy_event_handler_free(consumer);
  return 0;
}

// ---------------------------------------------------------------------------
// The test's side.

class Handoff : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_strcmp0(event_service_backend_name(), "embedded") == 0)
      GTEST_SKIP() << "run through a wyeventd (daemon.handoff_test)";
    ASSERT_TRUE(child.started());
  }
  void TearDown() override {
    wy_event_handler_free(producer);
    settle();
  }

  WYEventHandler *producer = wy_event_handler_new();
  ChildProcess child{WYEVENT_HANDOFF_FILE};
};

TEST_F(Handoff, AnEventSentOnceTheOtherHasSubscribedIsMatched) {
  guint declaration = 0;
  ASSERT_TRUE(wy_event_handler_declare(producer, round_set(0).get(), TRUE, &declaration, nullptr,
                                       nullptr, nullptr));
  for (gint32 round = 0; round < kRounds; round++) {
    ASSERT_EQ(child.ask("sub " + std::to_string(round)), "subscribed " + std::to_string(round));
    EventPtr event(wy_event_new(round_set(round).get(), nullptr));
    ASSERT_TRUE(wy_event_handler_send_event(producer, declaration, event.get(), nullptr));
  }
  settle();  // the daemon has every event
  EXPECT_EQ(child.ask("end " + std::to_string(kRounds)), "got " + std::to_string(kRounds));
}

struct Completion {
  std::mutex mutex;
  std::condition_variable done;
  std::set<guint> completed;

  static void complete(guint id, gpointer self) {
    auto *c = static_cast<Completion *>(self);
    std::lock_guard<std::mutex> lock(c->mutex);
    c->completed.insert(id);
    c->done.notify_all();
  }
  bool wait_for(guint id) {
    std::unique_lock<std::mutex> lock(mutex);
    return done.wait_for(lock, std::chrono::seconds(5), [&] { return completed.contains(id); });
  }
};

TEST_F(Handoff, ASubscriberToldOnceTheDeclarationIsCompleteGetsItsState) {
  Completion completion;
  for (gint32 round = 0; round < kRounds; round++) {
    auto set = round_set(round);
    gint32 level = round;
    wy_event_key_value_set_add_key_value(set.get(), "level", nullptr, &level, WY_VALUE_TYPE_INT,
                                         nullptr);
    wy_event_key_value_set_mark_as_source(set.get(), "handoff", nullptr, nullptr);
    wy_event_key_value_set_mark_as_data(set.get(), "level", nullptr, nullptr);
    guint declaration = 0;
    ASSERT_TRUE(wy_event_handler_declare(producer, set.get(), FALSE, &declaration,
                                         Completion::complete, &completion, nullptr));
    ASSERT_TRUE(completion.wait_for(declaration));
    ASSERT_EQ(child.ask("sub " + std::to_string(round)), "subscribed " + std::to_string(round));
  }
  EXPECT_EQ(child.ask("end " + std::to_string(kRounds)), "got " + std::to_string(kRounds));
}

}  // namespace

int main(int argc, char **argv) {
  return wytest::child_or_tests(argc, argv, run_child);
}

G_GNUC_END_IGNORE_DEPRECATIONS
