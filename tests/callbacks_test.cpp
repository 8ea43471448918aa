// Callbacks applications can rely on: nothing runs for an id once its ending
// call has returned, no stall when ending from inside a callback, delivery
// on the application's main context with a notify that runs once, and the
// records of the exported constructors used on their own.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "handler_support.h"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

using namespace wytest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Well under the two seconds a call that waited for its confirmation would
// take: a call that returns sooner did not wait, however busy the machine.
constexpr milliseconds kPrompt(1000);

SetPtr source_set(gint32 src) {
  auto set = new_set();
  EXPECT_TRUE(wy_event_key_value_set_add_key_value(set.get(), "src", nullptr, &src,
                                                   WY_VALUE_TYPE_INT, nullptr));
  return set;
}

guint declare(WYEventHandler *h, gint32 src, WYDeclarationCompleteCallback callback = nullptr,
              gpointer user_data = nullptr) {
  guint id = 0;
  EXPECT_TRUE(
      wy_event_handler_declare(h, source_set(src).get(), TRUE, &id, callback, user_data, nullptr));
  return id;
}

// Source src=1 and the data key Level, for a stateful declaration.
SetPtr level_set() {
  auto set = source_set(1);
  gint32 level = 0;
  EXPECT_TRUE(wy_event_key_value_set_add_key_value(set.get(), "Level", nullptr, &level,
                                                   WY_VALUE_TYPE_INT, nullptr));
  EXPECT_TRUE(wy_event_key_value_set_mark_as_source(set.get(), "src", nullptr, nullptr));
  EXPECT_TRUE(wy_event_key_value_set_mark_as_data(set.get(), "Level", nullptr, nullptr));
  return set;
}

guint declare_stateful(WYEventHandler *h, const WYEventKeyValueSet *set) {
  guint id = 0;
  EXPECT_TRUE(wy_event_handler_declare(h, set, FALSE, &id, nullptr, nullptr, nullptr));
  return id;
}

guint subscribe(WYEventHandler *h, gint32 src, WYSubscriptionCallback callback, gpointer data) {
  guint id = 0;
  EXPECT_TRUE(wy_event_handler_subscribe(h, source_set(src).get(), &id, callback, data, nullptr));
  return id;
}

void send(WYEventHandler *h, guint declaration, gint32 src) {
  EventPtr event(wy_event_new(source_set(src).get(), nullptr));
  EXPECT_TRUE(wy_event_handler_send_event(h, declaration, event.get(), nullptr));
}

bool embedded() {
  return std::string_view(event_service_backend_name()) == "embedded";
}

void count_completion(guint, gpointer counter) {
  ++*static_cast<std::atomic<int> *>(counter);
}

class Callbacks : public ::testing::Test {
 protected:
  void SetUp() override { event_service_reset_refusals(); }
  void TearDown() override {
    event_service_resume();
    for (WYEventHandler *h : {producer, consumer})
      if (h) wy_event_handler_free(h);
    settle();
    expect_service_empty();
  }

  WYEventHandler *producer = wy_event_handler_new();
  WYEventHandler *consumer = wy_event_handler_new();
};

// Ends, from inside a callback, ids whose callbacks are queued behind it.
struct Ender {
  WYEventHandler *consumer, *producer, *doomed;
  guint subscription = 0, declaration = 0;
  Clock::duration unsubscribe_took{}, undeclare_took{}, free_took{};
  gboolean unsubscribed = FALSE, undeclared = FALSE;
  std::atomic<int> calls{0};

  static void deliver(guint, WYEvent *event, gpointer self) {
    auto *e = static_cast<Ender *>(self);
    wy_event_free(event);
    if (++e->calls != 1) return;
    e->unsubscribe_took = timed([e] {
      e->unsubscribed = wy_event_handler_unsubscribe(e->consumer, e->subscription, nullptr);
    });
    e->undeclare_took = timed(
        [e] { e->undeclared = wy_event_handler_undeclare(e->producer, e->declaration, nullptr); });
    e->free_took = timed([e] { wy_event_handler_free(e->doomed); });
  }
};

TEST_F(Callbacks, EndingFromInsideACallbackIsPromptAndDropsWhatWasQueued) {
  // Held back behind the trigger: deliveries to a subscription, the
  // completion of a declaration, and everything of a third handler with one
  // declaration and three subscriptions.
  WYEventHandler *doomed = wy_event_handler_new();
  Ender ender{consumer, producer, doomed};
  const guint trigger = declare(producer, 1);
  const guint others = declare(producer, 2);
  subscribe(consumer, 1, Ender::deliver, &ender);
  Inbox ended_inbox, doomed_inbox;
  ender.subscription = subscribe(consumer, 2, Inbox::deliver, &ended_inbox);
  settle();

  event_service_pause();
  send(producer, trigger, 1);
  for (int i = 0; i < 3; i++) send(producer, others, 2);
  std::atomic<int> completions{0}, doomed_completions{0};
  ender.declaration = declare(producer, 5, count_completion, &completions);
  declare(doomed, 3, count_completion, &doomed_completions);
  for (int i = 0; i < 3; i++) subscribe(doomed, 3, Inbox::deliver, &doomed_inbox);
  const guint to_doomed = declare(producer, 3);
  for (int i = 0; i < 2; i++) send(producer, to_doomed, 3);
  event_service_resume();
  settle();

  EXPECT_EQ(ender.calls, 1);
  EXPECT_TRUE(ender.unsubscribed);
  EXPECT_TRUE(ender.undeclared);
  EXPECT_LT(ender.unsubscribe_took, kPrompt);
  EXPECT_LT(ender.undeclare_took, kPrompt);
  EXPECT_LT(ender.free_took, kPrompt);
  EXPECT_EQ(ended_inbox.size(), 0u);
  // The daemon answers a declaration apart from the deliveries, so its
  // completion may be queued ahead of the trigger and run.
  if (embedded()) {
    EXPECT_EQ(completions, 0);
    EXPECT_EQ(doomed_completions, 0);
  } else {
    std::printf("completions not checked: the daemon may answer before the trigger arrives\n");
  }
  EXPECT_EQ(doomed_inbox.size(), 0u);
  // The confirmations came after the callback and took effect.
  EXPECT_EQ(consumer->subscription_count, 1u);
  EXPECT_EQ(producer->declaration_count, 3u);
}

// Counts callbacks that start after the test has seen unsubscribe return.
struct Watched {
  std::atomic<bool> ended{false};
  std::atomic<long> calls{0}, late{0};
  static void deliver(guint, WYEvent *event, gpointer self) {
    auto *w = static_cast<Watched *>(self);
    if (w->ended) w->late++;
    w->calls++;
    wy_event_free(event);
    g_usleep(50);  // a backlog forms behind a slow callback
  }
};

TEST_F(Callbacks, NoCallbackStartsAfterUnsubscribeReturnedOnAnotherThread) {
  constexpr int kRounds = 20;
  const guint declaration = declare(producer, 1);
  std::atomic<bool> streaming{true};
  std::thread sender([&] {
    while (streaming) {
      send(producer, declaration, 1);
      g_usleep(200);
    }
  });
  long late = 0;
  for (int round = 0; round < kRounds; round++) {
    Watched watched;
    // A second subscription with the same filter keeps the stream going
    // while the first one ends, so that confirmations of other ids come too.
    Watched bystander;
    const guint id = subscribe(consumer, 1, Watched::deliver, &watched);
    const guint other = subscribe(consumer, 1, Watched::deliver, &bystander);
    while (watched.calls < 5) g_usleep(100);
    ASSERT_TRUE(wy_event_handler_unsubscribe(consumer, id, nullptr));
    watched.ended = true;
    ASSERT_TRUE(wy_event_handler_unsubscribe(consumer, other, nullptr));
    late += watched.late;
  }
  streaming = false;
  sender.join();
  EXPECT_EQ(late, 0);
}

// What happened on which thread for a subscribe_full subscription.
struct OnContext {
  std::mutex mutex;
  std::vector<std::thread::id> callback_threads;
  std::thread::id notify_thread;
  int notified = 0;
  int calls_after_notify = 0;
  int calls = 0;

  static void deliver(guint, WYEvent *event, gpointer self) {
    auto *c = static_cast<OnContext *>(self);
    wy_event_free(event);
    std::lock_guard<std::mutex> lock(c->mutex);
    c->callback_threads.push_back(std::this_thread::get_id());
    c->calls++;
    if (c->notified) c->calls_after_notify++;
  }
  static void notify(gpointer self) {
    auto *c = static_cast<OnContext *>(self);
    std::lock_guard<std::mutex> lock(c->mutex);
    c->notified++;
    c->notify_thread = std::this_thread::get_id();
  }
  int get_calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  int get_notified() {
    std::lock_guard<std::mutex> lock(mutex);
    return notified;
  }
};

// Runs what is ready on context, without blocking.
void drain(GMainContext *context) {
  for (int i = 0; i < 1000 && g_main_context_iteration(context, FALSE); i++) {
  }
}

enum class Where { kDefaultContext, kLoopThread };
enum class EndBy { kUnsubscribe, kFree };

struct FullCase {
  Where where;
  EndBy end_by;
};

class SubscribeFull : public Callbacks, public ::testing::WithParamInterface<FullCase> {};

TEST_P(SubscribeFull, CallbacksRunOnTheContextAndNotifyOnceAfterTheLast) {
  constexpr int kEvents = 10;
  const FullCase c = GetParam();
  std::unique_ptr<LoopThread> loop;
  if (c.where == Where::kLoopThread) loop = std::make_unique<LoopThread>();
  // NULL: the thread-default context of this thread, here the global default.
  GMainContext *context = loop ? loop->context() : nullptr;
  const std::thread::id expected = loop ? loop->id() : std::this_thread::get_id();
  auto wait = [&](auto &&done) {
    if (loop) {
      const gint64 end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
      while (!done() && g_get_monotonic_time() < end) g_usleep(1000);
      return done();
    }
    return iterate_until(g_main_context_default(), done);
  };

  OnContext on;
  const guint declaration = declare(producer, 1);
  guint id = 0;
  ASSERT_TRUE(wy_event_handler_subscribe_full(consumer, source_set(1).get(),
                                              WY_EVENT_SUBSCRIBE_DEFAULT, &id, OnContext::deliver,
                                              &on, context, OnContext::notify, nullptr));
  for (int i = 0; i < kEvents; i++) send(producer, declaration, 1);
  ASSERT_TRUE(wait([&] { return on.get_calls() == kEvents; }));
  EXPECT_EQ(on.get_notified(), 0);

  if (c.end_by == EndBy::kUnsubscribe) {
    ASSERT_TRUE(wy_event_handler_unsubscribe(consumer, id, nullptr));
  } else {
    wy_event_handler_free(consumer);
    consumer = nullptr;
  }
  ASSERT_TRUE(wait([&] { return on.get_notified() > 0; }));
  settle();
  if (!loop) drain(g_main_context_default());
  loop.reset();  // stops its thread: whatever it still had has run

  std::lock_guard<std::mutex> lock(on.mutex);
  EXPECT_EQ(on.notified, 1);
  EXPECT_EQ(on.notify_thread, expected);
  EXPECT_EQ(on.calls, kEvents);
  EXPECT_EQ(on.calls_after_notify, 0);
  for (const auto &t : on.callback_threads) EXPECT_EQ(t, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SubscribeFull,
                         ::testing::Values(FullCase{Where::kDefaultContext, EndBy::kUnsubscribe},
                                           FullCase{Where::kDefaultContext, EndBy::kFree},
                                           FullCase{Where::kLoopThread, EndBy::kUnsubscribe},
                                           FullCase{Where::kLoopThread, EndBy::kFree}),
                         [](const auto &info) {
                           return std::string(info.param.where == Where::kDefaultContext
                                                  ? "DefaultContext"
                                                  : "LoopThread") +
                                  (info.param.end_by == EndBy::kUnsubscribe ? "Unsubscribe"
                                                                            : "Free");
                         });

TEST_F(Callbacks, EventsQueuedOnTheContextForAnEndedSubscriptionAreFreedUnseen) {
  GMainContext *context = g_main_context_new();
  OnContext on;
  const guint declaration = declare(producer, 1);
  guint id = 0;
  ASSERT_TRUE(wy_event_handler_subscribe_full(consumer, source_set(1).get(),
                                              WY_EVENT_SUBSCRIBE_DEFAULT, &id, OnContext::deliver,
                                              &on, context, OnContext::notify, nullptr));
  for (int i = 0; i < 5; i++) send(producer, declaration, 1);
  settle();  // all five wait on the context, which nobody iterates yet
  ASSERT_TRUE(wy_event_handler_unsubscribe(consumer, id, nullptr));
  EXPECT_TRUE(iterate_until(context, [&] { return on.get_notified() > 0; }));
  EXPECT_EQ(on.get_calls(), 0);
  EXPECT_EQ(on.get_notified(), 1);
  g_main_context_unref(context);
}

TEST_F(Callbacks, RefusedSubscribeFullKeepsItsUserData) {
  OnContext on;
  guint id = 0;
  GError *error = nullptr;
  event_service_refuse_next("event_consumer_subscribe", 1);
  EXPECT_FALSE(wy_event_handler_subscribe_full(consumer, source_set(1).get(),
                                               WY_EVENT_SUBSCRIBE_DEFAULT, &id, OnContext::deliver,
                                               &on, nullptr, OnContext::notify, &error));
  expect_error(error, WY_EVENT_ERROR_SUBSCRIBE, "Failed to setup subscription");
  drain(g_main_context_default());
  EXPECT_EQ(on.get_notified(), 0);
}

// The records of the exported constructors, handed straight to the
// service's callbacks: no handler lock, the record's own id.
struct Received {
  guint id = 0;
  WYEvent *event = nullptr;
  static void deliver(guint id, WYEvent *event, gpointer self) {
    auto *r = static_cast<Received *>(self);
    r->id = id;
    r->event = event;
  }
};

TEST(OwnRecords, CallbacksServeRecordsWithoutAHandler) {
  Received received;
  SubscriptionDetails *subscription = subscription_details_new(42, Received::deliver, &received);
  gint32 two = 2;
  ServiceEvent *event = event_service_event_new(1, 2);
  event_service_event_append(event, nullptr, "src", 1, &two, nullptr);
  wy_event_handler_subscription_callback(event, subscription);
  EXPECT_EQ(received.id, 42u);
  ASSERT_NE(received.event, nullptr);
  gint32 src = 0;
  EXPECT_TRUE(wy_event_key_value_set_get_integer(wy_event_get_key_value_set(received.event), "src",
                                                 nullptr, &src, nullptr));
  EXPECT_EQ(src, 2);
  wy_event_free(received.event);
  subscription_details_free(subscription);

  // A state request fills the source keys from the record's own set.
  auto set = source_set(7);
  ASSERT_TRUE(wy_event_key_value_set_mark_as_source(set.get(), "src", nullptr, nullptr));
  DeclarationDetails *declaration = declaration_details_new(set.get(), TRUE, nullptr, nullptr);
  ServiceEvent *state = event_service_event_new(1, 2);
  event_service_event_append(state, nullptr, "src", 1, nullptr, nullptr);
  wy_event_handler_declaration_callback(state, declaration);
  guint8 value[8] = {};
  ASSERT_TRUE(event_get_typed_value_at(state, 0, value));
  gint32 src_value = 0;
  std::memcpy(&src_value, value, sizeof src_value);
  EXPECT_EQ(src_value, 7);
  event_free(state);
  std::atomic<int> completions{0};
  declaration->callback = count_completion;
  declaration->user_data = &completions;
  wy_event_handler_declaration_complete_callback(9, declaration);
  EXPECT_EQ(completions, 1);
  declaration_details_free(declaration);
}

// Messages of the "wyevent" domain, caught by a log writer.
struct Caught {
  static inline std::mutex mutex;
  static inline std::vector<std::string> messages;
  static GLogWriterOutput write(GLogLevelFlags level, const GLogField *fields, gsize n,
                                gpointer data) {
    std::string domain, message;
    for (gsize i = 0; i < n; i++) {
      const std::string key = fields[i].key;
      if (key == "GLIB_DOMAIN") domain = static_cast<const char *>(fields[i].value);
      if (key == "MESSAGE") message = static_cast<const char *>(fields[i].value);
    }
    if (domain != "wyevent") return g_log_writer_default(level, fields, n, data);
    std::lock_guard<std::mutex> lock(mutex);
    messages.push_back(message);
    return G_LOG_WRITER_HANDLED;
  }
  static bool has(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto &m : messages)
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(Callbacks, ServiceCallsAndRefusalsAreDebugMessagesOfTheWyeventDomain) {
  g_log_set_writer_func(Caught::write, nullptr, nullptr);
  event_service_refuse_next("event_consumer_subscribe", 1);
  guint id = 0;
  EXPECT_FALSE(wy_event_handler_subscribe(consumer, source_set(1).get(), &id, Inbox::deliver,
                                          nullptr, nullptr));
  EXPECT_FALSE(Caught::has("event_consumer_subscribe")) << "silent unless asked";

  g_log_set_debug_enabled(TRUE);
  event_service_refuse_next("event_consumer_subscribe", 1);
  EXPECT_FALSE(wy_event_handler_subscribe(consumer, source_set(1).get(), &id, Inbox::deliver,
                                          nullptr, nullptr));
  declare(producer, 1);
  g_log_set_debug_enabled(FALSE);
  EXPECT_TRUE(Caught::has("event_consumer_subscribe(0): refused"));
  EXPECT_TRUE(Caught::has("event_producer_declare_and_notify(0): "));
  EXPECT_TRUE(Caught::has("event_declaration_add_key_value(src): done"));
}

// A late subscriber gets every data key of a state sent with update_value;
// a key added again in its place would have lost its data tag.
TEST_F(Callbacks, LateSubscriberGetsEveryDataKeyAfterUpdateValue) {
  auto set = source_set(1);
  gboolean active = FALSE;
  gint32 level = 0;
  ASSERT_TRUE(wy_event_key_value_set_add_key_values(set.get(), nullptr, "Active", "tns1", &active,
                                                    WY_VALUE_TYPE_BOOL, "Level", "tns1", &level,
                                                    WY_VALUE_TYPE_INT, nullptr));
  ASSERT_TRUE(wy_event_key_value_set_mark_as_source(set.get(), "src", nullptr, nullptr));
  ASSERT_TRUE(wy_event_key_value_set_mark_as_data(set.get(), "Active", "tns1", nullptr));
  ASSERT_TRUE(wy_event_key_value_set_mark_as_data(set.get(), "Level", "tns1", nullptr));
  guint declaration = 0;
  ASSERT_TRUE(wy_event_handler_declare(producer, set.get(), FALSE, &declaration, nullptr, nullptr,
                                       nullptr));

  active = TRUE;
  level = 5;
  ASSERT_TRUE(wy_event_key_value_set_update_value(set.get(), "Active", "tns1", &active,
                                                  WY_VALUE_TYPE_BOOL, nullptr));
  ASSERT_TRUE(wy_event_key_value_set_update_value(set.get(), "Level", "tns1", &level,
                                                  WY_VALUE_TYPE_INT, nullptr));
  EventPtr event(wy_event_new(set.get(), nullptr));
  ASSERT_TRUE(wy_event_handler_send_event(producer, declaration, event.get(), nullptr));
  settle();

  Inbox late;
  subscribe(consumer, 1, Inbox::deliver, &late);
  ASSERT_TRUE(late.wait_for(1));
  gboolean got_active = FALSE;
  gint32 got_level = 0;
  EXPECT_TRUE(
      wy_event_key_value_set_get_boolean(late.set(0), "Active", "tns1", &got_active, nullptr));
  EXPECT_TRUE(
      wy_event_key_value_set_get_integer(late.set(0), "Level", "tns1", &got_level, nullptr));
  EXPECT_TRUE(got_active);
  EXPECT_EQ(got_level, 5);
}

// A send that waits for room in the service's queue must leave the handler
// to the callbacks queued ahead of the deliveries it waits on: they need the
// handler, and only they can make that room.
enum class Ahead { kCompletion, kStateRequest, kConfirmation };

class SendIntoFullQueue : public Callbacks, public ::testing::WithParamInterface<Ahead> {
 protected:
  void TearDown() override {
    event_service_set_queue_limit(0, 0);
    Callbacks::TearDown();
  }
};

TEST_P(SendIntoFullQueue, WaitsOnlyForTheRoomItNeeds) {
  // The daemon's deliveries are queued after a send has returned.
  if (!embedded()) GTEST_SKIP() << "only the embedded service queues deliveries inside a send";
  constexpr guint kLimit = 8;
  // Stateful, so that a new subscription asks the producer for its state.
  auto set = level_set();
  const guint declaration = declare_stateful(producer, set.get());
  Inbox inbox, late, own;
  subscribe(consumer, 1, Inbox::deliver, &inbox);
  const guint own_subscription = subscribe(producer, 2, Inbox::deliver, &own);
  settle();

  // Far longer than the test: a send woken by the room never meets the bound.
  event_service_set_queue_limit(kLimit, 30 * G_TIME_SPAN_SECOND);
  event_service_pause();
  std::atomic<int> completions{0};
  std::thread ender;
  switch (GetParam()) {
    case Ahead::kCompletion: declare(producer, 3, count_completion, &completions); break;
    case Ahead::kStateRequest: subscribe(consumer, 1, Inbox::deliver, &late); break;
    case Ahead::kConfirmation:
      // It waits for its confirmation, which is the queue's first callback.
      ender = std::thread(
          [&] { EXPECT_TRUE(wy_event_handler_unsubscribe(producer, own_subscription, nullptr)); });
      while (counts().queued == 0) g_usleep(1000);
      break;
  }
  EventPtr event(wy_event_new(set.get(), nullptr));
  // Each send is a delivery to every matching subscription: then the queue is full.
  const guint sends = GetParam() == Ahead::kStateRequest ? kLimit / 2 : kLimit;
  for (guint i = 0; i < sends; i++)
    EXPECT_TRUE(wy_event_handler_send_event(producer, declaration, event.get(), nullptr));

  std::atomic<bool> sent{false};
  Clock::time_point returned;
  std::thread sender([&] {
    sent = wy_event_handler_send_event(producer, declaration, event.get(), nullptr);
    returned = Clock::now();
  });
  // Time for the sender to reach the service's wait. Had it not yet, it
  // finds room or waits less: the send must succeed promptly either way.
  g_usleep(50 * 1000);
  const auto resumed = Clock::now();
  event_service_resume();
  sender.join();
  if (ender.joinable()) ender.join();

  EXPECT_TRUE(sent);
  EXPECT_LT(returned - resumed, std::chrono::seconds(15))
      << std::chrono::duration_cast<milliseconds>(returned - resumed).count() << " ms";
  EXPECT_TRUE(inbox.wait_for(sends + 1));
  settle();
  switch (GetParam()) {
    case Ahead::kCompletion: EXPECT_EQ(completions, 1); break;
    case Ahead::kStateRequest:
      EXPECT_EQ(late.size(), sends + 2);  // the state, then every send
      break;
    case Ahead::kConfirmation: EXPECT_EQ(producer->subscription_count, 0u); break;
  }
}

INSTANTIATE_TEST_SUITE_P(CallbackAhead, SendIntoFullQueue,
                         ::testing::Values(Ahead::kCompletion, Ahead::kStateRequest,
                                           Ahead::kConfirmation),
                         [](const auto &info) {
                           switch (info.param) {
                             case Ahead::kCompletion: return std::string("DeclarationCompletion");
                             case Ahead::kStateRequest: return std::string("StateRequest");
                             default: return std::string("UnsubscribeConfirmation");
                           }
                         });

// Undeclaring a handler's last declaration closes its producer, while a send
// on another thread may still be using it: that send closes it instead.
TEST_F(Callbacks, ProducerOutlivesTheSendsInFlightWhenItsLastDeclarationEnds) {
  constexpr int kRounds = 100;
  Inbox inbox;
  subscribe(consumer, 1, Inbox::deliver, &inbox);
  for (int round = 0; round < kRounds; round++) {
    const guint declaration = declare(producer, 1);
    std::atomic<int> sent{0};
    std::thread sender([&] {
      EventPtr event(wy_event_new(source_set(1).get(), nullptr));
      GError *error = nullptr;
      while (wy_event_handler_send_event(producer, declaration, event.get(), &error)) sent++;
      EXPECT_EQ(error->domain, WY_EVENT_ERROR);
      EXPECT_EQ(error->code, WY_EVENT_ERROR_SEND);
      g_clear_error(&error);
    });
    while (sent == 0) g_usleep(10);
    EXPECT_TRUE(wy_event_handler_undeclare(producer, declaration, nullptr));
    sender.join();
  }
  settle();
  EXPECT_EQ(producer->declaration_count, 0u);
  EXPECT_EQ(producer->producer, nullptr);
  EXPECT_EQ(counts().producers, 0u);
}

// The last Level a subscription received, and how many events in all.
struct LastLevel {
  std::mutex mutex;
  std::condition_variable changed;
  gint32 level = -1;
  int events = 0;
  static void deliver(guint, WYEvent *event, gpointer self) {
    auto *l = static_cast<LastLevel *>(self);
    gint32 level = -1;
    wy_event_key_value_set_get_integer(wy_event_get_key_value_set(event), "Level", nullptr, &level,
                                       nullptr);
    wy_event_free(event);
    std::lock_guard<std::mutex> lock(l->mutex);
    l->level = level;
    l->events++;
    l->changed.notify_all();
  }
  // The last level once at least n events are in; -2 after the timeout.
  gint32 after(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(5), [&] { return events >= n; })) return -2;
    return level;
  }
};

// Two threads send on one stateful declaration: the state a late subscriber
// is given is the last event the live subscriber received.
TEST_F(Callbacks, LateSubscriberGetsTheStateOfTheLastEventDelivered) {
  constexpr int kRounds = 300, kSends = 20;
  auto set = level_set();
  const guint declaration = declare_stateful(producer, set.get());
  LastLevel live;
  subscribe(consumer, 1, LastLevel::deliver, &live);
  ASSERT_NE(live.after(1), -2);  // its initial state
  int expected = 1, disagreed = 0;
  for (int round = 0; round < kRounds; round++) {
    auto sender = [&](gint32 base) {
      // Marked as the declaration is: a send stores its entries' marks too.
      SetPtr own(wy_event_key_value_set_copy(set.get()));
      for (gint32 i = 0; i < kSends; i++) {
        const gint32 value = base + i;
        EXPECT_TRUE(wy_event_key_value_set_update_value(own.get(), "Level", nullptr, &value,
                                                        WY_VALUE_TYPE_INT, nullptr));
        EventPtr event(wy_event_new(own.get(), nullptr));
        EXPECT_TRUE(wy_event_handler_send_event(producer, declaration, event.get(), nullptr));
      }
    };
    std::thread a(sender, round * 1000), b(sender, round * 1000 + 500);
    a.join();
    b.join();
    expected += 2 * kSends;
    const gint32 last = live.after(expected);
    ASSERT_NE(last, -2) << "round " << round;
    LastLevel late;
    const guint id = subscribe(consumer, 1, LastLevel::deliver, &late);
    const gint32 state = late.after(1);
    if (state != last) disagreed++;
    EXPECT_TRUE(wy_event_handler_unsubscribe(consumer, id, nullptr));
  }
  EXPECT_EQ(disagreed, 0) << "of " << kRounds << " rounds";
}

// A callback running on its context's thread when another thread
// unsubscribes: the unsubscribe returns after that callback has.
TEST_F(Callbacks, UnsubscribeOnAnotherThreadWaitsForTheContextsRunningCallback) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false, returned = false, unsubscribed = false;
    int calls = 0, notified = 0;
    static void deliver(guint, WYEvent *event, gpointer self) {
      auto *g = static_cast<Gate *>(self);
      wy_event_free(event);
      std::unique_lock<std::mutex> lock(g->mutex);
      g->calls++;
      g->started = true;
      g->changed.notify_all();
      // Long enough for an unsubscribe that does not wait to return first.
      g->changed.wait_for(lock, milliseconds(300), [g] { return g->unsubscribed; });
      g->returned = true;
    }
    static void notify(gpointer self) {
      auto *g = static_cast<Gate *>(self);
      std::lock_guard<std::mutex> lock(g->mutex);
      g->notified++;
      g->changed.notify_all();
    }
  };
  LoopThread loop;
  Gate gate;
  const guint declaration = declare(producer, 1);
  guint id = 0;
  ASSERT_TRUE(wy_event_handler_subscribe_full(consumer, source_set(1).get(),
                                              WY_EVENT_SUBSCRIBE_DEFAULT, &id, Gate::deliver, &gate,
                                              loop.context(), Gate::notify, nullptr));
  send(producer, declaration, 1);
  {
    std::unique_lock<std::mutex> lock(gate.mutex);
    ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(5), [&] { return gate.started; }));
  }
  send(producer, declaration, 1);  // queued behind the running callback: seen before the return
  ASSERT_TRUE(wy_event_handler_unsubscribe(consumer, id, nullptr));
  std::unique_lock<std::mutex> lock(gate.mutex);
  EXPECT_TRUE(gate.returned);
  EXPECT_EQ(gate.calls, 2);
  gate.unsubscribed = true;
  gate.changed.notify_all();
  EXPECT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(5), [&] { return gate.notified; }));
  EXPECT_EQ(gate.calls, 2);
}

// Frees a handler from an atexit hook; the process ends with 0 if that was
// prompt. The exit code is given by a hook of its own that runs last, once
// the service's hook has stopped its thread.
WYEventHandler *at_exit_handler = nullptr;
Inbox at_exit_inbox;   // outlives every exit hook
int at_exit_code = 2;  // the free never ran
void free_at_exit() {
  const auto took = timed([] { wy_event_handler_free(at_exit_handler); });
  at_exit_code = took < kPrompt ? 0 : 3;
}
void end_with_code() {
  _exit(at_exit_code);
}

void busy_handler() {
  at_exit_handler = wy_event_handler_new();
  declare(at_exit_handler, 1);
  subscribe(at_exit_handler, 1, Inbox::deliver, &at_exit_inbox);
  subscribe(at_exit_handler, 2, Inbox::deliver, &at_exit_inbox);
  settle();
}

TEST(AtExit, FreeFromAnExitHookReturnsPromptly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(end_with_code);
        busy_handler();
        std::atexit(free_at_exit);  // runs while the service is still up
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AtExit, FreeAfterTheServicesExitHookReturnsPromptly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(end_with_code);
        std::atexit(free_at_exit);  // runs after the service has stopped
        busy_handler();
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

G_GNUC_END_IGNORE_DEPRECATIONS
