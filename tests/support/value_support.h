// Helpers for tests of value elements and key-value sets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "private.h"
#include "wyevent.h"

namespace wytest {

// The element's tags in list order.
inline std::vector<std::string> tag_list(const ValueElement *e) {
  std::vector<std::string> out;
  for (const GList *l = e->tags; l; l = l->next)
    out.emplace_back(static_cast<const char *>(l->data));
  return out;
}

// Never dereferenced: a value whose type is unknown must not be read.
inline const gconstpointer kUnreadable = reinterpret_cast<gconstpointer>(std::uintptr_t{16});

// A value type number as the enum, the way a C caller hands in any int. Pass
// it straight on: storing it in an enum variable and reading it back would be
// a load of an out-of-range enum.
inline WYEventValueType as_type(int n) {
  return static_cast<WYEventValueType>(n);
}

// A small tree: <tt:Item><tt:Sub>x</tt:Sub></tt:Item>.
inline wy::ItemPtr sample_tree() {
  wy::ItemPtr root(wy_event_element_item_new("Item", "tt"));
  WYEventElementItem *sub = wy_event_element_item_new("Sub", "tt");
  g_assert_true(wy_event_element_item_set_body(sub, "x", nullptr));
  g_assert_true(wy_event_element_item_add_child(root.get(), sub, nullptr));
  return root;
}

}  // namespace wytest
