// The library's debug messages, in the "wyevent" log domain (G_LOG_DOMAIN is
// set for every source of the library).
#pragma once

#include <glib.h>

#include <cstring>
#include <type_traits>

namespace wy {

// G_MESSAGES_DEBUG is read once: it asks for messages at start, and
// g_log_set_debug_enabled turns them on later. Cheap enough for hot paths.
inline bool debug_enabled() noexcept {
  static const bool asked = [] {
    const gchar *domains = g_getenv("G_MESSAGES_DEBUG");
    return domains && (std::strcmp(domains, "all") == 0 || std::strstr(domains, G_LOG_DOMAIN));
  }();
  return asked || g_log_get_debug_enabled();
}

// Logs one call to the service, about an id or a name, with what it
// answered, and passes the answer on: a refusal (FALSE, 0, NULL) says so;
// ids given out are shown.
template <class S, class R>
R called(const gchar *call, S about, R result) noexcept {
  if (G_UNLIKELY(debug_enabled())) {
    const gchar *answer = result ? "done" : "refused";
    gchar id[16] = "";
    if constexpr (std::is_same_v<R, guint>)
      if (result) g_snprintf(id, sizeof id, "%u", result), answer = id;
    if constexpr (std::is_convertible_v<S, const gchar *>)
      g_debug("%s(%s): %s", call, about ? static_cast<const gchar *>(about) : "", answer);
    else
      g_debug("%s(%u): %s", call, static_cast<guint>(about), answer);
  }
  return result;
}

}  // namespace wy

#define WY_DEBUG(...)                                            \
  do {                                                           \
    if (G_UNLIKELY(::wy::debug_enabled())) g_debug(__VA_ARGS__); \
  } while (0)
