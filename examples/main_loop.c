/*
 * main_loop: a GLib application. It declares a stateful event for an input
 * port, subscribes to it with wy_event_handler_subscribe_full so that every
 * event arrives on its own main loop, and toggles the port from a timer on
 * that loop. Events print as they come; once the last one is in (or after
 * five seconds) it unsubscribes, and the subscription's notify frees the
 * application's state and ends the loop. Exits 0 only when every event sent
 * arrived.
 */
#include <stdio.h>
#include <wyevent.h>

#define CHANGES 3

/* What main keeps beyond the subscription's end. */
typedef struct {
  WYEventHandler *handler;
  guint subscription;
  gboolean ended;
  int received;
  GMainLoop *loop;
  guint timeout; /* the source of give_up, 0 once it has run */
} Run;

/* The subscription's own state, freed by its notify. */
typedef struct {
  Run *run;
  WYEventKeyValueSet *state; /* the declared set, kept up to date */
  guint declaration;
  int changes_sent;
  guint toggle; /* the source of toggle, 0 once it is done */
} App;

static void end_subscription(Run *run) {
  GError *error = NULL;
  if (run->ended) return;
  run->ended = TRUE;
  if (!wy_event_handler_unsubscribe(run->handler, run->subscription, &error)) {
    fprintf(stderr, "error: %s\n", error->message);
    g_error_free(error);
    g_main_loop_quit(run->loop);
  }
}

static gboolean give_up(gpointer user_data) {
  Run *run = user_data;
  run->timeout = 0;
  end_subscription(run);
  return G_SOURCE_REMOVE;
}

static void print_key(const gchar *name_space, const gchar *key, WYEventValueType value_type,
                      const ValueElement *element, gpointer user_data) {
  (void)value_type;
  (void)user_data;
  gchar *shown = value_element_to_string(element);
  printf("  %s%s%s = %s\n", name_space, *name_space ? ":" : "", key, shown);
  g_free(shown);
}

/* Runs on the loop's thread: the state may be used without a lock. */
static void on_event(guint subscription, WYEvent *event, gpointer user_data) {
  App *app = user_data;
  Run *run = app->run;
  run->received++;
  printf("event %d of subscription %u\n", run->received, subscription);
  wy_event_key_value_set_foreach(wy_event_get_key_value_set(event), print_key, NULL);
  wy_event_free(event);
  if (run->received == 1 + CHANGES) end_subscription(run);
}

/* No callback runs after this one: the state can go. */
static void on_subscription_ended(gpointer user_data) {
  App *app = user_data;
  g_main_loop_quit(app->run->loop);
  if (app->toggle) g_source_remove(app->toggle);
  wy_event_key_value_set_free(app->state);
  g_free(app);
}

static gboolean toggle(gpointer user_data) {
  App *app = user_data;
  GError *error = NULL;
  if (app->changes_sent == CHANGES) {
    app->toggle = 0;
    return G_SOURCE_REMOVE;
  }
  gboolean active = FALSE;
  wy_event_key_value_set_get_boolean(app->state, "Active", "tns1", &active, NULL);
  active = !active;
  /* update_value keeps the key's data tag, so late subscribers get it too. */
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  g_autoptr(WYEvent) event = NULL;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!wy_event_key_value_set_update_value(app->state, "Active", "tns1", &active,
                                           WY_VALUE_TYPE_BOOL, &error) ||
      !(event = wy_event_new(app->state, NULL)) ||
      !wy_event_handler_send_event(app->run->handler, app->declaration, event, &error)) {
    fprintf(stderr, "error: %s\n", error ? error->message : "no event");
    g_clear_error(&error);
    app->toggle = 0;
    return G_SOURCE_REMOVE;
  }
  app->changes_sent++;
  return G_SOURCE_CONTINUE;
}

int main(void) {
  GError *error = NULL;
  g_autoptr(GMainLoop) loop = g_main_loop_new(NULL, FALSE);
  g_autoptr(WYEventHandler) handler = wy_event_handler_new();
  Run run = {handler, 0, FALSE, 0, loop, 0};
  App *app = g_new0(App, 1);
  app->run = &run;

  gint32 port = 1;
  gboolean active = FALSE;
  app->state = wy_event_key_value_set_new();
  g_autoptr(WYEventKeyValueSet) filter = wy_event_key_value_set_new();
  if (!wy_event_key_value_set_add_key_values(app->state, &error, "Port", "tns1", &port,
                                             WY_VALUE_TYPE_INT, "Active", "tns1", &active,
                                             WY_VALUE_TYPE_BOOL, NULL) ||
      !wy_event_key_value_set_mark_as_source(app->state, "Port", "tns1", &error) ||
      !wy_event_key_value_set_mark_as_data(app->state, "Active", "tns1", &error) ||
      !wy_event_handler_declare(handler, app->state, FALSE, &app->declaration, NULL, NULL,
                                &error) ||
      !wy_event_key_value_set_add_key_value(filter, "Port", "tns1", &port, WY_VALUE_TYPE_INT,
                                            &error) ||
      /* NULL context: this thread's default, the one the loop runs. */
      !wy_event_handler_subscribe_full(handler, filter, WY_EVENT_SUBSCRIBE_DEFAULT,
                                       &run.subscription, on_event, app, NULL,
                                       on_subscription_ended, &error)) {
    fprintf(stderr, "error: %s\n", error->message);
    g_error_free(error);
    wy_event_key_value_set_free(app->state);
    g_free(app);
    return 1;
  }

  /* The current state arrives first, then one event per change. */
  app->toggle = g_timeout_add(50, toggle, app);
  run.timeout = g_timeout_add_seconds(5, give_up, &run);
  g_main_loop_run(loop);
  if (run.timeout) g_source_remove(run.timeout);
  printf("%d of %d events arrived\n", run.received, 1 + CHANGES);
  return run.received == 1 + CHANGES ? 0 : 1;
}
