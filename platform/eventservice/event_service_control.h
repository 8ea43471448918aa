/*
 * event_service_control.h - controls of the event service (in-process or
 * the daemon's), for tests, the demo, tools and the bridge. Not part of any
 * application interface. On a device the platform's own libevent2.so
 * replaces this library; these controls are the stand-in's.
 */
#ifndef EVENT_SERVICE_CONTROL_H
#define EVENT_SERVICE_CONTROL_H

#include "event_service.h"

G_BEGIN_DECLS

/* Registers (or replaces) a named template; the declaration is copied. Keys
 * with a value keep it unless a registration lists another. */
EVENT_SERVICE_API gboolean event_service_register_template(
    const gchar *name, const EventDeclaration *declaration) EVENT_SERVICE_NOEXCEPT;
EVENT_SERVICE_API void event_service_clear_templates(void) EVENT_SERVICE_NOEXCEPT;

/* While paused, callbacks are queued but not run. */
EVENT_SERVICE_API void event_service_pause(void) EVENT_SERVICE_NOEXCEPT;
EVENT_SERVICE_API void event_service_resume(void) EVENT_SERVICE_NOEXCEPT;

/* The next count calls of the service function named operation (for instance
 * "event_declaration_add_key_tag" or "event_producer_send_event") refuse, as
 * they would for bad input. count 0 cancels. Every function of
 * event_service.h that returns a gboolean, an id or a new object can be
 * refused, the accessors of events excepted; a refused send reports
 * EVENT_ERROR_FAILED. */
EVENT_SERVICE_API void event_service_refuse_next(const gchar *operation,
                                                 guint count) EVENT_SERVICE_NOEXCEPT;
EVENT_SERVICE_API void event_service_reset_refusals(void) EVENT_SERVICE_NOEXCEPT;

typedef struct {
  guint producers;
  guint consumers;
  guint declarations;  /* live */
  guint subscriptions; /* live */
  guint queued;        /* callbacks queued or running */
  gboolean dispatcher_running;
} EventServiceCounts;

EVENT_SERVICE_API void event_service_get_counts(EventServiceCounts *counts) EVENT_SERVICE_NOEXCEPT;

/* Waits until no callback is queued or running; FALSE if timeout_us passed
 * first. Must not be called from a callback. */
EVENT_SERVICE_API gboolean event_service_wait_idle(gint64 timeout_us) EVENT_SERVICE_NOEXCEPT;

/* Builds a service event directly, as a received one would be, for tests and
 * fuzzing: any name (NULL too), namespace, type code (also outside 1 to 4),
 * tags (NULL-terminated, or NULL). value is read by the type code: the
 * address of a gint32, gboolean or gdouble for 1 to 3, a string for 4, and
 * 8 bytes for any other code; NULL leaves the key unset. */
EVENT_SERVICE_API ServiceEvent *event_service_event_new(glong seconds,
                                                        glong microseconds) EVENT_SERVICE_NOEXCEPT;
EVENT_SERVICE_API void event_service_event_append(ServiceEvent *event, const gchar *name_space,
                                                  const gchar *key, guint type_code,
                                                  gconstpointer value,
                                                  const gchar *const *tags) EVENT_SERVICE_NOEXCEPT;

/* Deliveries queued and not yet run are bounded: a send that finds the queue
 * full waits up to wait_us for room, then fails with EVENT_ERROR_FAILED. A
 * send from a callback does not wait. 0 for either restores its default
 * (65536 callbacks, one second). */
EVENT_SERVICE_API void event_service_set_queue_limit(guint callbacks,
                                                     gint64 wait_us) EVENT_SERVICE_NOEXCEPT;

/* Which back-end this process uses: "embedded" or "unix". Reads WYEVENT_SERVICE once, as the
 * first producer or consumer does. */
EVENT_SERVICE_API const gchar *event_service_backend_name(void) EVENT_SERVICE_NOEXCEPT;
/* (nullable) The daemon's socket path for "unix", NULL for "embedded". */
EVENT_SERVICE_API const gchar *event_service_backend_address(void) EVENT_SERVICE_NOEXCEPT;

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

typedef struct EventWatch EventWatch;

typedef struct {
  guint declaration_id;       /* the service's id for the declaration */
  const gchar *producer_name; /* name given to event_producer_new, e.g. "myapp Producer" */
  guint producer_pid;         /* the producer's process id (this process for embedded) */
  gboolean stateful;          /* the declaration registered at least one state property */
  /* The declared keys: names, namespaces, type codes, tags and the declared values (unset where
   * the declaration has none), read with the event_get_*_at accessors. (transfer none) */
  const ServiceEvent *keys;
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
/* Nothing runs for the watch once this returns (called from another thread than the callback
 * thread, it waits for a running callback). */
EVENT_SERVICE_API void event_service_watch_free(EventWatch *watch) EVENT_SERVICE_NOEXCEPT;

G_END_DECLS

#endif /* EVENT_SERVICE_CONTROL_H */
