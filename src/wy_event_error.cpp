#include "private.h"

extern "C" GQuark wy_event_error_quark(void) noexcept {
  // The quark is looked up anew each time: GLib's own table is the only cache.
  return g_quark_from_string("WYEventError");
}
