/*
 * motion_monitor: another application, in a process of its own. Subscribes
 * to every event and prints each as it comes, until COUNT events have come
 * (0, the default: no limit) or SECONDS seconds (default 5) have passed:
 *   WYEVENT_SERVICE=unix:PATH motion_monitor [COUNT [SECONDS]]
 * Exits 1 when it was asked for COUNT events and fewer came.
 */
#include <stdio.h>
#include <stdlib.h>
#include <wyevent.h>

typedef struct {
  GMainLoop *loop;
  int left;
} Monitor;

static void print_key(const gchar *name_space, const gchar *key, WYEventValueType value_type,
                      const ValueElement *element, gpointer user_data) {
  (void)value_type;
  (void)user_data;
  gchar *text = value_element_to_string(element);
  printf(" %s%s%s=%s", name_space, *name_space ? ":" : "", key, text);
  g_free(text);
}

static gboolean quit(gpointer loop) {
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

/* Runs on the service's thread, one event at a time. */
static void on_event(guint subscription, WYEvent *event, gpointer user_data) {
  Monitor *monitor = user_data;
  (void)subscription;
  if (monitor->left != 0) {
    printf("event:");
    wy_event_key_value_set_foreach(wy_event_get_key_value_set(event), print_key, NULL);
    printf("\n");
    fflush(stdout);
    if (--monitor->left == 0) g_main_context_invoke(NULL, quit, monitor->loop);
  }
  wy_event_free(event);
}

int main(int argc, char **argv) {
  /* left counts down to 0; below 0 it never gets there. */
  Monitor monitor = {g_main_loop_new(NULL, FALSE),
                     argc > 1 && atoi(argv[1]) > 0 ? atoi(argv[1]) : -1};
  int seconds = argc > 2 ? atoi(argv[2]) : 5;
  GError *error = NULL;
  guint subscription;

  WYEventHandler *handler = wy_event_handler_new();
  WYEventKeyValueSet *filter = wy_event_key_value_set_new(); /* empty: every event */
  if (!wy_event_handler_subscribe(handler, filter, &subscription, on_event, &monitor, &error)) {
    fprintf(stderr, "motion_monitor: %s\n", error->message);
    return 1;
  }
  g_timeout_add_seconds((guint)seconds, quit, monitor.loop);
  g_main_loop_run(monitor.loop);
  wy_event_handler_free(handler); /* no callback runs once this returns */
  wy_event_key_value_set_free(filter);
  g_main_loop_unref(monitor.loop);
  return monitor.left > 0 ? 1 : 0;
}
