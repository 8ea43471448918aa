// The value element family's internals. Internal to the library.
#pragma once

#include "wyevent.h"

namespace wy {

// value_element_new with the type as a plain number, for callers that hold
// one (see value_type_number).
G_GNUC_INTERNAL ValueElement *value_element_new_of_type(gconstpointer value, int type) noexcept;

// value_element_new_of_type for a value bound for a set: a tree is checked
// as element_item_check_value does, in the walk that makes its text; NULL
// with that error, naming key, for a tree receivers would not get back.
G_GNUC_INTERNAL ValueElement *value_element_new_checked(gconstpointer value, int type,
                                                        const gchar *key, GError **error) noexcept;
// value_element_new_checked into a zeroed element, which is left zeroed on
// failure.
G_GNUC_INTERNAL bool value_element_init_checked(ValueElement *element, gconstpointer value,
                                                int type, const gchar *key,
                                                GError **error) noexcept;

// value_element_copy into a zeroed element.
G_GNUC_INTERNAL void value_element_copy_into(ValueElement *copy,
                                             const ValueElement *element) noexcept;

// Gives element tree, which it takes over, with its XML text (a copy of
// known_xml when that is already the tree's text) and the element tag.
G_GNUC_INTERNAL void value_element_hold_tree(ValueElement *element, WYEventElementItem *tree,
                                             const gchar *known_xml) noexcept;

}  // namespace wy
