// XML text, as received events carry it, into element item trees.
//
// Any text either parses or gives NULL. A tree that parses is read through
// every getter, copied, and written out; its text parses again into the same
// tree, and writing that tree gives the same text (up to the order of
// attributes, which is the hash table's).
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"

namespace {

using namespace wyfuzz;

// Whether two tables with the same entries are bound to yield them in the
// same order.
bool order_is_fixed(GHashTable *attributes) {
  return !attributes || g_hash_table_size(attributes) <= 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The text up to its first NUL, as a C caller hands it in.
  const std::string input(reinterpret_cast<const char *>(data), size);
  ItemPtr tree(wy_event_element_item_parse_xml(input.c_str()));
  if (!tree) return 0;
  FUZZ_CHECK(G_NODE_IS_ROOT(tree.get()));

  bool fixed_order = true;
  walk(tree.get(), [&](WYEventElementItem *node) {
    check_node_getters(node);
    fixed_order = fixed_order && order_is_fixed(data_of(node)->attributes);
  });

  CharPtr text(wy_event_element_item_to_string(tree.get()));
  FUZZ_CHECK(text && *text.get() == '<');

  // Appending to text already there adds exactly the tree's text.
  GString *appended = g_string_new("<?>");
  wy_event_element_item_build_xml(tree.get(), &appended);
  FUZZ_CHECK(std::string_view(appended->str, appended->len) == std::string("<?>") + text.get());
  g_string_free(appended, TRUE);

  ItemPtr copy(wy_event_element_item_copy(tree.get()));
  FUZZ_CHECK(same_tree(tree.get(), copy.get()));

  ItemPtr again(wy_event_element_item_parse_xml(text.get()));
  FUZZ_CHECK(again);
  FUZZ_CHECK(same_tree(tree.get(), again.get()));
  CharPtr text_again(wy_event_element_item_to_string(again.get()));
  if (fixed_order)
    FUZZ_CHECK(same_string(text.get(), text_again.get()));
  else
    FUZZ_CHECK(std::strlen(text.get()) == std::strlen(text_again.get()));
  return 0;
}
