// What an ending call (unsubscribe, or a free of the consumer's handler) does
// with the events already matched to the subscription: from another thread it
// returns once every one of them has been delivered; from inside a callback or
// on the subscription's context thread it returns at once and drops them. In
// every case nothing runs once it has returned.
#include <atomic>
#include <cstdio>
#include <string>

#include "handler_support.h"

// Runs one parameterised test over a table that crosses the kind of subscription, the ending call,
// the place it is made from and the number of events. A case declares a stateless event,
// subscribes, sends its burst and then ends the subscription, either from the test body or from
// inside the first delivery. The callbacks and the test body share atomic counters in the fixture:
// end() records how many deliveries had happened when the call returned, and deliver() counts
// whatever comes later. The final checks compare the two.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

using namespace wytest;

enum class Kind { kServiceThread, kContext };
enum class Ender { kUnsubscribe, kFreeConsumer };
enum class Where { kOtherThread, kCallback, kContextThread };

struct EndingCase {
  Kind kind;
  Ender ender;
  Where where;
  int events;
};

// Builds the test name from the row, for example Context_FreeConsumer_FromCallback_1000.
std::string name_of(const ::testing::TestParamInfo<EndingCase> &info) {
  const EndingCase &c = info.param;
  std::string name = c.kind == Kind::kServiceThread ? "ServiceThread" : "Context";
  name += c.ender == Ender::kUnsubscribe ? "_Unsubscribe" : "_FreeConsumer";
  name += c.where == Where::kOtherThread ? "_FromOtherThread"
          : c.where == Where::kCallback  ? "_FromCallback"
                                         : "_FromContextThread";
  return name + "_" + std::to_string(c.events);
}

SetPtr seq_set(gint32 seq) {
  auto set = new_set();
  gint32 tag = 7;
  wy_event_key_value_set_add_key_value(set.get(), "ending", nullptr, &tag, WY_VALUE_TYPE_INT,
                                       nullptr);
  wy_event_key_value_set_add_key_value(set.get(), "seq", nullptr, &seq, WY_VALUE_TYPE_INT, nullptr);
  return set;
}

class Ending : public ::testing::TestWithParam<EndingCase> {
 protected:
  // When the case ended by freeing the consumer, end() has left a null pointer there and the loop
  // skips it, so the handler is not freed twice.
  void TearDown() override {
    for (WYEventHandler *h : {producer, consumer})
      if (h) wy_event_handler_free(h);
    settle();
    expect_service_empty();
  }

  // The ending call of the case; the count of calls when it returned.
  void end(guint id) {
    if (GetParam().ender == Ender::kUnsubscribe)
      EXPECT_TRUE(wy_event_handler_unsubscribe(consumer, id, nullptr));
    else
      wy_event_handler_free(std::exchange(consumer, nullptr));
    // The count is stored before the flag: the test body waits for returned and then reads
    // at_return, so the other order could let it read -1.
    at_return = calls.load();
    returned = true;
  }

  static void deliver(guint id, WYEvent *event, gpointer self) {
    auto *t = static_cast<Ending *>(self);
    wy_event_free(event);
    if (t->returned) t->late++;
    // The increment comes before the ending call, so at_return is 1 in callback cases; comparing
    // with 1 also makes sure that one delivery alone ends the subscription.
    if (++t->calls == 1 && t->GetParam().where == Where::kCallback) t->end(id);
  }
  static void notify(gpointer self) { static_cast<Ending *>(self)->notified++; }

  WYEventHandler *producer = wy_event_handler_new();
  WYEventHandler *consumer = wy_event_handler_new();
  std::atomic<int> calls{0}, at_return{-1}, late{0}, notified{0};
  std::atomic<bool> returned{false};
};

TEST_P(Ending, DeliversWhatWasMatchedOrDropsItAndNothingRunsAfter) {
  const EndingCase &c = GetParam();
  guint declaration = 0;
  // Declared stateless, so the subscription gets no initial state event and the expected count is
  // exactly c.events.
  ASSERT_TRUE(wy_event_handler_declare(producer, seq_set(0).get(), TRUE, &declaration, nullptr,
                                       nullptr, nullptr));
  auto filter = new_set();
  wy_event_key_value_set_add_key_value(filter.get(), "ending", nullptr, nullptr, WY_VALUE_TYPE_INT,
                                       nullptr);

  // Context subscriptions run on a loop thread of their own, or on this one.
  std::unique_ptr<LoopThread> loop;
  GMainContext *own = nullptr;
  guint id = 0;
  if (c.kind == Kind::kServiceThread) {
    ASSERT_TRUE(wy_event_handler_subscribe(consumer, filter.get(), &id, deliver, this, nullptr));
  } else {
    if (c.where == Where::kContextThread) {
      // Made the thread default before subscribing, because the subscription below is then given a
      // null context. Nothing iterates it until after end(), so events may still be waiting there.
      own = g_main_context_new();
      g_main_context_push_thread_default(own);
    } else {
      loop = std::make_unique<LoopThread>();
    }
    ASSERT_TRUE(wy_event_handler_subscribe_full(consumer, filter.get(), WY_EVENT_SUBSCRIBE_DEFAULT,
                                                &id, deliver, this,
                                                loop ? loop->context() : nullptr, notify, nullptr));
  }

  for (gint32 seq = 0; seq < c.events; seq++) {
    EventPtr event(wy_event_new(seq_set(seq).get(), nullptr));
    ASSERT_TRUE(wy_event_handler_send_event(producer, declaration, event.get(), nullptr));
  }

  switch (c.where) {
    case Where::kOtherThread:
    case Where::kContextThread: end(id); break;
    case Where::kCallback: {
      // The ending call runs on the delivering thread, so the body polls for it, with a limit of
      // ten seconds to keep a hang from blocking the run.
      const gint64 until = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
      while (!returned && g_get_monotonic_time() < until) g_usleep(1000);
      ASSERT_TRUE(returned);
      break;
    }
  }
  const int counted_at_return = at_return;
  if (c.where == Where::kOtherThread) {
    EXPECT_EQ(counted_at_return, c.events);
  } else if (c.where == Where::kCallback) {
    EXPECT_EQ(counted_at_return, 1);
  }

  // Whatever is still on its way comes and goes unseen.
  settle();
  if (own) {
    // The notification arrives through this context, so this thread has to iterate it before
    // popping and releasing it.
    EXPECT_TRUE(iterate_until(own, [&] { return notified > 0; }));
    g_main_context_pop_thread_default(own);
    g_main_context_unref(own);
  } else if (loop) {
    const gint64 until = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (!notified && g_get_monotonic_time() < until) g_usleep(1000);
    loop.reset();
  }
  std::printf("%s: %d of %d delivered at the return, %d after\n", name_of({c, 0}).c_str(),
              counted_at_return, c.events, calls.load());
  EXPECT_EQ(calls, counted_at_return);
  EXPECT_EQ(late, 0);
  if (c.kind == Kind::kContext) {
    EXPECT_EQ(notified, 1);
  }
}

std::vector<EndingCase> cases() {
  std::vector<EndingCase> all;
  for (Kind kind : {Kind::kServiceThread, Kind::kContext}) {
    for (Ender ender : {Ender::kUnsubscribe, Ender::kFreeConsumer}) {
      for (Where where : {Where::kOtherThread, Where::kCallback, Where::kContextThread}) {
        // A service thread subscription has no context thread, which leaves 8 rows for that kind
        // and 12 for the context kind.
        if (kind == Kind::kServiceThread && where == Where::kContextThread) continue;
        for (int events : {1, 1000}) all.push_back({kind, ender, where, events});
      }
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Table, Ending, ::testing::ValuesIn(cases()), name_of);

}  // namespace

G_GNUC_END_IGNORE_DEPRECATIONS
