// The shortest text that reads back to the same double: std::to_chars, which C
// has no counterpart of.
#include <charconv>

#include "wyevent_format.h"

extern "C" gsize wyevent_format_double(gchar *buffer, gdouble value) {
  // The longest shortest form, "-2.2250738585072014e-308", is 24 bytes.
  const auto result = std::to_chars(buffer, buffer + WYEVENT_FORMAT_DOUBLE_MAX, value);
  return static_cast<gsize>(result.ptr - buffer);
}

extern "C" void wyevent_format_append_double(GString *out, gdouble value) {
  char buffer[WYEVENT_FORMAT_DOUBLE_MAX];
  g_string_append_len(out, buffer, static_cast<gssize>(wyevent_format_double(buffer, value)));
}
