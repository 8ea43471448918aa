// Inbound MQTT payloads read into event keys, and the ones refused.
#include "inbound.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using wymqtt::InboundEvent;
using wymqtt::Role;

// The six keys come back sorted by name across Source and Data together, so the indexes below
// follow Big, Box, Level, Name, On, Port and not the order of the payload. A top-level Topic is
// passed over here, whereas a key of that name inside Data is refused.
TEST(Inbound, ReadsTimeSourceAndDataWithTheirTypes) {
  InboundEvent in;
  std::string error;
  ASSERT_TRUE(wymqtt::parse_inbound(
      R"({"UtcTime":"2023-11-14T22:13:20.25Z","Topic":"ignored","Source":{"Port":3,"Name":"a"},)"
      R"("Data":{"On":true,"Level":0.5,"Big":4294967296.0,"Gone":null,)"
      R"("Box":{"tt:Shape":{"@kind":"b<x","tt:P":[{"@x":1},{"@x":2}],"Name":"n & m"}}}})",
      &in, &error))
      << error;
  EXPECT_TRUE(in.has_time);
  // 22:13:20 UTC on 2023-11-14 is 1700000000 seconds after the start of 1970, and the fraction .25
  // becomes 250000 microseconds.
  EXPECT_EQ(in.seconds, 1700000000);
  EXPECT_EQ(in.microseconds, 250000);
  // Source has two members and Data five; Gone is null, which leaves six. This has to be an
  // ASSERT, since the lines below index up to 5.
  ASSERT_EQ(in.keys.size(), 6u);  // ordered by name, the null left out
  EXPECT_EQ(in.keys[0].name, "Big");
  // The value is 2 to the power of 32. Its ".0" makes it a double; an integer of that size would
  // be refused for not fitting 32 bits.
  EXPECT_EQ(in.keys[0].type, EVENT_TYPE_DOUBLE);
  EXPECT_EQ(in.keys[0].double_value, 4294967296.0);
  EXPECT_EQ(in.keys[1].name, "Box");
  EXPECT_TRUE(in.keys[1].element);
  // A member starting with @ becomes an attribute, an array repeats its element once per item, and
  // markup characters in values are escaped. The number 1 in "@x" is written as the text "1".
  EXPECT_EQ(in.keys[1].text, R"(<tt:Shape kind="b&lt;x"><tt:P x="1"></tt:P><tt:P x="2"></tt:P>)"
                             R"(<Name>n &amp; m</Name></tt:Shape>)");
  EXPECT_EQ(in.keys[2].name, "Level");
  EXPECT_EQ(in.keys[2].double_value, 0.5);
  EXPECT_EQ(in.keys[3].name, "Name");
  EXPECT_EQ(in.keys[3].role, Role::kSource);
  EXPECT_EQ(in.keys[3].text, "a");
  EXPECT_EQ(in.keys[4].name, "On");
  EXPECT_EQ(in.keys[4].type, EVENT_TYPE_BOOL);
  EXPECT_TRUE(in.keys[4].bool_value);
  EXPECT_EQ(in.keys[5].name, "Port");
  EXPECT_EQ(in.keys[5].type, EVENT_TYPE_INT);
  EXPECT_EQ(in.keys[5].int_value, 3);
}

// A shape depends on the type and the role of a key. The value does not count, nor does a null
// UtcTime: {"x":1} and {"x":7} in Data have equal shapes.
TEST(Inbound, EmptyObjectIsAnEventWithoutKeysAndShapesTellTypesApart) {
  InboundEvent a, b, c;
  std::string error;
  ASSERT_TRUE(wymqtt::parse_inbound("{}", &a, &error));
  EXPECT_FALSE(a.has_time);
  EXPECT_TRUE(a.keys.empty());
  ASSERT_TRUE(wymqtt::parse_inbound(R"({"Data":{"x":1}})", &b, &error));
  ASSERT_TRUE(wymqtt::parse_inbound(R"({"Data":{"x":"1"}})", &c, &error));
  EXPECT_NE(wymqtt::inbound_shape(b), wymqtt::inbound_shape(c));
  ASSERT_TRUE(wymqtt::parse_inbound(R"({"Source":{"x":1}})", &c, &error));
  EXPECT_NE(wymqtt::inbound_shape(b), wymqtt::inbound_shape(c));
  // c has been parsed into twice before, so the equality below also needs the string x and the
  // Source x of those rounds to be gone from it.
  ASSERT_TRUE(wymqtt::parse_inbound(R"({"Data":{"x":7},"UtcTime":null})", &c, &error));
  EXPECT_EQ(wymqtt::inbound_shape(b), wymqtt::inbound_shape(c));
}

// The payload is a std::string because some rows build theirs at run time, by repeating a
// character.
struct Malformed {
  const gchar *name;
  std::string payload;
  const gchar *error;  // the start of the reason
};

// gtest finds this by argument type and prints the name when a row fails, instead of dumping the
// bytes of the struct.
void PrintTo(const Malformed &c, std::ostream *os) {
  *os << c.name;
}

class InboundMalformed : public testing::TestWithParam<Malformed> {};

// Just the start of the reason is compared, so a row may leave out details such as the byte
// position. A reason shorter than the expected start fails as well, because substr then returns
// all of it.
TEST_P(InboundMalformed, IsRefusedWithItsReason) {
  InboundEvent in;
  std::string error;
  EXPECT_FALSE(wymqtt::parse_inbound(GetParam().payload, &in, &error));
  EXPECT_EQ(error.substr(0, strlen(GetParam().error)), GetParam().error) << error;
}

// Byte positions count from 0: in {"Data":{"a":1,}} the brace after the comma is byte 15, and a
// text cut short is reported at its length, 8 in the second row. The large payload has 14 bytes
// before its 307200 x's and 3 after them, 307217 in all. A hundred nested arrays are refused for
// their depth, not for being no object, so depth is checked before the kind of value.
const Malformed kMalformed[] = {
    {"empty", "", "payload is not JSON (at byte 0)"},
    {"not JSON", "{\"Data\":", "payload is not JSON (at byte 8)"},
    {"not an object", "[1,2]", "payload is not a JSON object"},
    {"trailing comma", "{\"Data\":{\"a\":1,}}", "payload is not JSON (at byte 15)"},
    {"a lone surrogate", "{\"Data\":{\"a\":\"\\ud800\"}}", "payload is not JSON"},
    {"a number JSON does not have", "{\"Data\":{\"a\":01}}", "payload is not JSON"},
    {"text after the value", "{} {}", "payload is not JSON (at byte 3)"},
    {"not UTF-8", "{\"Data\":{\"a\":\"\xff\"}}", "payload is not UTF-8"},
    {"too deep", std::string(100, '[') + std::string(100, ']'), "payload nests deeper than 32"},
    {"too deep in a string still counts nothing",
     "{\"Data\":{\"a\":\"" + std::string(100, '[') + "\"}} x", "payload is not JSON"},
    {"too large", "{\"Data\":{\"a\":\"" + std::string(300 * 1024, 'x') + "\"}}",
     "payload of 307217 bytes is over the limit of 262144"},
    {"Data not an object", R"({"Data":[1]})", "Data is not an object"},
    {"an array value", R"({"Data":{"a":[1]}})", "key a: arrays are not supported"},
    {"a key without a name", R"({"Source":{"":1}})", "Source has a key without a name"},
    {"a key twice", R"({"Source":{"a":1},"Data":{"a":2}})", "key a occurs twice"},
    {"a member twice in one object", R"({"Data":{"a":1,"b":2,"a":3}})",
     "member \"a\" occurs twice in one object"},
    {"a member twice, once escaped", R"({"Data":{"a":1,"\u0061":3}})",
     "member \"a\" occurs twice in one object"},
    {"an integer beyond 64 bits", R"({"Data":{"a":99999999999999999999}})",
     "integer 99999999999999999999 does not fit 32 bits"},
    {"an integer just beyond 32 bits", R"({"Data":{"a":2147483648}})",
     "integer 2147483648 does not fit 32 bits"},
    {"an integer just below 32 bits", R"({"Data":{"a":-2147483649}})",
     "integer -2147483649 does not fit 32 bits"},
    {"a double beyond the finite ones", R"({"Data":{"a":1e400}})",
     "number 1e400 is not finite as a double"},
    {"a NUL in a string", R"({"Data":{"a":"x\u0000y"}})", "a string holds \\u0000"},
    {"a NUL in a member name", R"({"Data":{"a\u0000":1}})", "a string holds \\u0000"},
    {"the bridge's own key", R"({"Data":{"Topic":"x"}})", "key Topic is the bridge's own"},
    {"bad time", R"({"UtcTime":"yesterday"})", "UtcTime is not an ISO 8601 time"},
    {"time not a string", R"({"UtcTime":5})", "UtcTime is not an ISO 8601 time"},
    {"element with two roots", R"({"Data":{"e":{"a":{},"b":{}}}})",
     "key e: an element value is an object with one member"},
    {"element with text and children", R"({"Data":{"e":{"a":{"#text":"x","b":{}}}}})",
     "key e: element a has both a #text and children"},
    {"element attribute without a name", R"({"Data":{"e":{"a":{"@":"x"}}}})",
     "key e: attribute \"@\" of element a"},
    {"element attribute an object", R"({"Data":{"e":{"a":{"@x":{}}}}})",
     "key e: attribute \"@x\" of element a"},
    {"element name not XML", R"({"Data":{"e":{"9a":{}}}})", "key e: not a valid element"},
    {"element child an array of arrays", R"({"Data":{"e":{"a":{"b":[[1]]}}}})",
     "key e: element b is neither an object nor a value"},
    // Names that would write XML of another shape than the JSON's.
    {"attribute name holding a second attribute", R"({"Data":{"e":{"a":{"@x=\"1\" y":"2"}}}})",
     "key e: attribute \"@x=\"1\" y\" of element a is not a name"},
    {"child name closing its element", R"({"Data":{"e":{"a":{"b></b><c":"t"}}}})",
     "key e: element name \"b></b><c\" is not a name"},
    {"root name holding an attribute", R"({"Data":{"e":{"a k='v'":{}}}})",
     "key e: element name \"a k='v'\" is not a name"},
};

// gtest numbers the instances by their place in the table, so a row put in the middle shifts the
// numbers of those after it.
INSTANTIATE_TEST_SUITE_P(Inbound, InboundMalformed, testing::ValuesIn(kMalformed));

// Mutations of a valid payload (bytes flipped, dropped, repeated) and plain
// noise: each is read or refused, none crashes or leaks (the suite also runs
// under sanitizers and valgrind), and json-glib is never handed text it fails on.
TEST(Inbound, MutatedPayloadsAreReadOrRefused) {
  // This has to stay a payload that parses, with a time, an escape, an element, an attribute and
  // an array in it, so that small edits reach those paths and some mutants are still read.
  const std::string valid =
      R"({"UtcTime":"2023-11-14T22:13:20Z","Source":{"Port":3,"S":"\u00e9"},)"
      R"("Data":{"On":true,"E":{"a:b":{"@k":"v","c":[{"#text":"t"},{"d":{}}]}}}})";
  // The fixed seed gives the same sequence on each run, so a failing payload comes up again.
  GRand *rand = g_rand_new_with_seed(14);
  int read = 0;
  for (int i = 0; i < 20000; i++) {
    std::string payload = valid;
    // The upper bound is exclusive: one to three edits.
    for (int edits = g_rand_int_range(rand, 1, 4); edits > 0; edits--) {
      // The range must not be empty. Three edits erase three bytes at most, far fewer than the
      // payload has, so size() stays above 0.
      const auto at = static_cast<gsize>(g_rand_int_range(rand, 0, payload.size()));
      switch (g_rand_int_range(rand, 0, 3)) {
        case 0: payload[at] = static_cast<char>(g_rand_int_range(rand, 0, 256)); break;
        case 1: payload.erase(at, 1); break;
        // Repeats 1 to 15 bytes in front of themselves; substr stops at the end of the payload if
        // fewer are left.
        default: payload.insert(at, payload.substr(at, g_rand_int_range(rand, 1, 16)));
      }
    }
    // One payload in ten becomes noise of the same length, 2000 of the 20000.
    if (i % 10 == 0)
      for (char &c : payload) c = static_cast<char>(g_rand_int_range(rand, 0, 256));
    InboundEvent in;
    std::string error;
    if (wymqtt::parse_inbound(payload, &in, &error)) {
      read++;
      continue;
    }
    EXPECT_FALSE(error.empty());
    // The bridge's own check refused it before json-glib could fail on it
    // (whose error paths leak).
    EXPECT_EQ(error.find("payload is not JSON:"), std::string::npos) << error << "\n" << payload;
  }
  g_rand_free(rand);
  // If no mutant were read, the loop would have exercised the refusals alone.
  EXPECT_GT(read, 0);
}

}  // namespace
