// Helpers for tests of value elements and key-value sets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "private.h"
#include "value_type.h"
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

// prefix followed by the number. Strings here are built by appending: GCC 12
// warns wrongly (-Wrestrict) about a literal added to a temporary string.
inline std::string numbered(const char *prefix, int i) {
  std::string s(prefix);
  s += std::to_string(i);
  return s;
}

// Everything a tree holds, attributes sorted, so that two trees compare
// equal exactly when they hold the same.
inline std::string describe_tree(const WYEventElementItem *item) {
  auto text = [](const gchar *s) { return std::string(s ? s : "(null)"); };
  const auto *data = static_cast<const WYItemData *>(item->data);
  const gchar *ns = data->name_space && *data->name_space ? data->name_space : nullptr;
  std::string out = "(";
  out.append(text(ns)).append(" ").append(text(data->name)).append(" body=");
  out.append(text(data->body));
  if (data->attributes) {
    std::vector<std::pair<std::string, std::string>> sorted;
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, data->attributes);
    while (g_hash_table_iter_next(&it, &k, &v))
      sorted.emplace_back(static_cast<char *>(k), static_cast<char *>(v));
    std::sort(sorted.begin(), sorted.end());
    out += " table{";
    for (const auto &[key, value] : sorted) out.append(key).append("=").append(value).append(";");
    out += "}";
  }
  for (const GNode *child = item->children; child; child = child->next)
    out.append(" ").append(describe_tree(child));
  return out.append(")");
}

}  // namespace wytest
