// Topics and payloads of wyevent-mqtt, from declarations and events built as
// the service hands them over.
#include "mapping.h"

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <string>
#include <vector>

#include "service_events.h"

namespace {

using wymqtt::Declaration;
using wymqtt_test::build;
using wymqtt_test::declare;
using wymqtt_test::K;
using wymqtt_test::kData;
using wymqtt_test::kElementData;
using wymqtt_test::kSource;
using EventPtr = wymqtt_test::ServiceEventPtr;

struct TopicCase {
  const gchar *name;
  std::vector<K> keys;  // declared and sent alike
  const gchar *topic;
};

void PrintTo(const TopicCase &c, std::ostream *os) {
  *os << c.name;
}

class Topic : public testing::TestWithParam<TopicCase> {};

// The prefix holds a slash of its own, which stays a separator, while a slash inside a value is
// escaped. Declaration and event come from one key list, so a row fixes both.
TEST_P(Topic, FromPlainStringsThenSources) {
  const TopicCase &c = GetParam();
  const Declaration declaration = declare(c.keys);
  EventPtr event = build(c.keys);
  EXPECT_EQ(wymqtt::event_topic("cam/1", declaration, event.get()), c.topic);
}

// The levels are the prefix, onvif-ej, the plain string values and then the source values, the
// first of which is marked with &. That is why a value's own leading & becomes %26, while a later
// one, as in "&u&", stays. Natural order puts topic2 before topic10, which a comparison by
// character would turn round, so the second row reads RuleEngine, LineDetector, acme:Fence.
// Escaping works on bytes: the invalid \xff becomes %FF, but a valid é is kept. An empty source
// still gives its level, so "" and "z" end as &/z.
const TopicCase kTopicCases[] = {
    {"no plain keys: the application and its number, then & and the sources",
     {{"tns1", "Port", EVENT_TYPE_INT, kSource, "3"}, {"tns1", "On", EVENT_TYPE_BOOL, kData, "1"}},
     "cam/1/onvif-ej/myapp/1/&3"},
    {"plain strings by namespace, then key in natural order; tns1 dropped, other aliases kept",
     {{nullptr, "topic10", EVENT_TYPE_STRING, nullptr, "acme:Fence"},
      {nullptr, "topic2", EVENT_TYPE_STRING, nullptr, "LineDetector"},
      {nullptr, "topic1", EVENT_TYPE_STRING, nullptr, "tns1:RuleEngine"},
      {"tt", "A", EVENT_TYPE_STRING, nullptr, "last"},
      {nullptr, "Id", EVENT_TYPE_INT, kSource, "1"},
      {nullptr, "Name", EVENT_TYPE_STRING, kSource, "MyImportantFence1"}},
     "cam/1/onvif-ej/RuleEngine/LineDetector/acme:Fence/last/&1/MyImportantFence1"},
    {"plain non-strings and unset strings give no level; no sources, no &",
     {{"tns1", "Device", EVENT_TYPE_STRING, nullptr, "Trigger"},
      {"tns1", "Level", EVENT_TYPE_INT, nullptr, "5"},
      {"tns1", "Unset", EVENT_TYPE_STRING, nullptr, nullptr}},
     "cam/1/onvif-ej/Trigger"},
    {"sources by namespace then name, every type",
     {{"tns1", "Topic", EVENT_TYPE_STRING, nullptr, "VideoSource"},
      {"tt", "Token", EVENT_TYPE_STRING, kSource, "vs1"},
      {"tns1", "Ratio", EVENT_TYPE_DOUBLE, kSource, "0.1"},
      {"tns1", "On", EVENT_TYPE_BOOL, kSource, "1"},
      {"tns1", "Channel", EVENT_TYPE_INT, kSource, "-2"},
      {"tns1", "Motion", EVENT_TYPE_BOOL, kData, "0"}},
     "cam/1/onvif-ej/VideoSource/&-2/true/0.1/vs1"},
    {"wildcards, separators, percent and a leading & escaped",
     {{nullptr, "T", EVENT_TYPE_STRING, nullptr, "a/b+c#d%e"},
      {nullptr, "U", EVENT_TYPE_STRING, nullptr, "&u&"},
      {nullptr, "S", EVENT_TYPE_STRING, kSource, "#"},
      {nullptr, "V", EVENT_TYPE_STRING, kSource, "&v"}},
     "cam/1/onvif-ej/a%2Fb%2Bc%23d%25e/%26u&/&%23/%26v"},
    {"control characters, noncharacters and bytes that are not UTF-8 escaped, UTF-8 kept",
     {{nullptr, "T", EVENT_TYPE_STRING, nullptr, "tab\there\x7f\xc2\x85"},
      {nullptr, "U", EVENT_TYPE_STRING, nullptr, "caf\xc3\xa9 \xff\xfe"},
      {nullptr, "V", EVENT_TYPE_STRING, kSource,
       "\xef\xbf\xbf\xef\xbf\xbe\xef\xb7\x90\xf0\x9f\xbf\xbf\xef\xbf\xbd"}},
     "cam/1/onvif-ej/tab%09here%7F%C2%85/caf\xc3\xa9 %FF%FE/"
     "&%EF%BF%BF%EF%BF%BE%EF%B7%90%F0%9F%BF%BF\xef\xbf\xbd"},
    {"empty values are empty levels",
     {{nullptr, "T", EVENT_TYPE_STRING, nullptr, ""},
      {nullptr, "S", EVENT_TYPE_STRING, kSource, ""},
      {nullptr, "Z", EVENT_TYPE_STRING, kSource, "z"}},
     "cam/1/onvif-ej//&/z"},
    {"an element source is its XML text",
     {{nullptr, "T", EVENT_TYPE_STRING, nullptr, "x"},
      {nullptr, "E", EVENT_TYPE_STRING, kSource, "<a b=\"1\"/>"}},
     "cam/1/onvif-ej/x/&<a b=\"1\"%2F>"},
};

// Without an instantiation the TEST_P above would run none of its rows.
INSTANTIATE_TEST_SUITE_P(Mapping, Topic, testing::ValuesIn(kTopicCases));

// An empty prefix adds no level and no leading slash, for event topics and the status topic alike.
TEST(Mapping, ApplicationNameIsEscapedNeverAProcessIdAndPrefixMayBeEmpty) {
  EventPtr keys = build({{nullptr, "S", EVENT_TYPE_INT, kSource, "1"}});
  Declaration d = wymqtt::declaration_from_keys(12, "a/b #1 Producer", 1, false, keys.get());
  // The 3 given here is the level after the application, used because the keys hold no plain
  // string. The declaration's id, 12, does not show in the topic.
  wymqtt::set_unnamed_path(d, 3);
  EXPECT_EQ(wymqtt::event_topic("", d, keys.get()), "onvif-ej/a%2Fb %231/3/&1");
  // An application that did not name itself is its program; without one, no
  // process id either.
  d = wymqtt::declaration_from_keys(12, "External application: 28601 Producer", 28601, false,
                                    keys.get(), "motiond");
  // A process id differs from one start to the next, and a topic built on it would change with it.
  // The program name passed last takes its place.
  EXPECT_EQ(d.application, "motiond");
  d = wymqtt::declaration_from_keys(12, "External application: 28601 Producer", 28601, false,
                                    keys.get());
  // With no program name given, the fixed word "application" stands in.
  EXPECT_EQ(d.application, "application");
  EXPECT_EQ(wymqtt::status_topic(""), "status");
  EXPECT_EQ(wymqtt::status_topic("site/cam"), "site/cam/status");
}

// Port is declared as 1 but sent as 9, and the topic carries 9. Name sorts before Port, so its
// unset value is the empty level right after the &.
TEST(Mapping, SourceValuesComeFromTheEventAndUnsetOnesAreEmpty) {
  const std::vector<K> keys = {{nullptr, "Port", EVENT_TYPE_INT, kSource, "1"},
                               {nullptr, "Name", EVENT_TYPE_STRING, kSource, nullptr}};
  const Declaration d = declare(keys);
  EventPtr event = build({{nullptr, "Name", EVENT_TYPE_STRING, kSource, nullptr},
                          {nullptr, "Port", EVENT_TYPE_INT, kSource, "9"}});
  EXPECT_EQ(wymqtt::event_topic("p", d, event.get()), "p/onvif-ej/myapp/1/&/9");
}

// The fraction of a second is a field of its own, since it decides whether UtcTime has decimals at
// all.
struct PayloadCase {
  const gchar *name;
  std::vector<K> keys;
  glong micro;
  const gchar *payload;
};

void PrintTo(const PayloadCase &c, std::ostream *os) {
  *os << c.name;
}

class Payload : public testing::TestWithParam<PayloadCase> {};

// The text is compared byte for byte, so member order and spacing count too. Parsing it with
// json-glib afterwards makes sure that the expected text is itself valid JSON.
TEST_P(Payload, IsTheJsonOfSourceAndData) {
  const PayloadCase &c = GetParam();
  const Declaration declaration = declare(c.keys);
  // These seconds are the 2023-11-14T22:13:20Z of each expected payload; the row adds its
  // microseconds.
  EventPtr event = build(c.keys, 1700000000, c.micro);
  const std::string payload = wymqtt::event_payload(declaration, event.get());
  EXPECT_EQ(payload, c.payload);
  g_autoptr(JsonParser) parser = json_parser_new();
  EXPECT_TRUE(json_parser_load_from_data(parser, payload.data(), payload.size(), nullptr))
      << payload;
}

// Keys are written in order of name, so Count comes before Level though it is listed after it.
// Zero microseconds give no fraction, 250 give the six digits .000250. JSON has no infinity, hence
// null. Inside an element, the repeated tt:P children gather in one array, attribute values stay
// strings, and the xmlns declaration is left out. Mixed has an attribute besides its text, so it
// needs an object with #text, whereas Name can be a bare string.
const PayloadCase kPayloadCases[] = {
    {"numbers and booleans unquoted, plain keys left out",
     {{"tns1", "Port", EVENT_TYPE_INT, kSource, "3"},
      {"tns1", "Topic", EVENT_TYPE_STRING, nullptr, "t"},
      {"tns1", "Active", EVENT_TYPE_BOOL, kData, "1"},
      {"tns1", "Level", EVENT_TYPE_DOUBLE, kData, "0.1"},
      {"tns1", "Count", EVENT_TYPE_INT, kData, "-7"}},
     0,
     R"({"UtcTime":"2023-11-14T22:13:20Z","Source":{"Port":3},)"
     R"("Data":{"Active":true,"Count":-7,"Level":0.1}})"},
    {"microseconds, escaped strings, no keys of a kind",
     {{nullptr, "Say", EVENT_TYPE_STRING, kData, "\"q\"\\\n\x01\xff"}},
     250,
     R"({"UtcTime":"2023-11-14T22:13:20.000250Z","Source":{},)"
     R"("Data":{"Say":"\"q\"\\\n\u0001\ufffd"}})"},
    {"unset values and non-finite doubles are null",
     {{nullptr, "S", EVENT_TYPE_STRING, kSource, nullptr},
      {nullptr, "D", EVENT_TYPE_DOUBLE, kData, "inf"}},
     0,
     R"({"UtcTime":"2023-11-14T22:13:20Z","Source":{"S":null},"Data":{"D":null}})"},
    {"element values as objects: @attributes, #text, text-only children as strings, arrays",
     {{nullptr, "Box", EVENT_TYPE_STRING, kElementData,
       R"(<tt:Shape xmlns:tt="urn:tt" kind="box" a="1"><tt:P x="1"/><tt:P x="2"/>)"
       R"(<Name>n &amp; m</Name><Empty/><Mixed k="v">t</Mixed></tt:Shape>)"}},
     0,
     R"({"UtcTime":"2023-11-14T22:13:20Z","Source":{},"Data":{"Box":{"tt:Shape":)"
     R"({"@a":"1","@kind":"box","tt:P":[{"@x":"1"},{"@x":"2"}],"Name":"n & m","Empty":"",)"
     R"("Mixed":{"@k":"v","#text":"t"}}}}})"},
    {"an element holding only text is that text",
     {{nullptr, "Box", EVENT_TYPE_STRING, kElementData, "<C>one</C>"}},
     0,
     R"({"UtcTime":"2023-11-14T22:13:20Z","Source":{},"Data":{"Box":{"C":"one"}}})"},
    {"element text that does not parse is a string",
     {{nullptr, "Box", EVENT_TYPE_STRING, kElementData, "<a><b></a>"}},
     0,
     R"({"UtcTime":"2023-11-14T22:13:20Z","Source":{},"Data":{"Box":"<a><b></a>"}})"},
};

INSTANTIATE_TEST_SUITE_P(Mapping, Payload, testing::ValuesIn(kPayloadCases));

// The keys are given as tt b, then tns1 a, and come back with a first. An element key has the data
// role like any other data key and is told apart by its element flag.
TEST(Mapping, DeclarationKeepsRolesTypesAndOrder) {
  const Declaration d = declare({{"tt", "b", EVENT_TYPE_STRING, kElementData, nullptr},
                                 {"tns1", "a", EVENT_TYPE_INT, kSource, "1"}},
                                3, false);
  EXPECT_EQ(d.id, 3u);
  // The producer keeps the full name with its " Producer" ending, which is dropped for the
  // application level of a topic.
  EXPECT_EQ(d.producer, "myapp Producer");
  EXPECT_EQ(d.pid, 42u);
  EXPECT_FALSE(d.stateful);
  // An ASSERT, because the checks below index both keys.
  ASSERT_EQ(d.keys.size(), 2u);
  EXPECT_EQ(d.keys[0].name, "a");
  EXPECT_EQ(d.keys[0].role, wymqtt::Role::kSource);
  EXPECT_EQ(d.keys[1].name_space, "tt");
  EXPECT_EQ(d.keys[1].role, wymqtt::Role::kData);
  EXPECT_TRUE(d.keys[1].element);
}

}  // namespace
