// Linked into every test program: it and the processes it starts use the
// in-process service unless WYEVENT_SERVICE names another, so that no daemon
// listening at a default socket of the machine takes part in a run.
#include <glib.h>

namespace {

[[maybe_unused]] const bool kInProcess = g_setenv("WYEVENT_SERVICE", "embedded", FALSE);

}  // namespace
