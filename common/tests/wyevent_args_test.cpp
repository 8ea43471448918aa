// The argument forms of the wyevent command and the MQTT bridge: filters,
// items, and the line and JSON forms of received events.
#include "wyevent_args.h"

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "event_service_testing.h"
#include "event_service_watch.h"
#include "wyevent_format.h"

// Checks the argument parsers and the event formatters against exact expected text. Vectors of C
// strings go through parse() into an owning set, which the tests read back with find() and
// text_of() or wrap into an event whose line or JSON form is compared as a whole. Refused
// arguments sit in one table that drives a parameterized test, so a message changed in the parser
// has to change there too. GTimeVal is deprecated in GLib, which is why warnings stay off down to
// the matching end macro.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

// Deleters that let unique_ptr own library objects. A unique_ptr does not run its deleter on a
// null pointer, so a parser that returns NULL on failure needs no special handling here.
struct SetFree {
  void operator()(WYEventKeyValueSet *set) const { wy_event_key_value_set_free(set); }
};
struct EventFree {
  void operator()(WYEvent *event) const { wy_event_free(event); }
};
using SetPtr = std::unique_ptr<WYEventKeyValueSet, SetFree>;
using EventPtr = std::unique_ptr<WYEvent, EventFree>;
using CharPtr = std::unique_ptr<gchar, decltype(&g_free)>;

// Runs a parser on args; the error is kept for the caller to check.
template <typename Parse>
SetPtr parse(Parse parser, const std::vector<const char *> &args, GError **error) {
  // An empty vector may give a null data() pointer; the count is 0 then, and the parsers do not
  // read the array.
  return SetPtr(parser(args.data(), static_cast<gint>(args.size()), error));
}

// Looks a key up through a temporary pair that is freed before returning. The result stays nullptr
// when the key is not there. Callers read the element while the set is alive and do not free it.
// The cast is needed because the lookup takes a non-const set.
const ValueElement *find(const WYEventKeyValueSet *set, const char *ns, const char *key) {
  NameSpaceKeyPair *pair = name_space_key_pair_new(ns, key);
  ValueElement *element = nullptr;
  wy_event_key_value_set_lookup_value_element(const_cast<WYEventKeyValueSet *>(set), pair, &element,
                                              nullptr);
  name_space_key_pair_free(pair);
  return element;
}

// The text is copied into the std::string before the allocated one is freed at the end of the
// function.
std::string text_of(const ValueElement *element) {
  CharPtr text(value_element_to_string(element), g_free);
  return text.get();
}

// No arguments is a valid filter, so the result is a set without keys and not the NULL that a
// refused argument gives.
TEST(ArgsFilter, NoArgumentsMakeAnEmptySet) {
  GError *error = nullptr;
  SetPtr set = parse(wyevent_args_parse_filter, {}, &error);
  ASSERT_TRUE(set);
  EXPECT_EQ(g_hash_table_size(set->table), 0u);
}

TEST(ArgsFilter, KeysAloneAndKeysWithTheirValueText) {
  GError *error = nullptr;
  // Four forms: a key alone with and without a namespace, a value that itself holds '=' and ':',
  // and an empty value. The colon in "a=b:c" is not taken for a second namespace because only the
  // text before the first '=' is split as a key.
  SetPtr set = parse(wyevent_args_parse_filter,
                     {"tns1:port", "active", "tns1:name=a=b:c", "tns1:empty="}, &error);
  // The streamed message is evaluated only when the assertion fails, and then the parser has set
  // error; on success error is still null and is not touched.
  ASSERT_TRUE(set) << error->message;
  EXPECT_EQ(g_hash_table_size(set->table), 4u);
  const ValueElement *port = find(set.get(), "tns1", "port");
  ASSERT_TRUE(port);
  // A key without '=' is stored with no value, which asks only for its presence.
  EXPECT_FALSE(port->defined);
  const ValueElement *active = find(set.get(), nullptr, "active");
  ASSERT_TRUE(active);
  EXPECT_FALSE(active->defined);
  // The value is everything after the first '=', compared as text.
  const ValueElement *name = find(set.get(), "tns1", "name");
  ASSERT_TRUE(name && name->defined);
  EXPECT_EQ(text_of(name), "a=b:c");
  const ValueElement *empty = find(set.get(), "tns1", "empty");
  // A trailing '=' gives a value that is defined but empty, which is not the same as the undefined
  // value of a key alone.
  ASSERT_TRUE(empty && empty->defined);
  EXPECT_EQ(text_of(empty), "");
}

// What an expression from filter arguments lets through, by the service's own
// rule: the value's text, the namespace when one is given, every entry.
TEST(ArgsExpression, MatchesAsTheServiceComparesText) {
  // One word for each kind of condition: namespace and value, key alone, and value without a
  // namespace. The double is written with six decimals because the comparison is between texts;
  // "level=2.5" would not equal "2.500000".
  const std::vector<const char *> words = {"tns1:port=3", "active", "level=2.500000"};
  GError *error = nullptr;
  std::unique_ptr<SubscribeExpression, decltype(&subscribe_expression_free)> expression(
      wyevent_args_parse_expression(words.data(), static_cast<gint>(words.size()), &error),
      subscribe_expression_free);
  ASSERT_TRUE(expression) << error->message;
  struct Case {
    const char *name;
    const char *port_ns;
    gint32 port;
    bool active_set;  // active unset still has the key
    gdouble level;
    bool matches;
  };
  // The first row satisfies all three words and the later rows change one thing each. With six
  // decimals 2.5000001 prints as 2.500000 and still matches, while 2.500001 keeps its last digit
  // and does not.
  const Case cases[] = {
      {"AllThere", "tns1", 3, true, 2.5, true},
      {"UnsetKeyStillThere", "tns1", 3, false, 2.5, true},
      {"OtherValue", "tns1", 4, true, 2.5, false},
      {"OtherNamespace", "tt", 3, true, 2.5, false},
      {"DoubleBySixDecimals", "tns1", 3, true, 2.5000001, true},
      {"DoubleOtherText", "tns1", 3, true, 2.500001, false},
  };
  for (const Case &c : cases) {
    ServiceEvent *event = event_service_event_new(1, 0);
    // The filter gives port a namespace, so an event with port under "tt" fails even though name
    // and value agree.
    event_service_event_append(event, c.port_ns, "port", EVENT_TYPE_INT, &c.port, nullptr);
    const gboolean on = TRUE;
    // The filter word "active" has no namespace, yet it has to match this key under tns1. A null
    // value appends the key unset, which is enough for a condition on the key alone.
    event_service_event_append(event, "tns1", "active", EVENT_TYPE_BOOL,
                               c.active_set ? &on : nullptr, nullptr);
    event_service_event_append(event, nullptr, "level", EVENT_TYPE_DOUBLE, &c.level, nullptr);
    EXPECT_EQ(subscribe_expression_matches(expression.get(), event), c.matches) << c.name;
    // Each round builds its own event and frees it here; the expression is reused for all of them.
    event_free(event);
  }
  // Only port is present in this event. Its value fits, but one satisfied condition is not enough:
  // active and level are missing.
  ServiceEvent *without_active = event_service_event_new(1, 0);
  const gint32 port = 3;
  event_service_event_append(without_active, "tns1", "port", EVENT_TYPE_INT, &port, nullptr);
  EXPECT_FALSE(subscribe_expression_matches(expression.get(), without_active));
  // A null expression or a null event is expected to give no match, not to match everything.
  EXPECT_FALSE(subscribe_expression_matches(nullptr, without_active));
  EXPECT_FALSE(subscribe_expression_matches(expression.get(), nullptr));
  event_free(without_active);
}

TEST(ArgsItems, EveryTypeWithItsTag) {
  GError *error = nullptr;
  // The name ends at the first '=' and the type at the first ':' after it, so
  // "tns1:label=string:a:b=c" has the type string and the value "a:b=c". For the element, only the
  // trailing ":data" is taken off; the colons inside the XML remain part of the value.
  SetPtr set = parse(
      wyevent_args_parse_items,
      {"tns1:port=int:-3:source", "tns1:active=bool:true:data", "on=bool:0", "level=double:1.5",
       "tns1:label=string:a:b=c", "blank=string:", "tt:cfg=element:<tt:a x=\"1\">t</tt:a>:data"},
      &error);
  ASSERT_TRUE(set) << error->message;
  // What one parsed item must look like; ns is nullptr for a key without a namespace, and source
  // and data are the two tags.
  struct Expect {
    const char *ns, *key;
    WYEventValueType type;
    const char *text;
    bool source, data;
  };
  // The texts are those of value_element_to_string, not of the arguments: "true" comes back as "1"
  // and "1.5" as "1.500000".
  const Expect expected[] = {
      {"tns1", "port", WY_VALUE_TYPE_INT, "-3", true, false},
      {"tns1", "active", WY_VALUE_TYPE_BOOL, "1", false, true},
      {nullptr, "on", WY_VALUE_TYPE_BOOL, "0", false, false},
      {nullptr, "level", WY_VALUE_TYPE_DOUBLE, "1.500000", false, false},
      {"tns1", "label", WY_VALUE_TYPE_STRING, "a:b=c", false, false},
      {nullptr, "blank", WY_VALUE_TYPE_STRING, "", false, false},
      {"tt", "cfg", WY_VALUE_TYPE_ELEMENT, "<tt:a x=\"1\">t</tt:a>", false, true},
  };
  // Comparing the size first shows that the set holds no key beyond those in the table, which the
  // lookups below would not notice.
  EXPECT_EQ(g_hash_table_size(set->table), G_N_ELEMENTS(expected));
  for (const Expect &e : expected) {
    // Adds the key name to each failure message of this round.
    SCOPED_TRACE(e.key);
    const ValueElement *element = find(set.get(), e.ns, e.key);
    ASSERT_TRUE(element);
    EXPECT_EQ(element->value_type, e.type);
    EXPECT_TRUE(element->defined);
    EXPECT_EQ(text_of(element), e.text);
    EXPECT_EQ(value_element_is_source(element), e.source);
    EXPECT_EQ(value_element_is_data(element), e.data);
  }
  // The two data keys are tns1:active and tt:cfg; port is tagged as source and does not count.
  EXPECT_EQ(wyevent_args_count_data_keys(set.get()), 2u);
}

// Both ends of the 32-bit range are accepted. The first value above it, 2147483648, is refused in
// the table below.
TEST(ArgsItems, IntegerLimits) {
  GError *error = nullptr;
  SetPtr set = parse(wyevent_args_parse_items, {"lo=int:-2147483648", "hi=int:2147483647"}, &error);
  ASSERT_TRUE(set) << error->message;
  EXPECT_EQ(find(set.get(), nullptr, "lo")->int_value, G_MININT32);
  EXPECT_EQ(find(set.get(), nullptr, "hi")->int_value, G_MAXINT32);
}

// One refused call: the arguments, the parser they go to and the complete error message. The name
// also becomes part of the test's name, so it has to be unique and made of letters, digits or
// underscores.
struct BadArgs {
  const char *name;
  bool filter;  // parse_filter, or parse_items
  std::vector<const char *> args;
  const char *message;
};

// Lets GoogleTest print a parameter by its name; without this operator it would dump the raw bytes
// of the struct.
std::ostream &operator<<(std::ostream &out, const BadArgs &c) {
  return out << c.name;
}

// Each message is the quoted argument, a colon and the reason. The quoted form differs from the
// input where that is not printable: a tab shows as \t, and a byte that is not UTF-8 as U+FFFD,
// the bytes ef bf bd. In EmptyInteger the value text is ":source"; taking the tag off leaves "",
// so the message quotes an empty string.
const BadArgs kBadArgs[] = {
    {"UnknownType",
     false,
     {"tns1:port=integer:3"},
     "\"tns1:port=integer:3\": unknown type \"integer\" (int, bool, double, string or element)"},
    {"NoType",
     false,
     {"port=:3"},
     "\"port=:3\": unknown type \"\" (int, bool, double, string or element)"},
    {"NoValue", false, {"port=int"}, "\"port=int\": no value after the type: write int:VALUE"},
    {"NoEquals",
     false,
     {"tns1:port"},
     "\"tns1:port\": expected [NS:]NAME=TYPE:VALUE[:source|:data]"},
    {"UnparsableInteger", false, {"port=int:3x"}, "\"port=int:3x\": \"3x\" is not an integer"},
    {"EmptyInteger", false, {"port=int::source"}, "\"port=int::source\": \"\" is not an integer"},
    {"IntegerOutOfRange",
     false,
     {"port=int:2147483648"},
     "\"port=int:2147483648\": \"2147483648\" is out of range for int (-2147483648 to "
     "2147483647)"},
    {"UnparsableDouble",
     false,
     {"level=double:1.5x"},
     "\"level=double:1.5x\": \"1.5x\" is not a finite number"},
    {"DoubleNotFinite",
     false,
     {"level=double:nan"},
     "\"level=double:nan\": \"nan\" is not a finite number"},
    {"DoubleOverflow",
     false,
     {"level=double:1e999"},
     "\"level=double:1e999\": \"1e999\" is not a finite number"},
    {"DoubleLeadingSpace",
     false,
     {"level=double: 1"},
     "\"level=double: 1\": \" 1\" is not a finite number"},
    {"BadBoolean",
     false,
     {"on=bool:yes"},
     "\"on=bool:yes\": \"yes\" is not a boolean (true, false, 1 or 0)"},
    {"BrokenXml",
     false,
     {"cfg=element:<a><b></a>"},
     "\"cfg=element:<a><b></a>\": \"<a><b></a>\" is not a well-formed XML element"},
    {"XmlText",
     false,
     {"cfg=element:plain"},
     "\"cfg=element:plain\": \"plain\" is not a well-formed XML element"},
    {"EmptyKey", false, {"=int:3"}, "\"=int:3\": empty key name"},
    {"EmptyKeyAfterNamespace", false, {"tns1:=int:3"}, "\"tns1:=int:3\": empty key name"},
    {"EmptyNamespace",
     false,
     {":port=int:3"},
     "\":port=int:3\": bad namespace syntax: empty namespace before ':'"},
    {"TwoNamespaces",
     false,
     {"a:b:port=int:3"},
     "\"a:b:port=int:3\": bad namespace syntax in \"a:b:port\": write NAME or NS:NAME"},
    {"SpaceInNamespace",
     false,
     {"tn s1:port=int:3"},
     "\"tn s1:port=int:3\": namespace \"tn s1\" holds white space, a control character or '='"},
    {"ControlInKey",
     false,
     {"po\trt=int:3"},
     "\"po\\trt=int:3\": key name \"po\\trt\" holds white space, a control character or '='"},
    {"NotUtf8", false, {"port=string:\xff"}, "\"port=string:\xef\xbf\xbd\": not valid UTF-8"},
    {"TwiceInItems",
     false,
     {"tns1:port=int:3", "tns1:port=int:4"},
     "\"tns1:port=int:4\": key tns1:port given twice"},
    // The second argument fails: the first was fine and nothing is kept.
    {"SecondItemFails",
     false,
     {"a=int:1", "b=frob:1"},
     "\"b=frob:1\": unknown type \"frob\" (int, bool, double, string or element)"},
    {"FilterEmptyKey", true, {"=3"}, "\"=3\": empty key name"},
    {"FilterEmptyNamespace",
     true,
     {":port=3"},
     "\":port=3\": bad namespace syntax: empty namespace before ':'"},
    {"FilterTwoNamespaces",
     true,
     {"a:b:c"},
     "\"a:b:c\": bad namespace syntax in \"a:b:c\": write NAME or NS:NAME"},
    {"FilterTwice", true, {"port", "port=3"}, "\"port=3\": key port given twice"},
    {"FilterNotUtf8", true, {"k\xc3"}, "\"k\xef\xbf\xbd\": not valid UTF-8"},
};

class ArgsBad : public testing::TestWithParam<BadArgs> {};

// Checks that a refused argument gives no set, the right domain and code, and the exact message.
// Filter rows then go through the expression parser as well.
TEST_P(ArgsBad, FailsNamingTheArgument) {
  const BadArgs &c = GetParam();
  GError *error = nullptr;
  SetPtr set = c.filter ? parse(wyevent_args_parse_filter, c.args, &error)
                        : parse(wyevent_args_parse_items, c.args, &error);
  // When a later argument fails, the keys already parsed are dropped too, so the caller does not
  // get a partial set.
  EXPECT_FALSE(set);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, WYEVENT_ARGS_ERROR);
  EXPECT_EQ(error->code, WYEVENT_ARGS_ERROR_INVALID);
  EXPECT_STREQ(error->message, c.message);
  g_error_free(error);
  // Only filters have an expression form, so the rows for items end here.
  if (!c.filter) return;
  // The expression for a tool that matches by itself refuses the same way.
  error = nullptr;
  SubscribeExpression *expression =
      wyevent_args_parse_expression(c.args.data(), static_cast<gint>(c.args.size()), &error);
  EXPECT_FALSE(expression);
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->message, c.message);
  g_error_free(error);
}

// Makes one test from each row. The generator returns the row's name, so a failing case can be
// found and run by name.
INSTANTIATE_TEST_SUITE_P(Table, ArgsBad, testing::ValuesIn(kBadArgs),
                         [](const auto &info) { return std::string(info.param.name); });

// An event holding every type, an unset key, tags and text that needs
// escaping, stamped 2026-12-24T08:01:02.000042Z.
EventPtr sample_event() {
  // Parses the tagged and typed keys as items, then adds one unset key by hand, and wraps them all
  // in an event.
  GError *error = nullptr;
  SetPtr set = parse(wyevent_args_parse_items,
                     {"tns1:port=int:3:source", "tns1:active=bool:false:data", "level=double:2.25",
                      "tns1:label=string:a \"b\"\\\nc", "tt:cfg=element:<tt:a x=\"1\">t</tt:a>"},
                     &error);
  // EXPECT is used because the ASSERT macros return without a value, which a function returning
  // EventPtr does not allow.
  EXPECT_TRUE(set) << error->message;
  // The item syntax always needs a value, so the unset key is added directly, with a null value
  // and a type. The key name comes before the namespace in this call.
  EXPECT_TRUE(wy_event_key_value_set_add_key_value(set.get(), "unset", "tns1", nullptr,
                                                   WY_VALUE_TYPE_INT, nullptr));
  // 1798099262 seconds are 20811 whole days and 28862 seconds; the rest is 8 h, 1 min and 2 s. The
  // 42 microseconds become .000042.
  GTimeVal stamp = {1798099262, 42};
  // The local set is freed on return while the event is still read by the tests, so they rely on
  // the event not borrowing from the set.
  return EventPtr(wy_event_new(set.get(), &stamp));
}

// Keys without a namespace come first, then those of tns1 by name, then tt, whatever the order in
// which they were added. The backslash is doubled and the newline becomes \n, which keeps the
// event on one line; double quotes stay as they are.
TEST(ArgsEventText, OneLineSortedByNamespaceAndKey) {
  EventPtr event = sample_event();
  CharPtr line(wyevent_format_event_to_line(event.get()), g_free);
  EXPECT_STREQ(line.get(),
               "2026-12-24T08:01:02.000042Z level=2.250000 (double) tns1:active=0 (bool, data) "
               "tns1:label=a \"b\"\\\\\\nc (string) tns1:port=3 (int, source) tns1:unset (int, "
               "unset) tt:cfg=<tt:a x=\"1\">t</tt:a> (element)");
}

TEST(ArgsEventText, EmptyEventAndOddTimeStamps) {
  SetPtr set(wy_event_key_value_set_new());
  struct Case {
    glong seconds, micros;
    const char *text;
  };
  // Microseconds outside 0 to 999999 are carried into the seconds: 10 s and -1 us give 9.999999 s,
  // and 10 s and 2500000 us give 12.5 s. Seconds too large for a date are printed as a plain
  // number, and when even the sum overflows both parts are printed apart. The large numbers assume
  // a 64-bit glong.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00.000000Z"},
      {10, -1, "1970-01-01T00:00:09.999999Z"},
      {10, 2500000, "1970-01-01T00:00:12.500000Z"},
      {G_MAXLONG, 0, "9223372036854775807.000000"},
      {G_MAXLONG, G_MAXLONG, "9223372036854775807s+9223372036854775807us"},
  };
  // The set is empty, so the line is the time stamp alone, with no space after it.
  for (const Case &c : cases) {
    GTimeVal stamp = {c.seconds, c.micros};
    EventPtr event(wy_event_new(set.get(), &stamp));
    CharPtr line(wyevent_format_event_to_line(event.get()), g_free);
    EXPECT_STREQ(line.get(), c.text);
  }
}

// Keys come in the same order as in the line form. A missing namespace is written as "", an unset
// value as null, and the tag member is left out when there is no tag. Type names keep int, bool
// and element apart from the JSON value they are written as.
TEST(ArgsEventJson, OneObjectWithTypedValues) {
  EventPtr event = sample_event();
  CharPtr json(wyevent_format_event_to_json(event.get()), g_free);
  EXPECT_STREQ(
      json.get(),
      "{\"time\":\"2026-12-24T08:01:02.000042Z\",\"operation\":\"none\",\"producer\":null,\"pid\":"
      "null,\"keys\":["
      "{\"namespace\":\"\",\"key\":\"level\",\"type\":\"double\",\"value\":2.25},"
      "{\"namespace\":\"tns1\",\"key\":\"active\",\"type\":\"bool\",\"value\":false,"
      "\"tag\":\"data\"},"
      "{\"namespace\":\"tns1\",\"key\":\"label\",\"type\":\"string\",\"value\":\"a "
      "\\\"b\\\"\\\\\\nc\"},"
      "{\"namespace\":\"tns1\",\"key\":\"port\",\"type\":\"int\",\"value\":3,\"tag\":\"source\"},"
      "{\"namespace\":\"tns1\",\"key\":\"unset\",\"type\":\"int\",\"value\":null},"
      "{\"namespace\":\"tt\",\"key\":\"cfg\",\"type\":\"element\",\"value\":\"<tt:a "
      "x=\\\"1\\\">t</tt:a>\"}]}");
}

TEST(ArgsEventJson, ParsesBackToTheSameValues) {
  EventPtr event = sample_event();
  CharPtr json(wyevent_format_event_to_json(event.get()), g_free);
  JsonParser *parser = json_parser_new();
  ASSERT_TRUE(json_parser_load_from_data(parser, json.get(), -1, nullptr));
  // The array and the objects in it belong to the parser, which is why it is released only after
  // the loop.
  JsonArray *keys =
      json_object_get_array_member(json_node_get_object(json_parser_get_root(parser)), "keys");
  // Five parsed items and the unset key.
  ASSERT_EQ(json_array_get_length(keys), 6u);
  const WYEventKeyValueSet *set = wy_event_get_key_value_set(event.get());
  for (guint i = 0; i < json_array_get_length(keys); i++) {
    JsonObject *key = json_array_get_object_element(keys, i);
    const char *ns = json_object_get_string_member(key, "namespace");
    const char *name = json_object_get_string_member(key, "key");
    SCOPED_TRACE(name);
    // For level the JSON gives the namespace as "", and the lookup has to find the key that was
    // added with none.
    const ValueElement *element = find(set, ns, name);
    ASSERT_TRUE(element);
    JsonNode *value = json_object_get_member(key, "value");
    // An unset key has a type but no value to compare, so it is handled before the switch on the
    // type.
    if (!element->defined) {
      EXPECT_TRUE(JSON_NODE_HOLDS_NULL(value));
      continue;
    }
    switch (element->value_type) {
      case WY_VALUE_TYPE_INT: EXPECT_EQ(json_node_get_int(value), element->int_value); break;
      case WY_VALUE_TYPE_BOOL:
        // Any non-zero bool_value counts as true, so it is reduced to 0 or 1 before the
        // comparison.
        EXPECT_EQ(json_node_get_boolean(value), element->bool_value != 0);
        break;
      case WY_VALUE_TYPE_DOUBLE:
        EXPECT_EQ(json_node_get_double(value), element->double_value);
        break;
      case WY_VALUE_TYPE_STRING:
        EXPECT_STREQ(json_node_get_string(value), element->string_value);
        break;
      case WY_VALUE_TYPE_ELEMENT:
        EXPECT_STREQ(json_node_get_string(value), element->element_xml);
        break;
    }
  }
  g_object_unref(parser);
}

// Doubles are JSON numbers in their shortest form that reads back bit for
// bit; json-glib's own writer makes "1e+17.0" of 1e17.
TEST(ArgsEventJson, DoublesShortestAndExact) {
  struct Case {
    gdouble value;
    const char *text;
  };
  // Covers large exponents without a stray ".0", a whole number without a decimal point, negative
  // zero, the smallest positive double, and values that need 16 or 17 digits to read back exactly.
  const Case cases[] = {
      {1e17, "1e+17"},
      {1e20, "1e+20"},
      {1e308, "1e+308"},
      {0.1, "0.1"},
      {100, "100"},
      {-0.0, "-0"},
      {5e-324, "5e-324"},
      {G_MAXDOUBLE, "1.7976931348623157e+308"},
      {1.0 / 3, "0.3333333333333333"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    SetPtr set(wy_event_key_value_set_new());
    ASSERT_TRUE(wy_event_key_value_set_add_key_value(set.get(), "d", nullptr, &c.value,
                                                     WY_VALUE_TYPE_DOUBLE, nullptr));
    GTimeVal stamp = {0, 0};
    EventPtr event(wy_event_new(set.get(), &stamp));
    CharPtr json(wyevent_format_event_to_json(event.get()), g_free);
    // The frame around the number is the same for every case, so only the text of the value
    // differs.
    const std::string expected =
        std::string(
            "{\"time\":\"1970-01-01T00:00:00.000000Z\",\"operation\":\"none\","
            "\"producer\":null,\"pid\":null,\"keys\":["
            "{\"namespace\":\"\",\"key\":\"d\",\"type\":"
            "\"double\",\"value\":") +
        c.text + "}]}";
    EXPECT_EQ(json.get(), expected);
    JsonParser *parser = json_parser_new();
    ASSERT_TRUE(json_parser_load_from_data(parser, json.get(), -1, nullptr));
    JsonArray *keys =
        json_object_get_array_member(json_node_get_object(json_parser_get_root(parser)), "keys");
    const gdouble back = json_node_get_double(
        json_object_get_member(json_array_get_object_element(keys, 0), "value"));
    // Passes for -0.0 as well, because 0 and -0 are equal in a floating-point comparison.
    EXPECT_EQ(back, c.value);  // json-glib reads "-0" as the integer 0
    const gdouble read = g_ascii_strtod(c.text, nullptr);
    // Comparing the bytes also catches a lost sign of zero, which the comparison above cannot see.
    EXPECT_EQ(std::memcmp(&read, &c.value, sizeof read), 0) << read;
    g_object_unref(parser);
  }
}

// Both values are added directly because the argument parser refuses them. Bytes that are not
// UTF-8 turn into U+FFFD in the key and in the value, and infinity is written as the string "inf"
// because JSON has no number for it.
TEST(ArgsEventJson, NotUtf8AndNotFiniteStayValidJson) {
  SetPtr set(wy_event_key_value_set_new());
  const gdouble inf = HUGE_VAL;
  ASSERT_TRUE(wy_event_key_value_set_add_key_value(set.get(), "s\xff", nullptr, "x\xfe",
                                                   WY_VALUE_TYPE_STRING, nullptr));
  ASSERT_TRUE(wy_event_key_value_set_add_key_value(set.get(), "d", nullptr, &inf,
                                                   WY_VALUE_TYPE_DOUBLE, nullptr));
  GTimeVal stamp = {0, 0};
  EventPtr event(wy_event_new(set.get(), &stamp));
  CharPtr json(wyevent_format_event_to_json(event.get()), g_free);
  EXPECT_TRUE(g_utf8_validate(json.get(), -1, nullptr));
  EXPECT_STREQ(json.get(),
               "{\"time\":\"1970-01-01T00:00:00.000000Z\",\"operation\":\"none\",\"producer\":null,"
               "\"pid\":null,\"keys\":["
               "{\"namespace\":\"\",\"key\":\"d\",\"type\":\"double\",\"value\":\"inf\"},"
               "{\"namespace\":\"\",\"key\":\"s\xef\xbf\xbd\",\"type\":\"string\",\"value\":"
               "\"x\xef\xbf\xbd\"}]}");
}

}  // namespace

G_GNUC_END_IGNORE_DEPRECATIONS
