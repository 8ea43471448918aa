// Fault drills on the in-process event service: confirmations that come late
// or after the handler is gone, a dispatcher that stalls while work piles up,
// callbacks that call back into the handler, and long runs of short-lived
// handlers. Whatever is freed late is freed once: the sanitizer and valgrind
// runs of this suite see every leak and every use after free.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "handler_support.h"

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#endif
#ifndef RUNNING_ON_VALGRIND
#define RUNNING_ON_VALGRIND 0
#endif

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

using namespace wytest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kNearDeadline(1900);

// Builds with sanitizers keep freed memory in quarantine for a while, and
// valgrind keeps its own books: resident memory says nothing there.
constexpr bool kShadowedMemory =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

void add_int(WYEventKeyValueSet *set, const gchar *key, gint32 v) {
  ASSERT_TRUE(
      wy_event_key_value_set_add_key_value(set, key, nullptr, &v, WY_VALUE_TYPE_INT, nullptr));
}

// An event of the keys "src" (a source) and "seq".
SetPtr event_set(gint32 src, gint32 seq) {
  auto set = new_set();
  add_int(set.get(), "src", src);
  add_int(set.get(), "seq", seq);
  EXPECT_TRUE(wy_event_key_value_set_mark_as_source(set.get(), "src", nullptr, nullptr));
  return set;
}

// The events of one source.
SetPtr filter(gint32 src) {
  auto set = new_set();
  add_int(set.get(), "src", src);
  return set;
}

class Drill : public ::testing::Test {
 protected:
  void SetUp() override { event_service_reset_refusals(); }
  void TearDown() override {
    event_service_resume();
    for (WYEventHandler *h : {producer, consumer})
      if (h) wy_event_handler_free(h);
    settle();
    expect_service_empty();
  }

  static guint declare(WYEventHandler *h, const WYEventKeyValueSet *set, gboolean stateless,
                       WYDeclarationCompleteCallback callback = nullptr,
                       gpointer user_data = nullptr) {
    guint id = 0;
    GError *error = nullptr;
    EXPECT_TRUE(wy_event_handler_declare(h, set, stateless, &id, callback, user_data, &error))
        << (error ? error->message : "");
    g_clear_error(&error);
    return id;
  }
  static guint subscribe(WYEventHandler *h, const WYEventKeyValueSet *set,
                         WYSubscriptionCallback callback, gpointer user_data) {
    guint id = 0;
    GError *error = nullptr;
    EXPECT_TRUE(wy_event_handler_subscribe(h, set, &id, callback, user_data, &error))
        << (error ? error->message : "");
    g_clear_error(&error);
    return id;
  }
  static void send(WYEventHandler *h, guint id, gint32 src, gint32 seq) {
    auto set = event_set(src, seq);
    EventPtr event(wy_event_new(set.get(), nullptr));
    GError *error = nullptr;
    EXPECT_TRUE(wy_event_handler_send_event(h, id, event.get(), &error))
        << (error ? error->message : "");
    g_clear_error(&error);
  }

  WYEventHandler *producer = wy_event_handler_new();
  WYEventHandler *consumer = wy_event_handler_new();
};

gint32 seq_of(const WYEventKeyValueSet *set) {
  gint32 seq = -1;
  EXPECT_TRUE(wy_event_key_value_set_get_integer(set, "seq", nullptr, &seq, nullptr));
  return seq;
}

TEST_F(Drill, ConfirmationsThatNeverComeInTimeStillTakeEffectLater) {
  auto set = event_set(1, 0);
  const guint declaration = declare(producer, set.get(), TRUE);
  Inbox inbox;
  const guint subscription = subscribe(consumer, filter(1).get(), Inbox::deliver, &inbox);

  // Both waits end at their deadline, successfully, with nothing removed.
  event_service_pause();
  GError *error = nullptr;
  EXPECT_GE(
      timed([&] { EXPECT_TRUE(wy_event_handler_unsubscribe(consumer, subscription, &error)); }),
      kNearDeadline);
  EXPECT_EQ(error, nullptr);
  EXPECT_GE(timed([&] { EXPECT_TRUE(wy_event_handler_undeclare(producer, declaration, &error)); }),
            kNearDeadline);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(consumer->subscription_count, 1u);
  EXPECT_EQ(producer->declaration_count, 1u);
  ASSERT_NE(consumer->subscriptions, nullptr);
  EXPECT_NE(g_hash_table_lookup(consumer->subscriptions, GUINT_TO_POINTER(subscription)), nullptr);

  // Once the dispatcher runs again the confirmations free the records and
  // close both sides.
  event_service_resume();
  settle();
  EXPECT_EQ(consumer->subscription_count, 0u);
  EXPECT_EQ(consumer->subscriptions, nullptr);
  EXPECT_EQ(consumer->consumer, nullptr);
  EXPECT_EQ(producer->declaration_count, 0u);
  EXPECT_EQ(producer->declarations, nullptr);
  EXPECT_EQ(producer->producer, nullptr);
  EventServiceCounts c = counts();
  EXPECT_EQ(c.producers + c.consumers + c.declarations + c.subscriptions, 0u);

  // Both sides open again on demand, and nothing reaches the old inbox.
  const guint again = declare(producer, set.get(), TRUE);
  Inbox fresh;
  subscribe(consumer, filter(1).get(), Inbox::deliver, &fresh);
  send(producer, again, 1, 1);
  ASSERT_TRUE(fresh.wait_for(1));
  settle();
  EXPECT_EQ(inbox.size(), 0u);
  EXPECT_EQ(fresh.size(), 1u);
}

// Counts completions and deliveries that reach a freed handler's callbacks.
struct Witness {
  std::atomic<int> completions{0};
  guint completed_id = 0;
  static void completed(guint id, gpointer self) {
    auto *w = static_cast<Witness *>(self);
    w->completed_id = id;
    w->completions++;
  }
};

TEST_F(Drill, ConfirmationsAfterTheFreeFindEverythingStillInPlace) {
  // Everything for one handler is queued behind a stalled dispatcher: the
  // completion of its declaration, the state request of its subscription
  // to itself, the deliveries of its sends; then it is freed.
  event_service_pause();
  Witness witness;
  Inbox inbox;
  auto set = event_set(2, 0);
  ASSERT_TRUE(wy_event_key_value_set_mark_as_data(set.get(), "seq", nullptr, nullptr));
  const guint declaration = declare(producer, set.get(), FALSE, Witness::completed, &witness);
  subscribe(producer, filter(2).get(), Inbox::deliver, &inbox);
  for (gint32 seq = 1; seq <= 3; seq++) send(producer, declaration, 2, seq);
  EXPECT_EQ(witness.completions, 0);
  EXPECT_EQ(inbox.size(), 0u);

  // One undeclare and one unsubscribe, waiting out one deadline together.
  const auto took = timed([&] { wy_event_handler_free(producer); });
  EXPECT_GE(took, kNearDeadline);
  EXPECT_LT(took, 2 * kNearDeadline);
  producer = nullptr;

  // The queued callbacks run against records that are still there, and
  // drop what they carry: the free has returned. The last confirmation
  // releases the handler (the leak checks see it).
  event_service_resume();
  settle();
  EXPECT_EQ(witness.completions, 0);
  EXPECT_EQ(witness.completed_id, 0u);
  EXPECT_EQ(inbox.size(), 0u);
  (void)declaration;
}

// Events of one source, in the order they arrived.
struct Sequence {
  std::mutex mutex;
  std::vector<gint32> seen;
  static void deliver(guint, WYEvent *event, gpointer self) {
    auto *s = static_cast<Sequence *>(self);
    const gint32 seq = seq_of(wy_event_get_key_value_set(event));
    wy_event_free(event);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->seen.push_back(seq);
  }
  std::vector<gint32> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
};

TEST_F(Drill, WorkPiledUpBehindAStalledDispatcherRunsInOrderOnceResumed) {
  constexpr int kSources = 5;
  constexpr gint32 kEvents = 20;
  event_service_pause();

  // Declarations, subscriptions and sends, all made while nothing runs.
  Witness witnesses[kSources];
  Sequence sequences[kSources];
  guint declarations[kSources];
  for (int s = 0; s < kSources; s++) {
    declarations[s] =
        declare(producer, event_set(s, -1).get(), TRUE, Witness::completed, &witnesses[s]);
    subscribe(consumer, filter(s).get(), Sequence::deliver, &sequences[s]);
  }
  for (gint32 seq = 0; seq < kEvents; seq++)
    for (int s = 0; s < kSources; s++) send(producer, declarations[s], s, seq);

  EXPECT_GT(counts().queued, 0u);
  g_usleep(50 * 1000);  // room for a dispatcher that would not stay paused
  for (int s = 0; s < kSources; s++) {
    EXPECT_EQ(witnesses[s].completions, 0);
    EXPECT_TRUE(sequences[s].get().empty());
  }

  event_service_resume();
  settle();
  std::vector<gint32> all(kEvents);
  for (gint32 seq = 0; seq < kEvents; seq++) all[seq] = seq;
  for (int s = 0; s < kSources; s++) {
    EXPECT_EQ(witnesses[s].completions, 1) << s;
    EXPECT_EQ(witnesses[s].completed_id, declarations[s]) << s;
    EXPECT_EQ(sequences[s].get(), all) << s;
  }

  // The handlers are as responsive as before: no wait runs to its deadline.
  EXPECT_LT(timed([&] {
              wy_event_handler_free(producer);
              wy_event_handler_free(consumer);
            }),
            kNearDeadline);
  producer = consumer = nullptr;
}

// A subscriber whose callback calls back into the handlers.
struct Reentrant {
  WYEventHandler *producer = nullptr;
  WYEventHandler *consumer = nullptr;
  Inbox *late_inbox = nullptr;
  guint own_subscription = 0;
  guint declaration = 0;  // the one whose events reach this callback
  guint other_declaration = 0;
  std::atomic<int> calls{0};
  guint late_subscription = 0;
  gboolean sent = FALSE, unsubscribed = FALSE, undeclared = FALSE;
  GError *unsubscribe_error = nullptr, *undeclare_error = nullptr;
  Clock::duration unsubscribe_took{}, undeclare_took{};

  static void deliver(guint, WYEvent *event, gpointer self) {
    auto *r = static_cast<Reentrant *>(self);
    wy_event_free(event);
    if (++r->calls == 1) {
      // A new subscription and a send: neither waits for the service.
      wy_event_handler_subscribe(r->consumer, filter(99).get(), &r->late_subscription,
                                 Inbox::deliver, r->late_inbox, nullptr);
      EventPtr e(wy_event_new(event_set(99, 7).get(), nullptr));
      r->sent = wy_event_handler_send_event(r->producer, r->other_declaration, e.get(), nullptr);
    } else if (r->calls == 2) {
      // Ending its own subscription and its producer's declaration: their
      // confirmations can only run on this very thread, after the callback,
      // so neither waits for them; both report success.
      r->unsubscribe_took = timed([r] {
        r->unsubscribed =
            wy_event_handler_unsubscribe(r->consumer, r->own_subscription, &r->unsubscribe_error);
      });
      r->undeclare_took = timed([r] {
        r->undeclared =
            wy_event_handler_undeclare(r->producer, r->declaration, &r->undeclare_error);
      });
    }
  }
};

// Frees the handler whose declaration completes, from inside the completion.
void free_on_completion(guint, gpointer handler) {
  wy_event_handler_free(static_cast<WYEventHandler *>(handler));
}

TEST_F(Drill, CallbacksSendSubscribeUnsubscribeUndeclareAndFreeFromInside) {
  Inbox late_inbox;
  Reentrant r;
  r.producer = producer;
  r.consumer = consumer;
  r.late_inbox = &late_inbox;
  r.declaration = declare(producer, event_set(3, 0).get(), TRUE);
  r.other_declaration = declare(producer, event_set(99, 0).get(), TRUE);
  r.own_subscription = subscribe(consumer, filter(3).get(), Reentrant::deliver, &r);
  settle();

  send(producer, r.declaration, 3, 1);
  settle();
  EXPECT_EQ(r.calls, 1);
  EXPECT_NE(r.late_subscription, 0u);
  EXPECT_TRUE(r.sent);
  // The event sent from inside reached the subscription made from inside.
  ASSERT_TRUE(late_inbox.wait_for(1));
  EXPECT_EQ(seq_of(late_inbox.set(0)), 7);

  send(producer, r.declaration, 3, 2);
  settle();
  EXPECT_EQ(r.calls, 2);
  EXPECT_TRUE(r.unsubscribed);
  EXPECT_TRUE(r.undeclared);
  EXPECT_EQ(r.unsubscribe_error, nullptr);
  EXPECT_EQ(r.undeclare_error, nullptr);
  // Well under the two seconds a wait for the confirmations would take.
  EXPECT_LT(r.unsubscribe_took, milliseconds(1000));
  EXPECT_LT(r.undeclare_took, milliseconds(1000));
  // The confirmations ran after the callback: both are gone now, the rest
  // is still there.
  EXPECT_EQ(consumer->subscription_count, 1u);
  EXPECT_EQ(producer->declaration_count, 1u);
  GError *error = nullptr;
  auto set = event_set(3, 3);
  EventPtr event(wy_event_new(set.get(), nullptr));
  EXPECT_FALSE(wy_event_handler_send_event(producer, r.declaration, event.get(), &error));
  expect_error(error, WY_EVENT_ERROR_SEND, "No such event declaration");
  send(producer, r.other_declaration, 99, 8);
  ASSERT_TRUE(late_inbox.wait_for(2));
  EXPECT_EQ(r.calls, 2);

  // A handler freed from inside its own declaration's completion: the free
  // does not wait, the confirmation after it releases the handler.
  WYEventHandler *doomed = wy_event_handler_new();
  declare(doomed, event_set(4, 0).get(), TRUE, free_on_completion, doomed);
  settle();
  EXPECT_EQ(counts().producers, 1u);  // only the fixture's producer is left
}

// Resident memory in bytes, from /proc/self/statm.
long resident_bytes() {
  long size = 0, resident = 0;
  FILE *f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

int thread_count() {
  int n = 0;
  if (DIR *dir = opendir("/proc/self/task")) {
    while (const dirent *e = readdir(dir))
      if (e->d_name[0] != '.') n++;
    closedir(dir);
  }
  return n;
}

TEST_F(Drill, TenThousandShortLivedHandlersLeaveNothingBehind) {
  // Valgrind runs every cycle some fifty times slower; a tenth of them
  // still shows any leak.
  const int cycles = RUNNING_ON_VALGRIND ? 1000 : 10000;
  const int warm_up = cycles / 10;
  auto set = event_set(5, 0);
  ASSERT_TRUE(wy_event_key_value_set_mark_as_data(set.get(), "seq", nullptr, nullptr));
  auto only = filter(5);

  auto cycle = [&] {
    WYEventHandler *h = wy_event_handler_new();
    guint declaration = 0, subscription = 0;
    ASSERT_TRUE(
        wy_event_handler_declare(h, set.get(), FALSE, &declaration, nullptr, nullptr, nullptr));
    ASSERT_TRUE(
        wy_event_handler_subscribe(h, only.get(), &subscription, nullptr, nullptr, nullptr));
    wy_event_handler_free(h);
  };

  // Threads are counted while a declaration keeps the service's dispatcher
  // up: with nothing open it ends, and starting it again joins the one that
  // ended, so no thread is caught on its way out.
  auto threads_now = [&] {
    const guint keep = declare(producer, set.get(), TRUE);
    settle();
    const int n = thread_count();
    EXPECT_TRUE(wy_event_handler_undeclare(producer, keep, nullptr));
    return n;
  };

  for (int i = 0; i < warm_up; i++) cycle();
  settle();
  const long resident_before = resident_bytes();
  const int threads_before = threads_now();
  for (int i = warm_up; i < cycles; i++) cycle();
  settle();
  const long resident_after = resident_bytes();
  EventServiceCounts c = counts();
  EXPECT_EQ(c.producers + c.consumers + c.declarations + c.subscriptions + c.queued, 0u);
  const int threads_after = threads_now();

  std::printf("drill: %d cycles, resident %ld -> %ld KiB, threads %d -> %d\n", cycles,
              resident_before / 1024, resident_after / 1024, threads_before, threads_after);
  EXPECT_EQ(threads_after, threads_before);
  if (!kShadowedMemory && !RUNNING_ON_VALGRIND) {
    ASSERT_GT(resident_before, 0);
    // Flat: what the allocator keeps in its pools, not a leak of 9,000 cycles.
    EXPECT_LT(resident_after - resident_before, 1024 * 1024);
  }
}

// Where a call stores its id, as the callback reads it when it runs.
struct IdSlot {
  guint stored = 0;       // written by the declare or subscribe call
  guint seen = 0;         // `stored` as the callback found it
  guint called_with = 0;  // the id the callback was given
};

void read_declared_slot(guint id, gpointer slot) {
  auto *s = static_cast<IdSlot *>(slot);
  s->seen = s->stored;
  s->called_with = id;
}

void read_subscribed_slot(guint id, WYEvent *event, gpointer slot) {
  auto *s = static_cast<IdSlot *>(slot);
  if (!s->called_with) {
    s->seen = s->stored;
    s->called_with = id;
  }
  wy_event_free(event);
}

// Callbacks run on the service's thread as soon as the service has the
// declaration or subscription, which may be before the call that made it
// has returned: they still find the caller's id stored, written before
// they run (the ThreadSanitizer run reports the race if not).
TEST_F(Drill, CallbacksFindTheCallersIdStored) {
  constexpr int kRounds = 100;
  auto set = event_set(9, 0);
  ASSERT_TRUE(wy_event_key_value_set_mark_as_data(set.get(), "seq", nullptr, nullptr));
  std::vector<IdSlot> declared(kRounds), subscribed(kRounds);
  for (IdSlot &slot : declared)
    ASSERT_TRUE(wy_event_handler_declare(producer, set.get(), FALSE, &slot.stored,
                                         read_declared_slot, &slot, nullptr));
  // Every subscription gets the stored state of the declarations at once.
  auto only = filter(9);
  for (IdSlot &slot : subscribed)
    ASSERT_TRUE(wy_event_handler_subscribe(consumer, only.get(), &slot.stored, read_subscribed_slot,
                                           &slot, nullptr));
  settle();
  for (const auto *slots : {&declared, &subscribed})
    for (const IdSlot &slot : *slots) {
      EXPECT_NE(slot.stored, 0u);
      EXPECT_EQ(slot.seen, slot.stored);
      EXPECT_EQ(slot.called_with, slot.stored);
    }
}

}  // namespace
