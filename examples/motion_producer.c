/*
 * motion_producer: one application of several. Declares a stateful motion
 * event for a window, then says every half second whether there is motion,
 * COUNT times (default 10), keeping the latest state for subscribers that
 * come later. Run it beside motion_monitor, both pointed at one wyeventd:
 *   WYEVENT_SERVICE=unix:PATH motion_producer [COUNT]
 */
#include <stdio.h>
#include <stdlib.h>
#include <wyevent.h>

int main(int argc, char **argv) {
  int count = argc > 1 ? atoi(argv[1]) : 10;
  GError *error = NULL;
  gint32 window = 1;
  gboolean motion = FALSE;
  guint declaration;

  WYEventHandler *handler = wy_event_handler_new();
  WYEventKeyValueSet *set = wy_event_key_value_set_new();
  if (!wy_event_key_value_set_add_key_values(set, &error, "Window", "tns1", &window,
                                             WY_VALUE_TYPE_INT, "Motion", "tns1", &motion,
                                             WY_VALUE_TYPE_BOOL, NULL) ||
      !wy_event_key_value_set_mark_as_source(set, "Window", "tns1", &error) ||
      !wy_event_key_value_set_mark_as_data(set, "Motion", "tns1", &error) ||
      /* Stateful: a monitor that starts later gets the current state first. */
      !wy_event_handler_declare(handler, set, FALSE, &declaration, NULL, NULL, &error)) {
    fprintf(stderr, "motion_producer: %s\n", error->message);
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    g_usleep(G_USEC_PER_SEC / 2);
    motion = !motion;
    /* Keeps the key's tag: the stored state stays a data key. */
    wy_event_key_value_set_update_value(set, "Motion", "tns1", &motion, WY_VALUE_TYPE_BOOL, NULL);
    WYEvent *event = wy_event_new(set, NULL); /* NULL: stamped now */
    if (wy_event_handler_send_event(handler, declaration, event, &error)) {
      printf("window %d: motion %s\n", window, motion ? "on" : "off");
      fflush(stdout);
    } else {
      /* The daemon may be restarting: this change is lost, the next may go. */
      fprintf(stderr, "motion_producer: %s\n", error->message);
      g_clear_error(&error);
    }
    wy_event_free(event);
  }
  wy_event_handler_free(handler);
  wy_event_key_value_set_free(set);
  return 0;
}
