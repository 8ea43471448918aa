// The element item family's internals. Internal to the library.
#pragma once

#include <string_view>

#include "private.h"
#include "wyevent.h"

namespace wy {

// Packed records: the record and its name, namespace and first body in one
// block, for the trees that the sets of events keep (wy_event_new's copy, a
// delivery), which are only ever lent. The record's free and body setter
// know the block by its address; a hand edit of such a record's strings
// with g_free would not. Every other tree the library makes has ordinary
// strings, so that the application may edit the trees it owns by hand.
//
// Inline, for the XML reader, which its tests and fuzzer build on their own.
inline WYItemData *item_data_new_packed(std::string_view name, std::string_view name_space,
                                        std::string_view body, bool has_body) noexcept {
  // The free works the size out again from the three strings, which stay
  // in place whatever the record's body becomes.
  const gsize size = sizeof(WYItemData) + name.size() + name_space.size() + body.size() + 3;
  auto *data = static_cast<WYItemData *>(g_slice_alloc(size));
  auto *text = reinterpret_cast<gchar *>(data + 1);
  auto put = [&text](std::string_view s) {
    gchar *at = text;
    s.copy(at, s.size());
    at[s.size()] = '\0';
    text += s.size() + 1;
    return at;
  };
  data->name = put(name);
  data->name_space = put(name_space);
  gchar *body_text = put(body);
  data->body = has_body ? body_text : nullptr;
  data->attributes = nullptr;
  return data;
}

// wy_event_element_item_copy with packed records.
G_GNUC_INTERNAL WYEventElementItem *element_item_copy_packed(
    const WYEventElementItem *item) noexcept;
// wy_event_element_item_parse_xml with packed records where the text is in
// the library's own form.
G_GNUC_INTERNAL WYEventElementItem *element_item_parse_packed(const gchar *xml) noexcept;

// TRUE when text is exactly what wy_event_element_item_to_string makes of
// item; it allocates nothing, so XML text known to belong to a tree is
// copied rather than made again.
G_GNUC_INTERNAL bool element_item_has_xml_text(const WYEventElementItem *item,
                                               const gchar *text) noexcept;

// The XML text of item: known (may be NULL) when that is already its text,
// otherwise the text written anew, which own keeps.
G_GNUC_INTERNAL const gchar *element_item_xml_text(const WYEventElementItem *item,
                                                   const gchar *known, GCharPtr &own) noexcept;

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
