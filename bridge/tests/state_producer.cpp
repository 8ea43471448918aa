// A producer in a process of its own for the bridge's daemon tests: declares
// Port=PORT (source) and Level=0 (data), stateful, sends Level 1, and on each
// SIGUSR1 the next level; SIGTERM undeclares and ends it. Each level the
// service took is logged as "level N".
//   bridge_state_producer PORT
#include <glib-unix.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "wyevent.h"

namespace {

struct Producer {
  WYEventHandler *handler = nullptr;
  guint id = 0;
  gint32 port = 0;
  gint32 level = 0;
  GMainLoop *loop = nullptr;
};

WYEventKeyValueSet *set_of(gint32 port, gint32 level) {
  WYEventKeyValueSet *set = wy_event_key_value_set_new();
  wy_event_key_value_set_add_key_values(set, nullptr, "Port", "tns1", &port, WY_VALUE_TYPE_INT,
                                        "Level", "tns1", &level, WY_VALUE_TYPE_INT, nullptr);
  wy_event_key_value_set_mark_as_source(set, "Port", "tns1", nullptr);
  wy_event_key_value_set_mark_as_data(set, "Level", "tns1", nullptr);
  return set;
}

gboolean send_next(gpointer data) {
  auto *p = static_cast<Producer *>(data);
  WYEventKeyValueSet *set = set_of(p->port, p->level + 1);
  WYEvent *event = wy_event_new(set, nullptr);
  GError *error = nullptr;
  if (wy_event_handler_send_event(p->handler, p->id, event, &error)) {
    std::fprintf(stderr, "level %d\n", ++p->level);
  } else {
    std::fprintf(stderr, "send failed: %s\n", error->message);
    g_error_free(error);
  }
  wy_event_free(event);
  wy_event_key_value_set_free(set);
  return G_SOURCE_CONTINUE;
}

gboolean quit(gpointer data) {
  g_main_loop_quit(static_cast<Producer *>(data)->loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  Producer p;
  p.port = static_cast<gint32>(std::atoi(argv[1]));
  p.loop = g_main_loop_new(nullptr, FALSE);
  p.handler = wy_event_handler_new();
  WYEventKeyValueSet *set = set_of(p.port, 0);
  GError *error = nullptr;
  if (!wy_event_handler_declare(p.handler, set, FALSE, &p.id, nullptr, nullptr, &error)) {
    std::fprintf(stderr, "declare failed: %s\n", error->message);
    return 1;
  }
  wy_event_key_value_set_free(set);
  send_next(&p);
  g_unix_signal_add(SIGUSR1, send_next, &p);
  g_unix_signal_add(SIGTERM, quit, &p);
  g_main_loop_run(p.loop);
  wy_event_handler_undeclare(p.handler, p.id, nullptr);
  wy_event_handler_free(p.handler);
  g_main_loop_unref(p.loop);
  return 0;
}
