// The in-process event service, driven through its client and control headers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "event_service_control.h"
#include "private.h"

namespace {

// Drives the event service through its C calls and compares the callbacks it makes with the
// expected text and order. Declarations and filters are built from brace lists, events are
// prepared, filled and sent, and the service's dispatcher thread hands them to callbacks whose
// user data is a Sink; the sinks of a test write to one shared Log. A test waits with settle()
// until the service is idle and then reads that log. The service is state of the whole process, so
// the fixture's TearDown undoes pauses, refusals, templates and handles before the next test.
// Waits for idleness are bounded by these five seconds, so a stuck dispatcher fails a test instead
// of hanging it.
constexpr gint64 kWait = 5 * G_USEC_PER_SEC;

using wy::Deleter;
using DeclarationPtr = std::unique_ptr<EventDeclaration, Deleter<event_declaration_free>>;
using ExpressionPtr = std::unique_ptr<SubscribeExpression, Deleter<subscribe_expression_free>>;
using EventPtr = std::unique_ptr<ServiceEvent, Deleter<event_free>>;
using wy::ErrorPtr;

// A key's value as the accessors give it: integers and booleans in decimal,
// doubles with %g, strings as they are.
std::string value_text(const ServiceEvent *event, guint i) {
  // The accessor writes the value into a slot the caller provides. Eight aligned bytes hold any of
  // the four kinds: a gint32, a gdouble or a string pointer. The memcpy calls below then read the
  // slot as the type its code names, without casting the buffer.
  alignas(8) unsigned char raw[8];
  if (!event_get_typed_value_at(event, i, raw)) return "?";
  switch (event_get_type_at(event, i)) {
    case EVENT_TYPE_INT:
    // Both kinds are stored as a gint32, and a boolean is not reduced to 0 or 1 here: one declared
    // as 2 prints as "2".
    case EVENT_TYPE_BOOL: {
      gint32 v;
      std::memcpy(&v, raw, sizeof v);
      return std::to_string(v);
    }
    case EVENT_TYPE_DOUBLE: {
      gdouble v;
      std::memcpy(&v, raw, sizeof v);
      // The returned std::string is built from s before g_autofree releases it, so the result
      // doesn't point into freed memory.
      g_autofree gchar *s = g_strdup_printf("%g", v);
      return s;
    }
    case EVENT_TYPE_STRING: {
      const gchar *v;
      std::memcpy(&v, raw, sizeof v);
      // A string key without a value gives a NULL pointer, from which a std::string must not be
      // constructed.
      return v ? v : "(null)";
    }
  }
  // Reached for codes that have no case, such as the 9 that a directly built event may carry.
  return "?";
}

// "ns:key=value,key=value" in the event's key order.
std::string describe(const ServiceEvent *event) {
  std::string out;
  // Keys are read by index, so the text shows their order in the declaration. A key without a name
  // space gets no prefix: tns1:source=cam1 followed by a plain count prints
  // "tns1:source=cam1,count=42".
  for (guint i = 0; i < event_get_key_count(event); ++i) {
    if (i) out += ',';
    if (const gchar *ns = event_get_name_space_at(event, i)) out += std::string(ns) + ':';
    out += event_get_key_at(event, i);
    out += '=' + value_text(event, i);
  }
  return out;
}

// Records callbacks in the order they run, and the threads they run on.
class Log {
 public:
  // Called from the dispatcher and, in some tests, while the test thread reads the log, hence the
  // lock. The thread ids go into a set, so repeated calls from one thread leave a single entry,
  // and a size of one means that one thread ran everything.
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    threads_.insert(std::this_thread::get_id());
  }
  // Returns a copy made under the lock, so the caller can look through it while callbacks go on
  // adding lines.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::set<std::thread::id> threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::set<std::thread::id> threads_;
};

// User data of the callbacks below: where to log, under which name, and what
// to do besides.
struct Sink {
  // Not owned. The log has to outlive the handles whose callbacks use this sink.
  Log *log;
  std::string name;
  // Runs before the event is turned into text, so whatever it changes in the event shows in the
  // logged line. May be empty.
  std::function<void(ServiceEvent *)> on_event;  // deliveries and state requests
  std::function<void()> after;                   // after logging any callback
  // The line is complete and the log's lock released before after() runs. That lets after() send,
  // unsubscribe or free a handle, and the log still shows that the callback ran first.
  void add(std::string what) {
    log->add(name + " " + what);
    if (after) after();
  }
};

void on_declared(guint id, gpointer p) {
  static_cast<Sink *>(p)->add("declared " + std::to_string(id));
}

// The error passed in belongs to the callback, so it is freed even though its content is not
// logged.
void on_done(guint id, gpointer p, GError *error) {
  if (error) g_error_free(error);
  static_cast<Sink *>(p)->add("done " + std::to_string(id));
}

// A delivered event belongs to the callback. Its text is taken while it still exists and it is
// freed before the sink is told, because the sink's after() may free the very consumer this
// delivery came from.
void on_event(ServiceEvent *event, gpointer p) {
  auto *sink = static_cast<Sink *>(p);
  if (sink->on_event) sink->on_event(event);
  std::string text = describe(event);
  event_free(event);
  sink->add("got " + text);
}

// A state request: the sink's on_event fills the event.
void on_state(ServiceEvent *event, gpointer p) {
  // The event is only filled here and not freed, unlike in on_event: the service goes on to
  // deliver it to the new subscriber when it matches.
  auto *sink = static_cast<Sink *>(p);
  if (sink->on_event) sink->on_event(event);
  sink->add("asked");
}

using Scalar = std::variant<gint32, gdouble, std::string>;

// One key of a declaration. The defaults let a brace list stop after the code, as in {"later",
// EVENT_TYPE_INT}, which declares a key whose value is still unset.
struct KeyDef {
  std::string name;
  guint code;
  std::optional<Scalar> value = std::nullopt;
  // A null pointer leaves the name space alone, while "" is still passed to the service, which
  // then reports the key as having none.
  const gchar *name_space = nullptr;
  std::vector<std::string> tags = {};
};

// Gives the address the C calls expect for a value: the characters of a string, or the number
// itself. The pointer leads into v and is good only as long as v exists unchanged. The visitor
// takes its argument by reference for the same reason; by value it would return the address of a
// temporary.
gconstpointer address_of(const Scalar &v) {
  if (const auto *s = std::get_if<std::string>(&v)) return s->c_str();
  return std::visit([](const auto &x) -> gconstpointer { return &x; }, v);
}

// Adds the keys in list order, which becomes the key order of prepared events. Failures are
// reported with EXPECT because the ASSERT macros return without a value and so can't be used in a
// function that returns one.
DeclarationPtr build(const std::vector<KeyDef> &keys) {
  DeclarationPtr d(event_declaration_new(0));
  for (const KeyDef &k : keys) {
    // A key with a value is complete from the start. One without must be set on each prepared
    // event before that event can be sent.
    gboolean ok = k.value ? event_declaration_add_key_value(d.get(), k.name.c_str(),
                                                            address_of(*k.value), k.code)
                          : event_declaration_add_key(d.get(), k.name.c_str(), k.code);
    EXPECT_TRUE(ok) << k.name;
    if (k.name_space) {
      EXPECT_TRUE(event_declaration_set_name_space(d.get(), k.name.c_str(), k.name_space));
    }
    for (const std::string &t : k.tags)
      EXPECT_TRUE(event_declaration_add_key_tag(d.get(), k.name.c_str(), t.c_str()));
  }
  return d;
}

// One entry of a filter. Without a text the key only has to be present; with one its value must
// also print as that text. A name space of "" is a condition of its own, met by keys that have
// none, and differs from leaving it out.
struct Entry {
  std::string key;
  std::optional<std::string> text = std::nullopt;
  std::optional<std::string> name_space = std::nullopt;
};

ExpressionPtr expression(const std::vector<Entry> &entries) {
  ExpressionPtr e(subscribe_expression_new());
  for (const Entry &x : entries) {
    EXPECT_TRUE(x.text ? subscribe_expression_add_key_value(e.get(), x.key.c_str(), x.text->c_str())
                       : subscribe_expression_add_key(e.get(), x.key.c_str()));
    // Tests whether the optional is filled, not whether its text is empty, so that "" reaches the
    // service as a condition.
    if (x.name_space) {
      EXPECT_TRUE(
          subscribe_expression_set_name_space(e.get(), x.key.c_str(), x.name_space->c_str()));
    }
  }
  return e;
}

// Takes a value type, which is numbered differently from the key's type code: an integer key has
// code 1 and is set with value type 0, a string has code 4 and is set with 3. A plain literal such
// as 9 becomes the gint32 alternative of the Scalar.
gboolean set(ServiceEvent *event, const gchar *key, const Scalar &v, gint value_type) {
  return event_set_value(event, key, address_of(v), value_type);
}

// One snapshot of the counters. Values that must agree with each other should come from a single
// call, since the dispatcher may be working between two.
EventServiceCounts counts() {
  EventServiceCounts c;
  event_service_get_counts(&c);
  return c;
}

// The dispatcher ends on its own shortly after the last handle goes.
bool dispatcher_stops() {
  // Polls 500 times at 10 ms, about five seconds in all, and returns as soon as the dispatcher is
  // seen stopped.
  for (int i = 0; i < 500; ++i) {
    if (!counts().dispatcher_running) return true;
    g_usleep(10000);
  }
  return false;
}

// Handles and sinks made here are released after each test, which then checks
// that the service is back to nothing.
class EventServiceTest : public ::testing::Test {
 protected:
  // The order matters. Resuming comes first, because a test that failed while the dispatcher was
  // paused would leave queued callbacks behind and the wait below would run out. The handles are
  // freed before the counters are read, and before the fixture's sinks and log are destroyed, so
  // that no callback can reach a dead sink.
  void TearDown() override {
    event_service_resume();
    // Refusals still armed would hit calls of the next test.
    event_service_reset_refusals();
    event_service_clear_templates();
    for (EventProducer *p : producers_) event_producer_free(p);
    for (EventConsumer *c : consumers_) event_consumer_free(c);
    EXPECT_TRUE(event_service_wait_idle(kWait));
    // Anything left over here would otherwise surface as a wrong count in a later test, far from
    // its cause.
    EventServiceCounts c = counts();
    EXPECT_EQ(c.producers, 0u);
    EXPECT_EQ(c.consumers, 0u);
    EXPECT_EQ(c.declarations, 0u);
    EXPECT_EQ(c.subscriptions, 0u);
    EXPECT_EQ(c.queued, 0u);
    EXPECT_TRUE(dispatcher_stops());
  }

  // The handle stays owned by the fixture and is freed in TearDown. A refused creation gives NULL,
  // which is returned but not recorded.
  EventProducer *producer() {
    EventProducer *p = event_producer_new("test producer");
    if (p) producers_.push_back(p);
    return p;
  }
  EventConsumer *consumer() {
    EventConsumer *c = event_consumer_new("test consumer");
    if (c) consumers_.push_back(c);
    return c;
  }
  // For a test that frees the handle itself.
  void forget(EventConsumer *c) { std::erase(consumers_, c); }
  // Only drops the record, it frees nothing. Without it TearDown would free a handle the test has
  // already freed. In tests that free a handle from a callback it is called before anything is
  // sent.
  void forget(EventProducer *p) { std::erase(producers_, p); }

  // The service keeps the returned address as user data, so it must not move when more sinks are
  // added. A deque leaves existing elements in place on emplace_back, where a vector could
  // relocate them.
  Sink *sink(std::string name) {
    return &sinks_.emplace_back(Sink{&log_, std::move(name), {}, {}});
  }

  // Without a sink no confirmation is requested, and the log starts with whatever the test does
  // next. The declaration built here is freed on return, as the service works from its own copy.
  // Returns 0 when refused.
  guint declare(EventProducer *p, const std::vector<KeyDef> &keys, Sink *s = nullptr) {
    DeclarationPtr d = build(keys);
    return event_producer_declare_and_notify(p, d.get(), s ? on_declared : nullptr, s);
  }

  // Deliveries go through on_event to s, which must be a sink with a stable address. Returns the
  // subscription's id, or 0 when it was refused; the expression is freed either way.
  guint subscribe(EventConsumer *c, const std::vector<Entry> &entries, Sink *s) {
    ExpressionPtr e = expression(entries);
    return event_consumer_subscribe(c, e.get(), on_event, s);
  }

  // Prepares, fills and sends one event; FALSE with the error when refused.
  gboolean send(EventProducer *p, guint id, const std::function<void(ServiceEvent *)> &fill = {},
                GError **error = nullptr) {
    // Sending leaves the event with the caller, so the smart pointer frees it whether or not it
    // was accepted. When the event can't even be prepared, for example after an undeclare, the
    // result is FALSE and error is left as it was.
    EventPtr event(event_producer_prepare_event(p, id));
    if (!event) return FALSE;
    // Runs before send returns, in the calling thread, which is why fill functions may capture
    // locals by reference.
    if (fill) fill(event.get());
    return event_producer_send_event(p, event.get(), error);
  }

  // The log is not cleared. A second call in the same test returns the earlier lines again,
  // followed by the new ones, and expectations have to list both.
  std::vector<std::string> settle() {
    EXPECT_TRUE(event_service_wait_idle(kWait));
    return log_.lines();
  }

  // Shared by the sinks of a test, so the order between different subscribers and producers can be
  // compared, not just the order within each.
  Log log_;

 private:
  std::vector<EventProducer *> producers_;
  std::vector<EventConsumer *> consumers_;
  std::deque<Sink> sinks_;
};

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// --- Declarations ----------------------------------------------------------

struct DeclarationRefusal {
  // Also the source of the test's name, so it has to differ between rows even after other
  // characters are turned into underscores.
  const char *what;
  std::function<gboolean(EventDeclaration *)> call;
};

// Rows print as their names: GoogleTest would print their bytes, padding
// included, which valgrind reports as reads of uninitialised memory.
void PrintTo(const DeclarationRefusal &c, std::ostream *os) {
  *os << c.what;
}

// Supplies a callback that is not NULL where a row needs one. Those declarations either refuse it
// or have no subscriber that would cause a request.
void dummy_property(ServiceEvent *, gpointer) {}
constexpr gint32 kOne = 1;

// The rows are applied to a declaration that holds just the integer key "a". So "b" stands for a
// missing key, or for a new one whose type code or value is unacceptable; codes 1 to 4 are the
// ones accepted, and 0 and 5 lie just outside.
const DeclarationRefusal kDeclarationRefusals[] = {
    {"NULL key", [](auto *d) { return event_declaration_add_key(d, nullptr, 1); }},
    {"empty key", [](auto *d) { return event_declaration_add_key(d, "", 1); }},
    {"key already there", [](auto *d) { return event_declaration_add_key(d, "a", 2); }},
    {"key with value already there",
     [](auto *d) { return event_declaration_add_key_value(d, "a", &kOne, 1); }},
    {"type code 0", [](auto *d) { return event_declaration_add_key(d, "b", 0); }},
    {"type code 5", [](auto *d) { return event_declaration_add_key_value(d, "b", &kOne, 5); }},
    {"NULL value", [](auto *d) { return event_declaration_add_key_value(d, "b", nullptr, 1); }},
    {"namespace of missing key",
     [](auto *d) { return event_declaration_set_name_space(d, "b", "ns"); }},
    {"namespace of NULL key",
     [](auto *d) { return event_declaration_set_name_space(d, nullptr, "ns"); }},
    {"tag of missing key", [](auto *d) { return event_declaration_add_key_tag(d, "b", "t"); }},
    {"NULL tag", [](auto *d) { return event_declaration_add_key_tag(d, "a", nullptr); }},
    {"nice names of missing key",
     [](auto *d) { return event_declaration_set_nice_names(d, "b", "B", nullptr); }},
    {"property of missing key",
     [](auto *d) { return event_declaration_set_property(d, "b", dummy_property, nullptr); }},
    {"property without callback",
     [](auto *d) { return event_declaration_set_property(d, "a", nullptr, nullptr); }},
    {"NULL declaration", [](auto *) { return event_declaration_add_key(nullptr, "b", 1); }},
    {"NULL declaration, tag",
     [](auto *) { return event_declaration_add_key_tag(nullptr, "a", "t"); }},
};

class DeclarationRefusalTest : public EventServiceTest,
                               public ::testing::WithParamInterface<DeclarationRefusal> {};

// A refusal must leave no trace. The declaration can't be read directly, so it is declared after
// the refused call and an event prepared from it is inspected: still one key, with its type,
// without the "ns" and the "t" that the rows tried to add.
TEST_P(DeclarationRefusalTest, RefusedAndDeclarationUnchanged) {
  DeclarationPtr d = build({{"a", EVENT_TYPE_INT}});
  EXPECT_FALSE(GetParam().call(d.get()));
  EventProducer *p = producer();
  guint id = event_producer_declare_and_notify(p, d.get(), nullptr, nullptr);
  ASSERT_NE(id, 0u);
  EventPtr event(event_producer_prepare_event(p, id));
  ASSERT_EQ(event_get_key_count(event.get()), 1u);
  EXPECT_STREQ(event_get_key_at(event.get(), 0), "a");
  EXPECT_EQ(event_get_type_at(event.get(), 0), guint{EVENT_TYPE_INT});
  EXPECT_EQ(event_get_name_space_at(event.get(), 0), nullptr);
  EXPECT_FALSE(event_has_tag_at(event.get(), 0, "t"));
}

INSTANTIATE_TEST_SUITE_P(Cases, DeclarationRefusalTest, ::testing::ValuesIn(kDeclarationRefusals),
                         [](const auto &info) {
                           // GoogleTest accepts only letters, digits and underscores in a test
                           // name. "type code 0" becomes "type_code_0".
                           std::string n = info.param.what;
                           for (char &c : n) c = g_ascii_isalnum(c) ? c : '_';
                           return n;
                         });

TEST_F(EventServiceTest, PreparedEventHoldsTheDeclarationAsDeclared) {
  // The values are chosen to show what is kept as given: the boolean stays 2 instead of turning
  // into 1, the empty name space reads as none, and "later" has no value at all.
  DeclarationPtr d = build({
      {"source", EVENT_TYPE_STRING, "cam1", "tns1", {"onvif-source"}},
      {"count", EVENT_TYPE_INT, 42},
      {"on", EVENT_TYPE_BOOL, 2, ""},
      {"level", EVENT_TYPE_DOUBLE, 2.5, "tt", {"onvif-data", "mine"}},
      {"later", EVENT_TYPE_INT},
  });
  EXPECT_TRUE(event_declaration_set_nice_names(d.get(), "count", "Count", nullptr));
  EventProducer *p = producer();
  guint id = event_producer_declare_and_notify(p, d.get(), nullptr, nullptr);
  ASSERT_NE(id, 0u);
  // The service keeps its own copy.
  EXPECT_TRUE(event_declaration_add_key(d.get(), "extra", EVENT_TYPE_INT));
  // Freed before the event is prepared. The event must therefore come from the service's copy,
  // which also lacks the "extra" key added after declaring.
  d.reset();

  EventPtr event(event_producer_prepare_event(p, id));
  ASSERT_TRUE(event);
  // An unset integer reads as 0 through the accessors. The text alone can't tell it from a real 0;
  // only the refused send at the end does.
  EXPECT_EQ(describe(event.get()), "tns1:source=cam1,count=42,on=2,tt:level=2.5,later=0");
  // Written as numbers on purpose, so the test pins the codes themselves: string 4, integer 1,
  // boolean 2, double 3.
  const guint types[] = {4, 1, 2, 3, 1};
  for (guint i = 0; i < 5; ++i) EXPECT_EQ(event_get_type_at(event.get(), i), types[i]) << i;
  EXPECT_TRUE(event_has_tag_at(event.get(), 0, "onvif-source"));
  EXPECT_FALSE(event_has_tag_at(event.get(), 0, "onvif-data"));
  EXPECT_TRUE(event_has_tag_at(event.get(), 3, "onvif-data"));
  EXPECT_TRUE(event_has_tag_at(event.get(), 3, "mine"));
  EXPECT_FALSE(event_has_tag_at(event.get(), 3, nullptr));
  // GTimeVal is deprecated in GLib, and using it would warn without this pair of macros.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  EXPECT_GT(event_get_timestamp(event.get()).tv_sec, 0);
  event_set_timestamp(event.get(), 5, 7);
  GTimeVal t = event_get_timestamp(event.get());
  G_GNUC_END_IGNORE_DEPRECATIONS
  EXPECT_EQ(t.tv_sec, 5);
  EXPECT_EQ(t.tv_usec, 7);

  // The key declared without a value is unset: the event cannot go yet.
  GError *raw = nullptr;
  EXPECT_FALSE(event_producer_send_event(p, event.get(), &raw));
  ErrorPtr error(raw);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, EVENT_ERROR_UNSET_VALUES);
}

// An id alone is not enough: preparing needs the producer that declared it, and the declaration
// must still be live. Ids grow, so id + 1 has not been given out when it is tried here.
TEST_F(EventServiceTest, PrepareOnlyForLiveDeclarationsOfThatProducer) {
  EventProducer *p = producer(), *other = producer();
  guint id = declare(p, {{"a", EVENT_TYPE_INT, 1}});
  EXPECT_EQ(event_producer_prepare_event(other, id), nullptr);
  EXPECT_EQ(event_producer_prepare_event(p, id + 1), nullptr);
  EXPECT_EQ(event_producer_prepare_event(p, 0), nullptr);
  EXPECT_EQ(event_producer_prepare_event(nullptr, id), nullptr);
  ASSERT_TRUE(event_producer_undeclare_and_notify(p, id, nullptr, nullptr));
  EXPECT_EQ(event_producer_prepare_event(p, id), nullptr);
}

TEST_F(EventServiceTest, DeclarationIdsAreDistinctAndNeverZero) {
  EventProducer *p = producer();
  EXPECT_EQ(event_producer_declare_and_notify(nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(event_producer_declare_and_notify(p, nullptr, nullptr, nullptr), 0u);
  // A declaration without keys is accepted. The two declarators are evaluated in order, so b is
  // the later id and must be the larger one.
  guint a = declare(p, {}), b = declare(p, {});
  EXPECT_NE(a, 0u);
  EXPECT_GT(b, a);
}

// --- Values ----------------------------------------------------------------

struct ValueCase {
  guint code;       // of the key
  gint value_type;  // handed to event_set_value
  bool accepted;
};

void PrintTo(const ValueCase &c, std::ostream *os) {
  *os << "code " << c.code << ", value type " << c.value_type;
}

// Value type numbers 0 int, 1 bool, 2 double, 3 string, 4 element text.
const ValueCase kValueCases[] = {
    {1, 0, true}, {1, 1, false}, {1, 2, false}, {1, 3, false},  {1, 4, false}, {1, 5, false},
    {2, 1, true}, {2, 0, false}, {2, 2, false}, {3, 2, true},   {3, 0, false}, {3, 4, false},
    {4, 3, true}, {4, 4, true},  {4, 0, false}, {4, -1, false},
};

class SetValueTest : public EventServiceTest, public ::testing::WithParamInterface<ValueCase> {};

// The key is declared without a value. Sending thus succeeds exactly when the value was taken,
// which shows that a refused set leaves the key unset rather than half written.
TEST_P(SetValueTest, TakesOnlyTheKeysOwnType) {
  const ValueCase &c = GetParam();
  static const Scalar kValues[] = {gint32{7}, gint32{1}, gdouble{0.5}, std::string("<a/>")};
  // The codes start at 1, so code 3 picks index 2, the double 0.5. The limit of 4 keeps the index
  // inside the array. The string is an element text, so it suits both value types that a string
  // key takes.
  const Scalar &v = kValues[std::min(c.code, 4u) - 1];
  EventProducer *p = producer();
  guint id = declare(p, {{"k", c.code}});
  EventPtr event(event_producer_prepare_event(p, id));
  EXPECT_EQ(set(event.get(), "k", v, c.value_type), c.accepted);
  GError *raw = nullptr;
  EXPECT_EQ(event_producer_send_event(p, event.get(), &raw), c.accepted);
  // Owns the error of a refused send; nothing is set when the send was accepted.
  ErrorPtr error(raw);
}

INSTANTIATE_TEST_SUITE_P(Cases, SetValueTest, ::testing::ValuesIn(kValueCases));

TEST_F(EventServiceTest, SetValueRefusesMissingKeysAndNullsAndMayReplace) {
  EventProducer *p = producer();
  guint id = declare(p, {{"n", EVENT_TYPE_INT, 1}, {"s", EVENT_TYPE_STRING, "x"}});
  EventPtr event(event_producer_prepare_event(p, id));
  gint32 five = 5;
  EXPECT_FALSE(event_set_value(event.get(), "missing", &five, 0));
  EXPECT_FALSE(event_set_value(event.get(), nullptr, &five, 0));
  EXPECT_FALSE(event_set_value(nullptr, "n", &five, 0));
  EXPECT_FALSE(event_set_value(event.get(), "n", nullptr, 0));
  EXPECT_FALSE(event_set_value(event.get(), "s", nullptr, 3));  // a NULL string is refused
  // Five refusals later both values are as declared.
  EXPECT_EQ(describe(event.get()), "n=1,s=x");
  EXPECT_TRUE(event_set_value(event.get(), "n", &five, 0));
  EXPECT_TRUE(event_set_value(event.get(), "s", "y", 3));
  // Value type 4, element text, replaces a plain string in the same key.
  EXPECT_TRUE(event_set_value(event.get(), "s", "z", 4));
  EXPECT_EQ(describe(event.get()), "n=5,s=z");
}

// --- Sending ---------------------------------------------------------------

void expect_error(GError *raw, gint code, const char *message) {
  // Takes over the error and frees it. The function returns nothing, which allows the ASSERT that
  // keeps the following lines from reading a missing error.
  ErrorPtr error(raw);
  ASSERT_TRUE(error);
  // Compares with the quark made from the literal name, so a changed domain string is noticed even
  // when EVENT_ERROR changes along with it.
  EXPECT_EQ(error->domain, g_quark_from_static_string("event-error-quark"));
  EXPECT_EQ(error->domain, EVENT_ERROR);
  EXPECT_EQ(error->code, code);
  EXPECT_STREQ(error->message, message);
}

// Goes through the refusals with a single event, changing one condition at a time so that each has
// one possible cause: first a missing value, then a foreign producer, then a directly built event,
// NULL, and finally a dead declaration.
TEST_F(EventServiceTest, SendRefusesForeignDeadAndUnsetEvents) {
  EventProducer *p = producer(), *other = producer();
  guint id = declare(p, {{"a", EVENT_TYPE_INT}});
  EventPtr event(event_producer_prepare_event(p, id));
  GError *error = nullptr;

  EXPECT_FALSE(event_producer_send_event(p, event.get(), &error));
  // GLib expects an error variable to be NULL when it is passed in. The exchange hands the error
  // over to be freed and clears the variable for the next call in one step.
  expect_error(std::exchange(error, nullptr), EVENT_ERROR_UNSET_VALUES,
               "One or more keys have unset values");
  // Filled now, so the later refusals can't be due to an unset value.
  ASSERT_TRUE(set(event.get(), "a", 1, 0));

  EXPECT_FALSE(event_producer_send_event(other, event.get(), &error));
  expect_error(std::exchange(error, nullptr), EVENT_ERROR_WRONG_PRODUCER,
               "The event belongs to another producer");

  // Made without any producer, which counts as belonging to another one.
  EventPtr made(event_service_event_new(0, 0));
  EXPECT_FALSE(event_producer_send_event(p, made.get(), &error));
  expect_error(std::exchange(error, nullptr), EVENT_ERROR_WRONG_PRODUCER,
               "The event belongs to another producer");

  EXPECT_FALSE(event_producer_send_event(p, nullptr, &error));
  expect_error(std::exchange(error, nullptr), EVENT_ERROR_FAILED, "The event was refused");

  ASSERT_TRUE(event_producer_undeclare_and_notify(p, id, nullptr, nullptr));
  // The event outlives the undeclare and can still be passed in; it just can't be sent.
  EXPECT_FALSE(event_producer_send_event(p, event.get(), &error));
  expect_error(std::exchange(error, nullptr), EVENT_ERROR_NOT_DECLARED,
               "The event's declaration is no longer live");
  // A refusal must also work for callers that don't want the error.
  EXPECT_FALSE(event_producer_send_event(p, event.get(), nullptr));
}

TEST_F(EventServiceTest, EverySubscriberGetsItsOwnCopyAndTheSenderKeepsItsEvent) {
  EventProducer *p = producer();
  EventConsumer *c = consumer();
  guint id = declare(p, {{"a", EVENT_TYPE_INT, 1}});
  // The first receiver changes its copy before the second looks at its own.
  Sink *first = sink("first"), *second = sink("second");
  // Writes 9 into its own delivery. The second subscriber still sees 1, which it could not if the
  // two shared an event.
  first->on_event = [](ServiceEvent *e) { set(e, "a", 9, 0); };
  guint s1 = subscribe(c, {}, first), s2 = subscribe(c, {{"a"}}, second);
  ASSERT_NE(s1, 0u);
  // Ids of subscriptions grow, and the log below shows deliveries of one event in that same order.
  ASSERT_GT(s2, s1);
  EventPtr event(event_producer_prepare_event(p, id));
  ASSERT_TRUE(event_producer_send_event(p, event.get(), nullptr));
  // The first send may still be queued at this point. Its deliveries must nevertheless carry 1, so
  // queued events can't depend on the sender's object. The second send then carries 2.
  ASSERT_TRUE(set(event.get(), "a", 2, 0));
  ASSERT_TRUE(event_producer_send_event(p, event.get(), nullptr));
  EXPECT_EQ(describe(event.get()), "a=2");
  EXPECT_THAT(settle(),
              ElementsAre("first got a=9", "second got a=1", "first got a=9", "second got a=2"));
}

// Taken over, the event is one subscriber's and a copy each other's; a refused
// one is freed all the same.
TEST_F(EventServiceTest, ATakenEventGoesToOneSubscriberAndCopiesToTheOthers) {
  EventProducer *p = producer(), *other = producer();
  EventConsumer *c = consumer();
  guint id = declare(p, {{"a", EVENT_TYPE_INT, 1}});
  Sink *first = sink("first"), *second = sink("second");
  // Changes the delivered event as in the test before. If the event taken over were handed to both
  // subscribers, the second would log 9.
  first->on_event = [](ServiceEvent *e) { set(e, "a", 9, 0); };
  ASSERT_NE(subscribe(c, {}, first), 0u);
  ASSERT_NE(subscribe(c, {{"a"}}, second), 0u);
  for (gint32 a : {2, 3}) {
    // A raw pointer, because the send below takes the event over and an EventPtr would free it a
    // second time.
    ServiceEvent *event = event_producer_prepare_event(p, id);
    ASSERT_TRUE(set(event, "a", a, 0));
    ASSERT_TRUE(event_producer_send_event_take(p, event, nullptr));
  }
  GError *error = nullptr;
  // The prepared event is freed by the refused call, so nothing is kept here to release it.
  EXPECT_FALSE(event_producer_send_event_take(other, event_producer_prepare_event(p, id), &error));
  expect_error(std::exchange(error, nullptr), EVENT_ERROR_WRONG_PRODUCER,
               "The event belongs to another producer");
  EXPECT_FALSE(event_producer_send_event_take(p, nullptr, &error));
  expect_error(std::exchange(error, nullptr), EVENT_ERROR_FAILED, "The event was refused");
  EXPECT_THAT(settle(),
              ElementsAre("first got a=9", "second got a=2", "first got a=9", "second got a=3"));
}

// --- Matching --------------------------------------------------------------

struct MatchCase {
  // Becomes the test's name, and is what a row prints as.
  const char *what;
  std::vector<Entry> entries;
  bool matches;
};

void PrintTo(const MatchCase &c, std::ostream *os) {
  *os << c.what;
}

// Against: tns1:topic="door/open", count=42, on=2 (boolean), tt:level=2.5.
const MatchCase kMatchCases[] = {
    {"empty expression", {}, true},
    {"key alone", {{"count"}}, true},
    {"missing key", {{"nothing"}}, false},
    {"integer text", {{"count", "42"}}, true},
    {"integer other text", {{"count", "042"}}, false},
    {"boolean as one", {{"on", "1"}}, true},
    {"boolean as stored", {{"on", "2"}}, false},
    {"double as lf", {{"level", "2.500000"}}, true},
    {"double short", {{"level", "2.5"}}, false},
    {"string", {{"topic", "door/open"}}, true},
    {"string prefix", {{"topic", "door"}}, false},
    {"namespace", {{"topic", std::nullopt, "tns1"}}, true},
    {"namespace and text", {{"topic", "door/open", "tns1"}}, true},
    {"other namespace", {{"topic", std::nullopt, "tt"}}, false},
    {"empty namespace means none", {{"count", std::nullopt, ""}}, true},
    {"empty namespace on namespaced key", {{"topic", std::nullopt, ""}}, false},
    {"namespace on key without", {{"count", std::nullopt, "tns1"}}, false},
    {"all entries", {{"count", "42"}, {"on"}, {"level", std::nullopt, "tt"}}, true},
    {"one entry fails", {{"count", "42"}, {"on", "0"}}, false},
    {"texted entry fails after key alone", {{"on"}, {"count", "41"}}, false},
    {"missing key after text", {{"count", "42"}, {"nothing"}}, false},
    {"key under two namespaces",
     {{"topic", std::nullopt, "tns1"}, {"topic", std::nullopt, "tt"}},
     false},
};

class MatchTest : public EventServiceTest, public ::testing::WithParamInterface<MatchCase> {};

// One fixed event is sent per row, and the log has one line when the row's filter matches and none
// otherwise. Values are compared as texts: the boolean 2 answers to "1" and not to "2", the double
// 2.5 to "2.500000" and not to "2.5", and the integer 42 not to "042". An empty filter takes
// everything, and a single failing entry is enough to reject.
TEST_P(MatchTest, DeliversExactlyWhenEveryEntryMatches) {
  EventProducer *p = producer();
  EventConsumer *c = consumer();
  guint id = declare(p, {{"topic", EVENT_TYPE_STRING, "door/open", "tns1"},
                         {"count", EVENT_TYPE_INT, 42},
                         {"on", EVENT_TYPE_BOOL, 2},
                         {"level", EVENT_TYPE_DOUBLE, 2.5, "tt"}});
  ASSERT_NE(subscribe(c, GetParam().entries, sink("s")), 0u);
  ASSERT_TRUE(send(p, id));
  EXPECT_EQ(settle().size(), GetParam().matches ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, MatchTest, ::testing::ValuesIn(kMatchCases), [](const auto &info) {
  std::string n = info.param.what;
  for (char &c : n) c = g_ascii_isalnum(c) ? c : '_';
  return n;
});

// The first event reaches a, b and d, the second c and d. After a is unsubscribed the third
// reaches b and d, so removing one of two subscriptions under the same key and text must leave the
// other.
TEST_F(EventServiceTest, SubscriptionsSharingAKeyAndTextAreEachDelivered) {
  EventProducer *p = producer();
  EventConsumer *c = consumer();
  guint id = declare(p, {{"count", EVENT_TYPE_INT, 0}});
  // The empty name space asks for a key without one. As count has none, this filter accepts the
  // same events as b's.
  guint a = subscribe(c, {{"count", "1", ""}}, sink("a"));
  subscribe(c, {{"count", "1"}}, sink("b"));
  subscribe(c, {{"count", "2"}}, sink("c"));
  subscribe(c, {{"count"}}, sink("d"));
  // Returns a fill function that holds n by value, since the outer call has ended by the time it
  // runs.
  auto count = [](gint32 n) { return [n](ServiceEvent *e) { set(e, "count", n, 0); }; };
  ASSERT_TRUE(send(p, id, count(1)));
  ASSERT_TRUE(send(p, id, count(2)));
  ASSERT_TRUE(event_consumer_unsubscribe_and_notify(c, a, nullptr, nullptr, nullptr));
  ASSERT_TRUE(send(p, id, count(1)));
  EXPECT_THAT(settle(),
              ElementsAre("a got count=1", "b got count=1", "d got count=1", "c got count=2",
                          "d got count=2", "b got count=1", "d got count=1"));
}

// Filters sharing a common value are filed apart, under their other values:
// each is still found wherever it was filed, and gone once unsubscribed.
TEST_F(EventServiceTest, FiltersSharingAValueAreFoundAndRemovedWhereverFiled) {
  // Of the events, camera with cam-2 reaches b, c, d and e, and the same again after b is gone
  // reaches c, d and e. With cam-1 it is a, c and e. The last one, from "door", reaches nobody,
  // although d names its label.
  EventProducer *p = producer();
  EventConsumer *c = consumer();
  guint id = declare(p, {{"source", EVENT_TYPE_STRING}, {"label", EVENT_TYPE_STRING}});
  subscribe(c, {{"source", "camera"}, {"label", "cam-1"}}, sink("a"));
  guint b = subscribe(c, {{"source", "camera"}, {"label", "cam-2"}}, sink("b"));
  subscribe(c, {{"source", "camera"}}, sink("c"));
  // The same conditions as b in the opposite order. It must go on receiving after b is removed.
  subscribe(c, {{"label", "cam-2"}, {"source", "camera"}}, sink("d"));
  // Its label entry has no text, so any label will do and just the source decides.
  subscribe(c, {{"source", "camera"}, {"label"}}, sink("e"));
  auto event = [](const gchar *source, const gchar *label) {
    return [=](ServiceEvent *e) {
      event_set_value(e, "source", source, EVENT_TYPE_STRING);
      event_set_value(e, "label", label, EVENT_TYPE_STRING);
    };
  };
  ASSERT_TRUE(send(p, id, event("camera", "cam-2")));
  ASSERT_TRUE(event_consumer_unsubscribe_and_notify(c, b, nullptr, nullptr, nullptr));
  ASSERT_TRUE(send(p, id, event("camera", "cam-2")));
  ASSERT_TRUE(send(p, id, event("camera", "cam-1")));
  ASSERT_TRUE(send(p, id, event("door", "cam-2")));
  const std::string two = " got source=camera,label=cam-2", one = " got source=camera,label=cam-1";
  EXPECT_THAT(settle(), ElementsAre("b" + two, "c" + two, "d" + two, "e" + two, "c" + two,
                                    "d" + two, "e" + two, "a" + one, "c" + one, "e" + one));
}

// Subscriptions hold texts that printf made with "%lf"; a double must match
// exactly those that print the same, however the service makes its text.
TEST_F(EventServiceTest, DoubleTextsAreThoseOfPrintf) {
  // Includes signed zeros, values near a rounding step of the sixth decimal, very large and very
  // small numbers, infinities and a NaN. Several print alike: 0.0 and 1e-300 both give "0.000000",
  // while -0.0 gives "-0.000000" and has to be kept apart.
  const gdouble values[] = {0.0,
                            -0.0,
                            0.1,
                            -0.1,
                            2.5,
                            0.125,
                            1e-7,
                            5e-7,
                            4.9999995e-7,
                            1.0000005,
                            -2.0000005,
                            123456.1234565,
                            1.0 / 3,
                            -2.0 / 3,
                            2251799.8136425,
                            4503599627.370496,
                            1e15 + 0.25,
                            1e300,
                            -1e300,
                            1e-300,
                            std::numeric_limits<gdouble>::max(),
                            std::numeric_limits<gdouble>::denorm_min(),
                            std::numeric_limits<gdouble>::infinity(),
                            -std::numeric_limits<gdouble>::infinity(),
                            std::numeric_limits<gdouble>::quiet_NaN()};
  std::vector<std::string> texts;
  for (gdouble v : values) {
    g_autofree gchar *t = g_strdup_printf("%lf", v);
    texts.emplace_back(t);
  }
  EventProducer *p = producer();
  EventConsumer *c = consumer();
  guint id = declare(p, {{"d", EVENT_TYPE_DOUBLE}});
  // One subscription per value, not per distinct text, so some filters are duplicates of each
  // other.
  for (const std::string &t : texts) subscribe(c, {{"d", t}}, sink(t));
  for (std::size_t i = 0; i < std::size(values); ++i) {
    // The log grows over the whole loop, so the deliveries of one value are found as the
    // difference. The previous round has settled, which makes this count final.
    std::size_t before = log_.lines().size();
    ASSERT_TRUE(send(p, id, [&](ServiceEvent *e) { set(e, "d", values[i], 2); }));
    // A value must reach its own filter and those of the values that print the same. With 0.0 that
    // includes the filter made from 1e-300.
    std::size_t expected = std::count(texts.begin(), texts.end(), texts[i]);
    EXPECT_EQ(settle().size() - before, expected) << texts[i];
  }
}

// --- Order of callbacks ----------------------------------------------------

TEST_F(EventServiceTest, CallbacksRunInQueuedOrderOnOneOtherThread) {
  EventProducer *p = producer();
  EventConsumer *c = consumer();
  Sink *ps = sink("p"), *cs = sink("c");
  // Paused before anything is declared, so that even the confirmation of the declaration waits and
  // the whole sequence can be counted in the queue.
  event_service_pause();
  guint id = declare(p, {{"count", EVENT_TYPE_INT, 0}}, ps);
  guint sub = subscribe(c, {}, cs);
  for (gint32 n = 1; n <= 3; ++n)
    ASSERT_TRUE(send(p, id, [n](ServiceEvent *e) { set(e, "count", n, 0); }));
  ASSERT_TRUE(event_consumer_unsubscribe_and_notify(c, sub, on_done, cs, nullptr));
  ASSERT_TRUE(send(p, id));  // no longer matches
  ASSERT_TRUE(event_producer_undeclare_and_notify(p, id, on_done, ps));
  EXPECT_THAT(log_.lines(), IsEmpty());
  // One confirmation of the declaration, three deliveries and two completions. The event sent
  // after the unsubscribe matched nobody and takes no place.
  EXPECT_EQ(counts().queued, 6u);
  // Waits 50 ms and gives up, since a paused dispatcher never empties its queue.
  EXPECT_FALSE(event_service_wait_idle(50000));
  event_service_resume();
  const std::string d = std::to_string(id), s = std::to_string(sub);
  EXPECT_THAT(settle(), ElementsAre("p declared " + d, "c got count=1", "c got count=2",
                                    "c got count=3", "c done " + s, "p done " + d));
  std::set<std::thread::id> threads = log_.threads();
  // One thread ran the callbacks of producer and consumer alike, and it was not the thread of the
  // test.
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST_F(EventServiceTest, CallbacksMayCallTheServiceAndWaitIdleRefusesThere) {
  EventProducer *p = producer();
  EventConsumer *c = consumer();
  guint id = declare(p, {{"count", EVENT_TYPE_INT, 0}});
  // Both sinks are called "c" and read as one in the log. They are separate because only the first
  // carries the hook; the completion must not run it.
  Sink *s = sink("c"), *done = sink("c");
  std::atomic<int> resent{0};
  // Starts as true, so the final expectation holds only if the wait was really refused inside the
  // callback.
  std::atomic<bool> idle_from_callback{true};
  guint sub = 0;
  // The first delivery sends again from the callback, then unsubscribes.
  s->after = [&] {
    // Two deliveries arrive here, and only the first may go on. It finds 0 and continues, the
    // second finds 1 and returns; otherwise every delivery would send another event.
    if (resent++ > 0) return;
    idle_from_callback = event_service_wait_idle(0);
    EXPECT_TRUE(send(p, id, [](ServiceEvent *e) { set(e, "count", 2, 0); }));
    EXPECT_TRUE(event_consumer_unsubscribe_and_notify(c, sub, on_done, done, nullptr));
  };
  // The hook reads sub by reference. It is assigned before the event is sent, so the callback
  // finds the real id.
  sub = subscribe(c, {}, s);
  ASSERT_TRUE(send(p, id, [](ServiceEvent *e) { set(e, "count", 1, 0); }));
  // The event sent from the callback was queued ahead of the unsubscribe and so is delivered
  // before the completion.
  EXPECT_THAT(settle(),
              ElementsAre("c got count=1", "c got count=2", "c done " + std::to_string(sub)));
  EXPECT_FALSE(idle_from_callback);
}

// Ids are retired while the queue is held, before any of their callbacks have run. The
// confirmation of the declaration and the completions still come, in order, but no state request
// and no delivery does.
TEST_F(EventServiceTest, NothingRunsForAnIdAfterItsConfirmation) {
  EventProducer *p = producer();
  EventConsumer *c = consumer();
  Sink *ps = sink("p"), *cs = sink("c"), *state = sink("state");
  DeclarationPtr d = build({{"count", EVENT_TYPE_INT, 0}});
  ASSERT_TRUE(event_declaration_set_property(d.get(), "count", on_state, state));
  event_service_pause();
  guint id = event_producer_declare_and_notify(p, d.get(), on_declared, ps);
  ASSERT_TRUE(event_producer_undeclare_and_notify(p, id, on_done, ps));
  // The id died with the first call, although its completion is still queued.
  EXPECT_FALSE(event_producer_undeclare_and_notify(p, id, on_done, ps));
  guint sub = subscribe(c, {}, cs);  // no state asked of a dead declaration
  ASSERT_TRUE(event_consumer_unsubscribe_and_notify(c, sub, on_done, cs, nullptr));
  EXPECT_FALSE(event_consumer_unsubscribe_and_notify(c, sub, on_done, cs, nullptr));
  EXPECT_FALSE(send(p, id));
  event_service_resume();
  const std::string i = std::to_string(id), s = std::to_string(sub);
  EXPECT_THAT(settle(), ElementsAre("p declared " + i, "p done " + i, "c done " + s));
}

TEST_F(EventServiceTest, StateRequestQueuedBeforeAnUndeclareRunsBeforeItsConfirmation) {
  EventProducer *p = producer();
  EventConsumer *c = consumer();
  Sink *ps = sink("p"), *state = sink("state");
  DeclarationPtr d = build({{"count", EVENT_TYPE_INT, 0}});
  ASSERT_TRUE(event_declaration_set_property(d.get(), "count", on_state, state));
  // Declared without a callback, so the log holds nothing but the state request, a possible
  // delivery and the completion.
  guint id = event_producer_declare_and_notify(p, d.get(), nullptr, nullptr);
  event_service_pause();
  // Subscribing puts a state request in the queue, ahead of the completion of the undeclare that
  // follows.
  subscribe(c, {}, sink("c"));
  ASSERT_TRUE(event_producer_undeclare_and_notify(p, id, on_done, ps));
  event_service_resume();
  // The request may be answered or skipped, but never after the confirmation.
  std::vector<std::string> lines = settle();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "p done " + std::to_string(id));
}

// Calls with another handle, an unknown id or NULL are refused and leave the counts at one each.
// The same ids then work with their own handles, which shows that the refusals came from the
// arguments alone.
TEST_F(EventServiceTest, UndeclareAndUnsubscribeOnlyForOwnLiveIds) {
  EventProducer *p = producer(), *other_p = producer();
  EventConsumer *c = consumer(), *other_c = consumer();
  guint id = declare(p, {});
  guint sub = subscribe(c, {}, sink("c"));
  EXPECT_FALSE(event_producer_undeclare_and_notify(other_p, id, nullptr, nullptr));
  EXPECT_FALSE(event_producer_undeclare_and_notify(p, id + 1000, nullptr, nullptr));
  EXPECT_FALSE(event_producer_undeclare_and_notify(nullptr, id, nullptr, nullptr));
  EXPECT_FALSE(event_consumer_unsubscribe_and_notify(other_c, sub, nullptr, nullptr, nullptr));
  EXPECT_FALSE(event_consumer_unsubscribe_and_notify(c, sub + 1000, nullptr, nullptr, nullptr));
  EXPECT_FALSE(event_consumer_unsubscribe_and_notify(nullptr, sub, nullptr, nullptr, nullptr));
  EXPECT_EQ(counts().declarations, 1u);
  EXPECT_EQ(counts().subscriptions, 1u);
  // Accepted without a callback: nothing is confirmed, the id is gone all the same.
  EXPECT_TRUE(event_producer_undeclare_and_notify(p, id, nullptr, nullptr));
  EXPECT_TRUE(event_consumer_unsubscribe_and_notify(c, sub, nullptr, nullptr, nullptr));
  EXPECT_EQ(counts().declarations, 0u);
  EXPECT_EQ(counts().subscriptions, 0u);
  // The delivery callback was registered but no event was sent, and the undeclare and unsubscribe
  // asked for no completion.
  EXPECT_THAT(settle(), IsEmpty());
}

TEST_F(EventServiceTest, SubscribeRefusals) {
  EventConsumer *c = consumer();
  ExpressionPtr e = expression({});
  EXPECT_EQ(event_consumer_subscribe(nullptr, e.get(), on_event, nullptr), 0u);
  EXPECT_EQ(event_consumer_subscribe(c, nullptr, on_event, nullptr), 0u);
  EXPECT_EQ(event_consumer_subscribe(c, e.get(), nullptr, nullptr), 0u);
  EXPECT_FALSE(subscribe_expression_add_key(e.get(), nullptr));
  EXPECT_FALSE(subscribe_expression_add_key(e.get(), ""));
  EXPECT_FALSE(subscribe_expression_add_key(nullptr, "a"));
  EXPECT_FALSE(subscribe_expression_add_key_value(e.get(), "a", nullptr));
  // The earlier attempts to add "a" were all refused, so the expression is still empty and has
  // nothing to attach a name space to.
  EXPECT_FALSE(subscribe_expression_set_name_space(e.get(), "a", "ns"));  // no such entry
  EXPECT_EQ(counts().subscriptions, 0u);
}

// --- State for late subscribers --------------------------------------------

TEST_F(EventServiceTest, NewSubscriberAloneGetsTheStateOfEachStatefulDeclaration) {
  EventProducer *p = producer();
  EventConsumer *c = consumer();
  Sink *state = sink("state");
  // Answers the request by filling one of three unset keys. "level" and "other" are left without a
  // value.
  state->on_event = [](ServiceEvent *e) { EXPECT_TRUE(set(e, "count", 7, 0)); };
  DeclarationPtr d = build({{"source", EVENT_TYPE_STRING, "cam1", "tns1"},
                            {"count", EVENT_TYPE_INT},
                            {"level", EVENT_TYPE_DOUBLE},
                            {"other", EVENT_TYPE_INT}});
  // Two keys with the same callback and user data: asked once.
  ASSERT_TRUE(event_declaration_set_property(d.get(), "count", on_state, state));
  // The pair of callback and user data decides how often is asked, not the number of keys: this
  // declaration gives a single "asked" per new subscriber.
  ASSERT_TRUE(event_declaration_set_property(d.get(), "level", on_state, state));
  guint stateful = event_producer_declare_and_notify(p, d.get(), nullptr, nullptr);
  ASSERT_NE(stateful, 0u);
  declare(p, {{"plain", EVENT_TYPE_INT, 1}});  // no properties, no request

  // Two properties with distinct user data: asked twice.
  Sink *left = sink("left"), *right = sink("right");
  DeclarationPtr d2 = build({{"x", EVENT_TYPE_INT, 1}, {"y", EVENT_TYPE_INT, 2}});
  ASSERT_TRUE(event_declaration_set_property(d2.get(), "x", on_state, left));
  ASSERT_TRUE(event_declaration_set_property(d2.get(), "y", on_state, right));
  ASSERT_NE(event_producer_declare_and_notify(p, d2.get(), nullptr, nullptr), 0u);

  // Matches nothing, yet the state is requested, because the filter can be tested only against a
  // filled event. It receives no delivery.
  guint early = subscribe(c, {{"nothing"}}, sink("early"));
  ASSERT_NE(early, 0u);
  EXPECT_THAT(settle(), ElementsAre("state asked", "left asked", "right asked"));
  subscribe(c, {}, sink("late"));
  // The first three lines are those of the early subscriber, still in the log. For the late one
  // each answer follows its last request. The delivered state leaves out the keys that are unset,
  // which is why level and other don't appear, and the early subscriber gets nothing again.
  EXPECT_THAT(settle(), ElementsAre("state asked", "left asked", "right asked", "state asked",
                                    "late got tns1:source=cam1,count=7", "left asked",
                                    "right asked", "late got x=1,y=2"));
}

// The request callback sets nothing, so the declared 3 is the state. Each subscription asks once,
// which makes two requests, and only the filter for "3" gets the answer.
TEST_F(EventServiceTest, StateIsDeliveredOnlyWhenItMatches) {
  EventProducer *p = producer();
  EventConsumer *c = consumer();
  Sink *state = sink("state");
  DeclarationPtr d = build({{"count", EVENT_TYPE_INT, 3}});
  ASSERT_TRUE(event_declaration_set_property(d.get(), "count", on_state, state));
  ASSERT_NE(event_producer_declare_and_notify(p, d.get(), nullptr, nullptr), 0u);
  subscribe(c, {{"count", "4"}}, sink("four"));
  subscribe(c, {{"count", "3"}}, sink("three"));
  EXPECT_THAT(settle(), ElementsAre("state asked", "state asked", "three got count=3"));
}

// --- Templates -------------------------------------------------------------

struct Listed {
  // Goes into the list as a bare pointer and so must outlive it. The tests pass literals.
  const char *key;
  Scalar value;
  guint code;
};

// A GList of (key, value, code) triples, as the producer side hands them in.
struct TripleList {
  // The parameter hides the member of the same name, so this-> is needed: the list has to hold
  // addresses inside the object's own copy, because the caller's vector may be a temporary. The
  // list is usable as long as this object exists and entries is not changed.
  explicit TripleList(const std::vector<Listed> &entries) : entries(entries) {
    for (const Listed &e : this->entries) {
      list = g_list_append(list, const_cast<char *>(e.key));
      list = g_list_append(list, const_cast<gpointer>(address_of(e.value)));
      // The code is stored in the pointer itself and not pointed to.
      list = g_list_append(list, GUINT_TO_POINTER(e.code));
    }
  }
  // Releases the links alone. Keys and values are not allocated for the list.
  ~TripleList() { g_list_free(list); }
  std::vector<Listed> entries;
  GList *list = nullptr;
};

class TemplateTest : public EventServiceTest {
 protected:
  // "source" and "level" have values in the template and "active" has none. A registration that
  // doesn't list "active" is accepted but can't send until it is set.
  void SetUp() override {
    DeclarationPtr d = build({{"source", EVENT_TYPE_STRING, "cam0", "tns1"},
                              {"active", EVENT_TYPE_BOOL},
                              {"level", EVENT_TYPE_DOUBLE, 1.5}});
    ASSERT_TRUE(event_service_register_template("tns1:Motion", d.get()));
  }

  // The list exists just for the length of the call. An empty vector gives a NULL list, which is a
  // valid way to take the template as it is. Returns 0 when refused.
  guint register_list(EventProducer *p, const char *name, const std::vector<Listed> &entries) {
    TripleList values(entries);
    return event_producer_register_and_notify_list(p, name, nullptr, nullptr, values.list);
  }
};

TEST_F(TemplateTest, ListedValuesReplaceTheTemplatesAndOthersStay) {
  EventProducer *p = producer();
  // Lists two of the three keys. The source keeps the template's "cam0", which shows that the list
  // overrides values one by one.
  guint id = register_list(p, "tns1:Motion", {{"active", gint32{TRUE}, 2}, {"level", 3.0, 3}});
  ASSERT_NE(id, 0u);
  EventPtr event(event_producer_prepare_event(p, id));
  EXPECT_EQ(describe(event.get()), "tns1:source=cam0,active=1,level=3");

  // Registering with an unset key is fine; the refusal comes when an event is sent.
  guint bare = register_list(p, "tns1:Motion", {});
  ASSERT_NE(bare, 0u);
  GError *error = nullptr;
  EXPECT_FALSE(send(p, bare, {}, &error));
  expect_error(error, EVENT_ERROR_UNSET_VALUES, "One or more keys have unset values");
}

TEST_F(TemplateTest, RegistrationRefusals) {
  EventProducer *p = producer();
  EXPECT_EQ(register_list(p, "tns1:Other", {}), 0u);
  // A listed key has to exist in the template, and in the next call its code has to agree:
  // "active" is a boolean, code 2, and is listed as 1.
  EXPECT_EQ(register_list(p, "tns1:Motion", {{"missing", gint32{1}, 1}}), 0u);
  EXPECT_EQ(register_list(p, "tns1:Motion", {{"active", gint32{1}, 1}}), 0u);
  // The first triple is good and the second is not. The whole registration is refused, and the
  // count below confirms that nothing was declared from the good part.
  EXPECT_EQ(register_list(p, "tns1:Motion", {{"level", 1.0, 3}, {"active", 2.0, 3}}), 0u);
  // A key without value and code, so the list's length is not a multiple of three.
  GList *half = g_list_append(nullptr, const_cast<char *>("active"));
  EXPECT_EQ(event_producer_register_and_notify_list(p, "tns1:Motion", nullptr, nullptr, half), 0u);
  g_list_free(half);
  EXPECT_EQ(event_producer_register_and_notify_list(p, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(counts().declarations, 0u);
  event_service_clear_templates();
  // The same registration that would succeed with the template in place.
  EXPECT_EQ(register_list(p, "tns1:Motion", {}), 0u);
  EXPECT_FALSE(event_service_register_template(nullptr, nullptr));
}

TEST_F(TemplateTest, RegisteringAgainReplacesTheTemplate) {
  DeclarationPtr d = build({{"only", EVENT_TYPE_INT, 5}});
  ASSERT_TRUE(event_service_register_template("tns1:Motion", d.get()));
  d.reset();
  EventProducer *p = producer();
  guint id = register_list(p, "tns1:Motion", {});
  EventPtr event(event_producer_prepare_event(p, id));
  // None of the old template's keys remain: a second registration replaces and does not merge.
  EXPECT_EQ(describe(event.get()), "only=5");
}

// --- Freeing ---------------------------------------------------------------

TEST_F(EventServiceTest, ConsumerFreedInsideItsDeliveryGetsNothingMore) {
  EventProducer *p = producer();
  EventConsumer *c = consumer();
  // The callback frees this consumer, so TearDown must not.
  forget(c);
  guint id = declare(p, {{"count", EVENT_TYPE_INT, 0}});
  Sink *a = sink("a"), *b = sink("b");
  // Holds the pointer by value. It runs after the delivery was freed and logged, as the last thing
  // the callback does.
  a->after = [c] { event_consumer_free(c); };
  subscribe(c, {}, a);
  guint sub_b = subscribe(c, {}, b);
  // Holds back five callbacks, two deliveries for each subscription and one completion, so that
  // all are waiting when the first one frees the consumer. A single line in the log then means
  // that the other four were dropped.
  event_service_pause();
  ASSERT_TRUE(send(p, id));
  ASSERT_TRUE(send(p, id));
  ASSERT_TRUE(event_consumer_unsubscribe_and_notify(c, sub_b, on_done, b, nullptr));
  event_service_resume();
  EXPECT_THAT(settle(), ElementsAre("a got count=0"));
  EXPECT_EQ(counts().consumers, 0u);
  EXPECT_EQ(counts().subscriptions, 0u);
}

TEST_F(EventServiceTest, ProducerFreedInsideItsCompletionEndsTheDispatcher) {
  EventProducer *p = producer();
  forget(p);
  Sink *s = sink("p");
  // Runs in the first confirmation and frees the producer, at which point the second confirmation
  // and the completion are still queued. Both must vanish.
  s->after = [p] { event_producer_free(p); };
  event_service_pause();
  guint first = declare(p, {}, s);
  guint second = declare(p, {}, s);
  ASSERT_TRUE(event_producer_undeclare_and_notify(p, first, on_done, s));
  ASSERT_NE(second, 0u);
  event_service_resume();
  EXPECT_THAT(settle(), ElementsAre("p declared " + std::to_string(first)));
  EXPECT_EQ(counts().declarations, 0u);
  // The producer was the last handle, and it was freed on the dispatcher itself. The thread has to
  // end after returning from that callback.
  EXPECT_TRUE(dispatcher_stops());
}

TEST_F(EventServiceTest, FreeFromAnotherThreadDropsWhatIsQueued) {
  EventProducer *p = producer();
  EventConsumer *c = consumer();
  forget(c);
  guint id = declare(p, {{"text", EVENT_TYPE_STRING, "queued"}});
  subscribe(c, {}, sink("c"));
  event_service_pause();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(p, id));
  // The counter is read before and after the free, while still paused, so the drop is seen to
  // happen in the free itself and not when the dispatcher runs again.
  EXPECT_EQ(counts().queued, 3u);
  event_consumer_free(c);
  EXPECT_EQ(counts().queued, 0u);
  event_service_resume();
  EXPECT_THAT(settle(), IsEmpty());
}

TEST_F(EventServiceTest, FreeFromAnotherThreadWaitsForItsRunningCallback) {
  EventProducer *p = producer();
  EventConsumer *c = consumer();
  forget(c);
  guint id = declare(p, {});
  std::atomic<bool> entered{false}, left{false};
  Sink *s = sink("c");
  // Signals that it has started and then takes 100 ms, leaving time for the free to be called in
  // the middle of it.
  s->on_event = [&](ServiceEvent *) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = true;
  };
  subscribe(c, {}, s);
  ASSERT_TRUE(send(p, id));
  while (!entered) std::this_thread::yield();
  // Must not return before the callback has finished. Otherwise the locals it refers to, and the
  // sink, could be gone while it still runs; left tells whether it waited.
  event_consumer_free(c);
  EXPECT_TRUE(left);
}

// A sink's first delivery blocks until released, five seconds at the most.
struct BlockFirst {
  // Both flags are shared between the dispatcher and the test thread. The object has to outlive
  // the callbacks, because the hook keeps a pointer to it.
  std::atomic<bool> entered{false}, release{false};
  void install(Sink *s) {
    s->on_event = [this](ServiceEvent *) {
      // The exchange sets the flag and tells in one step whether it was set before, so just the
      // first delivery blocks and later ones pass straight through.
      if (entered.exchange(true)) return;
      for (int i = 0; i < 500 && !release; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
  }
  // Returns once the callback is running, and from then on the dispatcher is known to be held.
  void await() const {
    while (!entered) std::this_thread::yield();
  }
};

// Through the daemon the thread that read a lone event may run its callback:
// another thread reads meanwhile, so calls that wait for the daemon's answer
// and later events still get through, and they keep their order.
TEST_F(EventServiceTest, ABlockedCallbackLeavesAnswersAndEventsRead) {
  EventProducer *p = producer();
  EventConsumer *c = consumer();
  guint id = declare(p, {{"count", EVENT_TYPE_INT, 0}});
  BlockFirst blocked;
  Sink *s = sink("c");
  blocked.install(s);
  subscribe(c, {}, s);
  ASSERT_TRUE(send(p, id, [](ServiceEvent *e) { set(e, "count", 1, 0); }));
  blocked.await();
  EventServiceStatus status;
  GError *error = nullptr;
  // Has to be answered while a callback is blocked. The message is read only when the expectation
  // fails, and then the error is set.
  EXPECT_TRUE(event_service_query_status(&status, &error)) << error->message;
  ASSERT_TRUE(send(p, id, [](ServiceEvent *e) { set(e, "count", 2, 0); }));
  // An event may need a moment to come back through the daemon, so the count is polled for about a
  // second. The blocked delivery is still counted, which makes two with the one behind it.
  for (int i = 0; i < 500 && counts().queued < 2; ++i) g_usleep(2000);
  EXPECT_EQ(counts().queued, 2u);  // running, and read behind it
  blocked.release = true;
  EXPECT_THAT(settle(), ElementsAre("c got count=1", "c got count=2"));
}

// --- Dispatcher and threads ------------------------------------------------

TEST_F(EventServiceTest, DispatcherEndsWithTheLastHandleAndStartsAgain) {
  ASSERT_TRUE(dispatcher_stops());
  for (int round = 0; round < 3; ++round) {
    // Created without the fixture's helpers, since the round frees the handles itself and depends
    // on which one goes last.
    EventConsumer *c = event_consumer_new("c");
    EXPECT_TRUE(counts().dispatcher_running);
    EventProducer *p = event_producer_new("p");
    event_consumer_free(c);
    EXPECT_TRUE(counts().dispatcher_running);  // the producer still holds it
    // Keeps the confirmation in the queue until the producer is freed. Were it free to run, it
    // could be logged first and the check at the end of the round would depend on timing.
    event_service_pause();
    guint id = declare(p, {}, sink("p"));
    event_producer_free(p);
    event_service_resume();
    // With the last handle gone the thread ends, and the next round must be able to start it anew.
    EXPECT_TRUE(dispatcher_stops());
    EXPECT_THAT(log_.lines(), IsEmpty()) << "completion of " << id << " ran after the free";
  }
}

TEST_F(EventServiceTest, ManyThreadsSendAtOnce) {
  constexpr int kThreads = 8, kEvents = 200;
  EventConsumer *c = consumer();
  struct Tally {
    std::atomic<int> all{0}, mine{0};
    std::mutex mu;
    // The number last seen from each thread. Starting at -1 makes 0 the one expected first.
    std::vector<int> last = std::vector<int>(kThreads, -1);
    bool in_order = true;
  } tally;
  Sink *all = sink("all"), *mine = sink("mine");
  // Each thread's events reach a subscriber in the order that thread sent them.
  all->on_event = [&](ServiceEvent *e) {
    ++tally.all;
    // The hook itself runs on the dispatcher; the lock keeps the vector and the flag together if
    // that should change.
    std::lock_guard lock(tally.mu);
    // Reads by position: the declaration lists "thread" first and "n" second.
    int thread = std::stoi(value_text(e, 0)), n = std::stoi(value_text(e, 1));
    // Stays false after the first gap, repetition or swap. Numbers are compared per sending
    // thread, as nothing is promised about the order between threads.
    tally.in_order = tally.in_order && n == tally.last[thread] + 1;
    tally.last[thread] = n;
  };
  mine->on_event = [&](ServiceEvent *) { ++tally.mine; };
  subscribe(c, {}, all);
  subscribe(c, {{"thread", "3"}}, mine);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Created directly and not with producer(), whose vector has no lock and would be changed by
      // eight threads at once. The declare and send helpers touch no shared member when called
      // without a sink.
      EventProducer *p = event_producer_new("sender");
      guint id = declare(p, {{"thread", EVENT_TYPE_INT, gint32{t}}, {"n", EVENT_TYPE_INT}});
      for (gint32 n = 0; n < kEvents; ++n)
        EXPECT_TRUE(send(p, id, [n](ServiceEvent *e) { set(e, "n", n, 0); }));
      EXPECT_TRUE(event_producer_undeclare_and_notify(p, id, nullptr, nullptr));
      // Events already accepted stay due to their subscriber after the producer is freed, as the
      // totals below count them.
      event_producer_free(p);
    });
  }
  for (std::thread &t : threads) t.join();
  settle();
  // 8 threads with 200 events each make 1600 deliveries for the open filter, and 200 for the one
  // that asks for thread 3.
  EXPECT_EQ(tally.all, kThreads * kEvents);
  EXPECT_EQ(tally.mine, kEvents);
  EXPECT_TRUE(tally.in_order);
}

TEST_F(EventServiceTest, HandlesComeAndGoOnManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> delivered{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Log and sink belong to the thread and outlive the consumers it creates, which are freed
      // within each round.
      Log log;
      Sink s{&log, "s", [&](ServiceEvent *) { ++delivered; }, {}};
      for (int round = 0; round < 25; ++round) {
        EventProducer *p = event_producer_new("p");
        EventConsumer *c = event_consumer_new("c");
        DeclarationPtr d = build({{"round", EVENT_TYPE_INT, round}});
        guint id = event_producer_declare_and_notify(p, d.get(), nullptr, nullptr);
        // Matches this round's events, including those of other threads that happen to be in the
        // same round.
        ExpressionPtr e = expression({{"round", std::to_string(round)}});
        event_consumer_subscribe(c, e.get(), on_event, &s);
        EventPtr event(event_producer_prepare_event(p, id));
        EXPECT_TRUE(event_producer_send_event(p, event.get(), nullptr));
        event_producer_free(p);
        event_consumer_free(c);  // the delivery may or may not have run
      }
    });
  }
  for (std::thread &t : threads) t.join();
  // Only an upper limit can be stated. There are 8 x 25 events, and at most eight consumers are
  // alive at a time, one per thread, so no event has more than eight receivers.
  EXPECT_LE(delivered, 8 * 25 * 8);
}

// At exit the dispatcher is joined, after the callback it runs, which may
// still free its own consumer.
std::atomic<bool> exit_callback_entered{false};
// Global because the callback needs the handle after the test's statement has moved on to exit.
EventConsumer *exiting_consumer = nullptr;
// The flag lets the main thread go on to exit while this callback sleeps, so the exit really meets
// a running callback. The consumer is freed from within it at the end.
void free_consumer_slowly(ServiceEvent *event, gpointer) {
  event_free(event);
  exit_callback_entered = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  event_consumer_free(exiting_consumer);
}

TEST(EventServiceExitDeathTest, ExitWaitsForTheRunningCallback) {
  // In this style GoogleTest starts the binary afresh for the death test instead of merely
  // forking, so threads of earlier tests can't disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // std::exit doesn't destroy automatic objects, so the smart pointers are reset by hand before
  // it. The status is 0 only if the dispatcher was still running when exit was called; with it
  // stopped the test would not show what it is meant to.
  EXPECT_EXIT(
      {
        EventProducer *p = event_producer_new("p");
        exiting_consumer = event_consumer_new("c");
        DeclarationPtr d = build({});
        guint id = event_producer_declare_and_notify(p, d.get(), nullptr, nullptr);
        ExpressionPtr e = expression({});
        event_consumer_subscribe(exiting_consumer, e.get(), free_consumer_slowly, nullptr);
        EventPtr event(event_producer_prepare_event(p, id));
        event_producer_send_event(p, event.get(), nullptr);
        while (!exit_callback_entered) std::this_thread::yield();
        event_producer_free(p);
        event.reset();
        d.reset();
        e.reset();
        std::exit(counts().dispatcher_running ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- Refusals on demand ----------------------------------------------------

// Each call runs in a fresh context and reports whether it was accepted.
struct Context {
  // The pointers here own nothing. Producer and consumer belong to the fixture, the others to
  // smart pointers in attempt(), which outlive the call.
  EventProducer *p;
  EventConsumer *c;
  guint id;
  guint sub;
  EventDeclaration *d;
  SubscribeExpression *e;
  ServiceEvent *event;
};

struct Operation {
  // Used three times: as the name of the test, as the printed form of the row, and as the name
  // under which the service is told to refuse the call. It has to be spelled like the service's
  // function.
  const char *name;
  std::function<bool(Context &)> call;
};

void PrintTo(const Operation &c, std::ostream *os) {
  *os << c.name;
}

const Operation kOperations[] = {
    {"event_producer_new",
     [](Context &) {
       EventProducer *p = event_producer_new("x");
       // A refused creation gives NULL, which the free function accepts.
       event_producer_free(p);
       return p != nullptr;
     }},
    {"event_consumer_new",
     [](Context &) {
       EventConsumer *c = event_consumer_new("x");
       event_consumer_free(c);
       return c != nullptr;
     }},
    {"event_declaration_new",
     [](Context &) { return DeclarationPtr(event_declaration_new(0)) != nullptr; }},
    {"event_declaration_add_key",
     [](Context &x) { return event_declaration_add_key(x.d, "b", 1); }},
    {"event_declaration_add_key_value",
     [](Context &x) { return event_declaration_add_key_value(x.d, "b", &kOne, 1); }},
    {"event_declaration_set_name_space",
     [](Context &x) { return event_declaration_set_name_space(x.d, "a", "ns"); }},
    {"event_declaration_add_key_tag",
     [](Context &x) { return event_declaration_add_key_tag(x.d, "a", "t"); }},
    {"event_declaration_set_nice_names",
     [](Context &x) { return event_declaration_set_nice_names(x.d, "a", "A", "a"); }},
    {"event_declaration_set_property",
     [](Context &x) { return event_declaration_set_property(x.d, "a", dummy_property, nullptr); }},
    {"event_producer_declare_and_notify",
     [](Context &x) { return event_producer_declare_and_notify(x.p, x.d, nullptr, nullptr) != 0; }},
    {"event_producer_register_and_notify_list",
     [](Context &x) {
       // Uses the template "t" that the fixture registers in SetUp, without any replacement
       // values.
       return event_producer_register_and_notify_list(x.p, "t", nullptr, nullptr, nullptr) != 0;
     }},
    {"event_producer_undeclare_and_notify",
     [](Context &x) { return event_producer_undeclare_and_notify(x.p, x.id, nullptr, nullptr); }},
    {"event_producer_prepare_event",
     [](Context &x) { return EventPtr(event_producer_prepare_event(x.p, x.id)) != nullptr; }},
    {"event_set_value", [](Context &x) { return event_set_value(x.event, "a", &kOne, 0); }},
    {"event_producer_send_event",
     [](Context &x) {
       GError *raw = nullptr;
       gboolean ok = event_producer_send_event(x.p, x.event, &raw);
       ErrorPtr error(raw);
       // The error must be set exactly when the send is refused. A refusal on demand carries the
       // general code FAILED, not one of the specific ones.
       EXPECT_EQ(ok, error == nullptr);
       if (error) {
         EXPECT_EQ(error->domain, EVENT_ERROR);
         EXPECT_EQ(error->code, EVENT_ERROR_FAILED);
       }
       return ok;
     }},
    {"subscribe_expression_new",
     [](Context &) { return ExpressionPtr(subscribe_expression_new()) != nullptr; }},
    {"subscribe_expression_add_key",
     [](Context &x) { return subscribe_expression_add_key(x.e, "a"); }},
    {"subscribe_expression_add_key_value",
     [](Context &x) { return subscribe_expression_add_key_value(x.e, "a", "1"); }},
    {"subscribe_expression_set_name_space",
     [](Context &x) { return subscribe_expression_set_name_space(x.e, "k", ""); }},
    {"event_consumer_subscribe",
     [](Context &x) { return event_consumer_subscribe(x.c, x.e, on_event, nullptr) != 0; }},
    {"event_consumer_unsubscribe_and_notify",
     [](Context &x) {
       return event_consumer_unsubscribe_and_notify(x.c, x.sub, nullptr, nullptr, nullptr);
     }},
};

class RefusalTest : public EventServiceTest, public ::testing::WithParamInterface<Operation> {
 protected:
  // Refuses the operation refusals times once its context is made.
  bool attempt(guint refusals = 0) {
    // The context is complete before any refusal is armed. Building it uses the same operations as
    // the table, and an earlier refusal would be spent on one of those instead of on the call
    // under test.
    Context x{producer(), consumer(), 0, 0, nullptr, nullptr, nullptr};
    DeclarationPtr d = build({{"a", EVENT_TYPE_INT, 1}});
    // The filter holds "k" and not "a", so that rows can add "a" as a new entry and still find "k"
    // to give a name space.
    ExpressionPtr e = expression({{"k"}});
    x.d = d.get();
    x.e = e.get();
    x.id = event_producer_declare_and_notify(x.p, x.d, nullptr, nullptr);
    x.sub = event_consumer_subscribe(x.c, x.e, on_event, sink("c"));
    EventPtr event(event_producer_prepare_event(x.p, x.id));
    x.event = event.get();
    // Armed as the last step, with nothing but the row's own call left to consume it.
    if (refusals) event_service_refuse_next(GetParam().name, refusals);
    return GetParam().call(x);
  }

  void SetUp() override {
    DeclarationPtr d = build({{"a", EVENT_TYPE_INT, 1}});
    // The registration row needs this template in each of its attempts.
    ASSERT_TRUE(event_service_register_template("t", d.get()));
    // Shows first that the row succeeds in a normal context, so that a later FALSE can be put down
    // to the refusal.
    ASSERT_TRUE(attempt()) << "accepted when nothing is refused";
  }
};

TEST_P(RefusalTest, RefusedOnceThenAcceptedAgain) {
  // The single refusal is used up by this call. The next attempt builds a new context and has to
  // be accepted.
  EXPECT_FALSE(attempt(1));
  EXPECT_TRUE(attempt());
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusalTest, ::testing::ValuesIn(kOperations),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(EventServiceTest, RefusalsCountDownAndCancel) {
  EventProducer *p = producer();
  guint id = declare(p, {{"a", EVENT_TYPE_INT, 1}});
  EventPtr event(event_producer_prepare_event(p, id));
  auto set_one = [&] { return set(event.get(), "a", 1, 0); };
  // Two calls are refused and the third goes through. The unknown name in the next line must not
  // disturb that count.
  event_service_refuse_next("event_set_value", 2);
  event_service_refuse_next("event_set_timestamp", 5);  // no such refusable operation
  EXPECT_FALSE(set_one());
  EXPECT_FALSE(set_one());
  EXPECT_TRUE(set_one());
  event_service_refuse_next("event_set_value", 1);
  // A count of 0 cancels what was armed for the operation, here before it took effect.
  event_service_refuse_next("event_set_value", 0);
  EXPECT_TRUE(set_one());
  event_service_refuse_next("event_set_value", 3);
  // Clears the three refusals at once, none of which had been used.
  event_service_reset_refusals();
  EXPECT_TRUE(set_one());
}

// --- Accessors and events built directly -----------------------------------

TEST_F(EventServiceTest, AccessorsAreSafeOutOfRangeAndOnNull) {
  EventPtr event(event_service_event_new(3, 4));
  gint32 one = 1;
  event_service_event_append(event.get(), "ns", "k", EVENT_TYPE_INT, &one, nullptr);
  // A recognisable value that a refused read must leave alone.
  gint64 slot = 99;
  // The event has one key, so 1 is the first index past the end and G_MAXUINT the largest there
  // is. Accessors that return pointers answer NULL, the type is 0, and the others are FALSE.
  for (guint i : {1u, 1000u, G_MAXUINT}) {
    EXPECT_EQ(event_get_key_at(event.get(), i), nullptr);
    EXPECT_EQ(event_get_name_space_at(event.get(), i), nullptr);
    EXPECT_EQ(event_get_type_at(event.get(), i), 0u);
    EXPECT_FALSE(event_has_tag_at(event.get(), i, "t"));
    EXPECT_FALSE(event_get_typed_value_at(event.get(), i, &slot));
  }
  EXPECT_EQ(slot, 99);
  EXPECT_EQ(event_get_key_count(nullptr), 0u);
  EXPECT_EQ(event_get_key_at(nullptr, 0), nullptr);
  EXPECT_FALSE(event_get_typed_value_at(nullptr, 0, &slot));
  EXPECT_FALSE(event_get_typed_value_at(event.get(), 0, nullptr));
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  EXPECT_EQ(event_get_timestamp(nullptr).tv_sec, 0);
  EXPECT_EQ(event_get_timestamp(event.get()).tv_usec, 4);
  G_GNUC_END_IGNORE_DEPRECATIONS
  event_set_timestamp(nullptr, 1, 1);
  // The five free functions accept NULL and do nothing, which the tests rely on when they release
  // handles without looking.
  event_free(nullptr);
  event_producer_free(nullptr);
  event_consumer_free(nullptr);
  event_declaration_free(nullptr);
  subscribe_expression_free(nullptr);
}

TEST_F(EventServiceTest, BuiltEventsCarryAnyNameCodeAndTags) {
  EventPtr event(event_service_event_new(0, 0));
  // The list of tags ends with a NULL pointer, as the call receives no length.
  const gchar *tags[] = {"onvif-element", "x", nullptr};
  // All eight bytes differ, so a read that copied fewer or mixed them up would not compare equal
  // below.
  guint64 raw = 0x0102030405060708;
  gdouble half = 0.5;
  event_service_event_append(event.get(), nullptr, nullptr, EVENT_TYPE_STRING, "<a/>", tags);
  // Code 9 is none of the four types, and a directly built event takes it anyway. Its value comes
  // back as raw bytes, and the empty name space reads as NULL.
  event_service_event_append(event.get(), "", "odd", 9, &raw, nullptr);
  event_service_event_append(event.get(), "ns", "unset", EVENT_TYPE_STRING, nullptr, nullptr);
  event_service_event_append(event.get(), "ns", "d", EVENT_TYPE_DOUBLE, &half, nullptr);
  event_service_event_append(nullptr, "ns", "k", 1, nullptr, nullptr);
  // Five calls give four keys, because the one on a NULL event has no effect.
  ASSERT_EQ(event_get_key_count(event.get()), 4u);
  EXPECT_EQ(event_get_key_at(event.get(), 0), nullptr);
  EXPECT_TRUE(event_has_tag_at(event.get(), 0, "onvif-element"));
  EXPECT_TRUE(event_has_tag_at(event.get(), 0, "x"));
  EXPECT_EQ(value_text(event.get(), 0), "<a/>");
  EXPECT_EQ(event_get_name_space_at(event.get(), 1), nullptr);
  EXPECT_EQ(event_get_type_at(event.get(), 1), 9u);
  guint64 out = 0;
  ASSERT_TRUE(event_get_typed_value_at(event.get(), 1, &out));
  EXPECT_EQ(out, raw);
  // A string appended without a value is present but unset.
  EXPECT_EQ(value_text(event.get(), 2), "(null)");
  EXPECT_STREQ(event_get_name_space_at(event.get(), 3), "ns");
  EXPECT_EQ(value_text(event.get(), 3), "0.5");
}

// --- Many keys, a bounded queue, fork ------------------------------------

bool embedded();

TEST_F(EventServiceTest, FiftyThousandKeysDeclareMatchAndArrive) {
  if (!embedded()) GTEST_SKIP() << "such a declaration is larger than a frame to the daemon";
  constexpr int kKeys = 50000;
  DeclarationPtr d(event_declaration_new(0));
  ExpressionPtr e(subscribe_expression_new());
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = std::string("k").append(std::to_string(i));
    // A fresh local in each round, whose address is no longer valid in the next. The declaration
    // has to have taken the value by then.
    gint32 v = i;
    ASSERT_TRUE(event_declaration_add_key_value(d.get(), key.c_str(), &v, EVENT_TYPE_INT));
    ASSERT_TRUE(event_declaration_set_name_space(d.get(), key.c_str(), "ns"));
    ASSERT_TRUE(
        subscribe_expression_add_key_value(e.get(), key.c_str(), std::to_string(i).c_str()));
    ASSERT_TRUE(subscribe_expression_set_name_space(e.get(), key.c_str(), "ns"));
  }
  EventProducer *p = producer();
  guint id = event_producer_declare_and_notify(p, d.get(), nullptr, nullptr);
  ASSERT_NE(id, 0u);
  // Written on the dispatcher thread and read by the test after settling.
  std::atomic<guint> keys{0};
  Sink *s = sink("c");
  s->on_event = [&](ServiceEvent *event) { keys = event_get_key_count(event); };
  ASSERT_NE(event_consumer_subscribe(consumer(), e.get(), on_event, s), 0u);
  EventPtr event(event_producer_prepare_event(p, id));
  // Sets the last key, k49999, to the 49999 it already has. The filter asks for all values and so
  // still matches, while the service has to find a key at the far end of the event.
  gint32 last = kKeys - 1;
  const std::string last_key = std::string("k").append(std::to_string(last));
  ASSERT_TRUE(event_set_value(event.get(), last_key.c_str(), &last, 0));
  ASSERT_TRUE(event_producer_send_event(p, event.get(), nullptr));
  ASSERT_EQ(settle().size(), 1u);
  EXPECT_EQ(keys, static_cast<guint>(kKeys));
}

bool embedded() {
  return std::string_view(event_service_backend_name()) == "embedded";
}

TEST_F(EventServiceTest, FullQueueHoldsTheSenderABoundedTimeThenRefusesClearly) {
  if (!embedded()) GTEST_SKIP() << "the daemon bounds its clients' buffers instead";
  EventProducer *p = producer();
  guint id = declare(p, {{"a", EVENT_TYPE_INT, 1}});
  Sink *s = sink("c");
  subscribe(consumer(), {}, s);
  // At most three queued entries, and a sender that finds the queue full is held for 20 ms.
  event_service_set_queue_limit(3, 20000);
  event_service_pause();
  // With the dispatcher paused these three fill the queue exactly.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(send(p, id));
  GError *raw = nullptr;
  gint64 start = g_get_monotonic_time();
  EXPECT_FALSE(send(p, id, {}, &raw));
  ErrorPtr error(raw);
  // The refusal must come after the full holding time, not at once. The monotonic clock is
  // unaffected by changes of the system time.
  EXPECT_GE(g_get_monotonic_time() - start, 20000);
  ASSERT_TRUE(error);
  EXPECT_TRUE(g_error_matches(error.get(), EVENT_ERROR, EVENT_ERROR_FAILED));
  EXPECT_THAT(error->message, ::testing::HasSubstr("queue is full"));
  // Room made while the sender waits lets it through.
  std::thread resume([] {
    g_usleep(10000);
    event_service_resume();
  });
  // The holding time is raised well above the 10 ms after which the other thread resumes the
  // dispatcher, so this send can wait for room instead of being refused.
  event_service_set_queue_limit(3, 5 * G_USEC_PER_SEC);
  EXPECT_TRUE(send(p, id));
  resume.join();
  // TearDown doesn't touch the queue limit, so the test undoes it itself.
  event_service_set_queue_limit(0, 0);
  // Three events from filling the queue and the one that waited. The refused one is not delivered
  // and appears as the single drop in the status.
  EXPECT_EQ(settle().size(), 4u);
  EventServiceStatus status;
  ASSERT_TRUE(event_service_query_status(&status, nullptr));
  EXPECT_EQ(status.drops, 1u);
}

// Whichever thread reads while a callback blocks, it waits for room in the
// queue rather than filling it.
TEST_F(EventServiceTest, TheReaderWaitsForRoomBehindABlockedCallback) {
  if (embedded()) GTEST_SKIP() << "in process the send waits for room itself";
  EventProducer *p = producer();
  guint id = declare(p, {{"count", EVENT_TYPE_INT, 0}});
  BlockFirst blocked;
  Sink *s = sink("c");
  blocked.install(s);
  subscribe(consumer(), {}, s);
  event_service_set_queue_limit(3, 30 * G_USEC_PER_SEC);
  std::vector<std::string> expected;
  for (gint32 n = 1; n <= 10; ++n) {
    ASSERT_TRUE(send(p, id, [n](ServiceEvent *e) { set(e, "count", n, 0); }));
    expected.push_back("c got count=" + std::to_string(n));
    // After the first event the test waits until its callback is blocked. Only then are the other
    // nine sent, so they have to line up behind it.
    if (n == 1) blocked.await();
  }
  // Time for the reader to take in as many events as it is going to.
  g_usleep(100 * 1000);
  // The one running and three behind it (the count's ping goes unanswered:
  // the reader waits).
  EXPECT_EQ(counts().queued, 4u);
  blocked.release = true;
  // Once released, the ten arrive complete and in the order sent: holding back the reader loses
  // nothing.
  EXPECT_THAT(settle(), ::testing::ElementsAreArray(expected));
  event_service_set_queue_limit(0, 0);
}

// In a child of fork(), the handles it inherited refuse, and new ones work
// with a dispatcher of the child's own. Exits 0 when all of that held.
int child_after_fork(EventProducer *inherited_p, EventConsumer *inherited_c, guint inherited_id) {
  ExpressionPtr any = expression({});
  // Every step that can fail has its own exit status, so the parent's failure message shows which
  // one it was.
  if (event_consumer_subscribe(inherited_c, any.get(), on_event, nullptr) != 0) return 2;
  if (event_producer_prepare_event(inherited_p, inherited_id) != nullptr) return 3;
  if (event_producer_undeclare_and_notify(inherited_p, inherited_id, nullptr, nullptr)) return 4;
  // The dispatcher thread doesn't exist in the child. Freeing the inherited handles must not wait
  // for it, and half a second is the limit that tells waiting from not waiting.
  gint64 start = g_get_monotonic_time();
  event_producer_free(inherited_p);
  event_consumer_free(inherited_c);
  if (g_get_monotonic_time() - start > G_USEC_PER_SEC / 2) return 5;
  EventProducer *p = event_producer_new("child");
  EventConsumer *c = event_consumer_new("child");
  DeclarationPtr d = build({{"b", EVENT_TYPE_INT, 1}});
  guint id = event_producer_declare_and_notify(p, d.get(), nullptr, nullptr);
  ExpressionPtr mine = expression({{"b"}});
  // Static, because the callback below is a plain function pointer and its lambda can't capture
  // anything.
  static std::atomic<int> got{0};
  guint subscription = event_consumer_subscribe(
      c, mine.get(),
      [](ServiceEvent *event, gpointer) {
        event_free(event);
        ++got;
      },
      nullptr);
  if (id == 0 || subscription == 0) return 8;
  EventPtr event(event_producer_prepare_event(p, id));
  if (!event || !event_producer_send_event(p, event.get(), nullptr)) return 6;
  if (!event_service_wait_idle(kWait)) return 7;
  // Just the child's own event is counted: its filter asks for "b", which the parent's declaration
  // doesn't have.
  if (got != 1) return 9;
  event_producer_free(p);
  event_consumer_free(c);
  return 0;
}

TEST_F(EventServiceTest, AChildOfForkRefusesInheritedHandlesAndServesNewOnes) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer ends children of threaded processes that start threads";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "ThreadSanitizer ends children of threaded processes that start threads";
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's child of a threaded process may never start a thread";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer's child of a threaded process may never start a thread";
#endif
#endif
  EventProducer *p = producer();
  EventConsumer *c = consumer();
  guint id = declare(p, {{"a", EVENT_TYPE_INT, 1}});
  Sink *s = sink("parent");
  subscribe(c, {{"a"}}, s);
  // Forked at a quiet moment: the child has only the forking thread, and a
  // lock that another thread of the parent held at the fork stays taken there.
  ASSERT_TRUE(event_service_wait_idle(kWait));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // Leaves with _exit, which skips exit handlers and destructors. The child must not run the
  // fixture's cleanup or the rest of the tests with state copied from the parent.
  if (pid == 0) _exit(child_after_fork(p, c, id));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child that crashed or was killed has no exit status to read, so this is established first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's own handles carry on.
  EXPECT_TRUE(send(p, id));
  // One line, from the parent's own send. What the child freed and sent has not affected the
  // parent's subscription.
  EXPECT_EQ(settle().size(), 1u);
}

// --- Watches and status ----------------------------------------------------

struct WatchLog {
  Log log;
};

// The keys of the declaration come as an event and are printed like one, so an unset boolean shows
// as 0 and an unset string as (null). The process id can't be part of a fixed expectation, so it
// is mentioned only when it differs from this process.
void watch_declared(const EventWatchDeclaration *d, gpointer p) {
  std::string line = "declared " + std::to_string(d->declaration_id) + " " + d->producer_name +
                     (d->stateful ? " stateful " : " stateless ") + describe(d->keys);
  if (d->producer_pid != static_cast<guint>(getpid())) line += " other pid";
  static_cast<WatchLog *>(p)->log.add(line);
}

void watch_ended(guint id, EventWatchEndReason reason, gpointer p) {
  static_cast<WatchLog *>(p)->log.add("ended " + std::to_string(id) + " " +
                                      std::to_string(static_cast<int>(reason)));
}

void watch_event(guint id, ServiceEvent *event, gpointer p) {
  static_cast<WatchLog *>(p)->log.add("event " + std::to_string(id) + " " + describe(event));
  // As with subscriptions, the delivered event belongs to the callback.
  event_free(event);
}

TEST_F(EventServiceTest, WatchSeesLiveDeclarationsThenChangesAndMatchingEvents) {
  EventProducer *p = producer();
  // Declared before the watch exists, to show that live declarations are reported when it starts.
  guint a = declare(p, {{"a", EVENT_TYPE_INT, 1, "ns"}, {"s", EVENT_TYPE_STRING}});
  WatchLog w;
  // Limits the events and not the declarations: the second declaration has no key "a" and is still
  // reported with its end, while its event is not.
  ExpressionPtr filter = expression({{"a"}});
  GError *raw = nullptr;
  EventWatch *watch =
      event_service_watch_new(filter.get(), watch_declared, watch_ended, watch_event, &w, &raw);
  ErrorPtr error(raw);
  ASSERT_TRUE(watch) << error->message;
  DeclarationPtr stateful = build({{"b", EVENT_TYPE_BOOL}});
  ASSERT_TRUE(event_declaration_set_property(stateful.get(), "b", on_state, sink("b")));
  guint b = event_producer_declare_and_notify(p, stateful.get(), nullptr, nullptr);
  EXPECT_TRUE(send(p, a, [](ServiceEvent *e) { set(e, "s", std::string("x"), 3); }));
  EXPECT_TRUE(send(p, b, [](ServiceEvent *e) { set(e, "b", gint32{1}, 1); }));  // no key a
  EXPECT_TRUE(event_producer_undeclare_and_notify(p, a, nullptr, nullptr));
  forget(p);
  // Freeing the producer ends the declaration that is still live, with the same reason as the
  // explicit undeclare.
  event_producer_free(p);
  ASSERT_TRUE(event_service_wait_idle(kWait));
  event_service_watch_free(watch);
  // The service's ids, in the order first seen, as A and B.
  std::vector<std::string> lines = w.log.lines();
  // The ids reported by a watch are the service's own and not known beforehand. The first one seen
  // is called A and the next B, and try_emplace leaves a name already given unchanged.
  std::map<std::string, std::string> names;
  for (std::string &line : lines) {
    // The id is the second word. In "declared 12 test producer" it starts at 9 and ends at 11, and
    // the line becomes "declared A test producer".
    std::size_t at = line.find(' ') + 1, end = line.find(' ', at);
    std::string id = line.substr(at, end - at);
    names.try_emplace(id, names.empty() ? "A" : "B");
    line.replace(at, end - at, names[id]);
  }
  (void)a;
  (void)b;
  EXPECT_THAT(lines, ElementsAre("declared A test producer stateless ns:a=1,s=(null)",
                                 "declared B test producer stateful b=0", "event A ns:a=1,s=x",
                                 "ended A 1", "ended B 1"));
}

// A watch with state, logged by the producer's own ids of the declarations.
struct StateWatch {
  Log log;
  // Filled when a declaration is reported and used for the events after it, which carry only the
  // service's id.
  std::map<guint, guint> own;  // the service's id -> the producer's
};

TEST_F(EventServiceTest, WatchWithStateReplaysKnownInstancesBetweenMarks) {
  EventProducer *p = producer();
  DeclarationPtr ports = build({{"port", EVENT_TYPE_INT}, {"b", EVENT_TYPE_BOOL}});
  // State is kept per value of this key, so ports 1 and 2 each have their own last event.
  ASSERT_TRUE(event_declaration_set_instance_key(ports.get(), "port"));
  ASSERT_TRUE(event_declaration_set_property(ports.get(), "b", on_state, sink("b")));
  const guint a = event_producer_declare_and_notify(p, ports.get(), nullptr, nullptr);
  // Declared and never sent: its declared values are no instance's state.
  DeclarationPtr quiet = build({{"q", EVENT_TYPE_BOOL, gint32{1}}});
  ASSERT_TRUE(event_declaration_set_property(quiet.get(), "q", on_state, sink("q")));
  const guint b = event_producer_declare_and_notify(p, quiet.get(), nullptr, nullptr);
  // Without a property this declaration is stateless. Its event was sent before the watch started
  // and must not be replayed.
  const guint c = declare(p, {{"s", EVENT_TYPE_STRING}});
  auto port = [&](gint32 n, gint32 on) {
    return send(p, a, [&](ServiceEvent *e) {
      set(e, "port", n, EVENT_VALUE_INT);
      set(e, "b", on, EVENT_VALUE_BOOL);
    });
  };
  ASSERT_TRUE(port(1, 1));
  ASSERT_TRUE(port(2, 1));
  ASSERT_TRUE(port(1, 0));  // port 1 changed last
  ASSERT_TRUE(
      send(p, c, [](ServiceEvent *e) { set(e, "s", std::string("x"), EVENT_VALUE_STRING); }));
  // The events must have passed through before the watch starts, or one of them could arrive as a
  // new event instead of as state.
  ASSERT_TRUE(event_service_wait_idle(kWait));

  StateWatch w;
  GError *raw = nullptr;
  EventWatch *watch = event_service_watch_new_full(
      nullptr,
      [](const EventWatchDeclaration *d, gpointer data) {
        auto *w = static_cast<StateWatch *>(data);
        w->own[d->declaration_id] = d->producer_declaration_id;
        // Keeps the directory of the test binary out of the log.
        g_autofree gchar *program = g_path_get_basename(d->program);
        w->log.add("declared " + std::to_string(d->producer_declaration_id) + " " + program);
      },
      nullptr,
      [](guint id, ServiceEvent *event, gpointer data) {
        auto *w = static_cast<StateWatch *>(data);
        // The operation distinguishes replayed state from events sent after the watch was started.
        const bool state = event_get_operation(event) == EVENT_OPERATION_INITIALIZED;
        w->log.add((state ? "state " : "event ") + std::to_string(w->own[id]) + " " +
                   describe(event));
        event_free(event);
      },
      [](EventWatchReplay mark, gpointer data) {
        static_cast<StateWatch *>(data)->log.add(mark == EVENT_WATCH_REPLAY_BEGIN ? "begin"
                                                                                  : "end");
      },
      &w, &raw);
  ErrorPtr error(raw);
  ASSERT_TRUE(watch) << error->message;
  // Sent after the watch was created, so it has to be logged as an event, and after the end mark.
  ASSERT_TRUE(port(2, 0));
  ASSERT_TRUE(event_service_wait_idle(kWait));
  event_service_watch_free(watch);
  const std::string A = std::to_string(a), B = std::to_string(b), C = std::to_string(c);
  // The replay lists each declaration followed by its known state. Port 2 comes before port 1,
  // because port 1 changed last, and shows b=0, its latest value and not the earlier 1. The second
  // declaration was never sent and the third has no state, so both stand alone.
  EXPECT_THAT(
      w.log.lines(),
      ElementsAre("begin", "declared " + A + " event_service_test", "state " + A + " port=2,b=1",
                  "state " + A + " port=1,b=0", "declared " + B + " event_service_test",
                  "declared " + C + " event_service_test", "end", "event " + A + " port=2,b=0"));
}

void free_watch_inside(guint, ServiceEvent *event, gpointer p) {
  event_free(event);
  auto *slot = static_cast<std::pair<EventWatch *, std::atomic<int>> *>(p);
  ++slot->second;
  // Clears the slot and frees the watch from inside its own callback. Were a second event
  // delivered all the same, it would raise the count.
  event_service_watch_free(std::exchange(slot->first, nullptr));
}

TEST_F(EventServiceTest, WatchFreedInsideItsCallbackGetsNothingMore) {
  EventProducer *p = producer();
  guint id = declare(p, {{"a", EVENT_TYPE_INT, 1}});
  std::pair<EventWatch *, std::atomic<int>> slot{nullptr, 0};
  slot.first =
      event_service_watch_new(nullptr, nullptr, nullptr, free_watch_inside, &slot, nullptr);
  ASSERT_TRUE(slot.first);
  // Both events are queued before the first callback can run, so the second is already waiting
  // when the watch is freed. It must be dropped, leaving the count at 1.
  event_service_pause();
  EXPECT_TRUE(send(p, id));
  EXPECT_TRUE(send(p, id));
  event_service_resume();
  ASSERT_TRUE(event_service_wait_idle(kWait));
  EXPECT_EQ(slot.second, 1);
  EXPECT_EQ(slot.first, nullptr);
}

TEST_F(EventServiceTest, StatusCountsLiveIdsAndAcceptedEvents) {
  // The figures are compared as differences, since the service may have other clients and a
  // history from earlier tests. That is also why the clients are only required to number at least
  // one.
  EventServiceStatus before;
  ASSERT_TRUE(event_service_query_status(&before, nullptr));
  EXPECT_GE(before.clients, 1u);
  EventProducer *p = producer();
  guint id = declare(p, {{"a", EVENT_TYPE_INT, 1}});
  subscribe(consumer(), {}, sink("c"));
  EXPECT_TRUE(send(p, id));
  EXPECT_TRUE(send(p, id));
  EXPECT_TRUE(send(p, id));
  settle();
  EventServiceStatus after;
  ASSERT_TRUE(event_service_query_status(&after, nullptr));
  EXPECT_EQ(after.declarations, before.declarations + 1);
  EXPECT_EQ(after.subscriptions, before.subscriptions + 1);
  // Counts events accepted from the producer, three here.
  EXPECT_EQ(after.events, before.events + 3);
  if (embedded()) {
    EXPECT_STREQ(event_service_backend_name(), "embedded");
    // In process there is nothing to connect to, so no address is given.
    EXPECT_EQ(event_service_backend_address(), nullptr);
  }
}

}  // namespace
