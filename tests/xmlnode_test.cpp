// The XML stand-in: what xmlnode_parse_string makes of well-formed and
// malformed text.
#include <gtest/gtest.h>
#include <xmlnode.h>

#include <string>

namespace {

// The whole parsed tree in one line: "ns|name" (no "|" without namespace),
// attributes in list order, ="text" when there is text, children in braces.
// Also checks that every child points back at its parent.
std::string dump(const XmlNode *node) {
  // Recurses once per tree level, which suits the small trees of the parse cases; the depth test
  // walks its tree with a loop instead.
  std::string out;
  // Tests the pointer, not the length: a namespace that is present but empty still prints its bar,
  // so "<:a/>" comes out as "|a".
  if (node->name_space) out += std::string(node->name_space) + "|";
  out += node->name;
  for (const GSList *l = node->attributes; l; l = l->next) {
    const auto *a = static_cast<const XmlNodeAttribute *>(l->data);
    out += std::string(" ") + a->name + "='" + a->value + "'";
  }
  // Here too only NULL counts as absent, which keeps "<a/>" (no text, dumped as a) apart from
  // "<a></a>" (empty text, dumped as a="").
  if (node->text) out += std::string("=\"") + node->text + "\"";
  if (node->children) {
    out += "{";
    for (const GSList *l = node->children; l; l = l->next) {
      const auto *child = static_cast<const XmlNode *>(l->data);
      EXPECT_EQ(child->parent, node) << child->name;
      out += dump(child) + (l->next ? " " : "");
    }
    out += "}";
  }
  return out;
}

// The label becomes part of the test's name, so within a table it must be unique and hold only
// letters, digits and underscores. The tree is compared exactly with what dump returns.
struct ParseCase {
  const char *label;
  const char *xml;
  const char *tree;
};

class Parses : public testing::TestWithParam<ParseCase> {};

TEST_P(Parses, IntoTheExpectedTree) {
  XmlNode *root = xmlnode_parse_string(GetParam().xml);
  // Fatal, because the lines below dereference root.
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->parent, nullptr);
  EXPECT_EQ(dump(root), GetParam().tree);
  xmlnode_free_tree(root);
}

// White space alone is kept as text in an element without children but dropped between children:
// in layout_between_children the text of r vanishes while a keeps its blank. Text around a child
// is joined, so "x<a/>y" gives "xy" and the child's position in it is lost.
const ParseCase kParseCases[] = {
    {"empty_element", "<a/>", "a"},
    {"prefix", "<tt:a/>", "tt|a"},
    {"prefix_is_first_colon", "<a:b:c/>", "a|b:c"},
    {"empty_prefix", "<:a/>", "|a"},
    {"close_tag_without_text", "<a></a>", "a=\"\""},
    {"text", "<tt:a>1</tt:a>", "tt|a=\"1\""},
    {"references", "<a>&lt;&gt;&amp;&quot;&apos;&#60;&#x41;&#xe9;</a>", "a=\"<>&\"'<A\xc3\xa9\""},
    {"white_space_text", "<a> \t </a>", "a=\" \t \""},
    {"attributes_in_order", "<a z='1' a=\"2\" m='3'/>", "a z='1' a='2' m='3'"},
    {"attribute_prefix_kept", "<a xmlns:tt='u' tt:k='v'/>", "a xmlns:tt='u' tt:k='v'"},
    {"attribute_references", "<a k='&quot;&lt;&amp;&#9;&#10;&#13;'/>", "a k='\"<&\t\n\r'"},
    {"duplicate_attributes_both_kept", "<a k='1' k='2'/>", "a k='1' k='2'"},
    {"children_in_order", "<r><c/><a/><b><d/></b></r>", "r{c a b{d}}"},
    {"layout_between_children", "<r>\n  <a> </a>\n  <b/>\n</r>", "r{a=\" \" b}"},
    {"mixed_content", "<r>x<a/>y</r>", "r=\"xy\"{a}"},
    {"cdata_is_text", "<a><![CDATA[<b>&amp;]]></a>", "a=\"<b>&amp;\""},
    {"comment_splits_text", "<a>x<!-- c -->y</a>", "a=\"xy\""},
    {"comment_only", "<a><!-- c --></a>", "a=\"\""},
    {"prolog_and_white_space", "\n<?xml version='1.0'?>\n<!DOCTYPE a>\n<!-- c -->\n<a/>\n ", "a"},
    {"line_ends_normalised", "<a>x\r\ny\rz</a>", "a=\"x\ny\nz\""},
};

INSTANTIATE_TEST_SUITE_P(Cases, Parses, testing::ValuesIn(kParseCases),
                         [](const auto &info) { return std::string(info.param.label); });

struct RejectCase {
  const char *label;
  const char *xml;
};

class Rejects : public testing::TestWithParam<RejectCase> {};

TEST_P(Rejects, MalformedText) {
  EXPECT_EQ(xmlnode_parse_string(GetParam().xml), nullptr);
}

// A plain DOCTYPE is accepted in the cases above, yet an entity declared inside one is still
// refused when it is used, just like the undeclared &nbsp;.
const RejectCase kRejectCases[] = {
    {"empty", ""},
    {"white_space", " \n "},
    {"text_only", "abc"},
    {"comment_only", "<!-- c -->"},
    {"unclosed", "<a>"},
    {"unclosed_child", "<a><b></a>"},
    {"mismatched", "<a></b>"},
    {"crossed", "<a><b></a></b>"},
    {"two_roots", "<a/><b/>"},
    {"text_after_root", "<a/>x"},
    {"text_before_root", "x<a/>"},
    {"unquoted_attribute", "<a k=v/>"},
    {"unterminated_attribute", "<a k='v/>"},
    {"attribute_without_value", "<a k/>"},
    {"raw_less_than", "<a>1<2</a>"},
    {"raw_ampersand", "<a>&</a>"},
    {"unknown_entity", "<a>&nbsp;</a>"},
    {"internal_entity", "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>"},
    {"external_entity", "<!DOCTYPE a [<!ENTITY e SYSTEM 'file:///etc/passwd'>]><a>&e;</a>"},
    {"nul_reference", "<a>&#0;</a>"},
    {"bad_utf8", "<a>\xff</a>"},
    {"bad_name", "<1a/>"},
    {"quote_in_attribute", "<a k='\"' j=\"\"\"/>"},
    {"truncated", "<a><b/"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Rejects, testing::ValuesIn(kRejectCases),
                         [](const auto &info) { return std::string(info.param.label); });

// The table's tests register under "Cases/Rejects", so this plain test can use the suite name
// Rejects without mixing two fixtures in one suite.
TEST(Rejects, NullText) {
  EXPECT_EQ(xmlnode_parse_string(nullptr), nullptr);
}

// The depth counts elements, not the text inside: nested(2) is "<n><n>x</n></n>".
std::string nested(int depth) {
  std::string xml;
  for (int i = 0; i < depth; ++i) xml += "<n>";
  xml += "x";
  for (int i = 0; i < depth; ++i) xml += "</n>";
  return xml;
}

TEST(Depth, UpToTheBoundIsParsed) {
  XmlNode *root = xmlnode_parse_string(nested(XMLNODE_MAX_DEPTH).c_str());
  ASSERT_NE(root, nullptr);
  // Starts at 1 because the root counts as a level; for nested(3) the loop takes two steps and
  // ends at 3.
  int depth = 1;
  const XmlNode *node = root;
  for (; node->children; ++depth) node = static_cast<const XmlNode *>(node->children->data);
  EXPECT_EQ(depth, XMLNODE_MAX_DEPTH);
  EXPECT_STREQ(node->text, "x");
  xmlnode_free_tree(root);
}

TEST(Depth, BeyondTheBoundIsRejected) {
  // One level more than the test above accepts, so the two together pin the bound as inclusive.
  EXPECT_EQ(xmlnode_parse_string(nested(XMLNODE_MAX_DEPTH + 1).c_str()), nullptr);
  // Far beyond: rejected without using up the stack or leaking what was built.
  EXPECT_EQ(xmlnode_parse_string(nested(1000000).c_str()), nullptr);
}

// A wide tree grows the parse's memory well past its first block.
TEST(Size, LargeTextIsParsedWhole) {
  constexpr int kChildren = 100000;
  std::string xml = "<r>";
  // Text lengths run from 0 to 49 and start again, so children 0, 50, 100 and so on have empty
  // text. They are written with a close tag, which makes that text "" and not NULL; the
  // std::string built from it below relies on this.
  for (int i = 0; i < kChildren; ++i)
    xml += "<c k='" + std::to_string(i) + "'>" + std::string(i % 50, 't') + "</c>";
  xml += "</r>";
  XmlNode *root = xmlnode_parse_string(xml.c_str());
  ASSERT_NE(root, nullptr);
  int count = 0;
  for (const GSList *l = root->children; l; l = l->next, ++count) {
    const auto *c = static_cast<const XmlNode *>(l->data);
    const auto *a = static_cast<const XmlNodeAttribute *>(c->attributes->data);
    // Fatal checks stop at the first wrong child instead of reporting up to 100000 failures.
    ASSERT_EQ(a->value, std::to_string(count));
    ASSERT_EQ(std::string(c->text), std::string(count % 50, 't'));
  }
  EXPECT_EQ(count, kChildren);
  xmlnode_free_tree(root);
}

// Text cut into many runs (here by comments) is joined whole.
TEST(Size, TextInManyRunsIsJoined) {
  std::string xml = "<a>", expected;
  for (int i = 0; i < 10000; ++i) {
    // The runs are the numbers themselves, so a lost, repeated or swapped run changes the joined
    // text "0123...".
    xml += std::to_string(i) + "<!---->";
    expected += std::to_string(i);
  }
  xml += "</a>";
  XmlNode *root = xmlnode_parse_string(xml.c_str());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->text, expected);
  xmlnode_free_tree(root);
}

// Has no assertion: it passes if the call returns.
TEST(Free, NullIsIgnored) {
  xmlnode_free_tree(nullptr);
}

}  // namespace
