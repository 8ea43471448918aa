/*
 * event_service_watch.h - the daemon's extension of the event service, for
 * tools: which back-end this process uses, the service's figures, and
 * watches of every declaration and its events (wyevent status, wyevent-mqtt).
 *
 * Not part of the interface libwyevent uses: a platform's own libevent2.so
 * need not have these functions, and without wyeventd there is nothing to
 * watch but this process. Tools built on them need wyeventd (or this
 * stand-in) on the device.
 */
#ifndef EVENT_SERVICE_WATCH_H
#define EVENT_SERVICE_WATCH_H

#include "event_service.h"

G_BEGIN_DECLS

/* Which back-end this process uses: "embedded" or "unix". Chosen once, as the first producer or
 * consumer opens: by WYEVENT_SERVICE, or where it is unset by a default socket's daemon. */
EVENT_SERVICE_API const gchar *event_service_backend_name(void) EVENT_SERVICE_NOEXCEPT;
/* (nullable) The daemon's socket path for "unix", NULL for "embedded". */
EVENT_SERVICE_API const gchar *event_service_backend_address(void) EVENT_SERVICE_NOEXCEPT;
/* Why that back-end: "WYEVENT_SERVICE=embedded", or which default socket had a trusted daemon, or
 * what each had instead. The same text is logged at debug level as the choice is made. */
EVENT_SERVICE_API const gchar *event_service_backend_reason(void) EVENT_SERVICE_NOEXCEPT;

typedef struct {
  guint clients;       /* connected client processes (1 for embedded: this one) */
  guint declarations;  /* live */
  guint subscriptions; /* live */
  guint64 events;      /* events accepted from producers since start */
  guint64 drops;       /* deliveries dropped (slow consumers disconnected, bad frames, ...) */
  guint64 refusals;    /* connections, declarations, subscriptions and watches refused by the
                          daemon's quotas and policy (0 for embedded) */
} EventServiceStatus;
/* Asks the service (the daemon for "unix", this process for "embedded") for its figures; blocks at
 * most a second. FALSE with an error in EVENT_ERROR when the daemon cannot be asked. */
EVENT_SERVICE_API gboolean event_service_query_status(EventServiceStatus *status,
                                                      GError **error) EVENT_SERVICE_NOEXCEPT;

/* Whether event passes expression by the rule subscriptions and watches match with (see
 * event_service.h), for a watcher that sees every event and filters on its own, for instance to
 * notice a state leaving its filter. A declaration's keys (EventWatchDeclaration) are matched by
 * their declared values. */
EVENT_SERVICE_API gboolean subscribe_expression_matches(
    const SubscribeExpression *expression, const ServiceEvent *event) EVENT_SERVICE_NOEXCEPT;

typedef struct EventWatch EventWatch;

typedef struct {
  guint declaration_id;       /* the service's id for the declaration */
  const gchar *producer_name; /* name given to event_producer_new, e.g. "myapp Producer" */
  guint producer_pid;         /* the producer's process id (this process for embedded) */
  gboolean stateful;          /* the declaration registered at least one state property */
  /* The declared keys: names, namespaces, type codes, tags and the declared values (unset where
   * the declaration has none), read with the event_get_*_at accessors. (transfer none) */
  const ServiceEvent *keys;
  /* The producer's own id of the declaration (what event_producer_declare_and_notify returned
   * it): the same for a program that declares in the same order, across restarts of either. */
  guint producer_declaration_id;
  /* The producer's program, as its process named it to the service (its executable's path),
   * "" when unknown. */
  const gchar *program;
} EventWatchDeclaration;

typedef enum {
  EVENT_WATCH_UNDECLARED = 1,   /* its producer undeclared it, or freed its producer */
  EVENT_WATCH_PRODUCER_GONE = 2 /* its producer's process died or disconnected */
} EventWatchEndReason;

typedef void (*EventWatchDeclaredFunc)(const EventWatchDeclaration *declaration,
                                       gpointer user_data);
typedef void (*EventWatchEndedFunc)(guint declaration_id, EventWatchEndReason reason,
                                    gpointer user_data);
/* A matching event of a declaration; the callback owns event (event_free). */
typedef void (*EventWatchEventFunc)(guint declaration_id, ServiceEvent *event, gpointer user_data);

/* Starts a watch: declared is called for every live declaration first, then for each new one;
 * ended when one ends; event for every sent event matching filter (NULL: every event), always
 * after the declared call of its declaration. Callbacks run one at a time on the service's
 * callback thread of this process, as every other callback. NULL with an error when refused
 * (another uid, daemon unreachable). Any of the three callbacks may be NULL. */
EVENT_SERVICE_API EventWatch *event_service_watch_new(const SubscribeExpression *filter,
                                                      EventWatchDeclaredFunc declared,
                                                      EventWatchEndedFunc ended,
                                                      EventWatchEventFunc event, gpointer user_data,
                                                      GError **error) EVENT_SERVICE_NOEXCEPT;
typedef enum {
  /* What follows is every live declaration, each with its instances' state: the watch starts, or
   * the daemon came back (a declaration not reported again has ended, under a new id if it is). */
  EVENT_WATCH_REPLAY_BEGIN = 1,
  /* Every live declaration has been reported since the BEGIN. After the daemon came back, other
   * processes may still replay theirs to it, within a second or so. */
  EVENT_WATCH_REPLAY_END = 2
} EventWatchReplay;

typedef void (*EventWatchReplayFunc)(EventWatchReplay mark, gpointer user_data);

/* As event_service_watch_new, and the watch reports the service's state and marks its replays:
 * replay is called with BEGIN and END around the declarations it reports first, and around those
 * it reports again once the daemon came back. After each declared call of a stateful declaration
 * within them, event is called with the last values of each instance sent (or answered to a state
 * request) since the service started, marked EVENT_OPERATION_INITIALIZED; an instance with only
 * its declared values is not (its declaration's keys hold them). Through the daemon, the producer
 * of such an instance is asked for its state and END waits for its answer (at most 1.5 s), which
 * comes as such an event. The operation of the events
 * that follow a replay is not to be relied on. replay may be NULL. */
EVENT_SERVICE_API EventWatch *event_service_watch_new_full(
    const SubscribeExpression *filter, EventWatchDeclaredFunc declared, EventWatchEndedFunc ended,
    EventWatchEventFunc event, EventWatchReplayFunc replay, gpointer user_data,
    GError **error) EVENT_SERVICE_NOEXCEPT;
/* Nothing runs for the watch once this returns (called from another thread than the callback
 * thread, it waits for a running callback). */
EVENT_SERVICE_API void event_service_watch_free(EventWatch *watch) EVENT_SERVICE_NOEXCEPT;

G_END_DECLS

#endif /* EVENT_SERVICE_WATCH_H */
