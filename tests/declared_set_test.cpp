// The declaration's stored set after sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "handler_support.h"

namespace {

using namespace wytest;

// Tags match in any order. Equal lengths make the one-way search enough, as long as neither list
// holds a tag twice: {x, y} against {y, x} passes, {x} against {x, y} stops at the length.
bool same_tags(const ValueElement *a, const ValueElement *b) {
  if (g_list_length(a->tags) != g_list_length(b->tags)) return false;
  for (const GList *l = a->tags; l; l = l->next)
    if (!value_element_has_tag(b, static_cast<const gchar *>(l->data))) return false;
  return true;
}

// Everything a reader of the entry can see, tags as a set.
void expect_same_element(const ValueElement *a, const ValueElement *b, const std::string &key) {
  EXPECT_EQ(wy::value_type_number(a->value_type), wy::value_type_number(b->value_type)) << key;
  EXPECT_EQ(a->defined, b->defined) << key;
  EXPECT_EQ(a->is_data, b->is_data) << key;
  // The value fields are compared whatever the type, so a leftover in a field that the type does
  // not use counts as a difference too.
  EXPECT_EQ(a->int_value, b->int_value) << key;
  EXPECT_EQ(a->bool_value, b->bool_value) << key;
  EXPECT_EQ(a->double_value, b->double_value) << key;
  // EXPECT_STREQ takes two null pointers as equal but tells null from "", so an unset string must
  // stay unset.
  EXPECT_STREQ(a->string_value, b->string_value) << key;
  EXPECT_STREQ(a->element_xml, b->element_xml) << key;
  EXPECT_TRUE(wyfuzz::same_tree(a->element_value, b->element_value)) << key;
  EXPECT_TRUE(same_tags(a, b)) << key;
  EXPECT_STREQ(a->key_nice_name, b->key_nice_name) << key;
  EXPECT_STREQ(a->value_nice_name, b->value_nice_name) << key;
}

// Builds a Region item with a Unit attribute and one Point child holding the body. The caller owns
// the returned root.
WYEventElementItem *tree(const char *body, const char *unit) {
  WYEventElementItem *root = wy_event_element_item_new("Region", "tt");
  // Made without destroy functions, the table never frees its keys or values, which is why the
  // const_casts on borrowed strings hold.
  wy::TablePtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char *>("Unit"), const_cast<char *>(unit));
  wy_event_element_item_set_attributes(root, attributes.get(), nullptr);
  WYEventElementItem *child = wy_event_element_item_new("Point", nullptr);
  wy_event_element_item_set_body(child, body, nullptr);
  wy_event_element_item_add_child(root, child, nullptr);
  return root;
}

// One send: the values of the three keys (count_undefined: the count is sent
// without a value, which is refused; an empty name: the key is left out) and
// what else the keys carry.
struct Send {
  const char *name;
  gint32 count;
  const char *label;  // "" leaves the key out
  const char *body;   // the tree's point, "" leaves the key out
  // The defaults let a row stop early. The unit matters only with a body, the data tag and nice
  // name only with a label.
  const char *unit = "percent";
  bool label_is_data = false;
  const char *nice_name = nullptr;
  bool count_undefined = false;
};

// Each row is a complete set, not a change applied to the row before. The first row also serves as
// the declaration, so editing it changes what every send is compared with.
const Send kSends[] = {
    {"Same", 1, "a", "p"},
    {"OnlyTheCount", 2, "a", "p"},
    {"TheLabel", 2, "b", "p"},
    {"TheTreeBody", 2, "b", "q"},
    {"TheTreeAttribute", 2, "b", "q", "ratio"},
    {"LabelTaggedAsData", 2, "b", "q", "ratio", true},
    {"LabelUntaggedAgain", 2, "b", "q", "ratio"},
    {"NiceName", 2, "b", "q", "ratio", false, "Label"},
    {"CountWithoutValue", 0, "b", "q", "ratio", false, nullptr, true},
    {"CountAgain", 3, "b", "q", "ratio"},
    {"OnlyTheCountSent", 4, "", ""},
};

class DeclaredSet : public ::testing::Test {
 protected:
  void TearDown() override {
    wy_event_handler_free(handler);
    settle();
  }

  // Uses EXPECT, since ASSERT cannot be used in a function that returns a value.
  static SetPtr make(const Send &s) {
    SetPtr set = new_set();
    const gint32 count = s.count;
    // A null value still adds the key, so this must succeed even for CountWithoutValue; the
    // refusal is expected only at the send.
    EXPECT_TRUE(wy_event_key_value_set_add_key_value(set.get(), "count", "tt",
                                                     s.count_undefined ? nullptr : &count,
                                                     WY_VALUE_TYPE_INT, nullptr));
    EXPECT_TRUE(wy_event_key_value_set_mark_as_source(set.get(), "count", "tt", nullptr));
    if (*s.label) {
      EXPECT_TRUE(wy_event_key_value_set_add_key_value(set.get(), "label", nullptr, s.label,
                                                       WY_VALUE_TYPE_STRING, nullptr));
      if (s.label_is_data) {
        EXPECT_TRUE(wy_event_key_value_set_mark_as_data(set.get(), "label", nullptr, nullptr));
      }
      if (s.nice_name) {
        EXPECT_TRUE(wy_event_key_value_set_add_nice_names(set.get(), "label", nullptr, s.nice_name,
                                                          nullptr, nullptr));
      }
    }
    if (*s.body) {
      // region releases the tree at the end of this block, while the set lives on in the caller.
      wy::ItemPtr region(tree(s.body, s.unit));
      EXPECT_TRUE(wy_event_key_value_set_add_key_value(set.get(), "region", "tt", region.get(),
                                                       WY_VALUE_TYPE_ELEMENT, nullptr));
    }
    return set;
  }

  WYEventHandler *handler = wy_event_handler_new();
};

// Sends leave the declared set as declared: what they carry becomes the state
// of their instance (instances_test.cpp checks that state against the events).
TEST_F(DeclaredSet, SendsLeaveTheDeclaredSetAsDeclared) {
  SetPtr declared = make(kSends[0]);
  guint id = 0;
  // FALSE asks for a stateful declaration, the kind that keeps a state. No completion callback is
  // given, so the sends follow at once.
  ASSERT_TRUE(
      wy_event_handler_declare(handler, declared.get(), FALSE, &id, nullptr, nullptr, nullptr));
  auto *details = static_cast<DeclarationDetails *>(
      g_hash_table_lookup(handler->declarations, GUINT_TO_POINTER(id)));
  ASSERT_TRUE(details);
  // Borrowed from the handler, not a copy: each pass of the loop sees what the sends so far have
  // done to it.
  WYEventKeyValueSet *stored = details->key_value_set;
  // The copy must be taken before the first send, or a changed set would be compared with itself.
  SetPtr model(wy_event_key_value_set_copy(stored));
  for (const Send &s : kSends) {
    SCOPED_TRACE(s.name);
    SetPtr sent = make(s);
    EventPtr event(wy_event_new(sent.get(), nullptr));
    // A key without a value is refused; either way the declared set stays.
    ASSERT_EQ(wy_event_handler_send_event(handler, id, event.get(), nullptr) != FALSE,
              !s.count_undefined);
    // The loop below walks the model's keys only, so a key added to the stored set would show up
    // just here. After OnlyTheCountSent, which carries one key, the size must still be the
    // model's.
    ASSERT_EQ(g_hash_table_size(stored->table), g_hash_table_size(model->table));
    wy::key_value_set_for_each_entry(
        model.get(), [&](NameSpaceKeyPair *pair, ValueElement *expected) {
          // A failed ASSERT leaves only this call of the lambda, so a missing key is reported
          // without the null element being read.
          ValueElement *element = nullptr;
          ASSERT_TRUE(wy_event_key_value_set_lookup_value_element(stored, pair, &element, nullptr));
          expect_same_element(element, expected, pair->key);
        });
  }
}

}  // namespace
