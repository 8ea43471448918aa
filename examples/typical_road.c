/*
 * typical_road: one process declares a stateful event, subscribes to it with
 * a filter on its source key, receives the initial state and a few changes,
 * prints every event received, then cleans up. Exits 0 only when every event
 * sent arrived.
 */
#include <stdio.h>
#include <wyevent.h>

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

#define PORT 1
#define CHANGES 3

typedef struct {
  GMutex mutex;
  GCond cond;
  int received;
} Inbox;

static void print_key(const gchar *name_space, const gchar *key, WYEventValueType value_type,
                      const ValueElement *element, gpointer user_data) {
  (void)value_type;
  (void)user_data;
  gchar *name = *name_space ? g_strconcat(name_space, ":", key, NULL) : g_strdup(key);
  gchar *shown = value_element_to_string(element);
  printf("  %-14s %-22s %s\n", name, value_element_value_type_to_string(element), shown);
  g_free(name);
  g_free(shown);
}

static void print_event(guint subscription, const WYEvent *event) {
  const GTimeVal *t = wy_event_get_time_stamp(event);
  GDateTime *when = g_date_time_new_from_unix_utc(t->tv_sec);
  gchar *text = g_date_time_format(when, "%Y-%m-%d %H:%M:%S");
  printf("event of subscription %u at %s.%06ld UTC\n", subscription, text, (long)t->tv_usec);
  g_free(text);
  g_date_time_unref(when);

  wy_event_key_value_set_foreach(wy_event_get_key_value_set(event), print_key, NULL);
}

static void on_event(guint subscription, WYEvent *event, gpointer user_data) {
  Inbox *inbox = user_data;
  print_event(subscription, event);
  wy_event_free(event);
  g_mutex_lock(&inbox->mutex);
  inbox->received++;
  g_cond_broadcast(&inbox->cond);
  g_mutex_unlock(&inbox->mutex);
}

static void on_declared(guint declaration, gpointer user_data) {
  (void)user_data;
  printf("declaration %u complete\n", declaration);
}

/* Waits until n events have arrived, for at most five seconds. */
static gboolean wait_for(Inbox *inbox, int n) {
  gint64 deadline = g_get_monotonic_time() + 5 * G_TIME_SPAN_SECOND;
  gboolean ok = TRUE;
  g_mutex_lock(&inbox->mutex);
  while (inbox->received < n && ok) ok = g_cond_wait_until(&inbox->cond, &inbox->mutex, deadline);
  ok = inbox->received >= n;
  g_mutex_unlock(&inbox->mutex);
  return ok;
}

static gboolean check(gboolean ok, GError *error) {
  if (!ok) fprintf(stderr, "error: %s\n", error ? error->message : "(none)");
  g_clear_error(&error);
  return ok;
}

int main(void) {
  GError *error = NULL;
  Inbox inbox = {0};
  g_mutex_init(&inbox.mutex);
  g_cond_init(&inbox.cond);
  WYEventHandler *handler = wy_event_handler_new();

  /* The event: a port (source), its state (data) and a box drawn around it. */
  gint32 port = PORT;
  gboolean active = FALSE;
  WYEventElementItem *box = wy_event_element_item_new("Box", "tt");
  GHashTable *corners = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(corners, "left", "0.25");
  g_hash_table_insert(corners, "top", "0.5");
  wy_event_element_item_set_attributes(box, corners, NULL);
  g_hash_table_destroy(corners);

  WYEventKeyValueSet *declared = wy_event_key_value_set_new();
  gboolean ok = wy_event_key_value_set_add_key_values(
      declared, &error, "Port", "tns1", &port, WY_VALUE_TYPE_INT, "Active", "tns1", &active,
      WY_VALUE_TYPE_BOOL, "Region", "tt", box, WY_VALUE_TYPE_ELEMENT, NULL);
  ok = ok && wy_event_key_value_set_mark_as_source(declared, "Port", "tns1", &error);
  ok = ok && wy_event_key_value_set_mark_as_data(declared, "Active", "tns1", &error);
  ok = ok && wy_event_key_value_set_add_nice_names(declared, "Active", "tns1", "Input active", NULL,
                                                   &error);
  guint declaration = 0;
  ok = ok &&
       wy_event_handler_declare(handler, declared, FALSE, &declaration, on_declared, NULL, &error);
  if (!check(ok, error)) return 1;

  /* Only this port's events; the current state arrives first. */
  WYEventKeyValueSet *filter = wy_event_key_value_set_new();
  guint subscription = 0;
  ok = wy_event_key_value_set_add_key_value(filter, "Port", "tns1", &port, WY_VALUE_TYPE_INT,
                                            &error) &&
       wy_event_handler_subscribe(handler, filter, &subscription, on_event, &inbox, &error);
  if (!check(ok, error)) return 1;
  int expected = 1;
  ok = wait_for(&inbox, expected);

  for (int i = 0; ok && i < CHANGES; i++) {
    /* The new value in the declared set, which keeps its tags: the state
     * that later subscribers get still has Active as its data. */
    active = !active;
    ok = wy_event_key_value_set_update_value(declared, "Active", "tns1", &active,
                                             WY_VALUE_TYPE_BOOL, &error);
    WYEvent *event = ok ? wy_event_new(declared, NULL) : NULL;
    ok = ok && wy_event_handler_send_event(handler, declaration, event, &error);
    wy_event_free(event);
    ok = check(ok, error) && wait_for(&inbox, ++expected);
  }

  ok = check(ok && wy_event_handler_unsubscribe(handler, subscription, &error) &&
                 wy_event_handler_undeclare(handler, declaration, &error),
             error) &&
       ok;
  wy_event_handler_free(handler);
  wy_event_key_value_set_free(filter);
  wy_event_key_value_set_free(declared);
  wy_event_element_item_free(box);
  printf("%d of %d events arrived\n", inbox.received, 1 + CHANGES);
  g_mutex_clear(&inbox.mutex);
  g_cond_clear(&inbox.cond);
  return ok && inbox.received == 1 + CHANGES ? 0 : 1;
}

G_GNUC_END_IGNORE_DEPRECATIONS
