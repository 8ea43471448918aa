// One state per instance of a stateful declaration: what late, early and
// reading subscribers get, the operation each event carries, Deleted when an
// instance ends, and who sent it. Runs in-process and through a daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <string>
#include <vector>

#include "event_service_control.h"
#include "handler_support.h"
#include "wy_event_key_value_set_private.h"

namespace {

using namespace wytest;

// Tells the two setups apart by the backend's name. OtherProcesses skips its tests when this is
// false.
bool through_daemon() {
  return g_strcmp0(event_service_backend_name(), "unix") == 0;
}

// Port (source) and Active (data), in namespace tns1.
SetPtr port_set(gint32 port, gboolean active) {
  SetPtr set = new_set();
  EXPECT_TRUE(wy_event_key_value_set_add_key_value(set.get(), "Port", "tns1", &port,
                                                   WY_VALUE_TYPE_INT, nullptr));
  EXPECT_TRUE(wy_event_key_value_set_add_key_value(set.get(), "Active", "tns1", &active,
                                                   WY_VALUE_TYPE_BOOL, nullptr));
  // The source value names the instance and the data value is its state, so two sets with Port=1
  // and different Active are one instance that changed, while Port=2 is another.
  EXPECT_TRUE(wy_event_key_value_set_mark_as_source(set.get(), "Port", "tns1", nullptr));
  EXPECT_TRUE(wy_event_key_value_set_mark_as_data(set.get(), "Active", "tns1", nullptr));
  return set;
}

// Holds Port without Active, so a subscriber or reader that passes it is matched on the port and
// gets the instance whatever its Active is.
SetPtr port_filter(const gint32 *port) {
  SetPtr set = new_set();
  EXPECT_TRUE(wy_event_key_value_set_add_key_value(set.get(), "Port", "tns1", port,
                                                   WY_VALUE_TYPE_INT, nullptr));
  return set;
}

// The -1 stays when the getter fails. The failed expectation is recorded, but the calling test
// goes on with that -1.
gint32 port_of(const WYEventKeyValueSet *set) {
  gint32 port = -1;
  EXPECT_TRUE(wy_event_key_value_set_get_integer(set, "Port", "tns1", &port, nullptr));
  return port;
}

// -1 when the event has no Active value.
int active_of(const WYEventKeyValueSet *set) {
  gboolean active = FALSE;
  // A missing Active is a result here and not a test failure, because Deleted events are expected
  // to come without it.
  if (!wy_event_key_value_set_get_boolean(set, "Active", "tns1", &active, nullptr)) return -1;
  return active ? 1 : 0;
}

// The same keys with the same values (as text).
bool same_keys_and_values(const WYEventKeyValueSet *a, const WYEventKeyValueSet *b) {
  // The loop below looks up a's keys in b only. With equal sizes that proves the key sets are the
  // same; without this check extra keys in b would go unnoticed.
  if (g_hash_table_size(a->table) != g_hash_table_size(b->table)) return false;
  return wy::key_value_set_all_entries(a, [b](const NameSpaceKeyPair *pair, const ValueElement *e) {
    const auto *other = static_cast<const ValueElement *>(g_hash_table_lookup(b->table, pair));
    if (!other) return false;
    wy::GCharPtr x(value_element_to_string(e)), y(value_element_to_string(other));
    return g_strcmp0(x.get(), y.get()) == 0;
  });
}

// Fixture with one producer and one consumer handler in the same process. declare() and send() go
// through the producer unless told otherwise, and subscribe() goes through the consumer.
// Subscriptions with default flags fill their Inbox without help, while those with other flags
// deliver on a context that runs only inside pump() or drain(), so a test must call one of these
// before it looks at such an inbox.
class Instances : public ::testing::Test {
 protected:
  void TearDown() override {
    if (producer) wy_event_handler_free(producer);
    wy_event_handler_free(consumer);
    // Runs after both handlers are gone and before the destructor drops the contexts and the
    // inboxes.
    settle();
  }

  // Makes a stateful declaration: the FALSE is the stateless flag, which
  // ReadStateGivesTheMatchingInstancesFromAnyThread passes as TRUE. The values in set become the
  // first instance, so Port=1 exists before anything is sent.
  guint declare(const WYEventKeyValueSet *set, WYEventHandler *h = nullptr) {
    guint id = 0;
    EXPECT_TRUE(
        wy_event_handler_declare(h ? h : producer, set, FALSE, &id, nullptr, nullptr, nullptr));
    return id;
  }
  // Sends on the fixture's producer, so id has to come from a declare() on that same handler. The
  // set and the event live only for this call.
  void send(guint id, gint32 port, gboolean active) {
    SetPtr set = port_set(port, active);
    EventPtr event(wy_event_new(set.get(), nullptr));
    GError *error = nullptr;
    EXPECT_TRUE(wy_event_handler_send_event(producer, id, event.get(), &error))
        << (error ? error->message : "");
    g_clear_error(&error);
  }
  // The inbox's address is handed over as callback data, so the inbox must outlive the
  // subscription. Returns the id that unsubscribe takes.
  guint subscribe(Inbox *inbox, const WYEventKeyValueSet *filter = nullptr,
                  WYEventSubscribeFlags flags = WY_EVENT_SUBSCRIBE_DEFAULT) {
    // An empty set names no key to match, so it stands for everything when the caller gives no
    // filter.
    SetPtr all = new_set();
    guint id = 0;
    GMainContext *context = g_main_context_new();
    // Flags other than the default go through subscribe_full, whose
    // callback runs on a context: this test iterates it in pump().
    if (flags == WY_EVENT_SUBSCRIBE_DEFAULT) {
      EXPECT_TRUE(wy_event_handler_subscribe(consumer, filter ? filter : all.get(), &id,
                                             Inbox::deliver, inbox, nullptr));
    } else {
      EXPECT_TRUE(wy_event_handler_subscribe_full(consumer, filter ? filter : all.get(), flags, &id,
                                                  Inbox::deliver, inbox, context, nullptr,
                                                  nullptr));
      // The reference from g_main_context_new moves into the vector, and the destructor drops it.
      // pump() and drain() find the context there.
      contexts.push_back(context);
      return id;
    }
    // The default path did not use the context, so its only reference is dropped here.
    g_main_context_unref(context);
    return id;
  }
  // Runs the contexts' deliveries until inbox has n events or 5 s passed.
  bool pump(Inbox &inbox, size_t n) {
    // Monotonic time is not moved by changes to the wall clock, so the limit stays 5,000,000
    // microseconds.
    const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (inbox.size() < n && g_get_monotonic_time() < deadline) {
      // FALSE makes an iteration return at once when nothing is ready, so an idle context does not
      // hold up the others. The inner loop empties one context before the next is tried.
      for (GMainContext *c : contexts)
        while (g_main_context_iteration(c, FALSE)) {
        }
      // Sleeps 1 ms between rounds, so that waiting does not keep a processor busy.
      g_usleep(1000);
    }
    // Looks at the size again, because the last round may have brought the missing event just as
    // the time ran out.
    return inbox.size() >= n;
  }
  // Used before an exact count: it dispatches whatever is still queued on the contexts, so that an
  // event too many shows up in the inbox size.
  void drain() {
    settle();
    for (GMainContext *c : contexts)
      while (g_main_context_iteration(c, FALSE)) {
      }
  }
  // gtest runs TearDown before the destructor, so the handlers are already freed when their
  // contexts are released.
  ~Instances() override {
    for (GMainContext *c : contexts) g_main_context_unref(c);
  }

  // gtest builds a new fixture for each test, so ids, declarations and subscriptions start afresh
  // each time.
  WYEventHandler *producer = wy_event_handler_new();
  WYEventHandler *consumer = wy_event_handler_new();
  std::vector<GMainContext *> contexts;
  // A list does not move its elements when it grows, so addresses already given to subscribe()
  // stay valid after another emplace_back.
  std::list<Inbox> inboxes;  // outlive the subscriptions
};

TEST_F(Instances, LateSubscribersGetEachMatchingInstanceInTheOrderFirstSeen) {
  Inbox live;
  subscribe(&live);
  SetPtr declared = port_set(1, FALSE);
  const guint id = declare(declared.get());
  send(id, 1, TRUE);
  send(id, 2, FALSE);
  // Port=1 is sent again after Port=2, so that first-seen order (1, 2) differs from last-changed
  // order (2, 1). The value is the same as before, yet the send still counts as a change for the
  // live subscriber.
  send(id, 1, TRUE);
  // Its state (one instance or, answered after the sends, both), then the changes.
  ASSERT_TRUE(live.wait_for(4));
  settle();
  // The three sends arrive as changes and the rest is initial state: 4 events mean one instance
  // was known when the subscription was answered, 5 mean two.
  const size_t initial = live.size() - 3;
  ASSERT_TRUE(initial == 1 || initial == 2) << live.size();
  for (size_t i = 0; i < live.size(); i++) {
    EXPECT_EQ(wy_event_get_property_operation(live.event(i)),
              i < initial ? WY_EVENT_PROPERTY_INITIALIZED : WY_EVENT_PROPERTY_CHANGED);
    EXPECT_EQ(wy_event_get_producer_pid(live.event(i)), getpid());
    EXPECT_STREQ(wy_event_get_producer_name(live.event(i)),
                 (std::string("External application: ") + std::to_string(getpid())).c_str());
    EXPECT_GT(wy_event_get_time_us(live.event(i)), 0);
  }

  Inbox all, port1;
  subscribe(&all);
  const gint32 one = 1;
  SetPtr filter = port_filter(&one);
  subscribe(&port1, filter.get());
  ASSERT_TRUE(all.wait_for(2));
  ASSERT_TRUE(port1.wait_for(1));
  // The waits above prove that enough events came. Only a count after settle() can show that no
  // more came, such as one event for each send instead of one for each port.
  settle();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(port_of(all.set(0)), 1);
  EXPECT_EQ(active_of(all.set(0)), 1);
  EXPECT_EQ(port_of(all.set(1)), 2);
  EXPECT_EQ(active_of(all.set(1)), 0);
  ASSERT_EQ(port1.size(), 1u);
  EXPECT_EQ(active_of(port1.set(0)), 1);
  // State replayed to a late subscriber is marked Initialized, even though a send and not the
  // declaration set this value last.
  EXPECT_EQ(wy_event_get_property_operation(port1.event(0)), WY_EVENT_PROPERTY_INITIALIZED);

  // An event the application made itself says nothing of any of it.
  EventPtr own(wy_event_new(declared.get(), nullptr));
  EXPECT_EQ(wy_event_get_property_operation(own.get()), WY_EVENT_PROPERTY_NONE);
  EXPECT_EQ(wy_event_get_producer_name(own.get()), nullptr);
  EXPECT_EQ(wy_event_get_producer_pid(own.get()), 0);
}

TEST_F(Instances, BeyondTheLimitTheInstanceChangedLongestAgoIsForgotten) {
  SetPtr declared = port_set(0, FALSE);
  const guint id = declare(declared.get());
  // With the declared Port=0, 1,025 instances; then Port=0 changes again, so
  // that Port=1 is the one changed longest ago.
  for (gint32 port = 1; port < WY_EVENT_MAX_STATE_INSTANCES; port++) send(id, port, TRUE);
  send(id, 0, TRUE);
  // The loop stops one short of the limit, so with the declared Port=0 there are exactly as many
  // instances as allowed. This port is the one too many and pushes an instance out.
  send(id, WY_EVENT_MAX_STATE_INSTANCES, TRUE);
  Inbox late;
  subscribe(&late);
  ASSERT_TRUE(late.wait_for(WY_EVENT_MAX_STATE_INSTANCES));
  settle();
  ASSERT_EQ(late.size(), static_cast<size_t>(WY_EVENT_MAX_STATE_INSTANCES));
  // Forgetting goes by the last change, but the order given out goes by first sight. Port=0
  // therefore keeps the first place after its late change, and with Port=1 gone Port=2 comes
  // second.
  EXPECT_EQ(port_of(late.set(0)), 0);
  EXPECT_EQ(active_of(late.set(0)), 1);
  EXPECT_EQ(port_of(late.set(1)), 2);
  EXPECT_EQ(port_of(late.set(late.size() - 1)), WY_EVENT_MAX_STATE_INSTANCES);
}

TEST_F(Instances, DeletedAfterUndeclareHoldsTheSourceValuesOnly) {
  // Both subscribers decline the initial state and differ only in asking for Deleted, so any
  // difference between the inboxes comes from that flag.
  Inbox changes, deleted;
  subscribe(&changes, nullptr,
            static_cast<WYEventSubscribeFlags>(WY_EVENT_SUBSCRIBE_NO_INITIAL_STATE));
  subscribe(&deleted, nullptr,
            static_cast<WYEventSubscribeFlags>(WY_EVENT_SUBSCRIBE_DELETED |
                                               WY_EVENT_SUBSCRIBE_NO_INITIAL_STATE));
  SetPtr declared = port_set(1, FALSE);
  const guint id = declare(declared.get());
  send(id, 2, TRUE);
  // Waits for the change to arrive before undeclaring, so that it is event 0 and the two Deleted
  // events follow it.
  ASSERT_TRUE(pump(deleted, 1));
  ASSERT_TRUE(wy_event_handler_undeclare(producer, id, nullptr));
  // Three events are one change for Port=2 and one Deleted for each of Port=1 and Port=2.
  ASSERT_TRUE(pump(deleted, 3));
  drain();
  ASSERT_EQ(changes.size(), 1u);  // no initial state, no Deleted
  EXPECT_EQ(wy_event_get_property_operation(changes.event(0)), WY_EVENT_PROPERTY_CHANGED);
  ASSERT_EQ(deleted.size(), 3u);
  for (size_t i = 1; i < 3; i++) {
    EXPECT_EQ(wy_event_get_property_operation(deleted.event(i)), WY_EVENT_PROPERTY_DELETED);
    EXPECT_EQ(active_of(deleted.set(i)), -1);
  }
  // Both instances, the declared one too.
  std::vector<gint32> ports = {port_of(deleted.set(1)), port_of(deleted.set(2))};
  // The test does not depend on the order in which the two instances are reported deleted.
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<gint32>{1, 2}));
}

TEST_F(Instances, UnknownSubscribeFlagsAreRefused) {
  SetPtr all = new_set();
  guint id = 0;
  GError *error = nullptr;
  // 1 << 8 is 256, which the message gives in hexadecimal as 0x100. No inbox is needed, since a
  // refused subscription has nothing to deliver.
  EXPECT_FALSE(wy_event_handler_subscribe_full(consumer, all.get(),
                                               static_cast<WYEventSubscribeFlags>(1 << 8), &id,
                                               Inbox::deliver, nullptr, nullptr, nullptr, &error));
  expect_error(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "Unknown subscribe flags: 0x100");
}

TEST_F(Instances, AnEarlySubscriberGetsTheDeclaredStateAndARefusedSendChangesNone) {
  Inbox early;
  subscribe(&early);
  SetPtr declared = port_set(3, TRUE);
  const guint id = declare(declared.get());
  // The subscription is older than the declaration, and the declared values still reach it as
  // initial state rather than as a change.
  ASSERT_TRUE(early.wait_for(1));
  EXPECT_EQ(wy_event_get_property_operation(early.event(0)), WY_EVENT_PROPERTY_INITIALIZED);
  EXPECT_EQ(port_of(early.set(0)), 3);
  EXPECT_EQ(active_of(early.set(0)), 1);

  // Arranges for the coming send to be refused. That send carries Active FALSE for the same port,
  // so the state must stay at the declared TRUE.
  event_service_refuse_next("event_producer_send_event", 1);
  SetPtr refused = port_set(3, FALSE);
  EventPtr event(wy_event_new(refused.get(), nullptr));
  EXPECT_FALSE(wy_event_handler_send_event(producer, id, event.get(), nullptr));
  Inbox late;
  subscribe(&late);
  ASSERT_TRUE(late.wait_for(1));
  settle();
  ASSERT_EQ(late.size(), 1u);
  // This would be 0 if the stored state had been changed before the service accepted the send.
  EXPECT_EQ(active_of(late.set(0)), 1);
}

TEST_F(Instances, ALateStateHasTheKeysAndValuesTheLastSendDelivered) {
  SetPtr declared = port_set(1, FALSE);
  const gchar *first = "first";
  ASSERT_TRUE(wy_event_key_value_set_add_key_value(declared.get(), "Label", nullptr, first,
                                                   WY_VALUE_TYPE_STRING, nullptr));
  const guint id = declare(declared.get());
  SetPtr second = port_set(1, TRUE);
  const gchar *text = "second";
  ASSERT_TRUE(wy_event_key_value_set_add_key_value(second.get(), "Label", nullptr, text,
                                                   WY_VALUE_TYPE_STRING, nullptr));
  // Then a send without Port or Label: Port=1 and Label "first" as declared.
  SetPtr third = new_set();
  const gboolean inactive = FALSE;
  ASSERT_TRUE(wy_event_key_value_set_add_key_value(third.get(), "Active", "tns1", &inactive,
                                                   WY_VALUE_TYPE_BOOL, nullptr));
  ASSERT_TRUE(wy_event_key_value_set_mark_as_data(third.get(), "Active", "tns1", nullptr));
  // Each round compares what a live subscriber got for a send with what a subscriber that comes
  // afterwards gets as state. Both must hold the same keys and values, including those filled in
  // from the declaration.
  for (const WYEventKeyValueSet *sent : {second.get(), third.get()}) {
    // Kept in the fixture and not in the loop, so the subscription's pointer stays good even if an
    // ASSERT below leaves the test early.
    Inbox &live = inboxes.emplace_back();
    const guint live_id = subscribe(&live);
    ASSERT_TRUE(live.wait_for(1));  // its initial state
    EventPtr event(wy_event_new(sent, nullptr));
    ASSERT_TRUE(wy_event_handler_send_event(producer, id, event.get(), nullptr));
    ASSERT_TRUE(live.wait_for(2));
    Inbox &late = inboxes.emplace_back();
    const guint late_id = subscribe(&late);
    ASSERT_TRUE(late.wait_for(1));
    settle();
    EXPECT_TRUE(wy_event_handler_unsubscribe(consumer, late_id, nullptr));
    ASSERT_EQ(late.size(), 1u);
    // Index 1 is the send, because the live inbox already held its initial state at index 0 when
    // the event went out.
    EXPECT_TRUE(same_keys_and_values(late.set(0), live.set(1)));
    wy::GCharPtr label(nullptr);
    gchar *l = nullptr;
    EXPECT_TRUE(wy_event_key_value_set_get_string(late.set(0), "Label", nullptr, &l, nullptr));
    // The string getter hands out a copy, which the wrapper takes over and frees.
    label.reset(l);
    // The third send has no Label and gets "first" from the declaration, not "second" from the
    // send before it: missing keys do not build up from earlier sends.
    EXPECT_STREQ(label.get(), sent == second.get() ? "second" : "first");
    EXPECT_TRUE(wy_event_handler_unsubscribe(consumer, live_id, nullptr));
  }
}

// A read from a callback on the service's thread, and one from another
// thread, with a filter.
void read_in_callback(guint, WYEvent *event, gpointer data) {
  // data is the address of the test's array pointer. Two instances mean two deliveries, and only
  // the one that finds the pointer still NULL reads the state; a second read would overwrite the
  // first array.
  auto *found = static_cast<GPtrArray **>(data);
  WYEventHandler *reader = wy_event_handler_new();
  if (!*found) {
    EXPECT_TRUE(wy_event_handler_read_state(reader, nullptr, found, nullptr));
  }
  wy_event_handler_free(reader);
  // The callback owns the event it is given and has to free it.
  wy_event_free(event);
}

TEST_F(Instances, ReadStateGivesTheMatchingInstancesFromAnyThread) {
  SetPtr declared = port_set(1, FALSE);
  const guint id = declare(declared.get());
  send(id, 2, TRUE);
  SetPtr stateless = new_set();
  const gint32 port = 2;
  ASSERT_TRUE(wy_event_key_value_set_add_key_value(stateless.get(), "Port", "tns1", &port,
                                                   WY_VALUE_TYPE_INT, nullptr));
  guint other = 0;
  // This declaration is stateless and also has Port=2, so the filtered read below would return two
  // events instead of one if stateless declarations were counted.
  ASSERT_TRUE(
      wy_event_handler_declare(producer, stateless.get(), TRUE, &other, nullptr, nullptr, nullptr));

  GPtrArray *events = nullptr;
  SetPtr filter = port_filter(&port);
  ASSERT_TRUE(wy_event_handler_read_state(consumer, filter.get(), &events, nullptr));
  ASSERT_EQ(events->len, 1u);
  auto *event = static_cast<WYEvent *>(events->pdata[0]);
  EXPECT_EQ(wy_event_get_property_operation(event), WY_EVENT_PROPERTY_INITIALIZED);
  EXPECT_EQ(active_of(event->key_value_set), 1);
  g_ptr_array_unref(events);

  GPtrArray *in_callback = nullptr;
  guint sid = 0;
  SetPtr all = new_set();
  ASSERT_TRUE(wy_event_handler_subscribe(consumer, all.get(), &sid, read_in_callback, &in_callback,
                                         nullptr));
  // The callback writes in_callback from another thread, so the test lets it finish before
  // looking.
  settle();
  ASSERT_NE(in_callback, nullptr);
  // A NULL filter reads both stateful instances, Port=1 and Port=2.
  EXPECT_EQ(in_callback->len, 2u);
  g_ptr_array_unref(in_callback);

  GError *error = nullptr;
  SetPtr element_filter = new_set();
  wy::ItemPtr item(wy_event_element_item_new("E", nullptr));
  ASSERT_TRUE(wy_event_key_value_set_add_key_value(element_filter.get(), "E", nullptr, item.get(),
                                                   WY_VALUE_TYPE_ELEMENT, nullptr));
  // A filter may not ask for one particular element value, and reading state refuses it with the
  // same message as subscribing.
  EXPECT_FALSE(wy_event_handler_read_state(consumer, element_filter.get(), &events, &error));
  expect_error(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
               "Cannot subscribe to specific element items");
}

constexpr const char kTool[] = WYEVENT_BINARY_DIR "/tools/wyevent";

// Producers in other processes: `wyevent send --hold`, each holding
// Port=port; a stopped one never answers a state request.
class OtherProcesses : public Instances {
 protected:
  void SetUp() override {
    // A skip here leaves children empty. TearDown still runs, and then has only the base fixture
    // to clean up.
    if (!through_daemon()) GTEST_SKIP() << "producers in other processes need the daemon";
    if (!g_file_test(kTool, G_FILE_TEST_IS_EXECUTABLE)) GTEST_SKIP() << "no " << kTool;
  }
  void TearDown() override {
    for (pid_t pid : children) {
      // SIGKILL also ends a stopped process. A child that a test has already killed keeps its pid
      // until the waitpid below, so this cannot hit an unrelated process.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    Instances::TearDown();
  }

  pid_t start_producer(gint32 port) {
    const std::string tool = kTool;
    // For port 10 this gives "tns1:Port=int:10:source": namespace and key, type, value and mark.
    const std::string port_item = "tns1:Port=int:" + std::to_string(port) + ":source";
    const char *argv[] = {
        tool.c_str(), "send", "--hold", port_item.c_str(), "tns1:Active=bool:true:data", nullptr};
    GPid pid = 0;
    int err = -1;
    GError *error = nullptr;
    // The child is left for this fixture to reap, which keeps its pid valid for the signals and
    // waitpid calls that follow.
    EXPECT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<gchar **>(argv), nullptr,
                                         G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr,
                                         nullptr, &err, &error))
        << (error ? error->message : "");
    g_clear_error(&error);
    if (pid <= 0) return 0;
    // Recorded before the wait for its message, so TearDown ends the child even if that message
    // does not come.
    children.push_back(pid);
    // It says so on stderr once the service has its declaration.
    std::string said;
    char buf[256];
    ssize_t n;
    // The message may arrive in pieces, so the whole text so far is searched after each read. The
    // loop also ends when the child closes stderr or the read fails.
    while (said.find("holding declaration") == std::string::npos &&
           (n = read(err, buf, sizeof buf)) > 0)
      said.append(buf, static_cast<size_t>(n));
    close(err);
    EXPECT_NE(said.find("holding declaration"), std::string::npos) << said;
    return pid;
  }

  std::vector<pid_t> children;
};

TEST_F(OtherProcesses, ReadStateLeavesOutAProducerThatNeverAnswers) {
  start_producer(10);
  start_producer(11);
  const pid_t silent = start_producer(12);
  ASSERT_GT(silent, 0);
  kill(silent, SIGSTOP);
  // Stopped for certain before the read asks it.
  int status = 0;
  // WUNTRACED reports the stop without reaping the child, so TearDown can still kill it and
  // collect it.
  ASSERT_EQ(waitpid(silent, &status, WUNTRACED), silent);
  ASSERT_TRUE(WIFSTOPPED(status));
  GPtrArray *events = nullptr;
  const auto took =
      timed([&] { ASSERT_TRUE(wy_event_handler_read_state(consumer, nullptr, &events, nullptr)); });
  // The silent producer may delay the read only up to a limit, and the answers of the other two
  // must still be returned.
  EXPECT_LE(took, std::chrono::milliseconds(2100));
  std::vector<gint32> ports;
  for (guint i = 0; i < events->len; i++)
    ports.push_back(port_of(static_cast<WYEvent *>(events->pdata[i])->key_value_set));
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<gint32>{10, 11}));
  for (guint i = 0; i < events->len; i++) {
    auto *event = static_cast<WYEvent *>(events->pdata[i]);
    // The first two children are the ones still running, and each event must carry the pid of the
    // producer that holds the instance, not that of the reader.
    EXPECT_TRUE(wy_event_get_producer_pid(event) == children[0] ||
                wy_event_get_producer_pid(event) == children[1]);
  }
  g_ptr_array_unref(events);
}

TEST_F(OtherProcesses, AKilledProducersInstancesAreDeleted) {
  Inbox inbox;
  subscribe(&inbox, nullptr, WY_EVENT_SUBSCRIBE_DELETED);
  const pid_t pid = start_producer(20);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(pump(inbox, 2));  // its declared state, its send
  // SIGKILL leaves the producer no chance to undeclare, so the Deleted event has to come from the
  // service noticing that it is gone.
  kill(pid, SIGKILL);
  ASSERT_TRUE(pump(inbox, 3));
  const WYEvent *gone = inbox.event(2);
  EXPECT_EQ(wy_event_get_property_operation(gone), WY_EVENT_PROPERTY_DELETED);
  EXPECT_EQ(port_of(gone->key_value_set), 20);
  EXPECT_EQ(active_of(gone->key_value_set), -1);
  // The event still names the process that held the instance, although that process no longer
  // runs.
  EXPECT_EQ(wy_event_get_producer_pid(gone), pid);
}

}  // namespace

namespace {

// A client of the old protocol is refused with the reason.
TEST(Protocol, AClientOfTheOldVersionIsToldWhyItIsRefused) {
  const char *path = g_getenv("WYEVENTD_SOCKET");
  // This test talks to the socket itself and uses none of the library's handlers, so it needs the
  // daemon's path.
  if (!path) GTEST_SKIP() << "needs the daemon";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  g_strlcpy(addr.sun_path, path, sizeof addr.sun_path);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  // A message is a number for its kind with a variant as payload. The payload here announces
  // version 1, which the daemon must refuse.
  GVariant *hello = g_variant_ref_sink(
      g_variant_new("(uv)", 1u, g_variant_new("(uu@ay)", 1u, 1u, g_variant_new_bytestring("old"))));
  // A frame starts with the body's size as four little-endian bytes, and that size does not count
  // the four bytes themselves.
  const guint32 size = GUINT32_TO_LE(static_cast<guint32>(g_variant_get_size(hello)));
  std::string frame(reinterpret_cast<const char *>(&size), sizeof size);
  frame.append(static_cast<const char *>(g_variant_get_data(hello)), g_variant_get_size(hello));
  g_variant_unref(hello);
  ASSERT_EQ(write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  guint32 le = 0;
  ASSERT_EQ(read(fd, &le, sizeof le), static_cast<ssize_t>(sizeof le));
  std::string body(GUINT32_FROM_LE(le), '\0');
  size_t got = 0;
  // A stream socket may hand over the body in parts, so reading goes on until the announced size
  // is reached. An early close gives 0 and fails the test instead of looping.
  while (got < body.size()) {
    ssize_t n = read(fd, body.data() + got, body.size() - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  close(fd);
  // The variant may use body's memory directly, so body has to stay unchanged until welcome is
  // released.
  GVariant *welcome = g_variant_ref_sink(g_variant_new_from_data(
      G_VARIANT_TYPE("(uv)"), body.data(), body.size(), FALSE, nullptr, nullptr));
  guint32 kind = 0;
  GVariant *payload = nullptr;
  g_variant_get(welcome, "(uv)", &kind, &payload);
  EXPECT_EQ(kind, 101u);
  // g_variant_get needs a format that fits the value, so the type is checked before unpacking.
  ASSERT_TRUE(g_variant_is_of_type(payload, G_VARIANT_TYPE("(ubay)")));
  guint32 version = 0;
  gboolean accepted = TRUE;
  const gchar *why = nullptr;
  // The text is lent from inside payload, which is why it is compared before payload is released.
  g_variant_get(payload, "(ub^&ay)", &version, &accepted, &why);
  EXPECT_EQ(version, 2u);
  EXPECT_FALSE(accepted);
  EXPECT_STREQ(why, "protocol version 1 is not this daemon's (2)");
  g_variant_unref(payload);
  g_variant_unref(welcome);
}

}  // namespace
