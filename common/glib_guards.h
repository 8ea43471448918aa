// unique_ptr deleters for what GLib and the C libraries hand out, and views
// of C strings: GLib alone, so that the library (src/private.h) and the
// programs around it share one copy.
#pragma once

#include <glib.h>

#include <memory>
#include <string_view>

namespace wy {

// So that every early return releases what it took.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T *p) const noexcept {
    Free(p);
  }
};

using GCharPtr = std::unique_ptr<gchar, Deleter<g_free>>;

// A C string as a view; NULL reads as the empty string.
constexpr std::string_view view(const gchar *s) noexcept {
  return s ? std::string_view(s) : std::string_view();
}

}  // namespace wy
