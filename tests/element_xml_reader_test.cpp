// The quick reader of written element XML: which texts it takes, and that
// parse_xml gives the platform parser's tree for every text, taken or not.
#include "element_xml_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "fuzz_support.h"
#include "xml_reference.h"

namespace {

using wy::ItemPtr;
using wyfuzz::reference_tree;

// What the two entry points do with a text: kRead means read_written_xml returns a tree itself,
// kLeftToParser means it returns null while parse_xml still yields a tree, and kRefused means both
// return null.
enum Outcome { kRead, kLeftToParser, kRefused };

struct Case {
  const char *name;
  std::string text;
  Outcome outcome;
};

// GoogleTest prints a parameter through this operator, so a failure shows the row's name.
std::ostream &operator<<(std::ostream &os, const Case &c) {
  return os << c.name;
}

// levels elements, each the only child of the one above, the last holding
// leaf.
std::string nested(int levels, const std::string &leaf) {
  std::string s;
  // Starts at 1 because leaf is itself a level: nested(3, "<b/>") gives <a><a><b/></a></a>.
  for (int i = 1; i < levels; ++i) s += "<a>";
  s += leaf;
  for (int i = 1; i < levels; ++i) s += "</a>";
  return s;
}

// The depth rows pin the limit from both sides: WY_EVENT_ELEMENT_MAX_DEPTH levels are read, one
// more is refused, whether the innermost element holds text or is empty.
const Case kCases[] = {
    {"Leaf", "<a/>", kRead},
    {"EmptyBody", "<a></a>", kRead},
    {"Tree", "<tt:a k=\"v\" xmlns:tt=\"u\"><b>1</b><c/><tt:d x.y-z=\"\"/></tt:a>", kRead},
    {"References", "<a x=\"&quot;&lt;&amp;&#9;&#10;&#13;&gt;\">&amp;&lt;&gt;&#13;&apos;</a>",
     kRead},
    {"RawTabAndLineFeed", "<a>1\t2\n3 &gt; 2</a>", kRead},
    {"Utf8", "<a v=\"\xc3\xa9\">\xe2\x82\xac</a>", kRead},
    {"AsDeepAsAllowed", nested(WY_EVENT_ELEMENT_MAX_DEPTH, "<a>x</a>"), kRead},

    {"WhiteSpaceAround", " <a/>\n", kLeftToParser},
    {"Prolog", "<?xml version=\"1.0\"?><a/>", kLeftToParser},
    {"Comment", "<a><!-- c --><b/></a>", kLeftToParser},
    {"Cdata", "<a><![CDATA[<x>]]></a>", kLeftToParser},
    {"SingleQuotes", "<a k='v'/>", kLeftToParser},
    {"NumericReference", "<a>&#65;</a>", kLeftToParser},
    {"WhiteSpaceBetweenChildren", "<a>\n  <b/>\n</a>", kLeftToParser},
    {"MixedContent", "<a>x<b/></a>", kLeftToParser},
    {"LeadingColon", "<:a/>", kLeftToParser},
    {"TwoColons", "<a:b:c/>", kLeftToParser},
    {"TabBeforeAttribute", "<a\tk=\"v\"/>", kLeftToParser},
    {"SpaceInCloseTag", "<a></a >", kLeftToParser},
    {"RawCarriageReturn", "<a>1\r2</a>", kLeftToParser},
    {"LongName", "<" + std::string(129, 'n') + "/>", kLeftToParser},

    {"Unclosed", "<a>", kRefused},
    {"WrongCloseTag", "<a></b>", kRefused},
    {"TwoRoots", "<a/><b/>", kRefused},
    {"UnknownEntity", "<a>&bogus;</a>", kRefused},
    {"NotUtf8", "<a>\xff</a>", kRefused},
    {"UnclosedValue", "<a x=\"1></a>", kRefused},
    {"Empty", "", kRefused},
    {"NoName", "<>", kRefused},
    {"TooDeep", nested(WY_EVENT_ELEMENT_MAX_DEPTH + 1, "<a>x</a>"), kRefused},
    {"LeafTooDeep", nested(WY_EVENT_ELEMENT_MAX_DEPTH + 1, "<b/>"), kRefused},
};

class ElementXmlReader : public testing::TestWithParam<Case> {};

TEST_P(ElementXmlReader, GivesTheParsersTree) {
  const Case &c = GetParam();
  const ItemPtr reference = reference_tree(c.text.c_str());
  const ItemPtr parsed(wy_event_element_item_parse_xml(c.text.c_str()));
  // Checks the table itself against the reference: a row may say kRefused only if the reference
  // gives no tree.
  EXPECT_EQ(reference != nullptr, c.outcome != kRefused);
  // For kRefused rows both pointers are null, so same_tree has to count two nulls as equal.
  EXPECT_TRUE(wyfuzz::same_tree(parsed.get(), reference.get()));
  // Plain records, and the packed ones of delivered events.
  for (bool packed : {false, true}) {
    const ItemPtr read(wy::read_written_xml(c.text.c_str(), packed));
    // Null is the expected answer for kLeftToParser and kRefused alike; the reader does not tell
    // them apart, and the checks on parse_xml above do.
    EXPECT_EQ(read != nullptr, c.outcome == kRead) << packed;
    if (read) {
      EXPECT_TRUE(wyfuzz::same_tree(read.get(), reference.get())) << packed;
    }
  }
}

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Texts, ElementXmlReader, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A tree with every kind of content the writer escapes comes back through
// the reader as it was.
TEST(ElementXmlReaderRoundTrip, WrittenTextIsRead) {
  ItemPtr root(wy_event_element_item_new("Region", "tt"));
  // Made without destroy functions, so the table does not free the string literals put in it.
  wy::TablePtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
  // An XML parser turns a raw tab or line break in an attribute value into a space, so these
  // survive only if written as character references.
  g_hash_table_insert(attributes.get(), const_cast<char *>("Name"),
                      const_cast<char *>("\"Zone\" <1> & \t\n\r"));
  g_hash_table_insert(attributes.get(), const_cast<char *>("xmlns:tt"), const_cast<char *>("u"));
  ASSERT_TRUE(wy_event_element_item_set_attributes(root.get(), attributes.get(), nullptr));
  // The carriage return would likewise be lost if written raw, since parsers fold \r\n into \n.
  // The other bodies cover empty text and multi-byte UTF-8.
  for (const char *body : {"a < b && c > d\r\n", "", "\xc3\xa9t\xc3\xa9"}) {
    WYEventElementItem *child = wy_event_element_item_new("Point", nullptr);
    ASSERT_TRUE(wy_event_element_item_set_body(child, body, nullptr));
    ASSERT_TRUE(wy_event_element_item_add_child(root.get(), child, nullptr));
  }
  ASSERT_TRUE(
      wy_event_element_item_add_child(root.get(), wy_event_element_item_new("End", ""), nullptr));
  const wy::GCharPtr text(wy_event_element_item_to_string(root.get()));
  for (bool packed : {false, true}) {
    const ItemPtr read(wy::read_written_xml(text.get(), packed));
    // Calls the reader directly, so text from the writer that it declines fails here instead of
    // passing through the platform parser.
    ASSERT_TRUE(read) << text.get();
    EXPECT_TRUE(wyfuzz::same_tree(read.get(), root.get()));
  }
}

}  // namespace
