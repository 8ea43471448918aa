/*
 * event_service_testing.h - hooks of this stand-in event service (in-process
 * or the daemon's) for tests, fuzzing and benchmarks only: templates,
 * pausing the dispatcher, refusing calls, counts, waiting for idle, events
 * built as received ones and the queue bound. No tool or application may
 * depend on them; a platform's own libevent2.so has none of them.
 */
#ifndef EVENT_SERVICE_TESTING_H
#define EVENT_SERVICE_TESTING_H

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

G_END_DECLS

#endif /* EVENT_SERVICE_TESTING_H */
