/* Built against the unpacked Debian packages: declares a stateful event,
 * subscribes to it and waits for its state, so that the packaged library and
 * the event service it links against both run. */
#include <stdio.h>
#include <wyevent.h>

static GMutex lock;
static GCond changed;
/* -1 stands for nothing received yet: main waits while the value is below 0. Read and written
   under lock. */
static gint32 received = -1;

static void on_event(guint subscription, WYEvent *event, gpointer user_data) {
  gint32 port;
  (void)subscription;
  (void)user_data;
  if (wy_event_key_value_set_get_integer(wy_event_get_key_value_set(event), "Port", "tns1", &port,
                                         NULL)) {
    g_mutex_lock(&lock);
    received = port;
    g_cond_signal(&changed);
    g_mutex_unlock(&lock);
  }
  /* Freed on both paths, whether or not Port could be read. */
  wy_event_free(event);
}

int main(void) {
  GError *error = NULL;
  gint32 port = 7;
  gboolean active = TRUE;
  guint declaration, subscription;
  WYEventHandler *handler = wy_event_handler_new();
  WYEventKeyValueSet *set = wy_event_key_value_set_new();
  if (!wy_event_key_value_set_add_key_values(set, &error, "Port", "tns1", &port, WY_VALUE_TYPE_INT,
                                             "Active", "tns1", &active, WY_VALUE_TYPE_BOOL, NULL) ||
      !wy_event_key_value_set_mark_as_source(set, "Port", "tns1", &error) ||
      !wy_event_key_value_set_mark_as_data(set, "Active", "tns1", &error) ||
      !wy_event_handler_declare(handler, set, FALSE, &declaration, NULL, NULL, &error) ||
      !wy_event_handler_subscribe(handler, set, &subscription, on_event, NULL, &error)) {
    fprintf(stderr, "package_prog: %s\n", error->message);
    return 1;
  }
  gint64 deadline = g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND;
  g_mutex_lock(&lock);
  /* Tested before waiting, so a state delivered before main took the lock is not missed, and again
     after a spurious wakeup. The deadline is an absolute time, so wakeups don't stretch the ten
     seconds. */
  while (received < 0 && g_cond_wait_until(&changed, &lock, deadline)) {
  }
  /* After a timeout this is still -1, which differs from 7, so the program prints Port=-1 and
     returns 1. */
  gint32 seen = received;
  g_mutex_unlock(&lock);
  wy_event_handler_free(handler);
  wy_event_key_value_set_free(set);
  printf("state received: Port=%d\n", seen);
  return seen == port ? 0 : 1;
}
