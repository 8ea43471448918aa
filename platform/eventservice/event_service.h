/*
 * event_service.h - client of the device's event service (libevent2.so).
 *
 * Producers declare events and send instances of them, consumers subscribe
 * with expressions and receive copies of matching events. By default the
 * broker runs in this process, unless a daemon we trust listens at a default
 * socket ($XDG_RUNTIME_DIR/wyevent/socket, then /run/wyevent/socket); with
 * WYEVENT_SERVICE=unix:PATH every process reaches the daemon wyeventd at PATH
 * (docs/protocol.md) and the processes exchange events, with
 * WYEVENT_SERVICE=embedded none does. The choice is made once, as the first
 * handle opens. When the daemon cannot be reached, new handles are refused
 * (NULL) with one g_warning, and event_service_take_error says why.
 *
 * On a device the platform's own libevent2.so, the client of its event
 * service, replaces this one (and wyeventd); only this header's functions are
 * what libwyevent calls.
 *
 * Every callback runs on the dispatcher thread of the process, one at a time,
 * in the order queued (through the daemon, the thread that read an event
 * while the dispatcher thread had nothing to do runs it, and the two take
 * turns), never from inside the call that caused it and never
 * while a lock of the service is held: a callback may call any function
 * here, including freeing the producer or consumer it belongs to.
 * Every other function may be called from any thread.
 *
 * The dispatcher thread starts with the first producer or consumer and ends
 * once the last is freed; it starts again with the next.
 *
 * Ids are unsigned 32-bit numbers counted from 1; 0 means refusal.
 * Type codes: 1 integer, 2 boolean, 3 double, 4 string. Values pass by the
 * address of a gint32, gboolean or gdouble, or as the string itself; a NULL
 * value is refused wherever a value is asked for. In a declaration a NULL or
 * empty namespace means none.
 *
 * Undeclare and unsubscribe end an id at once: it is matched, prepared and
 * asked for state no more. What was queued for it before still runs, and its
 * confirmation comes after all of that; nothing for it runs afterwards.
 *
 * With the daemon, the same holds with these differences: deliveries reach a
 * process after the send returns (a send only fails for this process's own
 * reasons, or while the daemon is unreachable); ids are this process's own,
 * and declaration watches see the daemon's; a declaration or event larger
 * than 1 MiB on the wire is refused; after the daemon comes back, every id is
 * declared and subscribed again and every subscriber receives the state of
 * each matching instance again (Initialized), whichever client comes back
 * first; templates and watches are for the daemon's uid and root.
 *
 * State. A stateful declaration (one with a state callback or a property)
 * keeps one state per instance: per distinct combination of the values of
 * its instance keys (all of it one instance when it has none), the first
 * being the declared values. Its producer holds the states and hands them
 * over when asked. A new subscription is given the state of each matching
 * instance, and so is every live subscription when a stateful declaration
 * appears; the service keeps, per declaration, the last values of at most
 * EVENT_MAX_INSTANCES instances (the one changed longest ago is forgotten),
 * so that it can tell subscribers when an instance ends.
 */
#ifndef EVENT_SERVICE_H
#define EVENT_SERVICE_H

#include <glib.h>

G_BEGIN_DECLS

#if defined(__GNUC__)
#define EVENT_SERVICE_API __attribute__((visibility("default")))
#else
#define EVENT_SERVICE_API
#endif

#ifdef __cplusplus
#define EVENT_SERVICE_NOEXCEPT noexcept
#else
#define EVENT_SERVICE_NOEXCEPT
#endif

typedef struct EventProducer EventProducer;
typedef struct EventConsumer EventConsumer;
typedef struct EventDeclaration EventDeclaration;
typedef struct SubscribeExpression SubscribeExpression;
typedef struct ServiceEvent ServiceEvent;
typedef struct EventStateAnswer EventStateAnswer;

/* Instances the service keeps per declaration. */
#define EVENT_MAX_INSTANCES 1024

/* What a delivered event says of its instance's state. */
typedef enum {
  EVENT_OPERATION_NONE = 0,        /* a stateless declaration's event, or one built otherwise */
  EVENT_OPERATION_INITIALIZED = 1, /* a state handed over: new subscriber, replay, read */
  EVENT_OPERATION_CHANGED = 2,     /* a sent event of a stateful declaration */
  EVENT_OPERATION_DELETED = 3      /* the instance ended; only its instance keys are set */
} EventOperation;

typedef enum {
  EVENT_SUBSCRIBE_DEFAULT = 0,
  /* Also a Deleted event when an instance ends. Through the daemon, an instance
   * that ended while the daemon was away is reported 2 s after the reconnect
   * (the longest backoff and one request), once live producers have had the
   * time to give their state back; one that has not by then counts as ended. */
  EVENT_SUBSCRIBE_DELETED = 1 << 0,
  EVENT_SUBSCRIBE_NO_INITIAL_STATE = 1 << 1 /* no state at subscribing nor at a declaration */
} EventSubscribeFlags;

/* The service's own error domain, "event-error-quark". */
#define EVENT_ERROR (event_error_quark())
typedef enum {
  EVENT_ERROR_FAILED = 1,         /* refused for another reason */
  EVENT_ERROR_WRONG_PRODUCER = 2, /* the event belongs to another producer */
  EVENT_ERROR_NOT_DECLARED = 3,   /* its declaration is no longer live */
  EVENT_ERROR_UNSET_VALUES = 7,   /* one or more keys have no value */
  EVENT_ERROR_UNREACHABLE = 8     /* the daemon cannot be reached (now) */
} EventErrorCode;

typedef enum {
  EVENT_TYPE_INT = 1,
  EVENT_TYPE_BOOL = 2,
  EVENT_TYPE_DOUBLE = 3,
  EVENT_TYPE_STRING = 4
} EventTypeCode;

/* What event_set_value is handed: each travels under a type code, an element's
 * XML text under EVENT_TYPE_STRING as a string does. */
typedef enum {
  EVENT_VALUE_INT = 0,
  EVENT_VALUE_BOOL = 1,
  EVENT_VALUE_DOUBLE = 2,
  EVENT_VALUE_STRING = 3,
  EVENT_VALUE_ELEMENT_TEXT = 4
} EventValueType;

/* A declaration has completed: the service has it. Through the daemon, a
 * connection lost before the daemon confirmed it delays the completion until
 * a restarted daemon has it back; it never runs if the declaration ends first. */
typedef void (*EventDeclarationCompleteFunc)(guint declaration_id, gpointer user_data);
/* A state request: fill the prepared event with the current state values. */
typedef void (*EventPropertyFunc)(ServiceEvent *event, gpointer user_data);
/* A state request: add one event per instance with event_state_answer_add,
 * in the order the instances were first seen. */
typedef void (*EventStateFunc)(EventStateAnswer *answer, gpointer user_data);
/* An undeclare or unsubscribe is confirmed; the callback owns error. */
typedef void (*EventDoneFunc)(guint id, gpointer user_data, GError *error);
/* A matching event; the callback owns event and frees it with event_free. */
typedef void (*EventDeliveryFunc)(ServiceEvent *event, gpointer user_data);

EVENT_SERVICE_API GQuark event_error_quark(void) EVENT_SERVICE_NOEXCEPT;

/* (transfer full) (nullable) Why the latest call of this thread to
 * event_producer_new, event_consumer_new, event_producer_declare_and_notify,
 * event_producer_register_and_notify_list or event_consumer_subscribe was
 * refused, where the service knows (EVENT_ERROR_UNREACHABLE: the daemon
 * cannot be reached); NULL otherwise. Each of those calls forgets the
 * previous reason, but one refused for a NULL handle keeps the reason the
 * handle's open gave. */
EVENT_SERVICE_API GError *event_service_take_error(void) EVENT_SERVICE_NOEXCEPT;

/* Handles. The name is copied. Freeing ends the handle's ids silently and
 * drops every callback queued for them. Freed from another thread than the
 * dispatcher, while a callback of the handle runs, the free waits for that
 * callback to return: do not free while holding a lock that it takes. */
EVENT_SERVICE_API EventProducer *event_producer_new(const gchar *name) EVENT_SERVICE_NOEXCEPT;
EVENT_SERVICE_API void event_producer_free(EventProducer *producer) EVENT_SERVICE_NOEXCEPT;
EVENT_SERVICE_API EventConsumer *event_consumer_new(const gchar *name) EVENT_SERVICE_NOEXCEPT;
EVENT_SERVICE_API void event_consumer_free(EventConsumer *consumer) EVENT_SERVICE_NOEXCEPT;

/* Declarations, built key by key; a key name occurs once in a declaration. */
EVENT_SERVICE_API EventDeclaration *event_declaration_new(guint flags) EVENT_SERVICE_NOEXCEPT;
EVENT_SERVICE_API void event_declaration_free(EventDeclaration *declaration) EVENT_SERVICE_NOEXCEPT;
EVENT_SERVICE_API gboolean event_declaration_add_key(EventDeclaration *declaration,
                                                     const gchar *key,
                                                     guint type_code) EVENT_SERVICE_NOEXCEPT;
EVENT_SERVICE_API gboolean event_declaration_add_key_value(EventDeclaration *declaration,
                                                           const gchar *key, gconstpointer value,
                                                           guint type_code) EVENT_SERVICE_NOEXCEPT;
EVENT_SERVICE_API gboolean
event_declaration_set_name_space(EventDeclaration *declaration, const gchar *key,
                                 const gchar *name_space) EVENT_SERVICE_NOEXCEPT;
EVENT_SERVICE_API gboolean event_declaration_add_key_tag(EventDeclaration *declaration,
                                                         const gchar *key,
                                                         const gchar *tag) EVENT_SERVICE_NOEXCEPT;
EVENT_SERVICE_API gboolean event_declaration_set_nice_names(
    EventDeclaration *declaration, const gchar *key, const gchar *key_nice_name,
    const gchar *value_nice_name) EVENT_SERVICE_NOEXCEPT;
/* Registers key as state; callback answers state requests for the declaration.
 * For each new subscription, each live declaration with state is asked once
 * per distinct callback and user data to fill a prepared event; its keys that
 * are then set go, if they match, to that subscription alone. */
EVENT_SERVICE_API gboolean event_declaration_set_property(
    EventDeclaration *declaration, const gchar *key, EventPropertyFunc callback,
    gpointer user_data) EVENT_SERVICE_NOEXCEPT;

/* Marks key as one of those whose values tell the declaration's instances
 * apart. */
EVENT_SERVICE_API gboolean event_declaration_set_instance_key(
    EventDeclaration *declaration, const gchar *key) EVENT_SERVICE_NOEXCEPT;
/* Answers state requests for the declaration with every instance, in place of
 * its properties' callbacks, and makes it stateful. */
EVENT_SERVICE_API gboolean
event_declaration_set_state_callback(EventDeclaration *declaration, EventStateFunc callback,
                                     gpointer user_data) EVENT_SERVICE_NOEXCEPT;
/* (transfer none) A new prepared event of the answer's declaration, for the
 * callback to fill with one instance's state; valid until the callback returns. */
EVENT_SERVICE_API ServiceEvent *event_state_answer_add(EventStateAnswer *answer)
    EVENT_SERVICE_NOEXCEPT;
/* How many events of the declaration the service had taken when it asked
 * (through the daemon: since it last came back). An answer holds at least
 * those, so that no one is handed a state older than an event sent before it
 * came; a producer may wait for its own sends in flight to that number. */
EVENT_SERVICE_API guint64 event_state_answer_get_taken(const EventStateAnswer *answer)
    EVENT_SERVICE_NOEXCEPT;

/* The declaration is copied and stays the caller's. */
EVENT_SERVICE_API guint event_producer_declare_and_notify(
    EventProducer *producer, EventDeclaration *declaration, EventDeclarationCompleteFunc callback,
    gpointer user_data) EVENT_SERVICE_NOEXCEPT;
/* values: a list of (key, value, type code as GUINT_TO_POINTER) triples, each
 * key one of the template's (the daemon's --templates file, or
 * event_service_testing.h), with its type code.
 * The template's other keys keep its values or stay unset. */
EVENT_SERVICE_API guint event_producer_register_and_notify_list(
    EventProducer *producer, const gchar *template_name, EventDeclarationCompleteFunc callback,
    gpointer user_data, GList *values) EVENT_SERVICE_NOEXCEPT;
EVENT_SERVICE_API gboolean event_producer_undeclare_and_notify(
    EventProducer *producer, guint declaration_id, EventDoneFunc callback,
    gpointer user_data) EVENT_SERVICE_NOEXCEPT;

/* Service events. */
EVENT_SERVICE_API ServiceEvent *event_producer_prepare_event(
    EventProducer *producer, guint declaration_id) EVENT_SERVICE_NOEXCEPT;
/* Prepared events carry the declared values and the current time; keys
 * declared without a value are unset until given one. */
/* value_type is an EventValueType; it must fit the key's type code (string
 * and element text both EVENT_TYPE_STRING). The value may replace one already
 * set. */
EVENT_SERVICE_API gboolean event_set_value(ServiceEvent *event, const gchar *key,
                                           gconstpointer value,
                                           gint value_type) EVENT_SERVICE_NOEXCEPT;
EVENT_SERVICE_API void event_set_timestamp(ServiceEvent *event, glong seconds,
                                           glong microseconds) EVENT_SERVICE_NOEXCEPT;
/* The event stays the caller's; every live matching subscription gets a copy.
 * Refused with EVENT_ERROR_WRONG_PRODUCER, EVENT_ERROR_NOT_DECLARED,
 * EVENT_ERROR_UNSET_VALUES, EVENT_ERROR_UNREACHABLE ("The event service
 * daemon at PATH is not reachable: REASON"), or EVENT_ERROR_FAILED for
 * anything else. */
EVENT_SERVICE_API gboolean event_producer_send_event(EventProducer *producer, ServiceEvent *event,
                                                     GError **error) EVENT_SERVICE_NOEXCEPT;
/* As event_producer_send_event, but the event is the service's from the call
 * on, sent or refused: the caller neither reads nor frees it again. The
 * in-process service hands it to a subscription instead of a copy. */
EVENT_SERVICE_API gboolean event_producer_send_event_take(EventProducer *producer,
                                                          ServiceEvent *event,
                                                          GError **error) EVENT_SERVICE_NOEXCEPT;
EVENT_SERVICE_API void event_free(ServiceEvent *event) EVENT_SERVICE_NOEXCEPT;

EVENT_SERVICE_API guint event_get_key_count(const ServiceEvent *event) EVENT_SERVICE_NOEXCEPT;
/* (transfer none) */
EVENT_SERVICE_API const gchar *event_get_key_at(const ServiceEvent *event,
                                                guint index) EVENT_SERVICE_NOEXCEPT;
/* (transfer none) (nullable): NULL for a key without a namespace. */
EVENT_SERVICE_API const gchar *event_get_name_space_at(const ServiceEvent *event,
                                                       guint index) EVENT_SERVICE_NOEXCEPT;
EVENT_SERVICE_API guint event_get_type_at(const ServiceEvent *event,
                                          guint index) EVENT_SERVICE_NOEXCEPT;
EVENT_SERVICE_API gboolean event_has_tag_at(const ServiceEvent *event, guint index,
                                            const gchar *tag) EVENT_SERVICE_NOEXCEPT;
/* Writes the value to an 8-byte location (strings borrowed), zero bytes for
 * an unset one; FALSE for an index out of range. The other accessors give
 * NULL, 0 or FALSE out of range. */
EVENT_SERVICE_API gboolean event_get_typed_value_at(const ServiceEvent *event, guint index,
                                                    gpointer value) EVENT_SERVICE_NOEXCEPT;
/* An EventOperation; NONE for events not delivered by the service. */
EVENT_SERVICE_API guint event_get_operation(const ServiceEvent *event) EVENT_SERVICE_NOEXCEPT;
/* (transfer none) (nullable) The name its producer was opened with, as the
 * service knows it (through the daemon: what the producer's connection
 * declared it under); NULL when unknown. */
EVENT_SERVICE_API const gchar *event_get_producer_name(const ServiceEvent *event)
    EVENT_SERVICE_NOEXCEPT;
/* The producer's process id (through the daemon: SO_PEERCRED); 0 when unknown. */
EVENT_SERVICE_API guint event_get_producer_pid(const ServiceEvent *event) EVENT_SERVICE_NOEXCEPT;
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
EVENT_SERVICE_API GTimeVal event_get_timestamp(const ServiceEvent *event) EVENT_SERVICE_NOEXCEPT;
G_GNUC_END_IGNORE_DEPRECATIONS

/* Subscriptions. An event matches when every entry of the expression finds a
 * key of that name (in the entry's namespace when one is set, "" meaning none)
 * whose value, when the entry has a text, has exactly that text: integers in
 * decimal, booleans "1" or "0", doubles as "%lf" prints them, strings as they
 * are. An empty expression matches every event. A namespace applies to the
 * latest entry of its key, so one key name may be asked for under two. */
EVENT_SERVICE_API SubscribeExpression *subscribe_expression_new(void) EVENT_SERVICE_NOEXCEPT;
EVENT_SERVICE_API void subscribe_expression_free(SubscribeExpression *expression)
    EVENT_SERVICE_NOEXCEPT;
EVENT_SERVICE_API gboolean subscribe_expression_add_key(SubscribeExpression *expression,
                                                        const gchar *key) EVENT_SERVICE_NOEXCEPT;
EVENT_SERVICE_API gboolean subscribe_expression_add_key_value(
    SubscribeExpression *expression, const gchar *key, const gchar *value) EVENT_SERVICE_NOEXCEPT;
EVENT_SERVICE_API gboolean
subscribe_expression_set_name_space(SubscribeExpression *expression, const gchar *key,
                                    const gchar *name_space) EVENT_SERVICE_NOEXCEPT;
/* The expression is copied and stays the caller's; a NULL callback is
 * refused. */
EVENT_SERVICE_API guint event_consumer_subscribe(EventConsumer *consumer,
                                                 SubscribeExpression *expression,
                                                 EventDeliveryFunc callback,
                                                 gpointer user_data) EVENT_SERVICE_NOEXCEPT;
/* As event_consumer_subscribe, with EventSubscribeFlags. */
EVENT_SERVICE_API guint event_consumer_subscribe_full(EventConsumer *consumer,
                                                      SubscribeExpression *expression, guint flags,
                                                      EventDeliveryFunc callback,
                                                      gpointer user_data) EVENT_SERVICE_NOEXCEPT;
/* The state of every instance of every live stateful declaration that matches
 * filter (NULL: all), as new events marked Initialized in *events (free with
 * g_ptr_array_unref); waits at most timeout_us, leaving out (with a debug
 * message) producers that have not answered by then. Any thread, callbacks
 * included. FALSE with an error when the service cannot be asked. */
EVENT_SERVICE_API gboolean event_consumer_read_state(EventConsumer *consumer,
                                                     const SubscribeExpression *filter,
                                                     gint64 timeout_us, GPtrArray **events,
                                                     GError **error) EVENT_SERVICE_NOEXCEPT;
EVENT_SERVICE_API gboolean event_consumer_unsubscribe_and_notify(
    EventConsumer *consumer, guint subscription_id, EventDoneFunc callback, gpointer user_data,
    gpointer reserved) EVENT_SERVICE_NOEXCEPT;

G_END_DECLS

#endif /* EVENT_SERVICE_H */
