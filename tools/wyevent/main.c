/*
 * wyevent - watch and inject events of the device's event service from a
 * shell: `wyevent monitor`, `wyevent send`, `wyevent state`, `wyevent status`.
 *
 * Exit status: 0 on success (monitor: also when -n, -t or a signal stopped
 * it), 1 when the service refuses or cannot be reached, 2 for usage errors.
 */
#include <event_service_watch.h>
#include <glib-unix.h>
#include <json-glib/json-glib.h>
#include <math.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <wyevent.h>

#include "wyevent_args.h"
#include "wyevent_format.h"

/* Reads a command line, picks a subcommand from a table and runs it against the event service,
   returning one of these values as the exit status. state and status make one blocking call and
   print the result. monitor and send run a main loop: callbacks on the service's thread only queue
   an event or wake the loop, while printing and sending happen on the main thread. Both sides
   share app, whose queue is guarded by a mutex, so app_init must come before the subscribe or
   declare call that leads to callbacks. Usage is checked before the service is contacted. */
enum { EXIT_OK = 0, EXIT_SERVICE = 1, EXIT_USAGE = 2 };

/* How long send waits for the service to confirm its declaration. */
#define DECLARE_TIMEOUT_MS 5000
/* Events monitor keeps waiting for its output; beyond, it drops and counts
 * them, so that output nobody reads cannot make it grow without bound. */
#define MONITOR_QUEUE_LIMIT 10000

/* The start of each error message on stderr. main changes it to "wyevent send" and the like before
   it runs a subcommand. */
static const gchar *command_name = "wyevent";

/* Returns the status, so that a check can end with return usage_error(...). The message goes to
   stderr and stdout stays empty. The attribute lets the compiler check the arguments against the
   format. */
G_GNUC_PRINTF(1, 2)
static int usage_error(const gchar *format, ...) {
  va_list args;
  va_start(args, format);
  g_autofree gchar *message = g_strdup_vprintf(format, args);
  va_end(args);
  fprintf(stderr, "%s: %s\nTry \"%s --help\" for more information.\n", command_name, message,
          command_name);
  return EXIT_USAGE;
}

/* error may be NULL; a general text then takes the place of the message. Returns the status for
   the caller to pass on or to keep in app.status. */
static int service_error(const GError *error) {
  fprintf(stderr, "%s: %s\n", command_name, error ? error->message : "event service error");
  return EXIT_SERVICE;
}

/* Parses a subcommand's options; FALSE after printing the usage error. The
 * positional arguments, taken as bytes and checked later, go to *rest. */
static gboolean parse_options(GOptionContext *context, GOptionEntry *entries, gchar ***rest,
                              int *argc, char ***argv, int *status) {
  GOptionEntry remaining[] = {
      {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, rest, NULL, NULL},
      G_OPTION_ENTRY_NULL};
  g_option_context_add_main_entries(context, entries, NULL);
  if (rest) g_option_context_add_main_entries(context, remaining, NULL);
  g_autoptr(GError) error = NULL;
  /* --help does not come back from here: GLib prints the help and exits with 0. */
  if (!g_option_context_parse(context, argc, argv, &error)) {
    *status = usage_error("%s", error->message);
    return FALSE;
  }
  /* Without rest, leftover arguments stay in argv after the parsed options have been removed.
     argv[0] is the subcommand's name, so more than one entry means an argument the subcommand does
     not take. */
  if (!rest && *argc > 1) {
    *status = usage_error("unexpected argument \"%s\"", (*argv)[1]);
    return FALSE;
  }
  return TRUE;
}

/* What the service's thread hands to the main loop. The record outlives
 * every handler, so a callback that comes late still finds it. */
static struct {
  GMainContext *context;
  GMainLoop *loop;
  /* WYEvents from the subscription. A pthread mutex, which
   * ThreadSanitizer sees (GLib's futex-based ones it does not). */
  pthread_mutex_t events_lock;
  GQueue events;
  gint status;
  /* Made ready by the service's thread to run `woken` on the main loop. */
  GSource *wake;
  GSourceFunc woken;
} app;

static gboolean on_signal(gpointer user_data) {
  (void)user_data;
  /* Leaves app.status alone, so an interrupted command still exits with 0 unless something failed
     before. Keeping the source keeps the signal handled while the command unsubscribes or
     undeclares; with no source left for it, GLib would restore the default action, which kills the
     process. */
  g_main_loop_quit(app.loop);
  return G_SOURCE_CONTINUE;
}

/* Takes over the caller's reference: after the unref the context alone holds the source, until its
   callback returns G_SOURCE_REMOVE or it is destroyed. A caller that still needs the source has to
   take a reference of its own first, as run_send does. */
static void attach(GSource *source, GSourceFunc func, gpointer data) {
  g_source_set_callback(source, func, data, NULL);
  g_source_attach(source, app.context);
  g_source_unref(source);
}

static gboolean wake_dispatch(GSource *source, GSourceFunc callback, gpointer user_data) {
  (void)callback;
  (void)user_data;
  /* Cleared before woken runs. A wake-up that arrives while woken is at work sets the time to 0
     again and leads to another dispatch; clearing it afterwards would lose that wake-up. */
  g_source_set_ready_time(source, -1);
  app.woken(NULL);
  return G_SOURCE_CONTINUE;
}

/* From the service's thread: runs woken on the main loop, once however often
 * it is asked before it runs. The source is made once, on the main thread:
 * nothing is allocated on one thread and freed on the other with only
 * GLib's own locks between, which ThreadSanitizer does not see. */
static void wake_main_loop(void) {
  /* A ready time of 0 is already past, so the source is due at once, and setting it also wakes a
     loop that is sleeping in poll. GLib allows this from another thread. */
  g_source_set_ready_time(app.wake, 0);
}

static void app_init(GSourceFunc woken) {
  static GSourceFuncs wake_funcs = {NULL, NULL, wake_dispatch, NULL, NULL, NULL};
  app.context = g_main_context_new();
  app.loop = g_main_loop_new(app.context, FALSE);
  pthread_mutex_init(&app.events_lock, NULL);
  app.status = EXIT_OK;
  app.woken = woken;
  app.wake = g_source_new(&wake_funcs, sizeof(GSource));
  g_source_attach(app.wake, app.context);
  /* Before anything is said on stderr, so that a signal sent on seeing it ends the loop. */
  attach(g_unix_signal_source_new(SIGINT), on_signal, NULL);
  attach(g_unix_signal_source_new(SIGTERM), on_signal, NULL);
}

/* ---- monitor ---- */

static struct {
  gint64 count; /* 0: no limit */
  gint64 seen;  /* printed */
  gint dropped; /* atomic: from the subscription's thread */
  gboolean json;
  gboolean verbose; /* who sent each event, and its operation */
} monitor;

/* Events received: printed or dropped; -n counts both. */
static gint64 received(void) {
  return monitor.seen + g_atomic_int_get(&monitor.dropped);
}

static WYEvent *next_event(void) {
  /* The lock covers only the removal. Printing happens without it, so a stalled stdout holds up
     the main thread but not the service's thread in on_event. */
  pthread_mutex_lock(&app.events_lock);
  WYEvent *event = g_queue_pop_head(&app.events);
  pthread_mutex_unlock(&app.events_lock);
  return event;
}

static gboolean print_events(gpointer user_data) {
  (void)user_data;
  WYEvent *event;
  /* Runs until next_event finds the queue empty under the lock. on_event counts on that, as it
     wakes the loop only on a push to an empty queue. */
  while ((event = next_event())) {
    /* Quitting the loop only sets a flag and this function goes on, so events beyond the count are
       freed here unprinted. With -n 1 and two events waiting, the first is printed and makes
       received() 1, and the second ends here. */
    if (monitor.count && received() >= monitor.count) {
      wy_event_free(event);
      continue;
    }
    g_autofree gchar *text =
        monitor.json ? wyevent_format_event_to_json(event) : wyevent_format_event_to_line(event);
    g_autofree gchar *origin =
        monitor.verbose && !monitor.json ? wyevent_format_event_origin(event) : NULL;
    wy_event_free(event);
    fputs(text, stdout);
    if (origin) fputs(origin, stdout);
    fputc('\n', stdout);
    fflush(stdout);
    monitor.seen++;
    if (monitor.count && received() >= monitor.count) g_main_loop_quit(app.loop);
  }
  /* The last events may have been dropped while the queue was full. */
  if (monitor.count && received() >= monitor.count) g_main_loop_quit(app.loop);
  return G_SOURCE_REMOVE;
}

static void on_event(guint subscription_id, WYEvent *event, gpointer user_data) {
  (void)subscription_id;
  (void)user_data;
  pthread_mutex_lock(&app.events_lock);
  /* The length before the push, taken under the lock, decides both questions below: 0 means the
     loop must be woken, 9999 still leaves room for this event, and 10000 means it is dropped. */
  const guint waiting = app.events.length;
  if (waiting < MONITOR_QUEUE_LIMIT) g_queue_push_tail(&app.events, event);
  pthread_mutex_unlock(&app.events_lock);
  if (waiting >= MONITOR_QUEUE_LIMIT) {
    wy_event_free(event);
    g_atomic_int_inc(&monitor.dropped);
    return;
  }
  /* One wake-up per time the queue fills from empty: print_events takes all
   * there is, so the main context holds no source per event either. */
  if (waiting == 0) wake_main_loop();
}

static gboolean on_timeout(gpointer user_data) {
  (void)user_data;
  g_main_loop_quit(app.loop);
  return G_SOURCE_REMOVE;
}

static int run_monitor(int argc, char **argv) {
  gint64 count = G_MININT64; /* not given: no limit */
  gdouble seconds = 0;
  gboolean json = FALSE, verbose = FALSE;
  g_auto(GStrv) filters = NULL;
  GOptionEntry entries[] = {
      {"count", 'n', 0, G_OPTION_ARG_INT64, &count, "Stop after COUNT events", "COUNT"},
      {"timeout", 't', 0, G_OPTION_ARG_DOUBLE, &seconds, "Stop after SECONDS", "SECONDS"},
      {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print one JSON object per event", NULL},
      {"verbose", 'v', 0, G_OPTION_ARG_NONE, &verbose,
       "Say on stderr once subscribed; show each event's producer, pid and operation", NULL},
      G_OPTION_ENTRY_NULL};
  g_autoptr(GOptionContext) context = g_option_context_new("[FILTER...] - print events");
  g_option_context_set_summary(context,
                               "Prints one line for each event that matches every FILTER:\n"
                               "  [NS:]KEY        the event has the key\n"
                               "  [NS:]KEY=VALUE  the key's value, as printed, is VALUE\n"
                               "No FILTER: every event.");
  int status;
  if (!parse_options(context, entries, &filters, &argc, &argv, &status)) return status;
  /* The starting value tells a missing -n from -n 0, which is a usage error; inside monitor, 0
     means no limit. */
  if (count == G_MININT64)
    count = 0;
  else if (count < 1)
    return usage_error("-n %" G_GINT64_FORMAT ": COUNT must be positive", count);
  /* isfinite is needed beside the comparison because the option parser accepts nan and inf, and
     nan < 0 is false. 0 is also the value without -t and starts no timer. */
  if (seconds < 0 || !isfinite(seconds))
    return usage_error("-t %g: SECONDS must be a positive number", seconds);

  g_autoptr(GError) error = NULL;
  const gint n = filters ? (gint)g_strv_length(filters) : 0;
  /* Filters are parsed before the service is touched, so a bad one gives status 2 whether or not a
     daemon can be reached. */
  WYEventKeyValueSet *filter = wyevent_args_parse_filter((const gchar *const *)filters, n, &error);
  if (!filter) return usage_error("%s", error->message);

  /* Has to precede the subscription: on_event may run on the service's thread as soon as that
     succeeds, and it uses the mutex and the wake source. */
  app_init(print_events);
  monitor.count = count;
  monitor.json = json;
  monitor.verbose = verbose;
  WYEventHandler *handler = wy_event_handler_new();
  guint subscription = 0;
  gboolean subscribed =
      wy_event_handler_subscribe(handler, filter, &subscription, on_event, NULL, &error);
  wy_event_key_value_set_free(filter);
  if (subscribed) {
    if (verbose) fprintf(stderr, "%s: subscribed\n", command_name);
    /* Rounded up, so that 0.0001 s becomes 1 ms and not 0, and limited to what a guint holds,
       since converting a larger double would be undefined. */
    if (seconds > 0)
      attach(g_timeout_source_new((guint)MIN(ceil(seconds * 1000), (gdouble)G_MAXUINT)), on_timeout,
             NULL);
    /* Events and signals that came before this point are not lost: their sources are pending and
       are dispatched once the loop runs. */
    g_main_loop_run(app.loop);
    g_autoptr(GError) ignored = NULL;
    wy_event_handler_unsubscribe(handler, subscription, &ignored);
  } else {
    app.status = service_error(error);
  }
  wy_event_handler_free(handler);
  /* Under the lock that the service's thread pushed them with, so that their
   * frees come after their making (ThreadSanitizer sees that lock). */
  pthread_mutex_lock(&app.events_lock);
  g_queue_clear_full(&app.events, (GDestroyNotify)wy_event_free);
  pthread_mutex_unlock(&app.events_lock);
  const gint dropped = g_atomic_int_get(&monitor.dropped);
  if (dropped > 0)
    fprintf(stderr, "%s: %d events dropped: output not read fast enough\n", command_name, dropped);
  return app.status;
}

/* ---- state ---- */

static int run_state(int argc, char **argv) {
  gboolean json = FALSE;
  g_auto(GStrv) filters = NULL;
  GOptionEntry entries[] = {
      {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print one JSON object per instance", NULL},
      G_OPTION_ENTRY_NULL};
  g_autoptr(GOptionContext) context = g_option_context_new("[FILTER...] - print the state");
  g_option_context_set_summary(context,
                               "Prints one line for the state of each instance of a stateful\n"
                               "event, of any process, that matches every FILTER (as for\n"
                               "monitor). A producer that does not answer within two seconds\n"
                               "is left out.");
  int status;
  if (!parse_options(context, entries, &filters, &argc, &argv, &status)) return status;
  g_autoptr(GError) error = NULL;
  const gint n = filters ? (gint)g_strv_length(filters) : 0;
  WYEventKeyValueSet *filter = wyevent_args_parse_filter((const gchar *const *)filters, n, &error);
  if (!filter) return usage_error("%s", error->message);

  WYEventHandler *handler = wy_event_handler_new();
  GPtrArray *events = NULL;
  /* One blocking call, so no main loop and no app_init are needed. No match is not an error: the
     array is then empty, nothing is printed and the status is 0. */
  const gboolean read = wy_event_handler_read_state(handler, filter, &events, &error);
  wy_event_key_value_set_free(filter);
  wy_event_handler_free(handler);
  if (!read) return service_error(error);
  for (guint i = 0; i < events->len; i++) {
    WYEvent *event = events->pdata[i];
    g_autofree gchar *text =
        json ? wyevent_format_event_to_json(event) : wyevent_format_event_to_line(event);
    puts(text);
  }
  g_ptr_array_unref(events);
  return EXIT_OK;
}

/* ---- send ---- */

static struct {
  WYEventHandler *handler;
  const WYEventKeyValueSet *set;
  guint declaration;
  gboolean declared; /* confirmed by the service */
  gint64 repeat;
  gint interval;
  gint64 sent;
  gboolean hold;
  gboolean verbose;
  GSource *deadline;
} send;

static gboolean send_one(gpointer user_data) {
  (void)user_data;
  WYEvent *event = wy_event_new(send.set, NULL);
  g_autoptr(GError) error = NULL;
  gboolean ok = wy_event_handler_send_event(send.handler, send.declaration, event, &error);
  wy_event_free(event);
  if (!ok) {
    app.status = service_error(error);
    g_main_loop_quit(app.loop);
    return G_SOURCE_REMOVE;
  }
  /* The result serves both callers: on_declared_in_main attaches a source only on
     G_SOURCE_CONTINUE, and GLib keeps or removes that source by the same value. With --repeat 3
     the direct call sends the first, the source sends the second and third, and the third returns
     G_SOURCE_REMOVE. */
  if (++send.sent < send.repeat) return G_SOURCE_CONTINUE;
  if (send.verbose) fprintf(stderr, "%s: sent %" G_GINT64_FORMAT "\n", command_name, send.sent);
  if (send.hold)
    fprintf(stderr, "%s: holding declaration %u; interrupt to end it\n", command_name,
            send.declaration);
  else
    g_main_loop_quit(app.loop);
  return G_SOURCE_REMOVE;
}

static gboolean on_declared_in_main(gpointer user_data) {
  (void)user_data;
  /* Set on the first confirmation, so that a later wake-up cannot start a second series of sends. */
  if (send.declared) return G_SOURCE_REMOVE;
  send.declared = TRUE;
  /* Done before the sends, or a series that lasts longer than the 5 seconds would be cut off by
     the timeout. */
  g_source_destroy(send.deadline);
  if (send.verbose) fprintf(stderr, "%s: declared %u\n", command_name, send.declaration);
  if (send_one(NULL) == G_SOURCE_CONTINUE)
    attach(send.interval ? g_timeout_source_new((guint)send.interval) : g_idle_source_new(),
           send_one, NULL);
  return G_SOURCE_REMOVE;
}

/* Runs on the service's thread, possibly before the declare call has returned and filled
   send.declaration. It therefore only wakes the loop, which run_send starts after that call;
   on_declared_in_main then finds both the id and the deadline in place. */
static void on_declared(guint declaration_id, gpointer user_data) {
  (void)declaration_id;
  (void)user_data;
  wake_main_loop();
}

static gboolean on_declare_timeout(gpointer user_data) {
  (void)user_data;
  fprintf(stderr, "%s: the service did not confirm the declaration within %d ms\n", command_name,
          DECLARE_TIMEOUT_MS);
  app.status = EXIT_SERVICE;
  g_main_loop_quit(app.loop);
  return G_SOURCE_REMOVE;
}

static int run_send(int argc, char **argv) {
  gboolean stateless = FALSE, hold = FALSE, verbose = FALSE;
  gint64 repeat = 1;
  gint interval = 0;
  g_auto(GStrv) items = NULL;
  GOptionEntry entries[] = {
      {"stateless", 0, 0, G_OPTION_ARG_NONE, &stateless,
       "Declare without state: late subscribers get nothing", NULL},
      {"hold", 0, 0, G_OPTION_ARG_NONE, &hold,
       "Keep the declaration, and its state, until interrupted", NULL},
      {"repeat", 0, 0, G_OPTION_ARG_INT64, &repeat, "Send N times (1)", "N"},
      {"interval", 0, 0, G_OPTION_ARG_INT, &interval, "Wait MS milliseconds between sends (0)",
       "MS"},
      {"verbose", 'v', 0, G_OPTION_ARG_NONE, &verbose, "Say on stderr what was done", NULL},
      G_OPTION_ENTRY_NULL};
  g_autoptr(GOptionContext) context =
      g_option_context_new("KEY=TYPE:VALUE[:source|:data]... - declare an event and send it");
  g_option_context_set_summary(
      context,
      "Declares an event made of the given keys, waits for the service to confirm it,\n"
      "sends it and undeclares it. KEY is [NS:]NAME; TYPE is int, bool (true, false,\n"
      "1 or 0), double, string or element (XML text); :source or :data tags the key.");
  int status;
  if (!parse_options(context, entries, &items, &argc, &argv, &status)) return status;
  if (repeat < 1) return usage_error("--repeat %" G_GINT64_FORMAT ": N must be at least 1", repeat);
  if (interval < 0) return usage_error("--interval %d: MS must not be negative", interval);
  if (!items || !items[0]) return usage_error("no KEY=TYPE:VALUE given");
  if (hold && stateless) return usage_error("--hold keeps state, which --stateless declines");

  g_autoptr(GError) error = NULL;
  WYEventKeyValueSet *set =
      wyevent_args_parse_items((const gchar *const *)items, (gint)g_strv_length(items), &error);
  if (!set) return usage_error("%s", error->message);
  if (hold && wyevent_args_count_data_keys(set) == 0) {
    wy_event_key_value_set_free(set);
    return usage_error("--hold needs a key tagged :data, the state it holds");
  }

  app_init(on_declared_in_main);
  send.handler = wy_event_handler_new();
  send.set = set;
  send.repeat = repeat;
  send.interval = interval;
  send.hold = hold;
  send.verbose = verbose;
  if (wy_event_handler_declare(send.handler, set, stateless, &send.declaration, on_declared, NULL,
                               &error)) {
    send.deadline = g_timeout_source_new(DECLARE_TIMEOUT_MS);
    /* attach gives away one reference, so one is added for it and send.deadline keeps the first. */
    attach(g_source_ref(send.deadline), on_declare_timeout, NULL);
    g_main_loop_run(app.loop);
    g_source_destroy(send.deadline);
    g_source_unref(send.deadline);
    /* Undeclares whatever ended the loop, a failed send or a timeout included. The status is
       tested second, so the call is made in each case, and a failure here is printed only if none
       was reported before. */
    if (!wy_event_handler_undeclare(send.handler, send.declaration, &error) &&
        app.status == EXIT_OK)
      app.status = service_error(error);
  } else {
    app.status = service_error(error);
  }
  wy_event_handler_free(send.handler);
  wy_event_key_value_set_free(set);
  return app.status;
}

/* ---- status ---- */

static gchar *status_to_json(const gchar *backend, const gchar *address, const gchar *reason,
                             const EventServiceStatus *status) {
  g_autoptr(JsonBuilder) builder = json_builder_new();
  json_builder_begin_object(builder);
  json_builder_set_member_name(builder, "backend");
  json_builder_add_string_value(builder, backend);
  json_builder_set_member_name(builder, "address");
  if (address)
    json_builder_add_string_value(builder, address);
  else
    json_builder_add_null_value(builder);
  json_builder_set_member_name(builder, "reason");
  json_builder_add_string_value(builder, reason);
  /* Without counts the six members are left out instead of being shown as 0, so a reader can tell
     a failed query from an idle service. */
  if (status) {
    const struct {
      const gchar *name;
      guint64 value;
    } counts[] = {{"clients", status->clients},
                  {"declarations", status->declarations},
                  {"subscriptions", status->subscriptions},
                  {"events", status->events},
                  {"drops", status->drops},
                  {"refusals", status->refusals}};
    for (guint i = 0; i < G_N_ELEMENTS(counts); i++) {
      json_builder_set_member_name(builder, counts[i].name);
      /* json-glib holds integers as signed 64-bit values, so a larger count is held at the maximum
         instead of turning negative. */
      json_builder_add_int_value(builder, (gint64)MIN(counts[i].value, (guint64)G_MAXINT64));
    }
  }
  json_builder_end_object(builder);
  g_autoptr(JsonNode) root = json_builder_get_root(builder);
  return json_to_string(root, FALSE);
}

static int run_status(int argc, char **argv) {
  gboolean json = FALSE;
  GOptionEntry entries[] = {{"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print one JSON object", NULL},
                            G_OPTION_ENTRY_NULL};
  g_autoptr(GOptionContext) context = g_option_context_new("- show the event service in use");
  g_option_context_set_summary(
      context,
      "Shows the back-end of the event service (embedded or unix), the daemon's\n"
      "socket, and the service's counts: clients, declarations, subscriptions,\n"
      "events accepted, deliveries dropped and what the daemon's quotas and policy refused,\n"
      "and why that back-end: WYEVENT_SERVICE selects it, or where it is unset a daemon at a\n"
      "default socket is used if there is one.");
  int status;
  if (!parse_options(context, entries, NULL, &argc, &argv, &status)) return status;

  const gchar *backend = event_service_backend_name();
  const gchar *address = event_service_backend_address();
  const gchar *reason = event_service_backend_reason();
  EventServiceStatus counts = {0};
  g_autoptr(GError) error = NULL;
  /* The result is kept and not acted on yet: the back-end, its address and the reason are printed
     even when the query fails. */
  const gboolean ok = event_service_query_status(&counts, &error);
  if (json) {
    g_autofree gchar *text = status_to_json(backend, address, reason, ok ? &counts : NULL);
    printf("%s\n", text);
  } else {
    printf("back-end:      %s\n", backend);
    if (address) printf("address:       %s\n", address);
    printf("reason:        %s\n", reason);
    if (ok)
      printf(
          "clients:       %u\ndeclarations:  %u\nsubscriptions: %u\n"
          "events:        %" G_GUINT64_FORMAT "\ndrops:         %" G_GUINT64_FORMAT
          "\nrefusals:      %" G_GUINT64_FORMAT "\n",
          counts.clients, counts.declarations, counts.subscriptions, counts.events, counts.drops,
          counts.refusals);
  }
  /* Flushed before service_error writes, so that the report comes before the error where both
     streams go to the same place. */
  fflush(stdout);
  return ok ? EXIT_OK : service_error(error);
}

/* ---- the command ---- */

typedef struct {
  const gchar *name;
  int (*run)(int argc, char **argv);
  const gchar *summary;
} Command;

static const Command commands[] = {
    {"monitor", run_monitor, "Print events as they arrive"},
    {"send", run_send, "Declare an event and send it"},
    {"state", run_state, "Print the current state of every matching instance"},
    {"status", run_status, "Show the event service in use and its counts"},
};

int main(int argc, char **argv) {
  gboolean version = FALSE;
  GOptionEntry entries[] = {
      {"version", 'V', 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", NULL},
      G_OPTION_ENTRY_NULL};
  g_set_prgname("wyevent");
  g_autoptr(GOptionContext) context = g_option_context_new("COMMAND [ARGUMENT...]");
  g_autoptr(GString) description = g_string_new("Commands:\n");
  for (guint i = 0; i < G_N_ELEMENTS(commands); i++)
    g_string_append_printf(description, "  %-9s %s\n", commands[i].name, commands[i].summary);
  g_string_append(description, "\n\"wyevent COMMAND --help\" shows a command's options.\n");
  g_option_context_set_summary(context,
                               "Watches and injects events of the device's event service.");
  g_option_context_set_description(context, description->str);
  /* Options after the command are the command's own. */
  g_option_context_set_strict_posix(context, TRUE);
  g_option_context_add_main_entries(context, entries, NULL);
  g_autoptr(GError) error = NULL;
  if (!g_option_context_parse(context, &argc, &argv, &error))
    return usage_error("%s", error->message);
  if (version) {
    printf("wyevent %s\n", WYEVENT_VERSION);
    return EXIT_OK;
  }
  if (argc < 2) {
    g_autofree gchar *help = g_option_context_get_help(context, TRUE, NULL);
    fputs(help, stderr);
    return EXIT_USAGE;
  }
  for (guint i = 0; i < G_N_ELEMENTS(commands); i++) {
    if (!strcmp(argv[1], commands[i].name)) {
      /* GLib takes the program name for the Usage line from g_set_prgname. argv + 1 makes the
         subcommand's name the argv[0] that the option parser skips. name is freed when this block
         is left, after the subcommand has returned. */
      g_autofree gchar *name = g_strdup_printf("wyevent %s", commands[i].name);
      command_name = name;
      g_set_prgname(name);
      return commands[i].run(argc - 1, argv + 1);
    }
  }
  /* An argument may hold any bytes; invalid UTF-8 is replaced for the message. */
  g_autofree gchar *shown = g_utf8_make_valid(argv[1], -1);
  return usage_error("unknown command \"%s\" (monitor, send, state or status)", shown);
}
