// The shortest text that reads back to the same double: std::to_chars, which C
// has no counterpart of.
#include <charconv>

#include "wyevent_format.h"

extern "C" void wyevent_format_append_double(GString *out, gdouble value) {
  char buffer[32];  // the longest shortest form, "-2.2250738585072014e-308", is 24
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  g_string_append_len(out, buffer, result.ptr - buffer);
}
