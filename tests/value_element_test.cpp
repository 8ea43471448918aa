/*
 * Checks value elements: a typed value that may be undefined, with tags, nice names and, for
 * element trees, cached XML. The tests build their elements with make() and look at the struct's
 * fields as well as at what the functions return, so a change of field layout breaks them too. A
 * table covers the text, type name and printed form by type; the tests after it cover ownership,
 * tag order, names and trees. Copies are compared with their source by content and, where memory
 * is owned, by address.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "private.h"
#include "stdout_capture.h"
#include "value_support.h"
#include "wyevent.h"

using wy::ElementPtr;
using wy::GCharPtr;
using wy::ItemPtr;
using wytest::kUnreadable;
using wytest::tag_list;

namespace {

// The type is a plain int so that numbers naming no type, such as 42 or -1, can be tried. For
// numbers and booleans value points at the value, for a string it is the text itself, for a tree
// the root item; null gives an undefined element of that type.
ElementPtr make(gconstpointer value, int type) {
  return ElementPtr(value_element_new(value, wytest::as_type(type)));
}

// Compares as a number, so an unknown type can be checked against the int that make() was given.
int type_of(const ValueElement *e) {
  return wy::value_type_number(e->value_type);
}

// The std::string is built before the temporary GCharPtr releases the returned text at the end of
// the statement. The text must not be null, not even for an undefined element.
std::string text(const ValueElement *e) {
  return GCharPtr(value_element_to_string(e)).get();
}

// Named constants because a value is handed over by address. kFive is a true gboolean other than
// 1, which tells the stored value from the printed one.
const gint32 kMinusThree = -3;
const gboolean kFive = 5;
const gboolean kFalse = 0;
const gdouble kOneAndAHalf = 1.5;
const gchar kText[] = "some text";

struct ValueCase {
  const char *label;
  gconstpointer value;
  int type;
  // Expected outcome, not input: the unknown types have a non-null value and still end up
  // undefined.
  gboolean defined;
  const char *text;
  const char *type_name;
};

class ValueElementValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueElementValues, TextTypeNameAndPrint) {
  const ValueCase &c = GetParam();
  ElementPtr e = make(c.value, c.type);
  EXPECT_EQ(type_of(e.get()), c.type);
  EXPECT_EQ(e->defined, c.defined);
  // Holds for the undefined tree in the table as well: the tag onvif-element comes with a defined
  // tree, not with the type.
  EXPECT_EQ(e->tags, nullptr);
  EXPECT_FALSE(e->is_data);
  EXPECT_EQ(text(e.get()), c.text);
  EXPECT_STREQ(value_element_value_type_to_string(e.get()), c.type_name);
  // With no tags the Tags line is left out altogether, so the Int row prints its type and "
  // Value: -3" and nothing more.
  EXPECT_EQ(wytest::capture_stdout([&] { value_element_print(e.get()); }),
            std::string("ValueType: ") + c.type_name + "\n    Value: " + c.text + "\n");

  // The copy is made for undefined and unknown rows too, which have no value to duplicate but must
  // keep their type number.
  ElementPtr copy(value_element_copy(e.get()));
  EXPECT_EQ(type_of(copy.get()), c.type);
  EXPECT_EQ(copy->defined, c.defined);
  EXPECT_EQ(text(copy.get()), c.text);
}

// Expected text follows the type: 5 as a boolean reads "1", and 1.5 has six decimals.
// "(undefined)" is the text for a missing value and for a type number that is not known.
const ValueCase kValueCases[] = {
    {"Int", &kMinusThree, WY_VALUE_TYPE_INT, TRUE, "-3", "WY_VALUE_TYPE_INT"},
    {"BoolFive", &kFive, WY_VALUE_TYPE_BOOL, TRUE, "1", "WY_VALUE_TYPE_BOOL"},
    {"BoolFalse", &kFalse, WY_VALUE_TYPE_BOOL, TRUE, "0", "WY_VALUE_TYPE_BOOL"},
    {"Double", &kOneAndAHalf, WY_VALUE_TYPE_DOUBLE, TRUE, "1.500000", "WY_VALUE_TYPE_DOUBLE"},
    {"String", kText, WY_VALUE_TYPE_STRING, TRUE, "some text", "WY_VALUE_TYPE_STRING"},
    {"UndefinedInt", nullptr, WY_VALUE_TYPE_INT, FALSE, "(undefined)", "WY_VALUE_TYPE_INT"},
    {"UndefinedBool", nullptr, WY_VALUE_TYPE_BOOL, FALSE, "(undefined)", "WY_VALUE_TYPE_BOOL"},
    {"UndefinedDouble", nullptr, WY_VALUE_TYPE_DOUBLE, FALSE, "(undefined)",
     "WY_VALUE_TYPE_DOUBLE"},
    {"UndefinedString", nullptr, WY_VALUE_TYPE_STRING, FALSE, "(undefined)",
     "WY_VALUE_TYPE_STRING"},
    {"UndefinedElement", nullptr, WY_VALUE_TYPE_ELEMENT, FALSE, "(undefined)",
     "WY_VALUE_TYPE_ELEMENT"},
    {"UnknownFive", kUnreadable, 5, FALSE, "(undefined)", "WY_VALUE_TYPE_UNKNOWN"},
    {"UnknownLarge", kUnreadable, 42, FALSE, "(undefined)", "WY_VALUE_TYPE_UNKNOWN"},
    {"UnknownNegative", kUnreadable, -1, FALSE, "(undefined)", "WY_VALUE_TYPE_UNKNOWN"},
};
// The labels become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ValueElementValues, ::testing::ValuesIn(kValueCases),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(ValueElement, KeepsCopiesInTheSlotOfItsTypeOnly) {
  ElementPtr b = make(&kFive, WY_VALUE_TYPE_BOOL);
  // The 5 is stored as given; it becomes "1" only in the text, as the BoolFive row shows.
  EXPECT_EQ(b->bool_value, 5);
  EXPECT_EQ(b->int_value, 0);

  gchar mine[] = "mine";
  ElementPtr s = make(mine, WY_VALUE_TYPE_STRING);
  // Changing the caller's buffer afterwards shows that the element holds its own string.
  mine[0] = 'M';
  EXPECT_STREQ(s->string_value, "mine");
  EXPECT_EQ(s->element_value, nullptr);
  EXPECT_EQ(s->element_xml, nullptr);

  ElementPtr copy(value_element_copy(s.get()));
  // The two elements are released separately, so they must not share one string.
  EXPECT_NE(copy->string_value, s->string_value);
  EXPECT_STREQ(copy->string_value, "mine");

  ElementPtr d = make(&kOneAndAHalf, WY_VALUE_TYPE_DOUBLE);
  EXPECT_EQ(d->double_value, 1.5);
  EXPECT_EQ(d->string_value, nullptr);
}

TEST(ValueElement, TagsGoToTheFrontOnceAndCopiesReverseThem) {
  const gint32 seven = 7;
  ElementPtr e = make(&seven, WY_VALUE_TYPE_INT);
  value_element_add_tag(e.get(), "a");
  value_element_add_tag(e.get(), "b");
  value_element_add_tag(e.get(), "a");
  value_element_add_tag(e.get(), nullptr);
  // Step by step: "a" gives a; "b" goes in front, b a; the second "a" is already there and does
  // not move; null adds nothing.
  EXPECT_EQ(tag_list(e.get()), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(value_element_has_tag(e.get(), "a"));
  EXPECT_FALSE(value_element_has_tag(e.get(), "A"));
  EXPECT_FALSE(value_element_has_tag(e.get(), nullptr));
  EXPECT_EQ(wytest::capture_stdout([&] { value_element_print(e.get()); }),
            "ValueType: WY_VALUE_TYPE_INT\n    Value: 7\n     Tags: b a\n");

  ElementPtr copy(value_element_copy(e.get()));
  // Consistent with adding the source's tags from its front, each to the copy's front: b, then a
  // before it.
  EXPECT_EQ(tag_list(copy.get()), (std::vector<std::string>{"a", "b"}));
  // Compares the two "a" strings, first in the copy and second in the source: the tag text is
  // duplicated, not shared.
  EXPECT_NE(copy->tags->data, e->tags->next->data);
}

TEST(ValueElement, CopyCarriesNiceNamesAndIsData) {
  ElementPtr e = make(nullptr, WY_VALUE_TYPE_STRING);
  value_element_add_key_nice_name(e.get(), "Key name");
  value_element_add_value_nice_name(e.get(), "Value name");
  value_element_add_tag(e.get(), "onvif-data");
  // Set by hand because the field and the tag are separate: the copy must carry the field, while
  // value_element_is_data() goes by the tag.
  e->is_data = TRUE;

  ElementPtr copy(value_element_copy(e.get()));
  EXPECT_STREQ(copy->key_nice_name, "Key name");
  EXPECT_STREQ(copy->value_nice_name, "Value name");
  EXPECT_NE(copy->key_nice_name, e->key_nice_name);
  EXPECT_TRUE(copy->is_data);
  EXPECT_TRUE(value_element_is_data(copy.get()));
  EXPECT_FALSE(copy->defined);

  // The source is a temporary, gone at the end of this statement, so the copy is read after its
  // source was released.
  ElementPtr bare(value_element_copy(make(nullptr, WY_VALUE_TYPE_INT).get()));
  EXPECT_EQ(bare->key_nice_name, nullptr);
  EXPECT_EQ(bare->value_nice_name, nullptr);
}

TEST(ValueElement, NiceNamesIgnoreNull) {
  ElementPtr e = make(nullptr, WY_VALUE_TYPE_INT);
  value_element_add_key_nice_name(e.get(), "first");
  // Null leaves the earlier name in place rather than clearing it; a second name replaces the
  // first.
  value_element_add_key_nice_name(e.get(), nullptr);
  EXPECT_STREQ(e->key_nice_name, "first");
  value_element_add_key_nice_name(e.get(), "second");
  EXPECT_STREQ(e->key_nice_name, "second");

  value_element_add_value_nice_name(e.get(), nullptr);
  EXPECT_EQ(e->value_nice_name, nullptr);
  value_element_add_value_nice_name(e.get(), "value");
  value_element_add_value_nice_name(e.get(), nullptr);
  EXPECT_STREQ(e->value_nice_name, "value");
}

TEST(ValueElement, SourceAndDataAreReadFromTheTags) {
  ElementPtr e = make(nullptr, WY_VALUE_TYPE_INT);
  // The field alone makes the element neither data nor source; the answers change when the tags
  // arrive.
  e->is_data = TRUE;
  EXPECT_FALSE(value_element_is_data(e.get()));
  EXPECT_FALSE(value_element_is_source(e.get()));
  value_element_add_tag(e.get(), "onvif-source");
  EXPECT_TRUE(value_element_is_source(e.get()));
  EXPECT_FALSE(value_element_is_data(e.get()));
  value_element_add_tag(e.get(), "onvif-data");
  EXPECT_TRUE(value_element_is_data(e.get()));
}

TEST(ValueElementTree, KeepsADeepCopyItsXmlAndTheElementTag) {
  ItemPtr root = wytest::sample_tree();
  // Taken from the caller's tree before the element exists, as the reference for the comparisons
  // below.
  GCharPtr xml(wy_event_element_item_to_string(root.get()));
  ElementPtr e = make(root.get(), WY_VALUE_TYPE_ELEMENT);
  ASSERT_TRUE(e->defined);
  EXPECT_NE(e->element_value, root.get());
  EXPECT_STREQ(e->element_xml, xml.get());
  EXPECT_EQ(text(e.get()), xml.get());
  EXPECT_EQ(tag_list(e.get()), (std::vector<std::string>{"onvif-element"}));
  EXPECT_EQ(wytest::capture_stdout([&] { value_element_print(e.get()); }),
            std::string("ValueType: WY_VALUE_TYPE_ELEMENT\n    Value: ") + xml.get() +
                "\n     Tags: onvif-element\n");

  // The element's tree is its own: changing the caller's leaves it alone.
  EXPECT_TRUE(
      wy_event_element_item_add_child(root.get(), wy_event_element_item_new("More", ""), nullptr));
  // Serialises the element's tree afresh, since the cached element_xml could not show a change to
  // a shared tree.
  EXPECT_EQ(GCharPtr(wy_event_element_item_to_string(e->element_value)).get(),
            std::string(xml.get()));
}

TEST(ValueElementTree, CopyKeepsTheElementTagLast) {
  ItemPtr root = wytest::sample_tree();
  ElementPtr e = make(root.get(), WY_VALUE_TYPE_ELEMENT);
  value_element_add_tag(e.get(), "app");
  value_element_add_tag(e.get(), "onvif-source");
  ASSERT_EQ(tag_list(e.get()), (std::vector<std::string>{"onvif-source", "app", "onvif-element"}));

  ElementPtr copy(value_element_copy(e.get()));
  // A plain reversal would put onvif-element first. It stays last, as when the tree's own tag is
  // there before the others are added: onvif-source goes in front of it, then app in front of
  // that.
  EXPECT_EQ(tag_list(copy.get()),
            (std::vector<std::string>{"app", "onvif-source", "onvif-element"}));
  EXPECT_NE(copy->element_value, e->element_value);
  EXPECT_NE(copy->element_xml, e->element_xml);
  EXPECT_STREQ(copy->element_xml, e->element_xml);
}

}  // namespace
