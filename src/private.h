// What several of the library's own sources share; never installed. Each
// family's own internals are in the *_private.h beside its source.
#pragma once

#include <cstdarg>
#include <memory>
#include <string_view>

// The one exception to the layers: guards and tags on the public headers
// alone, kept in common/ so that the programs around the library share them
// without the library's internals.
#include "wyevent.h"
#include "wyevent_guards.h"

namespace wy {

using ErrorPtr = std::unique_ptr<GError, Deleter<g_error_free>>;
using TablePtr = std::unique_ptr<GHashTable, Deleter<g_hash_table_destroy>>;
using PairPtr = std::unique_ptr<NameSpaceKeyPair, Deleter<name_space_key_pair_free>>;
using ElementPtr = std::unique_ptr<ValueElement, Deleter<value_element_free>>;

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

// Shown for a NULL string in messages, never handed to %s itself.
constexpr const gchar *printable(const gchar *s) noexcept {
  return s ? s : "(null)";
}

}  // namespace wy
