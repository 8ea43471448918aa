/*
 * wyevent.h - the whole interface of libwyevent.so.1.
 *
 * An application declares the events it produces, sends instances of them and
 * subscribes to events of the device's event service, through a
 * WYEventHandler. Events are described by key-value sets: keys in optional
 * namespaces carrying a 32-bit integer, a boolean, a double, a string or a
 * small XML element tree, tagged as source or data items.
 *
 * Conventions, said once for every function below:
 *
 * - Errors. A fallible function returns a gboolean (TRUE on success) and takes
 *   a GError location as its last argument (wy_event_key_value_set_add_key_values
 *   alone takes it second). The location may be NULL. At most one error is set,
 *   always in the WY_EVENT_ERROR domain with a WYEventErrorCode, and only on
 *   failure. A failed call leaves its arguments and out-locations as they were.
 * - Ownership. Values are handed in by pointer (integer, boolean, double) or as
 *   the string or tree itself, and are always copied; the caller keeps what it
 *   passed. What is handed out is a new copy owned by the caller (strings are
 *   freed with g_free, trees with wy_event_element_item_free, tables with
 *   g_hash_table_destroy) unless a function says (transfer none).
 * - NULL. Element item functions check their pointer arguments and report
 *   "Argument %s is not initialized"; key-value set functions check the
 *   arguments their messages name and do nothing harmful with a NULL set; the
 *   handler family checks none of its arguments: pass a valid handler.
 * - Threads. Key-value sets, value elements, element items and events take no
 *   locks: use each from one thread at a time. A handler may be used from any
 *   thread; its callbacks run on the event service's own thread, never from
 *   inside the call that caused them.
 * - Records come from GLib's slice allocator; strings from GLib.
 *
 * Names without the wy_ prefix (value_element_, name_space_key_pair_,
 * declaration_details_, subscription_details_, event_object_) and the handler's
 * callbacks and helpers are exported for the library's own parts and for
 * tests; applications have no need of them.
 */
#ifndef WYEVENT_H
#define WYEVENT_H

#include <glib.h>

G_BEGIN_DECLS

#if defined(__GNUC__)
#define WY_EVENT_API __attribute__((visibility("default")))
#else
#define WY_EVENT_API
#endif

#ifdef __cplusplus
#define WY_EVENT_NOEXCEPT noexcept
#else
#define WY_EVENT_NOEXCEPT
#endif

/* Opaque types of the platform libraries, named here so that the records and
 * callbacks below can refer to them without pulling in their headers. */
typedef struct EventProducer EventProducer;
typedef struct EventConsumer EventConsumer;
typedef struct ServiceEvent ServiceEvent;
typedef struct XmlNode XmlNode;

/* ------------------------------------------------------------------------ */
/* Errors                                                                   */
/* ------------------------------------------------------------------------ */

#define WY_EVENT_ERROR (wy_event_error_quark())

typedef enum {
  WY_EVENT_ERROR_GENERAL = 0,
  WY_EVENT_ERROR_INVALID_ARGUMENT = 1,
  WY_EVENT_ERROR_WRONG_TYPE = 2,
  WY_EVENT_ERROR_TAG = 3,
  WY_EVENT_ERROR_UNDECLARE = 4,
  WY_EVENT_ERROR_SEND = 5,
  WY_EVENT_ERROR_SUBSCRIBE = 6,
  WY_EVENT_ERROR_UNSUBSCRIBE = 7,
  WY_EVENT_ERROR_KEY_NOT_FOUND = 8
} WYEventErrorCode;

/* The quark of "WYEventError". */
WY_EVENT_API GQuark wy_event_error_quark(void) WY_EVENT_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Values                                                                   */
/* ------------------------------------------------------------------------ */

/* How each type is handed in: INT, BOOL and DOUBLE by the address of a
 * gint32, gboolean or gdouble; STRING as the string; ELEMENT as the root of
 * an element item tree. NULL makes a key with a type but no value. */
typedef enum {
  WY_VALUE_TYPE_INT = 0,
  WY_VALUE_TYPE_BOOL = 1,
  WY_VALUE_TYPE_DOUBLE = 2,
  WY_VALUE_TYPE_STRING = 3,
  WY_VALUE_TYPE_ELEMENT = 4
} WYEventValueType;

/* ------------------------------------------------------------------------ */
/* Element items: XML element trees used as values                          */
/* ------------------------------------------------------------------------ */

/* A node of a GLib n-ary tree whose data is a WYItemData. A node has a body
 * or children, never both. */
typedef GNode WYEventElementItem;

typedef struct {
  gchar *name;            /* never NULL */
  gchar *name_space;      /* "" when the element has none */
  gchar *body;            /* NULL when there is none; "" is a body */
  GHashTable *attributes; /* name -> value, or NULL */
} WYItemData;

/* What an element value may be, so that receivers get it back as it was
 * sent. A tree put into a key-value set, declared or sent is refused beyond
 * these, and received XML text beyond them gives no tree:
 * - names and namespaces are XML names without a colon: a letter or "_",
 *   then letters, ASCII digits, ".", "-" and "_" (beyond ASCII, letters that
 *   XML lets begin a name); an attribute name may carry one prefix
 *   ("xlink:href"); the empty namespace means none;
 * - bodies and attribute values are UTF-8 text of XML characters (no control
 *   characters but tab, line feed and carriage return);
 * - at most WY_EVENT_ELEMENT_MAX_DEPTH levels (a lone root is one level),
 *   WY_EVENT_ELEMENT_MAX_NODES elements, WY_EVENT_ELEMENT_MAX_ATTRIBUTES
 *   attributes on one element, and WY_EVENT_ELEMENT_MAX_XML_SIZE bytes of
 *   XML text. */
#define WY_EVENT_ELEMENT_MAX_DEPTH 256
#define WY_EVENT_ELEMENT_MAX_NODES 10000
#define WY_EVENT_ELEMENT_MAX_ATTRIBUTES 1000
#define WY_EVENT_ELEMENT_MAX_XML_SIZE 262144

/* A new root, or NULL when name is NULL. A NULL name_space means none. */
WY_EVENT_API WYEventElementItem *wy_event_element_item_new(
    const gchar *name, const gchar *name_space) WY_EVENT_NOEXCEPT;
/* Frees the subtree; a child is unlinked from its parent first. NULL is fine. */
WY_EVENT_API void wy_event_element_item_free(WYEventElementItem *item) WY_EVENT_NOEXCEPT;
/* Tree-visit callback freeing one node's record; returns FALSE. */
WY_EVENT_API gboolean wy_event_element_item_free_data(GNode *node,
                                                      gpointer user_data) WY_EVENT_NOEXCEPT;
/* (transfer full) (nullable): a deep copy whose top node is a root. */
WY_EVENT_API WYEventElementItem *wy_event_element_item_copy(const WYEventElementItem *item)
    WY_EVENT_NOEXCEPT;

/* Appends child, with its subtree, as the last child of node. child must be
 * a root of its own that is not node's root. */
WY_EVENT_API gboolean wy_event_element_item_add_child(WYEventElementItem *node,
                                                      WYEventElementItem *child,
                                                      GError **error) WY_EVENT_NOEXCEPT;
/* (transfer none): children are borrowed from the tree. */
WY_EVENT_API gboolean wy_event_element_item_get_first_child(WYEventElementItem *node,
                                                            WYEventElementItem **child,
                                                            GError **error) WY_EVENT_NOEXCEPT;
WY_EVENT_API gboolean wy_event_element_item_get_next_child(WYEventElementItem *child,
                                                           WYEventElementItem **next_child,
                                                           GError **error) WY_EVENT_NOEXCEPT;
WY_EVENT_API gboolean wy_event_element_item_get_name(const WYEventElementItem *node, gchar **name,
                                                     GError **error) WY_EVENT_NOEXCEPT;
/* Stores NULL for a node without a namespace. */
WY_EVENT_API gboolean wy_event_element_item_get_name_space(const WYEventElementItem *node,
                                                           gchar **name_space,
                                                           GError **error) WY_EVENT_NOEXCEPT;
WY_EVENT_API gboolean wy_event_element_item_get_body(const WYEventElementItem *node, gchar **body,
                                                     GError **error) WY_EVENT_NOEXCEPT;
/* NULL removes the body. Refused for a node that has children, and for a
 * body that is not UTF-8 XML text (see the limits above). */
WY_EVENT_API gboolean wy_event_element_item_set_body(WYEventElementItem *node, const gchar *body,
                                                     GError **error) WY_EVENT_NOEXCEPT;
/* (transfer full) (nullable): a copy of the node's table, NULL if it has none. */
WY_EVENT_API gboolean wy_event_element_item_get_attributes(const WYEventElementItem *node,
                                                           GHashTable **attributes,
                                                           GError **error) WY_EVENT_NOEXCEPT;
/* Stores a copy of attributes (string -> string); NULL removes the table.
 * Refused beyond the limits above: bad names or values, too many entries. */
WY_EVENT_API gboolean wy_event_element_item_set_attributes(WYEventElementItem *node,
                                                           GHashTable *attributes,
                                                           GError **error) WY_EVENT_NOEXCEPT;
/* Appends the XML text of the subtree to *xml, creating it when *xml is NULL. */
WY_EVENT_API void wy_event_element_item_build_xml(const WYEventElementItem *item,
                                                  GString **xml) WY_EVENT_NOEXCEPT;
/* (transfer full): the XML text of the subtree. */
WY_EVENT_API gchar *wy_event_element_item_to_string(const WYEventElementItem *item)
    WY_EVENT_NOEXCEPT;
/* TRUE when argument is not NULL; otherwise "Argument %s is not initialized". */
WY_EVENT_API gboolean _wy_event_element_item_check_argument(gconstpointer argument,
                                                            const gchar *name,
                                                            GError **error) WY_EVENT_NOEXCEPT;

/* (transfer full) (nullable): the tree of XML text, NULL when it does not
 * parse or is beyond the limits above. */
WY_EVENT_API WYEventElementItem *wy_event_element_item_parse_xml(const gchar *xml)
    WY_EVENT_NOEXCEPT;
/* One item, without children, from a parsed node; NULL when it has no name. */
WY_EVENT_API WYEventElementItem *wy_event_element_xml_builder_create_item(const XmlNode *node)
    WY_EVENT_NOEXCEPT;
/* Attaches to item the items made from every descendant of node. */
WY_EVENT_API void wy_event_element_xml_builder(WYEventElementItem *item,
                                               const XmlNode *node) WY_EVENT_NOEXCEPT;

WY_EVENT_API WYItemData *wy_item_data_new(const gchar *name,
                                          const gchar *name_space) WY_EVENT_NOEXCEPT;
WY_EVENT_API void wy_item_data_free(WYItemData *data) WY_EVENT_NOEXCEPT;
WY_EVENT_API WYItemData *wy_item_data_copy(const WYItemData *data) WY_EVENT_NOEXCEPT;
WY_EVENT_API gchar *wy_item_data_get_name(const WYItemData *data) WY_EVENT_NOEXCEPT;
WY_EVENT_API gchar *wy_item_data_get_name_space(const WYItemData *data) WY_EVENT_NOEXCEPT;
WY_EVENT_API gchar *wy_item_data_get_body(const WYItemData *data) WY_EVENT_NOEXCEPT;
WY_EVENT_API void wy_item_data_set_body(WYItemData *data, const gchar *body) WY_EVENT_NOEXCEPT;
WY_EVENT_API GHashTable *wy_item_data_get_attributes(const WYItemData *data) WY_EVENT_NOEXCEPT;
WY_EVENT_API void wy_item_data_set_attributes(WYItemData *data,
                                              GHashTable *attributes) WY_EVENT_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Namespace-key pairs and value elements                                   */
/* ------------------------------------------------------------------------ */

/* The identity of a key. NULL is stored as "" in both fields. */
typedef struct {
  gchar *name_space;
  gchar *key;
} NameSpaceKeyPair;

/* One key's typed value, tags and nice names. Only the slot that value_type
 * names is ever set, and only when defined is TRUE. */
typedef struct {
  gint32 int_value;
  gboolean bool_value;
  gdouble double_value;
  gchar *string_value;
  WYEventElementItem *element_value;
  gchar *element_xml; /* XML text of element_value */
  GList *tags;        /* owned strings, most recent first */
  gchar *key_nice_name;
  gchar *value_nice_name;
  gboolean defined;
  gboolean is_data;
  WYEventValueType value_type;
} ValueElement;

WY_EVENT_API NameSpaceKeyPair *name_space_key_pair_new(const gchar *name_space,
                                                       const gchar *key) WY_EVENT_NOEXCEPT;
WY_EVENT_API void name_space_key_pair_free(NameSpaceKeyPair *pair) WY_EVENT_NOEXCEPT;
WY_EVENT_API guint name_space_key_pair_hash(const NameSpaceKeyPair *pair) WY_EVENT_NOEXCEPT;
WY_EVENT_API gboolean name_space_key_pair_equal(const NameSpaceKeyPair *pair,
                                                const NameSpaceKeyPair *other) WY_EVENT_NOEXCEPT;
/* The search predicate of the lookups; element is not used. */
WY_EVENT_API gboolean
name_space_key_pair_matches(const NameSpaceKeyPair *pair, const ValueElement *element,
                            const NameSpaceKeyPair *searched) WY_EVENT_NOEXCEPT;
WY_EVENT_API void name_space_key_pair_print(const NameSpaceKeyPair *pair) WY_EVENT_NOEXCEPT;

WY_EVENT_API ValueElement *value_element_new(gconstpointer value,
                                             WYEventValueType value_type) WY_EVENT_NOEXCEPT;
WY_EVENT_API ValueElement *value_element_copy(const ValueElement *element) WY_EVENT_NOEXCEPT;
WY_EVENT_API void value_element_free(ValueElement *element) WY_EVENT_NOEXCEPT;
WY_EVENT_API gboolean value_element_has_tag(const ValueElement *element,
                                            const gchar *tag) WY_EVENT_NOEXCEPT;
WY_EVENT_API void value_element_add_tag(ValueElement *element, const gchar *tag) WY_EVENT_NOEXCEPT;
WY_EVENT_API gboolean value_element_is_source(const ValueElement *element) WY_EVENT_NOEXCEPT;
WY_EVENT_API gboolean value_element_is_data(const ValueElement *element) WY_EVENT_NOEXCEPT;
WY_EVENT_API void value_element_add_key_nice_name(ValueElement *element,
                                                  const gchar *name) WY_EVENT_NOEXCEPT;
WY_EVENT_API void value_element_add_value_nice_name(ValueElement *element,
                                                    const gchar *name) WY_EVENT_NOEXCEPT;
/* (transfer full): the value as text, "(undefined)" without one. */
WY_EVENT_API gchar *value_element_to_string(const ValueElement *element) WY_EVENT_NOEXCEPT;
/* (transfer none): the name of the element's value type. */
WY_EVENT_API const gchar *value_element_value_type_to_string(const ValueElement *element)
    WY_EVENT_NOEXCEPT;
WY_EVENT_API void value_element_print(const ValueElement *element) WY_EVENT_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Key-value sets                                                           */
/* ------------------------------------------------------------------------ */

/* NameSpaceKeyPair -> ValueElement; the set owns both. */
typedef struct {
  GHashTable *table;
} WYEventKeyValueSet;

WY_EVENT_API WYEventKeyValueSet *wy_event_key_value_set_new(void) WY_EVENT_NOEXCEPT;
WY_EVENT_API void wy_event_key_value_set_free(WYEventKeyValueSet *key_value_set) WY_EVENT_NOEXCEPT;
/* Adds the key, replacing any entry of the same identity whole. An element
 * value beyond the limits of element values is refused, and so is it when
 * declared or sent by other means. */
WY_EVENT_API gboolean wy_event_key_value_set_add_key_value(
    WYEventKeyValueSet *key_value_set, const gchar *key, const gchar *name_space,
    gconstpointer value, WYEventValueType value_type, GError **error) WY_EVENT_NOEXCEPT;
/* Entries of four arguments (key, name_space, value, value_type as an int),
 * ended by a NULL key. */
WY_EVENT_API gboolean wy_event_key_value_set_add_key_values(WYEventKeyValueSet *key_value_set,
                                                            GError **error, ...) WY_EVENT_NOEXCEPT;
/* Strings are (transfer none): the set's own, valid until the entry changes.
 * Trees are (transfer full). value and value_type may be NULL. */
WY_EVENT_API gboolean wy_event_key_value_set_lookup_key(const WYEventKeyValueSet *key_value_set,
                                                        const gchar *key, const gchar *name_space,
                                                        gpointer value,
                                                        WYEventValueType *value_type,
                                                        GError **error) WY_EVENT_NOEXCEPT;
WY_EVENT_API gboolean wy_event_key_value_set_get_value_type(const WYEventKeyValueSet *key_value_set,
                                                            const gchar *key,
                                                            const gchar *name_space,
                                                            WYEventValueType *value_type,
                                                            GError **error) WY_EVENT_NOEXCEPT;
WY_EVENT_API gboolean wy_event_key_value_set_remove_key(WYEventKeyValueSet *key_value_set,
                                                        const gchar *key, const gchar *name_space,
                                                        GError **error) WY_EVENT_NOEXCEPT;
/* (transfer none): stores the set's own element, or NULL when there is none. */
WY_EVENT_API gboolean wy_event_key_value_set_lookup_value_element(WYEventKeyValueSet *key_value_set,
                                                                  const NameSpaceKeyPair *pair,
                                                                  ValueElement **element,
                                                                  GError **error) WY_EVENT_NOEXCEPT;
WY_EVENT_API gboolean wy_event_key_value_set_add_nice_names(
    WYEventKeyValueSet *key_value_set, const gchar *key, const gchar *name_space,
    const gchar *key_nice_name, const gchar *value_nice_name, GError **error) WY_EVENT_NOEXCEPT;
WY_EVENT_API gboolean wy_event_key_value_set_add_tag(WYEventKeyValueSet *key_value_set,
                                                     const gchar *key, const gchar *name_space,
                                                     const gchar *tag,
                                                     GError **error) WY_EVENT_NOEXCEPT;
WY_EVENT_API gboolean wy_event_key_value_set_mark_as_source(WYEventKeyValueSet *key_value_set,
                                                            const gchar *key,
                                                            const gchar *name_space,
                                                            GError **error) WY_EVENT_NOEXCEPT;
WY_EVENT_API gboolean wy_event_key_value_set_mark_as_data(WYEventKeyValueSet *key_value_set,
                                                          const gchar *key, const gchar *name_space,
                                                          GError **error) WY_EVENT_NOEXCEPT;
WY_EVENT_API gboolean wy_event_key_value_set_mark_as_user_defined(WYEventKeyValueSet *key_value_set,
                                                                  const gchar *key,
                                                                  const gchar *name_space,
                                                                  const gchar *user_tag,
                                                                  GError **error) WY_EVENT_NOEXCEPT;
/* Strings and trees are (transfer full). */
WY_EVENT_API gboolean wy_event_key_value_set_lookup_typed_value(
    const WYEventKeyValueSet *key_value_set, const gchar *key, const gchar *name_space,
    WYEventValueType value_type, gpointer value, GError **error) WY_EVENT_NOEXCEPT;
WY_EVENT_API gboolean wy_event_key_value_set_get_integer(const WYEventKeyValueSet *key_value_set,
                                                         const gchar *key, const gchar *name_space,
                                                         gint32 *value,
                                                         GError **error) WY_EVENT_NOEXCEPT;
WY_EVENT_API gboolean wy_event_key_value_set_get_boolean(const WYEventKeyValueSet *key_value_set,
                                                         const gchar *key, const gchar *name_space,
                                                         gboolean *value,
                                                         GError **error) WY_EVENT_NOEXCEPT;
WY_EVENT_API gboolean wy_event_key_value_set_get_double(const WYEventKeyValueSet *key_value_set,
                                                        const gchar *key, const gchar *name_space,
                                                        gdouble *value,
                                                        GError **error) WY_EVENT_NOEXCEPT;
WY_EVENT_API gboolean wy_event_key_value_set_get_string(const WYEventKeyValueSet *key_value_set,
                                                        const gchar *key, const gchar *name_space,
                                                        gchar **value,
                                                        GError **error) WY_EVENT_NOEXCEPT;
WY_EVENT_API gboolean wy_event_key_value_set_get_element(const WYEventKeyValueSet *key_value_set,
                                                         const gchar *key, const gchar *name_space,
                                                         WYEventElementItem **value,
                                                         GError **error) WY_EVENT_NOEXCEPT;
/* Writes a copy of element, tags and nice names included, over the entry. */
WY_EVENT_API void wy_event_key_value_set_raw_replace(WYEventKeyValueSet *key_value_set,
                                                     const NameSpaceKeyPair *pair,
                                                     const ValueElement *element) WY_EVENT_NOEXCEPT;
WY_EVENT_API WYEventKeyValueSet *wy_event_key_value_set_copy(
    const WYEventKeyValueSet *key_value_set) WY_EVENT_NOEXCEPT;
/* TRUE when every key of subset is in key_value_set with the same type. */
WY_EVENT_API gboolean wy_event_key_value_set_is_subset(
    const WYEventKeyValueSet *key_value_set, const WYEventKeyValueSet *subset) WY_EVENT_NOEXCEPT;
WY_EVENT_API void wy_event_key_value_set_print(const WYEventKeyValueSet *key_value_set)
    WY_EVENT_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Events                                                                   */
/* ------------------------------------------------------------------------ */

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

typedef struct {
  WYEventKeyValueSet *key_value_set; /* owned by the event */
  GTimeVal time_stamp;               /* wall-clock time */
} WYEvent;

WY_EVENT_API WYEvent *event_object_new_internal(void) WY_EVENT_NOEXCEPT;
/* (nullable): NULL when key_value_set is NULL. Copies the set; a NULL
 * time_stamp means now. */
WY_EVENT_API WYEvent *wy_event_new(const WYEventKeyValueSet *key_value_set,
                                   const GTimeVal *time_stamp) WY_EVENT_NOEXCEPT;
WY_EVENT_API void wy_event_free(WYEvent *event) WY_EVENT_NOEXCEPT;
/* (transfer none) */
WY_EVENT_API WYEventKeyValueSet *wy_event_get_key_value_set(const WYEvent *event) WY_EVENT_NOEXCEPT;
/* (transfer none) */
WY_EVENT_API GTimeVal *wy_event_get_time_stamp(const WYEvent *event) WY_EVENT_NOEXCEPT;
/* (transfer full): a new event made from a service event, which is not changed. */
WY_EVENT_API WYEvent *event_object_from_event(const ServiceEvent *event) WY_EVENT_NOEXCEPT;

G_GNUC_END_IGNORE_DEPRECATIONS

/* ------------------------------------------------------------------------ */
/* Event handler                                                            */
/* ------------------------------------------------------------------------ */

/* Called on the service's thread once a declaration is complete. */
typedef void (*WYDeclarationCompleteCallback)(guint declaration_id, gpointer user_data);
/* Called on the service's thread for each matching event; the event is the
 * callback's, to be freed with wy_event_free. */
typedef void (*WYSubscriptionCallback)(guint subscription_id, WYEvent *event, gpointer user_data);

typedef struct WYEventHandler WYEventHandler;

typedef struct {
  gboolean keeps_state;              /* declared from a key-value set */
  WYEventKeyValueSet *key_value_set; /* the declared set as last sent, or NULL */
  WYDeclarationCompleteCallback callback;
  gpointer user_data;
  WYEventHandler *handler; /* whose lock guards key_value_set */
} DeclarationDetails;

typedef struct {
  guint subscription_id;
  WYSubscriptionCallback callback;
  gpointer user_data;
  WYEventHandler *handler; /* whose lock publishes subscription_id */
} SubscriptionDetails;

struct WYEventHandler {
  gchar *app_name;
  EventProducer *producer;
  EventConsumer *consumer;
  GHashTable *declarations;  /* id -> DeclarationDetails */
  GHashTable *subscriptions; /* id -> SubscriptionDetails */
  guint declaration_count;
  guint subscription_count;
  gboolean free_requested;
  GRecMutex lock;
  GMutex undeclare_mutex;
  GCond undeclare_cond;
  gboolean undeclare_pending;
  GMutex unsubscribe_mutex;
  GCond unsubscribe_cond;
  gboolean unsubscribe_pending;
  gboolean released; /* the record's release has been claimed */
};

/* Never NULL. Opens nothing yet. */
WY_EVENT_API WYEventHandler *wy_event_handler_new(void) WY_EVENT_NOEXCEPT;
/* Undeclares and unsubscribes everything; the handler must not be used after. */
WY_EVENT_API void wy_event_handler_free(WYEventHandler *handler) WY_EVENT_NOEXCEPT;

/* Declares an event made of the set's keys; the set is copied. */
WY_EVENT_API gboolean wy_event_handler_declare(WYEventHandler *handler,
                                               const WYEventKeyValueSet *key_value_set,
                                               gboolean stateless, guint *declaration_id,
                                               WYDeclarationCompleteCallback callback,
                                               gpointer user_data,
                                               GError **error) WY_EVENT_NOEXCEPT;
/* Declares an event from a template the service knows, with values for its keys. */
WY_EVENT_API gboolean wy_event_handler_declare_from_template(
    WYEventHandler *handler, const gchar *template_name, const WYEventKeyValueSet *key_value_set,
    guint *declaration_id, WYDeclarationCompleteCallback callback, gpointer user_data,
    GError **error) WY_EVENT_NOEXCEPT;
/* Waits at most two seconds for the service's confirmation. */
WY_EVENT_API gboolean wy_event_handler_undeclare(WYEventHandler *handler, guint declaration_id,
                                                 GError **error) WY_EVENT_NOEXCEPT;
/* The event stays the caller's. */
WY_EVENT_API gboolean wy_event_handler_send_event(WYEventHandler *handler, guint declaration_id,
                                                  const WYEvent *event,
                                                  GError **error) WY_EVENT_NOEXCEPT;
/* The filter set stays the caller's. */
WY_EVENT_API gboolean wy_event_handler_subscribe(
    WYEventHandler *handler, const WYEventKeyValueSet *key_value_set, guint *subscription_id,
    WYSubscriptionCallback callback, gpointer user_data, GError **error) WY_EVENT_NOEXCEPT;
/* Waits at most two seconds for the service's confirmation. */
WY_EVENT_API gboolean wy_event_handler_unsubscribe(WYEventHandler *handler, guint subscription_id,
                                                   GError **error) WY_EVENT_NOEXCEPT;

/* The handler's own parts and the service's callbacks. */
WY_EVENT_API void wy_event_handler_setup_declarations(WYEventHandler *handler) WY_EVENT_NOEXCEPT;
WY_EVENT_API void wy_event_handler_setup_subscriptions(WYEventHandler *handler) WY_EVENT_NOEXCEPT;
WY_EVENT_API void wy_event_handler_teardown_declarations(WYEventHandler *handler) WY_EVENT_NOEXCEPT;
WY_EVENT_API void wy_event_handler_teardown_subscriptions(WYEventHandler *handler)
    WY_EVENT_NOEXCEPT;
WY_EVENT_API void wy_event_handler_destroy_if_ready(WYEventHandler *handler) WY_EVENT_NOEXCEPT;
WY_EVENT_API void wy_event_handler_undeclare_complete_callback(guint declaration_id,
                                                               gpointer handler,
                                                               GError *error) WY_EVENT_NOEXCEPT;
WY_EVENT_API void wy_event_handler_unsubscribe_complete_callback(guint subscription_id,
                                                                 gpointer handler,
                                                                 GError *error) WY_EVENT_NOEXCEPT;
WY_EVENT_API void wy_event_handler_declaration_complete_callback(
    guint declaration_id, gpointer details) WY_EVENT_NOEXCEPT;
WY_EVENT_API void wy_event_handler_declaration_callback(ServiceEvent *event,
                                                        gpointer details) WY_EVENT_NOEXCEPT;
WY_EVENT_API void wy_event_handler_subscription_callback(ServiceEvent *event,
                                                         gpointer details) WY_EVENT_NOEXCEPT;
WY_EVENT_API gboolean wy_event_handler_set_event_value(ServiceEvent *event, const gchar *key,
                                                       const ValueElement *element,
                                                       GError **error) WY_EVENT_NOEXCEPT;
WY_EVENT_API gboolean wy_event_handler_prepare_static_event(const WYEventKeyValueSet *key_value_set,
                                                            ServiceEvent *event,
                                                            GError **error) WY_EVENT_NOEXCEPT;
WY_EVENT_API gboolean wy_event_handler_prepare_dynamic_event(
    const WYEventKeyValueSet *key_value_set, ServiceEvent *event, DeclarationDetails *details,
    GError **error) WY_EVENT_NOEXCEPT;

WY_EVENT_API DeclarationDetails *declaration_details_new(const WYEventKeyValueSet *key_value_set,
                                                         gboolean keeps_state,
                                                         WYDeclarationCompleteCallback callback,
                                                         gpointer user_data) WY_EVENT_NOEXCEPT;
WY_EVENT_API void declaration_details_free(DeclarationDetails *details) WY_EVENT_NOEXCEPT;
WY_EVENT_API SubscriptionDetails *subscription_details_new(guint subscription_id,
                                                           WYSubscriptionCallback callback,
                                                           gpointer user_data) WY_EVENT_NOEXCEPT;
WY_EVENT_API void subscription_details_free(SubscriptionDetails *details) WY_EVENT_NOEXCEPT;

G_END_DECLS

#endif /* WYEVENT_H */
