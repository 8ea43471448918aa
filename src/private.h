// Shared by the library's own sources; never installed.
#pragma once

#include <cstdarg>
#include <memory>
#include <string_view>

#include "value_type.h"
#include "wyevent.h"

namespace wy {

// unique_ptr deleters for GLib-owned temporaries, so every early return
// releases what it took.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T *p) const noexcept {
    Free(p);
  }
};

using GCharPtr = std::unique_ptr<gchar, Deleter<g_free>>;
using ErrorPtr = std::unique_ptr<GError, Deleter<g_error_free>>;
using TablePtr = std::unique_ptr<GHashTable, Deleter<g_hash_table_destroy>>;
using PairPtr = std::unique_ptr<NameSpaceKeyPair, Deleter<name_space_key_pair_free>>;
using ElementPtr = std::unique_ptr<ValueElement, Deleter<value_element_free>>;
using ItemPtr = std::unique_ptr<WYEventElementItem, Deleter<wy_event_element_item_free>>;
using SetPtr = std::unique_ptr<WYEventKeyValueSet, Deleter<wy_event_key_value_set_free>>;
using EventPtr = std::unique_ptr<WYEvent, Deleter<wy_event_free>>;

// Set error in the library's domain and return FALSE, so that a failing path
// reads `return fail(...)`.
inline gboolean fail(GError **error, WYEventErrorCode code, const gchar *message) noexcept {
  g_set_error_literal(error, WY_EVENT_ERROR, code, message);
  return FALSE;
}

G_GNUC_PRINTF(3, 4)
inline gboolean failf(GError **error, WYEventErrorCode code, const gchar *format, ...) noexcept {
  if (!error) return FALSE;  // nobody reads it: spare the formatting
  va_list args;
  va_start(args, format);
  g_propagate_error(error, g_error_new_valist(WY_EVENT_ERROR, code, format, args));
  va_end(args);
  return FALSE;
}

// Copies s to at with a terminating NUL; returns at.
inline gchar *put_string(gchar *at, std::string_view s) noexcept {
  s.copy(at, s.size());
  at[s.size()] = '\0';
  return at;
}

// A C string as a view; NULL reads as the empty string.
constexpr std::string_view view(const gchar *s) noexcept {
  return s ? std::string_view(s) : std::string_view();
}

// Shown for a NULL string in messages, never handed to %s itself.
constexpr const gchar *printable(const gchar *s) noexcept {
  return s ? s : "(null)";
}

inline constexpr const gchar kTagSource[] = "onvif-source";
inline constexpr const gchar kTagData[] = "onvif-data";
inline constexpr const gchar kTagElement[] = "onvif-element";

// value_element_new with the type as a plain number, for callers that hold
// one (see type_number).
ValueElement *new_value_element(gconstpointer value, int type) noexcept;

// An element value holding tree itself, which it takes over, rather than a
// copy: what value_element_new makes of the tree, without copying it.
// known_xml is text that may be the tree's XML text. NULL tree: no value.
ValueElement *new_element_value_taking(WYEventElementItem *tree, const gchar *known_xml) noexcept;

// TRUE when text is exactly what wy_event_element_item_to_string makes of
// item; it allocates nothing, so XML text known to belong to a tree is
// copied rather than made again.
bool is_xml_text_of(const WYEventElementItem *item, const gchar *text) noexcept;

// TRUE when tree, the value of key, reaches receivers as it is; otherwise
// FALSE with an error naming the fault (see the limits in wyevent.h). xml is
// the tree's text, as the value element keeps it.
gboolean check_element_value(const WYEventElementItem *tree, const gchar *xml, const gchar *key,
                             GError **error) noexcept;

// Calls f(pair, element) for the entries in the table's order until it
// returns false; true when it never did.
template <class F>
bool all_entries(const WYEventKeyValueSet *set, F &&f) {
  GHashTableIter it;
  gpointer k, v;
  g_hash_table_iter_init(&it, set->table);
  while (g_hash_table_iter_next(&it, &k, &v))
    if (!f(static_cast<NameSpaceKeyPair *>(k), static_cast<ValueElement *>(v))) return false;
  return true;
}

// Calls f(pair, element) for every entry of a set, in the table's order.
template <class F>
void for_each_entry(const WYEventKeyValueSet *set, F &&f) {
  all_entries(set, [&f](NameSpaceKeyPair *pair, ValueElement *element) {
    f(pair, element);
    return true;
  });
}

}  // namespace wy
