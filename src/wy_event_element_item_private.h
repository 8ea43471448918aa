// The element item family's internals. Internal to the library.
#pragma once

#include "wyevent.h"

namespace wy {

// TRUE when text is exactly what wy_event_element_item_to_string makes of
// item; it allocates nothing, so XML text known to belong to a tree is
// copied rather than made again.
G_GNUC_INTERNAL bool element_item_has_xml_text(const WYEventElementItem *item,
                                               const gchar *text) noexcept;

// TRUE when tree, the value of key, reaches receivers as it is; otherwise
// FALSE with an error naming the fault (see the limits in wyevent.h). xml is
// the tree's text, as the value element keeps it.
G_GNUC_INTERNAL gboolean element_item_check_value(const WYEventElementItem *tree, const gchar *xml,
                                                  const gchar *key, GError **error) noexcept;

// The XML text of tree, made in the walk that checks it as
// element_item_check_value does; NULL with that check's error for a tree
// receivers would not get back.
G_GNUC_INTERNAL gchar *element_item_checked_text(const WYEventElementItem *tree, const gchar *key,
                                                 GError **error) noexcept;

// Same shape, and every node's record the same.
G_GNUC_INTERNAL bool element_item_equal(const GNode *a, const GNode *b) noexcept;

}  // namespace wy
