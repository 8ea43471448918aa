// The event handler end to end, on the in-process event service.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include "handler_support.h"
#include "private.h"

// Drives event handlers through declaring, subscribing, sending, undeclaring, unsubscribing and
// freeing, and checks results, error texts and the handler's internal fields. The fixture owns two
// handlers: as a rule one declares and sends while the other subscribes into an Inbox. Delivery
// and confirmation are asynchronous, so tests wait for a number of events or call settle() before
// they judge counts or the absence of an event. Two tables cover filter matching and refusals by
// the service. Pauses, armed refusals and templates belong to the service rather than to a
// handler, so the fixture resets them around the tests.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

using namespace wytest;
using Clock = std::chrono::steady_clock;

class Handler : public ::testing::Test {
 protected:
  // An armed refusal lives in the service and not in the fixture, so one left over would otherwise
  // hit the first matching call of this test.
  void SetUp() override { event_service_reset_refusals(); }
  void TearDown() override {
    // Resuming comes first: with the service still paused, the frees below would wait for
    // confirmations that cannot come and run to their deadline.
    event_service_resume();
    event_service_reset_refusals();
    for (WYEventHandler *h : {handler, other})
      if (h) wy_event_handler_free(h);
    settle();
    // Read after both frees and settle(), when late confirmations have been handled; a count above
    // zero here means that a handler left something behind in the service.
    EventServiceCounts c = counts();
    EXPECT_EQ(c.producers, 0u);
    EXPECT_EQ(c.consumers, 0u);
    EXPECT_EQ(c.declarations, 0u);
    EXPECT_EQ(c.subscriptions, 0u);
    event_service_clear_templates();
  }

  // A failed ASSERT in this helper leaves the helper and not the test that called it; the test
  // goes on with the key missing and the failure recorded.
  static void add_int(WYEventKeyValueSet *set, const gchar *key, const gchar *ns, gint32 v) {
    ASSERT_TRUE(wy_event_key_value_set_add_key_value(set, key, ns, &v, WY_VALUE_TYPE_INT, nullptr));
  }
  static void add_bool(WYEventKeyValueSet *set, const gchar *key, const gchar *ns, gboolean v) {
    ASSERT_TRUE(
        wy_event_key_value_set_add_key_value(set, key, ns, &v, WY_VALUE_TYPE_BOOL, nullptr));
  }

  // Declares on handler, stateful unless told otherwise. A failure is reported with the message of
  // the library, and the id returned then normally stays 0, the value it starts from.
  guint declare(const WYEventKeyValueSet *set, gboolean stateless = FALSE) {
    guint id = 0;
    GError *error = nullptr;
    EXPECT_TRUE(wy_event_handler_declare(handler, set, stateless, &id, nullptr, nullptr, &error))
        << (error ? error->message : "");
    g_clear_error(&error);
    return id;
  }
  // The inbox is the user data of Inbox::deliver, so several subscriptions can feed the same one;
  // the id returned tells them apart.
  guint subscribe(WYEventHandler *h, const WYEventKeyValueSet *filter, Inbox *inbox) {
    guint id = 0;
    GError *error = nullptr;
    EXPECT_TRUE(wy_event_handler_subscribe(h, filter, &id, Inbox::deliver, inbox, &error))
        << (error ? error->message : "");
    g_clear_error(&error);
    return id;
  }
  // Builds a fresh event from the set and releases it on return, so a test can go on changing the
  // same set between sends. A null time leaves the time stamp to wy_event_new.
  gboolean send(guint id, const WYEventKeyValueSet *set, GError **error = nullptr,
                const GTimeVal *time = nullptr) {
    EventPtr event(wy_event_new(set, time));
    return wy_event_handler_send_event(handler, id, event.get(), error);
  }

  // GoogleTest constructs a new fixture for each test, so both handlers start without a producer
  // or consumer. A test that frees one itself must set the pointer to null, or TearDown frees it
  // again.
  WYEventHandler *handler = wy_event_handler_new();
  WYEventHandler *other = wy_event_handler_new();
};

gint32 get_int(const WYEventKeyValueSet *set, const gchar *key, const gchar *ns) {
  // Starts at -1, a value these tests do not store, so a failed lookup cannot pass for a real
  // result in the comparison that follows.
  gint32 v = -1;
  EXPECT_TRUE(wy_event_key_value_set_get_integer(set, key, ns, &v, nullptr)) << key;
  return v;
}

gboolean get_bool(const WYEventKeyValueSet *set, const gchar *key, const gchar *ns) {
  // Neither TRUE nor FALSE, so a failed lookup fails the caller's comparison as well.
  gboolean v = -1;
  EXPECT_TRUE(wy_event_key_value_set_get_boolean(set, key, ns, &v, nullptr)) << key;
  return v;
}

// Keeps the id passed on completion, which a test then compares with the id the declaring call
// handed back.
void on_declared(guint id, gpointer seen) {
  *static_cast<guint *>(seen) = id;
}

// The fallback name carries the process id, so process 1234 would be called "External application:
// 1234".
TEST_F(Handler, NamesItselfAfterTheProcessWithoutPackageInformation) {
  EXPECT_EQ(std::string(handler->app_name),
            "External application: " + std::to_string(static_cast<int>(getpid())));
}

// Follows one stateful event from the declaration through a late subscription, a matching and a
// filtered change, up to the removal of both sides. The other tests look at single steps of this
// path.
TEST_F(Handler, TypicalRoad) {
  auto set = new_set();
  add_int(set.get(), "id", "tns1", 1);
  add_bool(set.get(), "state", "tns1", FALSE);
  ASSERT_TRUE(wy_event_key_value_set_mark_as_source(set.get(), "id", "tns1", nullptr));
  ASSERT_TRUE(wy_event_key_value_set_mark_as_data(set.get(), "state", "tns1", nullptr));
  WYEventElementItem *box = wy_event_element_item_new("Box", "tt");
  WYEventElementItem *width = wy_event_element_item_new("W", "tt");
  // The body contains a character that XML has to escape, so the comparison of the two serialised
  // trees further down also covers escaping on the way through the service.
  ASSERT_TRUE(wy_event_element_item_set_body(width, "3 < 4", nullptr));
  // The child belongs to box from here on; width is not freed on its own, it goes with the tree.
  ASSERT_TRUE(wy_event_element_item_add_child(box, width, nullptr));
  ASSERT_TRUE(wy_event_key_value_set_add_key_value(set.get(), "box", "tt", box,
                                                   WY_VALUE_TYPE_ELEMENT, nullptr));

  guint completed = 0, id = 0;
  ASSERT_TRUE(
      wy_event_handler_declare(handler, set.get(), FALSE, &id, on_declared, &completed, nullptr));
  EXPECT_NE(id, 0u);

  // A late subscriber gets the current state first.
  Inbox inbox;
  auto filter = new_set();
  // The filter names a value, id = 1. The declared state has that value and matches; a later event
  // with id = 2 does not.
  add_int(filter.get(), "id", "tns1", 1);
  guint sub = subscribe(other, filter.get(), &inbox);
  ASSERT_TRUE(inbox.wait_for(1));
  // Checked after the first event has arrived, because the completion callback runs on its own
  // time and may not have been called when the declaring call returned.
  EXPECT_EQ(completed, id);
  EXPECT_EQ(inbox.id(0), sub);
  EXPECT_EQ(get_bool(inbox.set(0), "state", "tns1"), FALSE);

  auto change = new_set();
  add_int(change.get(), "id", "tns1", 1);
  add_bool(change.get(), "state", "tns1", TRUE);
  // An explicit time, so that seconds and microseconds can be compared exactly at the receiver.
  GTimeVal when = {1700000000, 250};
  ASSERT_TRUE(send(id, change.get(), nullptr, &when));
  // Adding a key that is already present replaces its value, here 1 by 2.
  add_int(change.get(), "id", "tns1", 2);  // filtered out
  ASSERT_TRUE(send(id, change.get()));
  // Two events are expected: the state at subscription and the change with id = 1. Waiting for two
  // and then settling gives a wrongly delivered third one the time to show up.
  ASSERT_TRUE(inbox.wait_for(2));
  settle();
  ASSERT_EQ(inbox.size(), 2u);

  const WYEventKeyValueSet *got = inbox.set(1);
  EXPECT_EQ(get_int(got, "id", "tns1"), 1);
  EXPECT_EQ(get_bool(got, "state", "tns1"), TRUE);
  EXPECT_EQ(inbox.event(1)->time_stamp.tv_sec, when.tv_sec);
  EXPECT_EQ(inbox.event(1)->time_stamp.tv_usec, when.tv_usec);
  // The change named id and state but not box. The tree arrives all the same, because a key left
  // out of a send keeps its declared value.
  WYEventElementItem *tree = nullptr;
  ASSERT_TRUE(wy_event_key_value_set_get_element(got, "box", "tt", &tree, nullptr));
  gchar *xml = wy_event_element_item_to_string(tree);
  // The trees are compared as text, since the received one is a separate copy and the pointers
  // differ.
  gchar *sent_xml = wy_event_element_item_to_string(box);
  EXPECT_STREQ(xml, sent_xml);
  g_free(xml);
  g_free(sent_xml);
  // The getter handed out a tree that the caller owns. The original box is freed separately, as
  // adding it to the set did not take it over.
  wy_event_element_item_free(tree);
  wy_event_element_item_free(box);

  // Received keys carry no tags but onvif-element, and no nice names.
  wy::key_value_set_for_each_entry(got, [](NameSpaceKeyPair *pair, ValueElement *element) {
    if (element->value_type == WY_VALUE_TYPE_ELEMENT) {
      ASSERT_NE(element->tags, nullptr);
      EXPECT_STREQ(static_cast<gchar *>(element->tags->data), "onvif-element");
      EXPECT_EQ(element->tags->next, nullptr);
    } else {
      EXPECT_EQ(element->tags, nullptr) << pair->key;
    }
    EXPECT_EQ(element->key_nice_name, nullptr);
  });

  ASSERT_TRUE(wy_event_handler_unsubscribe(other, sub, nullptr));
  ASSERT_TRUE(wy_event_handler_undeclare(handler, id, nullptr));
  // Removing the last declaration closes the producer, and removing the last subscription closes
  // the consumer; the null pointers show both.
  EXPECT_EQ(handler->producer, nullptr);
  EXPECT_EQ(other->consumer, nullptr);
}

// A stateful declaration keeps state per value of its source key. Declaring with source 1 and then
// sending source 5 gives two remembered instances, and a subscriber that comes afterwards receives
// both.
TEST_F(Handler, StateRequestsAnswerWithTheLastValuesSent) {
  auto set = new_set();
  add_int(set.get(), "source", nullptr, 1);
  add_int(set.get(), "data", nullptr, 10);
  add_int(set.get(), "plain", nullptr, 100);
  ASSERT_TRUE(wy_event_key_value_set_mark_as_source(set.get(), "source", nullptr, nullptr));
  ASSERT_TRUE(wy_event_key_value_set_mark_as_data(set.get(), "data", nullptr, nullptr));
  guint id = declare(set.get());
  add_int(set.get(), "source", nullptr, 5);  // the declared copy is the handler's own
  ASSERT_TRUE(wy_event_key_value_set_mark_as_source(set.get(), "source", nullptr, nullptr));
  ASSERT_TRUE(wy_event_key_value_set_mark_as_data(set.get(), "data", nullptr, nullptr));
  ASSERT_TRUE(send(id, set.get()));

  Inbox inbox;
  // An empty set as filter puts no condition on keys and so selects each event.
  auto all = new_set();
  subscribe(other, all.get(), &inbox);
  ASSERT_TRUE(inbox.wait_for(2));
  settle();
  // The declared source and the sent one are two instances, in the order seen.
  ASSERT_EQ(inbox.size(), 2u);
  EXPECT_EQ(get_int(inbox.set(0), "source", nullptr), 1);
  EXPECT_EQ(get_int(inbox.set(1), "source", nullptr), 5);
  EXPECT_EQ(get_int(inbox.set(1), "data", nullptr), 10);
}

// The same set, whose key has a type but no value, is refused as a stateful declaration and
// accepted as a stateless one: a state needs a value to report, a stateless event gets it with the
// send.
TEST_F(Handler, StatelessDeclarationsTakeUndefinedValuesAndKeepNoState) {
  auto set = new_set();
  ASSERT_TRUE(wy_event_key_value_set_add_key_value(set.get(), "open", nullptr, nullptr,
                                                   WY_VALUE_TYPE_BOOL, nullptr));
  ASSERT_TRUE(wy_event_key_value_set_mark_as_data(set.get(), "open", nullptr, nullptr));

  guint id = 0;
  GError *error = nullptr;
  EXPECT_FALSE(wy_event_handler_declare(handler, set.get(), FALSE, &id, nullptr, nullptr, &error));
  expect_error(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
               "The value associated with key: open is undefined. Events that aren't declared "
               "stateless must not contain undefined values.");
  EXPECT_EQ(id, 0u);

  id = declare(set.get(), TRUE);
  Inbox inbox;
  auto all = new_set();
  subscribe(other, all.get(), &inbox);
  // Nothing is expected, so there is no event to wait for; the count means something only once the
  // service has come to rest.
  settle();
  EXPECT_EQ(inbox.size(), 0u);  // no state to report

  // Supplies the value that the declaration left open; without it the event would still have an
  // unset key.
  auto value = new_set();
  add_bool(value.get(), "open", nullptr, TRUE);
  ASSERT_TRUE(send(id, value.get()));
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(get_bool(inbox.set(0), "open", nullptr), TRUE);
}

// A template fixes the keys and their types, the declaring call fills in some values, and sends
// supply the rest.
TEST_F(Handler, DeclaresFromTemplates) {
  EventDeclaration *tmpl = event_declaration_new(0);
  ASSERT_TRUE(event_declaration_add_key(tmpl, "port", EVENT_TYPE_INT));
  ASSERT_TRUE(event_declaration_add_key(tmpl, "state", EVENT_TYPE_BOOL));
  ASSERT_TRUE(event_service_register_template("tns1:Device/Trigger", tmpl));
  // Freed right after the registration, yet the declarations below still find it by name: the
  // service does not depend on this object.
  event_declaration_free(tmpl);

  auto values = new_set();
  add_int(values.get(), "port", nullptr, 3);
  // Starts at 99 so that the check for 0 proves the failing call reset it. Further down, a value
  // refused earlier in the call leaves its id at 77.
  guint id = 99;
  GError *error = nullptr;
  EXPECT_FALSE(wy_event_handler_declare_from_template(handler, "no such template", values.get(),
                                                      &id, nullptr, nullptr, &error));
  expect_error(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
               "The supplied KeyValueSet does not match the template values");
  EXPECT_EQ(id, 0u);

  guint seen = 0;
  ASSERT_TRUE(wy_event_handler_declare_from_template(handler, "tns1:Device/Trigger", values.get(),
                                                     &id, on_declared, &seen, &error));
  Inbox inbox;
  auto all = new_set();
  subscribe(other, all.get(), &inbox);

  // Values go in without comparison with a declared set.
  auto state = new_set();
  // The port was given with the declaration, so this send supplies just the missing state, and the
  // event arrives with port 3 and state TRUE.
  add_bool(state.get(), "state", nullptr, TRUE);
  ASSERT_TRUE(send(id, state.get()));
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(seen, id);
  EXPECT_EQ(get_int(inbox.set(0), "port", nullptr), 3);
  EXPECT_EQ(get_bool(inbox.set(0), "state", nullptr), TRUE);

  // The set now holds state and bogus. No declared set exists to compare it with, so the refusal
  // comes from the service when the value is set, with a message other than the one for a
  // mismatch.
  add_int(state.get(), "bogus", nullptr, 1);
  EXPECT_FALSE(send(id, state.get(), &error));
  expect_error(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
               "The supplied key does not exist, has not been assigned a value or has already "
               "been assigned a value");

  // An undefined value is refused before the service is asked.
  auto undefined = new_set();
  ASSERT_TRUE(wy_event_key_value_set_add_key_value(undefined.get(), "port", nullptr, nullptr,
                                                   WY_VALUE_TYPE_INT, nullptr));
  guint untouched = 77;
  EXPECT_FALSE(wy_event_handler_declare_from_template(
      handler, "tns1:Device/Trigger", undefined.get(), &untouched, nullptr, nullptr, &error));
  expect_error(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "The value for key: port is undefined");
  EXPECT_EQ(untouched, 77u);
}

// Filters against one event: port=3 in tns1, flag=TRUE without namespace,
// ratio=0.5 and name="cam" in tt.
struct FilterCase {
  // Becomes the last part of the test name, so it has to be unique in the table and may contain
  // letters, digits and underscores only.
  const char *name;
  // Fills an empty filter set; the test body creates and frees the set.
  std::function<void(WYEventKeyValueSet *)> build;
  bool matches;
};

// Rows print as their names: GoogleTest would print their bytes, padding
// included, which valgrind reports as reads of uninitialised memory.
void PrintTo(const FilterCase &c, std::ostream *os) {
  *os << c.name;
}

// Takes the two handlers and the cleanup from Handler, and the table row from the parameter
// interface, which does not bring a second Test base class along.
class Filters : public Handler, public ::testing::WithParamInterface<FilterCase> {};

// A null value asks for the key to be present with this type, whatever its value.
void key_only(WYEventKeyValueSet *f, const gchar *key, const gchar *ns, WYEventValueType type) {
  ASSERT_TRUE(wy_event_key_value_set_add_key_value(f, key, ns, nullptr, type, nullptr));
}
// Takes the value by copy so that it has an address to pass on. T has to be the C type that
// belongs to the value type, gint32 for an integer or double for a double, because the library
// reads through an untyped pointer.
template <class T>
void key_value(WYEventKeyValueSet *f, const gchar *key, const gchar *ns, T v,
               WYEventValueType type) {
  ASSERT_TRUE(wy_event_key_value_set_add_key_value(f, key, ns, &v, type, nullptr));
}
// Strings are handed over as the character pointer itself and not as the address of a variable,
// which is why key_value does not serve for them.
void key_string(WYEventKeyValueSet *f, const gchar *key, const gchar *ns, const gchar *v) {
  ASSERT_TRUE(wy_event_key_value_set_add_key_value(f, key, ns, v, WY_VALUE_TYPE_STRING, nullptr));
}

// The conditions of a filter are joined by and. Namespaces are part of the key: port without a
// namespace does not find port in tns1. Booleans compare by truth, so a stored 5 matches TRUE, and
// strings compare with case, so Cam does not match cam.
const FilterCase kFilterCases[] = {
    {"Empty", [](WYEventKeyValueSet *) {}, true},
    {"KeyInItsNamespace", [](auto f) { key_only(f, "port", "tns1", WY_VALUE_TYPE_INT); }, true},
    {"KeyWithoutNamespace", [](auto f) { key_only(f, "port", nullptr, WY_VALUE_TYPE_INT); }, false},
    {"KeyInOtherNamespace", [](auto f) { key_only(f, "port", "tt", WY_VALUE_TYPE_INT); }, false},
    {"MissingKey", [](auto f) { key_only(f, "other", nullptr, WY_VALUE_TYPE_INT); }, false},
    {"IntValue", [](auto f) { key_value(f, "port", "tns1", 3, WY_VALUE_TYPE_INT); }, true},
    {"OtherIntValue", [](auto f) { key_value(f, "port", "tns1", 4, WY_VALUE_TYPE_INT); }, false},
    {"BoolValue", [](auto f) { key_value(f, "flag", nullptr, gboolean{TRUE}, WY_VALUE_TYPE_BOOL); },
     true},
    {"BoolStoredAsFive",
     [](auto f) { key_value(f, "flag", nullptr, gboolean{5}, WY_VALUE_TYPE_BOOL); }, true},
    {"OtherBoolValue",
     [](auto f) { key_value(f, "flag", nullptr, gboolean{FALSE}, WY_VALUE_TYPE_BOOL); }, false},
    {"DoubleValue", [](auto f) { key_value(f, "ratio", "tt", 0.5, WY_VALUE_TYPE_DOUBLE); }, true},
    {"StringValue", [](auto f) { key_string(f, "name", "tt", "cam"); }, true},
    {"OtherStringValue", [](auto f) { key_string(f, "name", "tt", "Cam"); }, false},
    {"AllKeysMatch",
     [](auto f) {
       key_value(f, "port", "tns1", 3, WY_VALUE_TYPE_INT);
       key_string(f, "name", "tt", "cam");
     },
     true},
    {"OneKeyDiffers",
     [](auto f) {
       // This condition holds for the event; the name alone decides against it, which shows that
       // one matching key is not enough.
       key_value(f, "port", "tns1", 3, WY_VALUE_TYPE_INT);
       key_string(f, "name", "tt", "dog");
     },
     false},
};

TEST_P(Filters, SelectEvents) {
  auto set = new_set();
  add_int(set.get(), "port", "tns1", 3);
  add_bool(set.get(), "flag", nullptr, TRUE);
  key_value(set.get(), "ratio", "tt", 0.5, WY_VALUE_TYPE_DOUBLE);
  key_string(set.get(), "name", "tt", "cam");
  // Stateless, so subscribing delivers nothing and the inbox holds the sent event or stays empty.
  guint id = declare(set.get(), TRUE);

  Inbox inbox;
  auto filter = new_set();
  GetParam().build(filter.get());
  subscribe(other, filter.get(), &inbox);
  ASSERT_TRUE(send(id, set.get()));
  // Waiting for one event would not work for the rows that expect none, so both outcomes are
  // judged after the service has settled.
  settle();
  EXPECT_EQ(inbox.size(), GetParam().matches ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Handler, Filters, ::testing::ValuesIn(kFilterCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Every refusal of the service, reached through its control interface.
enum class Action {
  Declare,
  // Declares the set with a data key. Although that key has a value, it reaches the service
  // through the call for keys without one, as the KeyWithoutValue row relies on.
  DeclareData,
  Template,
  // Subscribes with a key that has no value, which goes through another service call than a filter
  // with a value.
  FilterKey,
  FilterValue,
  Send,
  Undeclare,
  Unsubscribe
};

// Ties a refused service call to the handler operation that reaches it and to the error the caller
// must then see. An operation that does not lead to the named call would leave the refusal unused
// and the test failing.
struct RefusalCase {
  const char *name;
  const char *operation;  // the service call that refuses
  Action action;
  // Compared together with the message. PrepareEvent and Send share the text "Failed to send
  // event" and differ in the code alone.
  int code;
  const char *message;
};

void PrintTo(const RefusalCase &c, std::ostream *os) {
  *os << c.name;
}

constexpr const char kValueRefused[] =
    "The supplied key does not exist, has not been assigned a value or has already been "
    "assigned a value";

// The keys k and d in the messages, and the namespace ns, are those of the sets built in the test
// body; renaming them there means changing the texts here.
const RefusalCase kRefusals[] = {
    {"KeyWithValue", "event_declaration_add_key_value", Action::Declare,
     WY_EVENT_ERROR_INVALID_ARGUMENT, "Declaration failed for key: k"},
    {"KeyWithoutValue", "event_declaration_add_key", Action::DeclareData,
     WY_EVENT_ERROR_INVALID_ARGUMENT, "Declaration failed for key: d"},
    {"Namespace", "event_declaration_set_name_space", Action::Declare,
     WY_EVENT_ERROR_INVALID_ARGUMENT, "Invalid namespace: ns for key: k"},
    {"Tag", "event_declaration_add_key_tag", Action::Declare, WY_EVENT_ERROR_TAG,
     "Could not apply the tag onvif-source to the key k"},
    {"Property", "event_declaration_set_property", Action::DeclareData,
     WY_EVENT_ERROR_INVALID_ARGUMENT, "Key not accepted as state: d"},
    {"Declaration", "event_producer_declare_and_notify", Action::Declare, WY_EVENT_ERROR_GENERAL,
     "Failed to declare event"},
    {"Template", "event_producer_register_and_notify_list", Action::Template,
     WY_EVENT_ERROR_INVALID_ARGUMENT,
     "The supplied KeyValueSet does not match the template values"},
    {"FilterKey", "subscribe_expression_add_key", Action::FilterKey,
     WY_EVENT_ERROR_INVALID_ARGUMENT, "Could not add key: d to subscription"},
    {"FilterKeyValue", "subscribe_expression_add_key_value", Action::FilterValue,
     WY_EVENT_ERROR_INVALID_ARGUMENT, "Could not add key: k to subscription"},
    {"Subscription", "event_consumer_subscribe", Action::FilterValue, WY_EVENT_ERROR_SUBSCRIBE,
     "Failed to setup subscription"},
    {"PrepareEvent", "event_producer_prepare_event", Action::Send, WY_EVENT_ERROR_GENERAL,
     "Failed to send event"},
    {"Value", "event_set_value", Action::Send, WY_EVENT_ERROR_INVALID_ARGUMENT, kValueRefused},
    {"Send", "event_producer_send_event", Action::Send, WY_EVENT_ERROR_SEND,
     "Failed to send event"},
    {"Undeclare", "event_producer_undeclare_and_notify", Action::Undeclare,
     WY_EVENT_ERROR_UNDECLARE, "No such declaration"},
    {"Unsubscribe", "event_consumer_unsubscribe_and_notify", Action::Unsubscribe,
     WY_EVENT_ERROR_UNSUBSCRIBE, "No such subscription"},
};

class Refusals : public Handler, public ::testing::WithParamInterface<RefusalCase> {};

// Prepares what the operation needs, arms one refusal, performs the operation and checks that it
// failed with the expected error and left the handler's counts as they were.
TEST_P(Refusals, AreReportedWithTheirOwnMessage) {
  const RefusalCase &c = GetParam();
  // k: an integer source key in namespace ns; d: a boolean key without a
  // value; data: d as a data key with a value.
  auto k = new_set();
  add_int(k.get(), "k", "ns", 1);
  ASSERT_TRUE(wy_event_key_value_set_mark_as_source(k.get(), "k", "ns", nullptr));
  auto d = new_set();
  ASSERT_TRUE(wy_event_key_value_set_add_key_value(d.get(), "d", nullptr, nullptr,
                                                   WY_VALUE_TYPE_BOOL, nullptr));
  auto data = new_set();
  add_bool(data.get(), "d", nullptr, TRUE);
  ASSERT_TRUE(wy_event_key_value_set_mark_as_data(data.get(), "d", nullptr, nullptr));

  Inbox inbox;
  guint declared = 0, subscribed = 0;
  // Done before the refusal is armed. A send or undeclare needs a live declaration, and declaring
  // after arming could use up the refusal in the preparation.
  if (c.action == Action::Send || c.action == Action::Undeclare) declared = declare(k.get());
  if (c.action == Action::Unsubscribe) subscribed = subscribe(other, k.get(), &inbox);
  // Taken after the preparation, so they already include the declaration or subscription made for
  // this row, and a refused undeclare must leave the count at 1.
  const guint declarations_before = handler->declaration_count;
  const guint subscriptions_before = other->subscription_count;

  // Arms a single refusal, so the clean-up calls at the end of the test reach the service
  // normally.
  event_service_refuse_next(c.operation, 1);
  GError *error = nullptr;
  // Sends, undeclares and unsubscribes do not take this variable; for them the later check for 0
  // holds trivially, while for declarations and subscriptions it shows that no id was handed out.
  guint id = 0;
  gboolean ok = TRUE;
  switch (c.action) {
    case Action::Declare:
      ok = wy_event_handler_declare(handler, k.get(), FALSE, &id, nullptr, nullptr, &error);
      break;
    case Action::DeclareData:
      ok = wy_event_handler_declare(handler, data.get(), FALSE, &id, nullptr, nullptr, &error);
      break;
    case Action::Template: {
      // Building the template uses other service calls than the one armed for this row, so the
      // refusal is still pending when the declaring call is made.
      EventDeclaration *tmpl = event_declaration_new(0);
      ASSERT_TRUE(event_declaration_add_key(tmpl, "k", EVENT_TYPE_INT));
      ASSERT_TRUE(event_service_register_template("any", tmpl));
      event_declaration_free(tmpl);
      ok = wy_event_handler_declare_from_template(handler, "any", k.get(), &id, nullptr, nullptr,
                                                  &error);
      break;
    }
    case Action::FilterKey:
      ok = wy_event_handler_subscribe(other, d.get(), &id, Inbox::deliver, &inbox, &error);
      break;
    case Action::FilterValue:
      ok = wy_event_handler_subscribe(other, k.get(), &id, Inbox::deliver, &inbox, &error);
      break;
    case Action::Send: ok = send(declared, k.get(), &error); break;
    case Action::Undeclare: ok = wy_event_handler_undeclare(handler, declared, &error); break;
    case Action::Unsubscribe: ok = wy_event_handler_unsubscribe(other, subscribed, &error); break;
  }
  EXPECT_FALSE(ok);
  expect_error(error, c.code, c.message);
  EXPECT_EQ(id, 0u);
  // A partly built declaration or subscription must not be counted, and one whose removal was
  // refused must stay counted, or the producer or consumer would be closed too early.
  EXPECT_EQ(handler->declaration_count, declarations_before);
  EXPECT_EQ(other->subscription_count, subscriptions_before);

  // One call was refused, not the next: the handler goes on.
  if (declared) {
    // For the Undeclare row this is the second attempt with the same id. It succeeds because the
    // first, refused one left the record in place.
    EXPECT_TRUE(wy_event_handler_undeclare(handler, declared, nullptr));
  }
  if (subscribed) {
    EXPECT_TRUE(wy_event_handler_unsubscribe(other, subscribed, nullptr));
  }
}

INSTANTIATE_TEST_SUITE_P(Handler, Refusals, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

// Errors the handler finds by itself: operations before anything has been declared or subscribed,
// user data without a callback, an unknown value type and an element value in a filter.
TEST_F(Handler, ReportsMisuseWithoutAskingTheService) {
  GError *error = nullptr;
  guint id = 0;
  auto set = new_set();
  add_int(set.get(), "k", nullptr, 1);

  // The handler is new, so the answer is that nothing has been registered at all, whatever the id.
  EXPECT_FALSE(wy_event_handler_undeclare(handler, 1, &error));
  expect_error(error, WY_EVENT_ERROR_UNDECLARE, "No declarations have been registered");
  EXPECT_FALSE(wy_event_handler_unsubscribe(handler, 1, &error));
  expect_error(error, WY_EVENT_ERROR_UNSUBSCRIBE, "No subscriptions have been registered");
  EXPECT_FALSE(send(1, set.get(), &error));
  expect_error(error, WY_EVENT_ERROR_SEND, "No events have been declared");

  // The address of any variable will do: user data that is not null while the callback is null is
  // what gets refused.
  int anything = 0;
  EXPECT_FALSE(
      wy_event_handler_declare(handler, set.get(), FALSE, &id, nullptr, &anything, &error));
  expect_error(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
               "User data supplied without a callback function.");

  // The set accepts the unknown type and the declaration refuses it. It is declared stateless, so
  // the missing value cannot be the reason for the refusal.
  auto strange = new_set();
  ASSERT_TRUE(wy_event_key_value_set_add_key_value(strange.get(), "k", nullptr, nullptr,
                                                   static_cast<WYEventValueType>(9), nullptr));
  EXPECT_FALSE(
      wy_event_handler_declare(handler, strange.get(), TRUE, &id, nullptr, nullptr, &error));
  expect_error(error, WY_EVENT_ERROR_GENERAL, "Internal error, unrecognized value type: 9");

  WYEventElementItem *tree = wy_event_element_item_new("a", nullptr);
  auto element = new_set();
  ASSERT_TRUE(wy_event_key_value_set_add_key_value(element.get(), "e", nullptr, tree,
                                                   WY_VALUE_TYPE_ELEMENT, nullptr));
  // The set has its own copy of the tree by now, so the test frees the one it created.
  wy_event_element_item_free(tree);
  EXPECT_FALSE(wy_event_handler_subscribe(handler, element.get(), &id, nullptr, nullptr, &error));
  expect_error(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
               "Cannot subscribe to specific element items");
  EXPECT_EQ(handler->consumer, nullptr);  // refused before the consumer is opened
  EXPECT_EQ(id, 0u);

  // An element key without a value is a key to be present.
  auto presence = new_set();
  ASSERT_TRUE(wy_event_key_value_set_add_key_value(presence.get(), "e", nullptr, nullptr,
                                                   WY_VALUE_TYPE_ELEMENT, nullptr));
  EXPECT_TRUE(wy_event_handler_subscribe(handler, presence.get(), &id, nullptr, nullptr, nullptr));
}

// Goes from an unknown id, through keys that do not fit, to a key left without a value, and then
// looks into the handler to see that the failed sends changed nothing.
TEST_F(Handler, SendsOnlyWhatFitsTheDeclaration) {
  auto set = new_set();
  add_int(set.get(), "source", nullptr, 1);
  add_bool(set.get(), "data", nullptr, FALSE);
  ASSERT_TRUE(wy_event_key_value_set_mark_as_source(set.get(), "source", nullptr, nullptr));
  ASSERT_TRUE(wy_event_key_value_set_mark_as_data(set.get(), "data", nullptr, nullptr));
  guint id = declare(set.get());
  GError *error = nullptr;

  // One declaration exists here, so the error differs from that of a handler which has declared
  // nothing: the id is looked up and not found.
  EXPECT_FALSE(send(id + 1, set.get(), &error));
  expect_error(error, WY_EVENT_ERROR_SEND, "No such event declaration");

  // An extra key and a known key with another type give the same error, since both the key and its
  // type must agree with the declared set.
  for (auto wrong : {std::string("undeclared key"), std::string("other type")}) {
    auto bad = new_set();
    if (wrong == "undeclared key")
      add_int(bad.get(), "extra", nullptr, 1);
    else
      add_bool(bad.get(), "source", nullptr, TRUE);
    EXPECT_FALSE(send(id, bad.get(), &error)) << wrong;
    expect_error(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
                 "The supplied WYKeyvalueSet does not match the declared WYEventKeyValueSet");
  }

  // The data key was declared without a value: leaving it out leaves it unset.
  auto partial = new_set();
  // Source 7 differs from the declared 1, so the value read back below would give away a refused
  // send that had already been merged.
  add_int(partial.get(), "source", nullptr, 7);
  EXPECT_FALSE(send(id, partial.get(), &error));
  expect_error(error, WY_EVENT_ERROR_SEND, "One or more keys have unset values");
  // ... and a refused send changes no state: the declared set stays as declared.
  ValueElement *stored = nullptr;
  NameSpaceKeyPair pair = {const_cast<gchar *>(""), const_cast<gchar *>("source")};
  // Reads the record through the private structures, because the public calls offer no way to see
  // the stored set. The lookup result is borrowed and is not freed.
  auto *details = static_cast<DeclarationDetails *>(
      g_hash_table_lookup(handler->declarations, GUINT_TO_POINTER(id)));
  ASSERT_TRUE(
      wy_event_key_value_set_lookup_value_element(details->key_value_set, &pair, &stored, nullptr));
  // Still the declared 1 and not the 7 of the refused send; the source tag is intact as well.
  EXPECT_EQ(stored->int_value, 1);
  EXPECT_TRUE(value_element_is_source(stored));
}

// Sends trust trees checked when they were added, but not one changed
// afterwards through the element its set handed out: that is checked again,
// in the set itself and in a copy of it, stateful or not, and nothing goes
// out.
TEST_F(Handler, ChecksAgainATreeChangedThroughItsElement) {
  Inbox inbox;
  auto all = new_set();
  // Subscribed once before the loop, with an empty filter, so the inbox keeps growing over both
  // rounds and the checks compare with a count taken in each.
  subscribe(other, all.get(), &inbox);
  wy::ItemPtr tree(wy_event_element_item_new("region", nullptr));
  NameSpaceKeyPair pair = {const_cast<gchar *>(""), const_cast<gchar *>("v")};
  // Adds a child no receiver could read to the tree of key v.
  auto spoil = [&pair](WYEventKeyValueSet *set) {
    ValueElement *e = nullptr;
    ASSERT_TRUE(wy_event_key_value_set_lookup_value_element(set, &pair, &e, nullptr));
    ASSERT_TRUE(wy_event_element_item_add_child(
        e->element_value, wy_event_element_item_new("no way", nullptr), nullptr));
  };
  for (gboolean stateless : {gboolean{TRUE}, gboolean{FALSE}}) {
    auto set = new_set();
    add_int(set.get(), "src", nullptr, 1);
    ASSERT_TRUE(wy_event_key_value_set_add_key_value(set.get(), "v", nullptr, tree.get(),
                                                     WY_VALUE_TYPE_ELEMENT, nullptr));
    ASSERT_TRUE(wy_event_key_value_set_mark_as_source(set.get(), "src", nullptr, nullptr));
    ASSERT_TRUE(wy_event_key_value_set_mark_as_data(set.get(), "v", nullptr, nullptr));
    const guint id = declare(set.get(), stateless);
    GError *error = nullptr;
    // The unchanged tree goes out first, which shows that the declaration and the set fit and that
    // the later refusal is due to the added child.
    EXPECT_TRUE(send(id, set.get(), &error)) << (error ? error->message : "");
    g_clear_error(&error);
    settle();
    // A baseline instead of a fixed number, because a stateful declaration may deliver its state
    // besides the sent event.
    const size_t before = inbox.size();

    spoil(set.get());
    // Copied after the change, so the copy contains the bad child too and must not count as
    // checked merely because it is new.
    wy::SetPtr copy(wy_event_key_value_set_copy(set.get()));
    for (const WYEventKeyValueSet *sent : {set.get(), copy.get()}) {
      EXPECT_FALSE(send(id, sent, &error)) << "stateless " << stateless;
      expect_error(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
                   "Invalid element name: no way in the value of key: v");
    }
    settle();
    EXPECT_EQ(inbox.size(), before) << "stateless " << stateless;
    EXPECT_TRUE(wy_event_handler_undeclare(handler, id, nullptr));
  }
}

// A key left without a value by update_value(NULL) is refused at the send
// whatever its type, stateless or not, and nothing goes out.
TEST_F(Handler, RefusesAKeyLeftWithoutValueForEveryType) {
  // Covers five types in two modes, ten rounds in all, each with a declaration of its own that is
  // removed at the end of the round.
  const gint32 i = 3;
  const gboolean b = TRUE;
  const gdouble d = 1.5;
  WYEventElementItem *tree = wy_event_element_item_new("a", nullptr);
  // Numbers and booleans are given by address, the string and the tree as the pointers themselves,
  // in the form the adding call expects for each type.
  const struct {
    WYEventValueType type;
    gconstpointer value;
  } types[] = {{WY_VALUE_TYPE_INT, &i},
               {WY_VALUE_TYPE_BOOL, &b},
               {WY_VALUE_TYPE_DOUBLE, &d},
               {WY_VALUE_TYPE_STRING, "text"},
               {WY_VALUE_TYPE_ELEMENT, tree}};
  Inbox inbox;
  auto all = new_set();
  subscribe(other, all.get(), &inbox);
  for (const auto &t : types) {
    for (gboolean stateless : {gboolean{TRUE}, gboolean{FALSE}}) {
      auto set = new_set();
      add_int(set.get(), "src", nullptr, 1);
      ASSERT_TRUE(
          wy_event_key_value_set_add_key_value(set.get(), "v", nullptr, t.value, t.type, nullptr));
      ASSERT_TRUE(wy_event_key_value_set_mark_as_source(set.get(), "src", nullptr, nullptr));
      ASSERT_TRUE(wy_event_key_value_set_mark_as_data(set.get(), "v", nullptr, nullptr));
      const guint id = declare(set.get(), stateless);
      settle();
      const size_t before = inbox.size();  // the state of a stateful one
      // Null empties the value while the key and its type stay in the set. The send therefore
      // passes the comparison with the declaration and is refused for the unset value, not for a
      // mismatch.
      ASSERT_TRUE(
          wy_event_key_value_set_update_value(set.get(), "v", nullptr, nullptr, t.type, nullptr));
      GError *error = nullptr;
      EXPECT_FALSE(send(id, set.get(), &error)) << t.type << " stateless " << stateless;
      expect_error(error, WY_EVENT_ERROR_SEND, "One or more keys have unset values");
      settle();
      EXPECT_EQ(inbox.size(), before) << t.type << " stateless " << stateless;
      EXPECT_TRUE(wy_event_handler_undeclare(handler, id, nullptr));
    }
  }
  // Freed after the loop, since it is added to a new set in both rounds of the element type and
  // stays the property of the test.
  wy_event_element_item_free(tree);
}

// An undeclare waits for the confirmation of the service for a limited time. With the service
// paused it runs into that limit, still reports success, and the bookkeeping is finished when the
// confirmation comes in later.
TEST_F(Handler, WaitsTwoSecondsForALateConfirmation) {
  auto set = new_set();
  add_int(set.get(), "k", nullptr, 1);
  guint id = declare(set.get());
  // Paused after the declaration has gone through and before the undeclare, so the one
  // confirmation held back is that of the undeclare.
  event_service_pause();
  const auto start = Clock::now();
  GError *error = nullptr;
  EXPECT_TRUE(wy_event_handler_undeclare(handler, id, &error));
  EXPECT_EQ(error, nullptr);
  // 1900 ms leaves a margin of 100 ms below the two seconds for timer rounding. There is no upper
  // bound, so a slow machine does not fail the test.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1900));
  EXPECT_EQ(handler->declaration_count, 1u);  // the confirmation is still to come
  EXPECT_NE(handler->producer, nullptr);

  // Lets the held confirmation through. It is this callback, and not the undeclare itself, that
  // lowers the count to 0 and closes the producer.
  event_service_resume();
  settle();
  EXPECT_EQ(handler->declaration_count, 0u);
  EXPECT_EQ(handler->producer, nullptr);
  EXPECT_EQ(counts().producers, 0u);
  // With the count at 0 the handler reports that nothing is registered, rather than that this id
  // is unknown.
  EXPECT_FALSE(wy_event_handler_undeclare(handler, id, &error));
  expect_error(error, WY_EVENT_ERROR_UNDECLARE, "No declarations have been registered");

  // The next declaration opens a new producer.
  EXPECT_NE(declare(set.get()), 0u);
  EXPECT_NE(handler->producer, nullptr);
}

TEST_F(Handler, FreesPromptlyWithLiveDeclarationsAndSubscriptions) {
  auto set = new_set();
  add_int(set.get(), "k", nullptr, 1);
  Inbox inbox;
  // Five declarations and five subscriptions on the same handler, so the free has ten removals to
  // get confirmed.
  for (int i = 0; i < 5; i++) {
    declare(set.get());
    subscribe(handler, set.get(), &inbox);
  }
  const auto start = Clock::now();
  wy_event_handler_free(handler);
  // Keeps TearDown from freeing the handler a second time.
  handler = nullptr;
  // No wait ran to its deadline: every confirmation came while its wait was on.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1900));
}

// The free gives up waiting while the service is paused, yet confirmations that refer to the
// handler are still to come. Its record has to stay until the last of them, and the service must
// end up empty.
TEST_F(Handler, ConfirmationsAfterTheFreeReleaseTheHandler) {
  auto set = new_set();
  add_int(set.get(), "k", nullptr, 1);
  declare(set.get());
  Inbox inbox;
  subscribe(handler, set.get(), &inbox);
  event_service_pause();
  // One wait is for the declaration and one for the subscription, so this call takes about four
  // seconds.
  wy_event_handler_free(handler);  // both waits end at their deadline
  handler = nullptr;
  event_service_resume();  // the confirmations release the record
  settle();
  EventServiceCounts c = counts();
  EXPECT_EQ(c.declarations, 0u);
  EXPECT_EQ(c.subscriptions, 0u);
  // Nothing is left queued either, so no later callback can refer to the released record.
  EXPECT_EQ(c.queued, 0u);
}

TEST_F(Handler, AcceptsASubscriptionWithoutCallback) {
  auto set = new_set();
  add_int(set.get(), "k", nullptr, 1);
  // The set serves as declaration, filter and event at once. Being stateless, the declaration adds
  // no state event, so the first event in the inbox is the one sent below.
  guint id = declare(set.get(), TRUE);
  guint sub = 0;
  ASSERT_TRUE(wy_event_handler_subscribe(other, set.get(), &sub, nullptr, nullptr, nullptr));
  EXPECT_NE(sub, 0u);
  // A subscription with a callback beside it shows the event went out; once
  // the service is idle the one without had it too, and freed it (the leak
  // checkers see that).
  Inbox inbox;
  subscribe(other, set.get(), &inbox);
  ASSERT_TRUE(send(id, set.get()));
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(get_int(inbox.set(0), "k", nullptr), 1);
  settle();
  EXPECT_EQ(counts().queued, 0u);
}

// Calls the confirmation callback directly, with an id that was never declared and with an error.
// The count falls from 1 to 0 all the same, and reaching 0 closes the producer and drops the table
// of declarations.
TEST_F(Handler, AConfirmationForAnUnknownIdStillCountsDown) {
  auto set = new_set();
  add_int(set.get(), "k", nullptr, 1);
  guint id = declare(set.get());
  // The callback below runs on the test's thread, so the service must have no callback of its own
  // in progress that touches the same handler.
  settle();  // the service calls back on its own thread only
  wy_event_handler_undeclare_complete_callback(id + 100, handler,
                                               g_error_new_literal(G_FILE_ERROR, 0, "ignored"));
  EXPECT_EQ(handler->declaration_count, 0u);
  EXPECT_EQ(handler->producer, nullptr);
  EXPECT_EQ(handler->declarations, nullptr);
}

}  // namespace

G_GNUC_END_IGNORE_DEPRECATIONS
