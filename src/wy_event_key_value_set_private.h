// The key-value set family's internals. Internal to the library.
#pragma once

#include "wyevent.h"

namespace wy {

// Enters an entry made of from, whose value (its string or XML text), tags
// and nice names are copied, with tree, which it takes over, as its tree:
// packed, with the text and tags in the entry's own block (see Entry in the
// set's source). For the sets of events, which are only lent. An entry of
// the same identity is replaced. A tree counts as unchecked. The one way
// entries are made from outside the set's file.
G_GNUC_INTERNAL void key_value_set_put_packed(WYEventKeyValueSet *set, const gchar *key,
                                              const gchar *name_space, const ValueElement &from,
                                              WYEventElementItem *tree) noexcept;

// wy_event_key_value_set_copy with packed entries and trees, for
// wy_event_new.
G_GNUC_INTERNAL WYEventKeyValueSet *key_value_set_copy_packed(
    const WYEventKeyValueSet *key_value_set) noexcept;

// Whether every element tree of set passed element_item_check_value as it is
// now: trees are checked as they are added, and a set stops vouching for
// them, for good, once a tree came in some other way or one of its elements
// was handed out to be changed (wy_event_key_value_set_lookup_value_element).
// Copies and updates carry the doubt along.
G_GNUC_INTERNAL bool key_value_set_trees_checked(const WYEventKeyValueSet *set) noexcept;

// Makes set stop vouching for its trees.
G_GNUC_INTERNAL void key_value_set_doubt_trees(WYEventKeyValueSet *set) noexcept;

// Calls f(pair, element) for the entries in the table's order until it
// returns false; true when it never did.
template <class F>
bool key_value_set_all_entries(const WYEventKeyValueSet *set, F &&f) {
  GHashTableIter it;
  gpointer k, v;
  g_hash_table_iter_init(&it, set->table);
  while (g_hash_table_iter_next(&it, &k, &v))
    if (!f(static_cast<NameSpaceKeyPair *>(k), static_cast<ValueElement *>(v))) return false;
  return true;
}

// Calls f(pair, element) for every entry of a set, in the table's order.
template <class F>
void key_value_set_for_each_entry(const WYEventKeyValueSet *set, F &&f) {
  key_value_set_all_entries(set, [&f](NameSpaceKeyPair *pair, ValueElement *element) {
    f(pair, element);
    return true;
  });
}

}  // namespace wy
