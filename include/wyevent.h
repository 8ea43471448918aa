/**
 * @file wyevent.h
 * @brief The whole interface of libwyevent.so.1.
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
 *   thread. See @ref handler for where its callbacks run.
 * - Records come from GLib's slice allocator; strings from GLib. The records
 *   that an application owns (everything handed out as transfer full) hold
 *   ordinary strings that it may replace by hand (g_free, then g_strdup). The
 *   sets of the events the library makes (wy_event_new() and deliveries) are
 *   only lent, and keep some strings packed into their records' own blocks:
 *   an entry's value text and tags, and the names, namespaces and bodies of
 *   its tree. Change those through the library's functions only, which
 *   know them; copies made from them (wy_event_key_value_set_copy(), the
 *   getters, wy_event_element_item_copy()) are ordinary again.
 * - Logging. The handler writes a g_debug message in the "wyevent" log domain
 *   for each call to the event service and each refusal it gives; they are
 *   silent unless G_MESSAGES_DEBUG names the domain (or is "all"), as GLib's
 *   default writer has it. The print functions write to stdout.
 *
 * Names without the wy_ prefix (value_element_, name_space_key_pair_,
 * declaration_details_, subscription_details_, event_object_) and the handler's
 * callbacks and helpers are exported for the library's own parts and for
 * tests; applications have no need of them.
 *
 * Ownership is annotated as GLib does: (transfer full) hands the caller a
 * value to free, (transfer none) lends it, (nullable) allows or yields NULL,
 * (out) marks a location the call writes, and (scope ...) says how long a
 * callback may be called.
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

/**
 * @defgroup platform Platform types
 * @brief Opaque types of the platform libraries, named here so that the
 * records and callbacks below can refer to them without pulling in their
 * headers.
 * @{
 */
/** The event service's producer handle of a handler. */
typedef struct EventProducer EventProducer;
/** The event service's consumer handle of a handler. */
typedef struct EventConsumer EventConsumer;
/** An event as the event service carries it. */
typedef struct ServiceEvent ServiceEvent;
/** A node of a tree parsed by the platform's XML parser. */
typedef struct XmlNode XmlNode;
/** @} */

/* ------------------------------------------------------------------------ */
/* Errors                                                                   */
/* ------------------------------------------------------------------------ */

/**
 * @defgroup errors Errors
 * @brief Every error the library sets is in the #WY_EVENT_ERROR domain.
 * @{
 */

/** The error domain of libwyevent: wy_event_error_quark(). */
#define WY_EVENT_ERROR (wy_event_error_quark())

/** The codes of the errors in the #WY_EVENT_ERROR domain. */
typedef enum {
  WY_EVENT_ERROR_GENERAL = 0,          /**< the service refused, or no entry matched */
  WY_EVENT_ERROR_INVALID_ARGUMENT = 1, /**< an argument is NULL or not acceptable */
  WY_EVENT_ERROR_WRONG_TYPE = 2,       /**< the key holds a value of another type */
  WY_EVENT_ERROR_TAG = 3,              /**< the service refused a key's tag */
  WY_EVENT_ERROR_UNDECLARE = 4,        /**< an undeclaration failed or was not confirmed */
  WY_EVENT_ERROR_SEND = 5,             /**< an event could not be sent */
  WY_EVENT_ERROR_SUBSCRIBE = 6,        /**< a subscription could not be set up */
  WY_EVENT_ERROR_UNSUBSCRIBE = 7,      /**< an unsubscription failed or was not confirmed */
  WY_EVENT_ERROR_KEY_NOT_FOUND = 8,    /**< the set has no such key */
  /** the event service daemon cannot be reached (now): "The event service
   * daemon at PATH is not reachable: REASON"; worth trying again later */
  WY_EVENT_ERROR_UNAVAILABLE = 9
} WYEventErrorCode;

/**
 * The error domain of libwyevent.
 * @return the quark of "WYEventError".
 */
WY_EVENT_API GQuark wy_event_error_quark(void) WY_EVENT_NOEXCEPT;

/** @} */

/* ------------------------------------------------------------------------ */
/* Values                                                                   */
/* ------------------------------------------------------------------------ */

/**
 * @defgroup values Value types
 * @brief The five types a key's value may have.
 * @{
 */

/**
 * The type of a key's value. How each type is handed in: INT, BOOL and DOUBLE
 * by the address of a gint32, gboolean or gdouble; STRING as the string;
 * ELEMENT as the root of an element item tree. NULL makes a key with a type
 * but no value.
 */
typedef enum {
  WY_VALUE_TYPE_INT = 0,    /**< a gint32 */
  WY_VALUE_TYPE_BOOL = 1,   /**< a gboolean */
  WY_VALUE_TYPE_DOUBLE = 2, /**< a gdouble */
  WY_VALUE_TYPE_STRING = 3, /**< a UTF-8 string */
  WY_VALUE_TYPE_ELEMENT = 4 /**< an element item tree (#WYEventElementItem) */
} WYEventValueType;

/** @} */

/* ------------------------------------------------------------------------ */
/* Element items: XML element trees used as values                          */
/* ------------------------------------------------------------------------ */

/**
 * @defgroup element_items Element items
 * @brief Small XML element trees used as values.
 *
 * Element item functions check their pointer arguments and report
 * "Argument %s is not initialized" (#WY_EVENT_ERROR_INVALID_ARGUMENT) for a
 * NULL one.
 * @{
 */

/**
 * A node of a GLib n-ary tree whose data is a #WYItemData. A node has a body
 * or children, never both. A tree is freed with wy_event_element_item_free().
 */
typedef GNode WYEventElementItem;

/**
 * The record of one element item node. In the trees of the sets of events
 * the library makes, its strings may share the record's block (see the
 * conventions above): change them with wy_item_data_set_body() and the
 * element item functions there, not by hand.
 */
typedef struct {
  gchar *name;            /**< never NULL */
  gchar *name_space;      /**< "" when the element has none */
  gchar *body;            /**< NULL when there is none; "" is a body */
  GHashTable *attributes; /**< (element-type utf8 utf8) (nullable): name -> value */
} WYItemData;

/**
 * @name Limits of element values
 * What an element value may be, so that receivers get it back as it was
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
 *   XML text.
 * @{
 */
/** Levels of a tree at most; a lone root is one level. */
#define WY_EVENT_ELEMENT_MAX_DEPTH 256
/** Elements of a tree at most. */
#define WY_EVENT_ELEMENT_MAX_NODES 10000
/** Attributes of one element at most. */
#define WY_EVENT_ELEMENT_MAX_ATTRIBUTES 1000
/** Bytes of a tree's XML text at most. */
#define WY_EVENT_ELEMENT_MAX_XML_SIZE 262144
/** @} */

/**
 * Makes the root of a new tree.
 * @param name the element's name.
 * @param name_space (nullable): its namespace; NULL means none.
 * @return (transfer full) (nullable): a new root, or NULL when @p name is NULL.
 */
WY_EVENT_API WYEventElementItem *wy_event_element_item_new(
    const gchar *name, const gchar *name_space) WY_EVENT_NOEXCEPT;
/**
 * Frees a subtree; a child is unlinked from its parent first.
 * @param item (transfer full) (nullable): the top of the subtree; NULL is fine.
 */
WY_EVENT_API void wy_event_element_item_free(WYEventElementItem *item) WY_EVENT_NOEXCEPT;
/**
 * Tree-visit callback (a GNodeTraverseFunc) freeing one node's record.
 * @param node the node whose record is freed; its data becomes NULL.
 * @param user_data (nullable): not used.
 * @return FALSE, so that a traversal goes on.
 */
WY_EVENT_API gboolean wy_event_element_item_free_data(GNode *node,
                                                      gpointer user_data) WY_EVENT_NOEXCEPT;
/**
 * Copies a subtree.
 * @param item (nullable): the top of the subtree.
 * @return (transfer full) (nullable): a deep copy whose top node is a root;
 *   NULL when @p item is NULL.
 */
WY_EVENT_API WYEventElementItem *wy_event_element_item_copy(const WYEventElementItem *item)
    WY_EVENT_NOEXCEPT;

/**
 * Appends @p child, with its subtree, as the last child of @p node.
 * @param node a node without a body.
 * @param child (transfer full): a root of its own that is not @p node's root;
 *   on success the tree of @p node owns it.
 * @param error (nullable): return location for an error.
 * @return TRUE on success.
 */
WY_EVENT_API gboolean wy_event_element_item_add_child(WYEventElementItem *node,
                                                      WYEventElementItem *child,
                                                      GError **error) WY_EVENT_NOEXCEPT;
/**
 * Finds the first child of a node.
 * @param node the parent.
 * @param child (out) (transfer none) (nullable): the first child, borrowed
 *   from the tree, or NULL when there is none.
 * @param error (nullable): return location for an error.
 * @return TRUE on success.
 */
WY_EVENT_API gboolean wy_event_element_item_get_first_child(WYEventElementItem *node,
                                                            WYEventElementItem **child,
                                                            GError **error) WY_EVENT_NOEXCEPT;
/**
 * Finds the next sibling of a node.
 * @param child a node.
 * @param next_child (out) (transfer none) (nullable): the next sibling,
 *   borrowed from the tree, or NULL after the last.
 * @param error (nullable): return location for an error.
 * @return TRUE on success.
 */
WY_EVENT_API gboolean wy_event_element_item_get_next_child(WYEventElementItem *child,
                                                           WYEventElementItem **next_child,
                                                           GError **error) WY_EVENT_NOEXCEPT;
/**
 * Reads a node's name.
 * @param node the node.
 * @param name (out) (transfer full): a copy of its name, freed with g_free().
 * @param error (nullable): return location for an error.
 * @return TRUE on success.
 */
WY_EVENT_API gboolean wy_event_element_item_get_name(const WYEventElementItem *node, gchar **name,
                                                     GError **error) WY_EVENT_NOEXCEPT;
/**
 * Reads a node's namespace.
 * @param node the node.
 * @param name_space (out) (transfer full) (nullable): a copy of its
 *   namespace, or NULL for a node without one.
 * @param error (nullable): return location for an error.
 * @return TRUE on success.
 */
WY_EVENT_API gboolean wy_event_element_item_get_name_space(const WYEventElementItem *node,
                                                           gchar **name_space,
                                                           GError **error) WY_EVENT_NOEXCEPT;
/**
 * Reads a node's body.
 * @param node the node.
 * @param body (out) (transfer full) (nullable): a copy of its body, or NULL
 *   when it has none.
 * @param error (nullable): return location for an error.
 * @return TRUE on success.
 */
WY_EVENT_API gboolean wy_event_element_item_get_body(const WYEventElementItem *node, gchar **body,
                                                     GError **error) WY_EVENT_NOEXCEPT;
/**
 * Sets or removes a node's body. Refused for a node that has children, and
 * for a body that is not UTF-8 XML text (see the limits of element values).
 * @param node the node.
 * @param body (nullable): the text, copied; NULL removes the body.
 * @param error (nullable): return location for an error.
 * @return TRUE on success.
 */
WY_EVENT_API gboolean wy_event_element_item_set_body(WYEventElementItem *node, const gchar *body,
                                                     GError **error) WY_EVENT_NOEXCEPT;
/**
 * Reads a node's attributes.
 * @param node the node.
 * @param attributes (out) (transfer full) (element-type utf8 utf8) (nullable):
 *   a copy of the node's table, freed with g_hash_table_destroy(), or NULL if
 *   it has none.
 * @param error (nullable): return location for an error.
 * @return TRUE on success.
 */
WY_EVENT_API gboolean wy_event_element_item_get_attributes(const WYEventElementItem *node,
                                                           GHashTable **attributes,
                                                           GError **error) WY_EVENT_NOEXCEPT;
/**
 * Sets or removes a node's attributes. Refused beyond the limits of element
 * values: bad names or values, too many entries.
 * @param node the node.
 * @param attributes (transfer none) (element-type utf8 utf8) (nullable): the
 *   table to copy (string -> string); NULL removes the node's table.
 * @param error (nullable): return location for an error.
 * @return TRUE on success.
 */
WY_EVENT_API gboolean wy_event_element_item_set_attributes(WYEventElementItem *node,
                                                           GHashTable *attributes,
                                                           GError **error) WY_EVENT_NOEXCEPT;
/**
 * Appends the XML text of a subtree to a string. Does nothing when @p item or
 * @p xml is NULL.
 * @param item the top of the subtree.
 * @param xml (inout): the string to append to; when *xml is NULL a new one is
 *   made, owned by the caller (g_string_free()).
 */
WY_EVENT_API void wy_event_element_item_build_xml(const WYEventElementItem *item,
                                                  GString **xml) WY_EVENT_NOEXCEPT;
/**
 * Writes a subtree as XML text.
 * @param item (nullable): the top of the subtree.
 * @return (transfer full) (nullable): the XML text of the subtree, freed with
 *   g_free(); NULL when @p item is NULL.
 */
WY_EVENT_API gchar *wy_event_element_item_to_string(const WYEventElementItem *item)
    WY_EVENT_NOEXCEPT;
/**
 * Checks that an argument is set.
 * @param argument (nullable): the argument.
 * @param name the argument's name, for the message.
 * @param error (nullable): return location for an error.
 * @return TRUE when @p argument is not NULL; otherwise FALSE with
 *   "Argument %s is not initialized".
 */
WY_EVENT_API gboolean _wy_event_element_item_check_argument(gconstpointer argument,
                                                            const gchar *name,
                                                            GError **error) WY_EVENT_NOEXCEPT;

/**
 * Parses XML text into a tree. No DTDs and no external entities are read.
 * @param xml (nullable): the text of one element.
 * @return (transfer full) (nullable): the tree of the text, NULL when it does
 *   not parse or is beyond the limits of element values.
 */
WY_EVENT_API WYEventElementItem *wy_event_element_item_parse_xml(const gchar *xml)
    WY_EVENT_NOEXCEPT;
/**
 * Makes one item, without children, from a parsed node.
 * @param node (transfer none): a node of the platform parser's tree.
 * @return (transfer full) (nullable): a new root; NULL when the node has no name.
 */
WY_EVENT_API WYEventElementItem *wy_event_element_xml_builder_create_item(const XmlNode *node)
    WY_EVENT_NOEXCEPT;
/**
 * Attaches to @p item the items made from every descendant of @p node.
 * @param item the item made from @p node.
 * @param node (transfer none): a node of the platform parser's tree.
 */
WY_EVENT_API void wy_event_element_xml_builder(WYEventElementItem *item,
                                               const XmlNode *node) WY_EVENT_NOEXCEPT;

/**
 * Makes a node record.
 * @param name (nullable): the element's name, copied.
 * @param name_space (nullable): its namespace, copied.
 * @return (transfer full): a new record, freed with wy_item_data_free().
 */
WY_EVENT_API WYItemData *wy_item_data_new(const gchar *name,
                                          const gchar *name_space) WY_EVENT_NOEXCEPT;
/**
 * Frees a node record with its strings and table.
 * @param data (transfer full) (nullable): the record; NULL is fine.
 */
WY_EVENT_API void wy_item_data_free(WYItemData *data) WY_EVENT_NOEXCEPT;
/**
 * Copies a node record.
 * @param data (nullable): the record.
 * @return (transfer full) (nullable): a deep copy; NULL when @p data is NULL.
 */
WY_EVENT_API WYItemData *wy_item_data_copy(const WYItemData *data) WY_EVENT_NOEXCEPT;
/**
 * Reads a record's name.
 * @param data (nullable): the record.
 * @return (transfer full) (nullable): a copy of the name.
 */
WY_EVENT_API gchar *wy_item_data_get_name(const WYItemData *data) WY_EVENT_NOEXCEPT;
/**
 * Reads a record's namespace.
 * @param data (nullable): the record.
 * @return (transfer full) (nullable): a copy of the namespace; NULL when it
 *   has none.
 */
WY_EVENT_API gchar *wy_item_data_get_name_space(const WYItemData *data) WY_EVENT_NOEXCEPT;
/**
 * Reads a record's body.
 * @param data (nullable): the record.
 * @return (transfer full) (nullable): a copy of the body; NULL when it has none.
 */
WY_EVENT_API gchar *wy_item_data_get_body(const WYItemData *data) WY_EVENT_NOEXCEPT;
/**
 * Sets or removes a record's body.
 * @param data (nullable): the record; NULL does nothing.
 * @param body (nullable): the text, copied; NULL removes the body.
 */
WY_EVENT_API void wy_item_data_set_body(WYItemData *data, const gchar *body) WY_EVENT_NOEXCEPT;
/**
 * Reads a record's attributes.
 * @param data (nullable): the record.
 * @return (transfer full) (element-type utf8 utf8) (nullable): a copy of the
 *   table; NULL when it has none.
 */
WY_EVENT_API GHashTable *wy_item_data_get_attributes(const WYItemData *data) WY_EVENT_NOEXCEPT;
/**
 * Sets or removes a record's attributes.
 * @param data (nullable): the record; NULL does nothing.
 * @param attributes (transfer none) (element-type utf8 utf8) (nullable): the
 *   table to copy; NULL removes the record's table.
 */
WY_EVENT_API void wy_item_data_set_attributes(WYItemData *data,
                                              GHashTable *attributes) WY_EVENT_NOEXCEPT;

/** @} */

/* ------------------------------------------------------------------------ */
/* Namespace-key pairs and value elements                                   */
/* ------------------------------------------------------------------------ */

/**
 * @defgroup value_elements Namespace-key pairs and value elements
 * @brief The entries of a key-value set: a key's identity and its value.
 *
 * Applications read entries through wy_event_key_value_set_foreach() and the
 * set's getters; these functions serve the library's own parts.
 * @{
 */

/** The identity of a key. NULL is stored as "" in both fields. */
typedef struct {
  gchar *name_space; /**< the key's namespace, "" for none */
  gchar *key;        /**< the key's name */
} NameSpaceKeyPair;

/**
 * One key's typed value, tags and nice names. Only the slot that value_type
 * names is ever set, and only when defined is TRUE. An element held by a set
 * lives in the set's own block for its entry; in the sets of events the
 * library makes, its value text and tags may too (see the conventions
 * above): change them through the library's functions only.
 */
typedef struct {
  gint32 int_value;                  /**< the value of an INT key */
  gboolean bool_value;               /**< the value of a BOOL key */
  gdouble double_value;              /**< the value of a DOUBLE key */
  gchar *string_value;               /**< the value of a STRING key */
  WYEventElementItem *element_value; /**< the value of an ELEMENT key */
  gchar *element_xml;                /**< XML text of element_value */
  GList *tags;                       /**< (element-type utf8): owned strings, most recent first */
  gchar *key_nice_name;              /**< (nullable): the key's name for people */
  gchar *value_nice_name;            /**< (nullable): the value's name for people */
  gboolean defined;                  /**< the key has a value */
  gboolean is_data;                  /**< the key is tagged as a data item */
  WYEventValueType value_type;       /**< the type of the value */
} ValueElement;

/**
 * Makes a pair.
 * @param name_space (nullable): the namespace, copied; NULL is stored as "".
 * @param key (nullable): the key, copied; NULL is stored as "".
 * @return (transfer full): a new pair, freed with name_space_key_pair_free().
 */
WY_EVENT_API NameSpaceKeyPair *name_space_key_pair_new(const gchar *name_space,
                                                       const gchar *key) WY_EVENT_NOEXCEPT;
/**
 * Frees a pair.
 * @param pair (transfer full) (nullable): the pair; NULL is fine.
 */
WY_EVENT_API void name_space_key_pair_free(NameSpaceKeyPair *pair) WY_EVENT_NOEXCEPT;
/**
 * Hashes a pair (a GHashFunc for tables keyed by pairs).
 * @param pair the pair.
 * @return its hash; equal pairs hash equally.
 */
WY_EVENT_API guint name_space_key_pair_hash(const NameSpaceKeyPair *pair) WY_EVENT_NOEXCEPT;
/**
 * Compares two pairs (a GEqualFunc for tables keyed by pairs).
 * @param pair a pair.
 * @param other another pair.
 * @return TRUE when both fields are equal.
 */
WY_EVENT_API gboolean name_space_key_pair_equal(const NameSpaceKeyPair *pair,
                                                const NameSpaceKeyPair *other) WY_EVENT_NOEXCEPT;
/**
 * The search predicate of the lookups (a GHRFunc).
 * @param pair a pair of the table.
 * @param element (nullable): its element; not used.
 * @param searched the pair searched for.
 * @return TRUE when @p pair has the identity of @p searched.
 */
WY_EVENT_API gboolean
name_space_key_pair_matches(const NameSpaceKeyPair *pair, const ValueElement *element,
                            const NameSpaceKeyPair *searched) WY_EVENT_NOEXCEPT;
/**
 * Prints a pair on standard output.
 * @param pair the pair.
 */
WY_EVENT_API void name_space_key_pair_print(const NameSpaceKeyPair *pair) WY_EVENT_NOEXCEPT;

/**
 * Makes a value element, untagged.
 * @param value (nullable): the value, handed in as #WYEventValueType says and
 *   copied; NULL makes an element without a value.
 * @param value_type the type of the value.
 * @return (transfer full): a new element, freed with value_element_free().
 */
WY_EVENT_API ValueElement *value_element_new(gconstpointer value,
                                             WYEventValueType value_type) WY_EVENT_NOEXCEPT;
/**
 * Copies an element, tags and nice names included.
 * @param element the element.
 * @return (transfer full): a deep copy.
 */
WY_EVENT_API ValueElement *value_element_copy(const ValueElement *element) WY_EVENT_NOEXCEPT;
/**
 * Frees an element with its value, tags and names.
 * @param element (transfer full) (nullable): the element; NULL is fine.
 */
WY_EVENT_API void value_element_free(ValueElement *element) WY_EVENT_NOEXCEPT;
/**
 * Looks for a tag.
 * @param element the element.
 * @param tag (nullable): the tag.
 * @return TRUE when the element carries @p tag.
 */
WY_EVENT_API gboolean value_element_has_tag(const ValueElement *element,
                                            const gchar *tag) WY_EVENT_NOEXCEPT;
/**
 * Adds a tag once; a tag already there, or NULL, changes nothing.
 * @param element the element.
 * @param tag (nullable): the tag, copied.
 */
WY_EVENT_API void value_element_add_tag(ValueElement *element, const gchar *tag) WY_EVENT_NOEXCEPT;
/**
 * Whether the element is tagged "onvif-source".
 * @param element the element.
 * @return TRUE for a source item.
 */
WY_EVENT_API gboolean value_element_is_source(const ValueElement *element) WY_EVENT_NOEXCEPT;
/**
 * Whether the element is tagged "onvif-data".
 * @param element the element.
 * @return TRUE for a data item.
 */
WY_EVENT_API gboolean value_element_is_data(const ValueElement *element) WY_EVENT_NOEXCEPT;
/**
 * Sets the key's nice name.
 * @param element the element.
 * @param name (nullable): the name, copied; NULL keeps the present one.
 */
WY_EVENT_API void value_element_add_key_nice_name(ValueElement *element,
                                                  const gchar *name) WY_EVENT_NOEXCEPT;
/**
 * Sets the value's nice name.
 * @param element the element.
 * @param name (nullable): the name, copied; NULL keeps the present one.
 */
WY_EVENT_API void value_element_add_value_nice_name(ValueElement *element,
                                                    const gchar *name) WY_EVENT_NOEXCEPT;
/**
 * Writes the value as text.
 * @param element the element.
 * @return (transfer full): the value as text, "(undefined)" without one.
 */
WY_EVENT_API gchar *value_element_to_string(const ValueElement *element) WY_EVENT_NOEXCEPT;
/**
 * Names the element's value type.
 * @param element the element.
 * @return (transfer none): the name of the element's value type.
 */
WY_EVENT_API const gchar *value_element_value_type_to_string(const ValueElement *element)
    WY_EVENT_NOEXCEPT;
/**
 * Prints the element's type, value and tags on standard output.
 * @param element the element.
 */
WY_EVENT_API void value_element_print(const ValueElement *element) WY_EVENT_NOEXCEPT;

/** @} */

/* ------------------------------------------------------------------------ */
/* Key-value sets                                                           */
/* ------------------------------------------------------------------------ */

/**
 * @defgroup key_value_sets Key-value sets
 * @brief Sets of typed keys that describe events, and filters.
 *
 * A key is a name in an optional namespace (NULL and "" are the same
 * namespace); adding a key of the same identity replaces the entry. Set
 * functions check the arguments their messages name and do nothing harmful
 * with a NULL set.
 * @{
 */

/** A set of keys: NameSpaceKeyPair -> ValueElement; the set owns both. */
typedef struct {
  GHashTable *table; /**< the entries; read them with wy_event_key_value_set_foreach() */
} WYEventKeyValueSet;

/**
 * Makes an empty set.
 * @return (transfer full): a new set, freed with wy_event_key_value_set_free().
 */
WY_EVENT_API WYEventKeyValueSet *wy_event_key_value_set_new(void) WY_EVENT_NOEXCEPT;
/**
 * Frees a set with every entry.
 * @param key_value_set (transfer full) (nullable): the set; NULL is fine.
 */
WY_EVENT_API void wy_event_key_value_set_free(WYEventKeyValueSet *key_value_set) WY_EVENT_NOEXCEPT;
/**
 * Adds a key, replacing any entry of the same identity whole (its tags and
 * nice names go with it). An element value beyond the limits of element
 * values is refused, and so is it when declared or sent by other means.
 * @param key_value_set the set.
 * @param key the key's name.
 * @param name_space (nullable): its namespace.
 * @param value (nullable): the value, handed in as #WYEventValueType says and
 *   copied; NULL makes a key with a type but no value.
 * @param value_type the type of the value.
 * @param error (nullable): return location for an error.
 * @return TRUE on success.
 */
WY_EVENT_API gboolean wy_event_key_value_set_add_key_value(
    WYEventKeyValueSet *key_value_set, const gchar *key, const gchar *name_space,
    gconstpointer value, WYEventValueType value_type, GError **error) WY_EVENT_NOEXCEPT;
/**
 * Adds several keys as wy_event_key_value_set_add_key_value() does, stopping
 * at the first that fails.
 * @param key_value_set the set.
 * @param error (nullable): return location for an error.
 * @param ... entries of four arguments (key, name_space, value, value_type as
 *   an int), ended by a NULL key (the compiler warns of a missing one).
 * @return TRUE when every key was added; FALSE also for no entries.
 */
WY_EVENT_API gboolean wy_event_key_value_set_add_key_values(WYEventKeyValueSet *key_value_set,
                                                            GError **error, ...)
    WY_EVENT_NOEXCEPT G_GNUC_NULL_TERMINATED;
/**
 * Finds a key and reads its type and value. A key without a value leaves
 * @p value as it was.
 * @param key_value_set the set.
 * @param key the key's name.
 * @param name_space (nullable): its namespace.
 * @param value (out) (optional): where the value goes, a location of the key's
 *   type (gint32, gboolean, gdouble, const gchar * or #WYEventElementItem *).
 *   Strings are (transfer none): the set's own, valid until the entry
 *   changes. Trees are (transfer full).
 * @param value_type (out) (optional): where the key's type goes.
 * @param error (nullable): return location for an error
 *   (#WY_EVENT_ERROR_KEY_NOT_FOUND for a missing key).
 * @return TRUE when the key was found.
 */
WY_EVENT_API gboolean wy_event_key_value_set_lookup_key(const WYEventKeyValueSet *key_value_set,
                                                        const gchar *key, const gchar *name_space,
                                                        gpointer value,
                                                        WYEventValueType *value_type,
                                                        GError **error) WY_EVENT_NOEXCEPT;
/**
 * Reads the type of a key.
 * @param key_value_set the set.
 * @param key the key's name.
 * @param name_space (nullable): its namespace.
 * @param value_type (out) (optional): where the key's type goes.
 * @param error (nullable): return location for an error
 *   (#WY_EVENT_ERROR_KEY_NOT_FOUND for a missing key).
 * @return TRUE when the key was found.
 */
WY_EVENT_API gboolean wy_event_key_value_set_get_value_type(const WYEventKeyValueSet *key_value_set,
                                                            const gchar *key,
                                                            const gchar *name_space,
                                                            WYEventValueType *value_type,
                                                            GError **error) WY_EVENT_NOEXCEPT;
/**
 * Removes a key.
 * @param key_value_set the set.
 * @param key the key's name.
 * @param name_space (nullable): its namespace.
 * @param error (nullable): return location for an error
 *   (#WY_EVENT_ERROR_KEY_NOT_FOUND for a missing key).
 * @return TRUE when the key was there.
 */
WY_EVENT_API gboolean wy_event_key_value_set_remove_key(WYEventKeyValueSet *key_value_set,
                                                        const gchar *key, const gchar *name_space,
                                                        GError **error) WY_EVENT_NOEXCEPT;
/**
 * Finds the element of a key. Sends trust the element values of a set as
 * they were checked when added, unless the set has lent an element here:
 * from then on, its trees and those of its copies are checked at every send.
 * @param key_value_set the set.
 * @param pair (nullable): the key's identity.
 * @param element (out) (transfer none) (nullable) (optional): the set's own
 *   element, or NULL when there is none.
 * @param error (nullable): return location for an error.
 * @return TRUE when the key was found.
 */
WY_EVENT_API gboolean wy_event_key_value_set_lookup_value_element(WYEventKeyValueSet *key_value_set,
                                                                  const NameSpaceKeyPair *pair,
                                                                  ValueElement **element,
                                                                  GError **error) WY_EVENT_NOEXCEPT;
/**
 * Gives a key names for people, which the service shows beside it.
 * @param key_value_set the set.
 * @param key the key's name.
 * @param name_space (nullable): its namespace.
 * @param key_nice_name (nullable): the key's nice name, copied; NULL keeps
 *   the present one.
 * @param value_nice_name (nullable): the value's nice name, copied; NULL keeps
 *   the present one.
 * @param error (nullable): return location for an error.
 * @return TRUE when the key was found.
 */
WY_EVENT_API gboolean wy_event_key_value_set_add_nice_names(
    WYEventKeyValueSet *key_value_set, const gchar *key, const gchar *name_space,
    const gchar *key_nice_name, const gchar *value_nice_name, GError **error) WY_EVENT_NOEXCEPT;
/**
 * Tags a key. A key cannot be both "onvif-source" and "onvif-data".
 * @param key_value_set the set.
 * @param key the key's name.
 * @param name_space (nullable): its namespace.
 * @param tag the tag, copied.
 * @param error (nullable): return location for an error.
 * @return TRUE on success.
 */
WY_EVENT_API gboolean wy_event_key_value_set_add_tag(WYEventKeyValueSet *key_value_set,
                                                     const gchar *key, const gchar *name_space,
                                                     const gchar *tag,
                                                     GError **error) WY_EVENT_NOEXCEPT;
/**
 * Tags a key as a source item ("onvif-source") of the event.
 * @param key_value_set the set.
 * @param key the key's name.
 * @param name_space (nullable): its namespace.
 * @param error (nullable): return location for an error.
 * @return TRUE on success.
 */
WY_EVENT_API gboolean wy_event_key_value_set_mark_as_source(WYEventKeyValueSet *key_value_set,
                                                            const gchar *key,
                                                            const gchar *name_space,
                                                            GError **error) WY_EVENT_NOEXCEPT;
/**
 * Tags a key as a data item ("onvif-data") of the event; a stateful
 * declaration keeps the last values of its data items as its state.
 * @param key_value_set the set.
 * @param key the key's name.
 * @param name_space (nullable): its namespace.
 * @param error (nullable): return location for an error.
 * @return TRUE on success.
 */
WY_EVENT_API gboolean wy_event_key_value_set_mark_as_data(WYEventKeyValueSet *key_value_set,
                                                          const gchar *key, const gchar *name_space,
                                                          GError **error) WY_EVENT_NOEXCEPT;
/**
 * Tags a key with a tag of the application's own.
 * @param key_value_set the set.
 * @param key the key's name.
 * @param name_space (nullable): its namespace.
 * @param user_tag the tag, copied. "onvif-element", which the library sets
 *   on element keys itself, is refused (#WY_EVENT_ERROR_INVALID_ARGUMENT).
 * @param error (nullable): return location for an error.
 * @return TRUE on success.
 */
WY_EVENT_API gboolean wy_event_key_value_set_mark_as_user_defined(WYEventKeyValueSet *key_value_set,
                                                                  const gchar *key,
                                                                  const gchar *name_space,
                                                                  const gchar *user_tag,
                                                                  GError **error) WY_EVENT_NOEXCEPT;
/**
 * Reads a key's value when it has the expected type. A key without a value
 * leaves @p value as it was.
 * @param key_value_set the set.
 * @param key the key's name.
 * @param name_space (nullable): its namespace.
 * @param value_type the expected type.
 * @param value (out): where the value goes, a location of that type. Strings
 *   and trees are (transfer full).
 * @param error (nullable): return location for an error
 *   (#WY_EVENT_ERROR_WRONG_TYPE for another type).
 * @return TRUE on success.
 */
WY_EVENT_API gboolean wy_event_key_value_set_lookup_typed_value(
    const WYEventKeyValueSet *key_value_set, const gchar *key, const gchar *name_space,
    WYEventValueType value_type, gpointer value, GError **error) WY_EVENT_NOEXCEPT;
/**
 * Reads an INT key.
 * @param key_value_set the set.
 * @param key the key's name.
 * @param name_space (nullable): its namespace.
 * @param value (out): the value.
 * @param error (nullable): return location for an error.
 * @return TRUE on success.
 */
WY_EVENT_API gboolean wy_event_key_value_set_get_integer(const WYEventKeyValueSet *key_value_set,
                                                         const gchar *key, const gchar *name_space,
                                                         gint32 *value,
                                                         GError **error) WY_EVENT_NOEXCEPT;
/**
 * Reads a BOOL key.
 * @param key_value_set the set.
 * @param key the key's name.
 * @param name_space (nullable): its namespace.
 * @param value (out): the value.
 * @param error (nullable): return location for an error.
 * @return TRUE on success.
 */
WY_EVENT_API gboolean wy_event_key_value_set_get_boolean(const WYEventKeyValueSet *key_value_set,
                                                         const gchar *key, const gchar *name_space,
                                                         gboolean *value,
                                                         GError **error) WY_EVENT_NOEXCEPT;
/**
 * Reads a DOUBLE key.
 * @param key_value_set the set.
 * @param key the key's name.
 * @param name_space (nullable): its namespace.
 * @param value (out): the value.
 * @param error (nullable): return location for an error.
 * @return TRUE on success.
 */
WY_EVENT_API gboolean wy_event_key_value_set_get_double(const WYEventKeyValueSet *key_value_set,
                                                        const gchar *key, const gchar *name_space,
                                                        gdouble *value,
                                                        GError **error) WY_EVENT_NOEXCEPT;
/**
 * Reads a STRING key.
 * @param key_value_set the set.
 * @param key the key's name.
 * @param name_space (nullable): its namespace.
 * @param value (out) (transfer full): a copy of the value, freed with g_free().
 * @param error (nullable): return location for an error.
 * @return TRUE on success.
 */
WY_EVENT_API gboolean wy_event_key_value_set_get_string(const WYEventKeyValueSet *key_value_set,
                                                        const gchar *key, const gchar *name_space,
                                                        gchar **value,
                                                        GError **error) WY_EVENT_NOEXCEPT;
/**
 * Reads an ELEMENT key.
 * @param key_value_set the set.
 * @param key the key's name.
 * @param name_space (nullable): its namespace.
 * @param value (out) (transfer full): a copy of the tree, freed with
 *   wy_event_element_item_free().
 * @param error (nullable): return location for an error.
 * @return TRUE on success.
 */
WY_EVENT_API gboolean wy_event_key_value_set_get_element(const WYEventKeyValueSet *key_value_set,
                                                         const gchar *key, const gchar *name_space,
                                                         WYEventElementItem **value,
                                                         GError **error) WY_EVENT_NOEXCEPT;
/**
 * Writes a copy of @p element, tags and nice names included, over the entry
 * of @p pair, or adds it. NULL arguments do nothing.
 * @param key_value_set (nullable): the set.
 * @param pair (nullable): the key's identity.
 * @param element (transfer none) (nullable): the element to copy.
 */
WY_EVENT_API void wy_event_key_value_set_raw_replace(WYEventKeyValueSet *key_value_set,
                                                     const NameSpaceKeyPair *pair,
                                                     const ValueElement *element) WY_EVENT_NOEXCEPT;
/**
 * Copies a set with every entry.
 * @param key_value_set (nullable): the set.
 * @return (transfer full) (nullable): a deep copy; NULL when @p key_value_set
 *   is NULL.
 */
WY_EVENT_API WYEventKeyValueSet *wy_event_key_value_set_copy(
    const WYEventKeyValueSet *key_value_set) WY_EVENT_NOEXCEPT;
/**
 * Whether every key of @p subset is in @p key_value_set with the same type.
 * @param key_value_set (nullable): the larger set.
 * @param subset (nullable): the keys looked for.
 * @return TRUE when they all are; FALSE when either set is NULL.
 */
WY_EVENT_API gboolean wy_event_key_value_set_is_subset(
    const WYEventKeyValueSet *key_value_set, const WYEventKeyValueSet *subset) WY_EVENT_NOEXCEPT;
/**
 * Prints every entry on standard output.
 * @param key_value_set (nullable): the set; NULL prints nothing.
 */
WY_EVENT_API void wy_event_key_value_set_print(const WYEventKeyValueSet *key_value_set)
    WY_EVENT_NOEXCEPT;
/**
 * Gives an existing entry a new value of its type and keeps its tags, nice
 * names and data flag, so that a send of the set keeps the state's data keys.
 * @param key_value_set the set.
 * @param key the key's name.
 * @param name_space (nullable): the key's namespace; NULL for none.
 * @param value (nullable): the new value, handed in as for
 *   wy_event_key_value_set_add_key_value() and copied; NULL leaves the entry
 *   without a value.
 * @param value_type the entry's type.
 * @param error (nullable): return location for an error:
 *   WY_EVENT_ERROR_KEY_NOT_FOUND when there is no such entry,
 *   WY_EVENT_ERROR_WRONG_TYPE when @p value_type is not the entry's,
 *   WY_EVENT_ERROR_INVALID_ARGUMENT for a tree that
 *   wy_event_key_value_set_add_key_value() refuses; the entry is then left as
 *   it was.
 * @return TRUE on success.
 */
WY_EVENT_API gboolean wy_event_key_value_set_update_value(WYEventKeyValueSet *key_value_set,
                                                          const gchar *key, const gchar *name_space,
                                                          gconstpointer value,
                                                          WYEventValueType value_type,
                                                          GError **error) WY_EVENT_NOEXCEPT;
/**
 * Called by wy_event_key_value_set_foreach() for one entry.
 * @param name_space the key's namespace, "" for none.
 * @param key the key's name.
 * @param value_type the entry's type.
 * @param element (transfer none): the entry's element, lent for the call.
 * @param user_data the data given with the function.
 */
typedef void (*WYEventKeyValueSetForeachFunc)(const gchar *name_space, const gchar *key,
                                              WYEventValueType value_type,
                                              const ValueElement *element, gpointer user_data);
/**
 * Calls @p func for every entry, in the set's own order. The set must not be
 * changed from inside @p func.
 * @param key_value_set (nullable): the set; NULL visits nothing.
 * @param func (scope call) (nullable): called for each entry.
 * @param user_data (closure func): for @p func.
 */
WY_EVENT_API void wy_event_key_value_set_foreach(const WYEventKeyValueSet *key_value_set,
                                                 WYEventKeyValueSetForeachFunc func,
                                                 gpointer user_data) WY_EVENT_NOEXCEPT;

/** @} */

/* ------------------------------------------------------------------------ */
/* Events                                                                   */
/* ------------------------------------------------------------------------ */

/**
 * @defgroup events Events
 * @brief One instance of an event: a key-value set and a time stamp.
 * @{
 */

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

/** What a received event says of its instance's state. */
typedef enum {
  WY_EVENT_PROPERTY_NONE = 0,        /**< a stateless event, or one the application made */
  WY_EVENT_PROPERTY_INITIALIZED = 1, /**< a state handed to one that did not see it happen:
                                          a late or early subscriber, a replay, a read */
  WY_EVENT_PROPERTY_CHANGED = 2,     /**< a sent event of a stateful declaration */
  WY_EVENT_PROPERTY_DELETED = 3      /**< the instance ended (undeclared, or its producer gone):
                                          its source values and no data values */
} WYEventPropertyOperation;

/**
 * An event: its keys and when it happened. Events are made by the library
 * (wy_event_new(), event_object_new_internal() and deliveries), which keeps
 * more of its own beside these fields: the functions here take only those.
 */
typedef struct {
  WYEventKeyValueSet *key_value_set; /**< owned by the event */
  GTimeVal time_stamp;               /**< wall-clock time */
} WYEvent;

/**
 * Makes an event without keys, stamped now.
 * @return (transfer full): a new event, freed with wy_event_free().
 */
WY_EVENT_API WYEvent *event_object_new_internal(void) WY_EVENT_NOEXCEPT;
/**
 * Makes an event of a set's keys.
 * @param key_value_set (nullable): the keys, copied.
 * @param time_stamp (nullable): when it happened; NULL means now.
 * @return (transfer full) (nullable): a new event, freed with wy_event_free();
 *   NULL when @p key_value_set is NULL.
 */
WY_EVENT_API WYEvent *wy_event_new(const WYEventKeyValueSet *key_value_set,
                                   const GTimeVal *time_stamp) WY_EVENT_NOEXCEPT;
/**
 * Frees an event with its set.
 * @param event (transfer full) (nullable): the event; NULL is fine.
 */
WY_EVENT_API void wy_event_free(WYEvent *event) WY_EVENT_NOEXCEPT;
/**
 * The keys of an event.
 * @param event the event.
 * @return (transfer none): the event's own set, valid as long as the event.
 */
WY_EVENT_API WYEventKeyValueSet *wy_event_get_key_value_set(const WYEvent *event) WY_EVENT_NOEXCEPT;
/**
 * When an event happened.
 * @param event the event.
 * @return (transfer none): the event's own time stamp.
 */
WY_EVENT_API GTimeVal *wy_event_get_time_stamp(const WYEvent *event) WY_EVENT_NOEXCEPT;
/**
 * The event's time.
 * @param event (nullable): the event.
 * @return microseconds since the epoch (UTC); 0 for NULL.
 */
WY_EVENT_API gint64 wy_event_get_time_us(const WYEvent *event) WY_EVENT_NOEXCEPT;
/**
 * What a received event says of its instance's state.
 * @param event (nullable): the event.
 * @return its operation; #WY_EVENT_PROPERTY_NONE for a stateless event, one
 *   the application made itself, and NULL.
 */
WY_EVENT_API WYEventPropertyOperation wy_event_get_property_operation(const WYEvent *event)
    WY_EVENT_NOEXCEPT;
/**
 * Who sent a received event: the producer's application name, as the event
 * service knows the producer (through the daemon, from its record of the
 * producer's connection, never from the event).
 * @param event (nullable): the event.
 * @return (transfer none) (nullable): the name; NULL when unknown, as for an
 *   event the application made itself.
 */
WY_EVENT_API const gchar *wy_event_get_producer_name(const WYEvent *event) WY_EVENT_NOEXCEPT;
/**
 * The process id of a received event's producer (through the daemon, as the
 * kernel gave it for the producer's connection).
 * @param event (nullable): the event.
 * @return the pid; 0 when unknown, as for an event the application made.
 */
WY_EVENT_API GPid wy_event_get_producer_pid(const WYEvent *event) WY_EVENT_NOEXCEPT;
/**
 * Makes an event from a service event, which is not changed.
 * @param event (transfer none): an event as the service delivered it.
 * @return (transfer full): a new event, freed with wy_event_free().
 */
WY_EVENT_API WYEvent *event_object_from_event(const ServiceEvent *event) WY_EVENT_NOEXCEPT;

G_GNUC_END_IGNORE_DEPRECATIONS

/** @} */

/* ------------------------------------------------------------------------ */
/* Event handler                                                            */
/* ------------------------------------------------------------------------ */

/**
 * @defgroup handler Event handler
 * @brief Declaring, sending and subscribing through the event service.
 *
 * The handler family checks none of its arguments: pass a valid handler. A
 * handler may be used from any thread.
 *
 * Callbacks. The declaration completion, the state requests and the callback
 * of wy_event_handler_subscribe() run on the event service's thread (the
 * thread that runs all of the service's callbacks; through wyeventd two of
 * its threads take turns), one at a time, never from inside the call that
 * caused them. The callback of
 * wy_event_handler_subscribe_full() runs on the GMainContext given there (or
 * the caller's thread-default context at subscribe time), from that context's
 * loop; its notify runs there too, once, after the last callback.
 *
 * In place. By the time wy_event_handler_subscribe() (or _full) has returned,
 * the service has the subscription, and by the time a declaration's
 * completion callback runs, it has the declaration: an event that any
 * process sends after either is matched (through wyeventd this takes one
 * round trip to the daemon).
 *
 * Ending. Once wy_event_handler_unsubscribe(), wy_event_handler_undeclare() or
 * wy_event_handler_free() has returned, nothing more runs for the ids it
 * ended: events, state requests and completions that the service still hands
 * over for them are dropped (events are freed unseen). Two cases for the
 * events of a subscription:
 * - Called from a thread that is neither the service's thread nor the
 *   subscription's context thread (for wy_event_handler_subscribe_full(): the
 *   thread iterating its context, the one whose thread-default context it is,
 *   or the main thread for the global default context), the call returns once
 *   every event the service matched to the subscription before removing it
 *   has been delivered and its callback has returned, waiting at most two
 *   seconds in all for the service to confirm each id and for those
 *   callbacks; what is left at that bound is dropped.
 * - Called from inside a callback (on the service's thread or on a context),
 *   from the subscription's context thread, or once the process has begun to
 *   exit, it does not wait for those events: what is still queued is
 *   dropped. From the service's thread it does not wait for the confirmation
 *   either (only that thread could deliver it) and returns at once; the
 *   records are released when the confirmation comes.
 * A callback for such an id that is already running on another thread when
 * the bound is reached may finish, except that of
 * wy_event_handler_subscribe_full(): the call waits for that one to return,
 * unless made from inside it.
 *
 * Filters. wy_event_handler_subscribe() and wy_event_handler_subscribe_full()
 * take a key-value set as a filter: an event matches when it has every key of
 * the filter, in the filter key's namespace ("" matching a key without one),
 * and, for each filter key that has a value, that key's value in the event has
 * the same text as the filter's value: integers in decimal, booleans as "1" or
 * "0", doubles as "%lf" prints them (six decimals), strings exactly. A filter
 * key without a value matches any value of its key. Element values cannot be
 * filter values (refused); an element key without a value matches as a key
 * alone. Tags and nice names of the filter play no part. An empty filter
 * matches every event. See also @ref filters.
 * @{
 */

/**
 * Called once a declaration is complete, on the service's thread.
 * @param declaration_id the declaration's id.
 * @param user_data the data given with the callback.
 */
typedef void (*WYDeclarationCompleteCallback)(guint declaration_id, gpointer user_data);
/**
 * Called for each matching event, on the service's thread or on the context
 * given to wy_event_handler_subscribe_full().
 * @param subscription_id the subscription's id.
 * @param event (transfer full): the event, the callback's to free with
 *   wy_event_free().
 * @param user_data the data given with the callback.
 */
typedef void (*WYSubscriptionCallback)(guint subscription_id, WYEvent *event, gpointer user_data);

/** What a subscription receives besides the events sent. */
typedef enum {
  WY_EVENT_SUBSCRIBE_DEFAULT = 0,      /**< changes, and the state of each matching instance
                                            (Initialized) at subscribing and when it appears */
  WY_EVENT_SUBSCRIBE_DELETED = 1 << 0, /**< also a Deleted event, holding the instance's source
                                            values and no data values, when an instance ends
                                            (through the daemon, also when it ended while the
                                            daemon was away: 2 s after the reconnect) */
  WY_EVENT_SUBSCRIBE_NO_INITIAL_STATE = 1 << 1 /**< only changes (and Deleted, if asked) */
} WYEventSubscribeFlags;

/**
 * Instances a stateful declaration keeps: one per distinct combination of its
 * source keys' values. Beyond it, the instance changed longest ago is
 * forgotten (with one warning per declaration).
 */
#define WY_EVENT_MAX_STATE_INSTANCES 1024

/** The application's connection to the event service; see #WYEventHandler. */
typedef struct WYEventHandler WYEventHandler;

/** The handler's record of one declaration. */
typedef struct {
  gboolean keeps_state;                   /**< declared from a key-value set */
  WYEventKeyValueSet *key_value_set;      /**< the declared set, or NULL */
  WYDeclarationCompleteCallback callback; /**< (nullable): called once it is complete */
  gpointer user_data;                     /**< (closure): for callback */
  WYEventHandler *handler;                /**< whose lock guards key_value_set; NULL from _new */
} DeclarationDetails;

/** The handler's record of one subscription. */
typedef struct {
  guint subscription_id;           /**< the id the service gave it */
  WYSubscriptionCallback callback; /**< (nullable): called for each matching event */
  gpointer user_data;              /**< (closure): for callback */
  WYEventHandler *handler;         /**< whose lock publishes subscription_id; NULL from _new */
} SubscriptionDetails;

/**
 * The application's connection to the event service. Its fields are the
 * library's own: use the functions below.
 */
struct WYEventHandler {
  gchar *app_name;              /**< APPNAME of package.conf, or the process id */
  EventProducer *producer;      /**< (nullable): open while there are declarations */
  EventConsumer *consumer;      /**< (nullable): open while there are subscriptions */
  GHashTable *declarations;     /**< id -> DeclarationDetails */
  GHashTable *subscriptions;    /**< id -> SubscriptionDetails */
  guint declaration_count;      /**< live declarations */
  guint subscription_count;     /**< live subscriptions */
  gboolean free_requested;      /**< wy_event_handler_free() has been called */
  GRecMutex lock;               /**< guards the fields above */
  GMutex undeclare_mutex;       /**< guards undeclare_pending */
  GCond undeclare_cond;         /**< signalled when an undeclaration is confirmed */
  gboolean undeclare_pending;   /**< an undeclaration awaits its confirmation */
  GMutex unsubscribe_mutex;     /**< guards unsubscribe_pending */
  GCond unsubscribe_cond;       /**< signalled when an unsubscription is confirmed */
  gboolean unsubscribe_pending; /**< an unsubscription awaits its confirmation */
  gboolean released;            /**< the record's release has been claimed */
};

/**
 * Makes a handler. It opens nothing yet: the service is reached at the first
 * declaration or subscription.
 * @return (transfer full): a new handler, never NULL, freed with
 *   wy_event_handler_free().
 */
WY_EVENT_API WYEventHandler *wy_event_handler_new(void) WY_EVENT_NOEXCEPT;
/**
 * Undeclares and unsubscribes everything and frees the handler, which must
 * not be used after. Waits, within one two-second bound, for every
 * confirmation, removals already pending included (see @ref handler,
 * "Ending"); from inside a service callback it does not wait.
 * @param handler (transfer full): the handler.
 */
WY_EVENT_API void wy_event_handler_free(WYEventHandler *handler) WY_EVENT_NOEXCEPT;

/**
 * Declares an event made of the set's keys. Source keys and keys with values
 * are declared with their values; data keys are the event's state.
 * @param handler the handler.
 * @param key_value_set (transfer none): the event's keys, copied.
 * @param stateless TRUE for an event without state, whose keys may lack
 *   values; FALSE keeps a state per instance (per combination of the source
 *   keys' values) for late subscribers, and needs a value for every key.
 * @param declaration_id (out): the declaration's id.
 * @param callback (scope async) (nullable): called once the declaration is
 *   complete.
 * @param user_data (closure callback) (nullable): for @p callback; must be
 *   NULL without a callback.
 * @param error (nullable): return location for an error
 *   (#WY_EVENT_ERROR_UNAVAILABLE while the daemon cannot be reached).
 * @return TRUE on success.
 */
WY_EVENT_API gboolean wy_event_handler_declare(WYEventHandler *handler,
                                               const WYEventKeyValueSet *key_value_set,
                                               gboolean stateless, guint *declaration_id,
                                               WYDeclarationCompleteCallback callback,
                                               gpointer user_data,
                                               GError **error) WY_EVENT_NOEXCEPT;
/**
 * Declares an event from a template the service knows, with values for its
 * keys.
 * @param handler the handler.
 * @param template_name the template's name.
 * @param key_value_set (transfer none): a value for every key of the template.
 * @param declaration_id (out): the declaration's id (0 on failure).
 * @param callback (scope async) (nullable): called once the declaration is
 *   complete.
 * @param user_data (closure callback) (nullable): for @p callback.
 * @param error (nullable): return location for an error.
 * @return TRUE on success.
 */
WY_EVENT_API gboolean wy_event_handler_declare_from_template(
    WYEventHandler *handler, const gchar *template_name, const WYEventKeyValueSet *key_value_set,
    guint *declaration_id, WYDeclarationCompleteCallback callback, gpointer user_data,
    GError **error) WY_EVENT_NOEXCEPT;
/**
 * Ends a declaration: nothing more runs for it once this has returned. Waits
 * at most two seconds for this id's confirmation (see @ref handler, "Ending").
 * @param handler the handler.
 * @param declaration_id the declaration's id.
 * @param error (nullable): return location for an error.
 * @return TRUE once the service has accepted it, confirmed or not.
 */
WY_EVENT_API gboolean wy_event_handler_undeclare(WYEventHandler *handler, guint declaration_id,
                                                 GError **error) WY_EVENT_NOEXCEPT;
/**
 * Sends an event of a declaration. The event's keys must be declared keys;
 * for a stateful declaration, once the service has taken it, the event is
 * the state of its instance (its source values, the declared ones for those
 * it leaves out): the same keys and values late subscribers get. A send that
 * fails changes no state. Sends on one stateful declaration from several
 * threads reach the service in the order in which they become its state, so
 * that the last event delivered is the state late subscribers get. An event
 * with a key left without a value (wy_event_key_value_set_update_value() with
 * NULL), of whatever type, is refused with #WY_EVENT_ERROR_SEND, "One or more
 * keys have unset values".
 * @param handler the handler.
 * @param declaration_id the declaration's id.
 * @param event (transfer none): the event; it stays the caller's.
 * @param error (nullable): return location for an error
 *   (#WY_EVENT_ERROR_UNAVAILABLE while the daemon cannot be reached).
 * @return TRUE when the service accepted it.
 */
WY_EVENT_API gboolean wy_event_handler_send_event(WYEventHandler *handler, guint declaration_id,
                                                  const WYEvent *event,
                                                  GError **error) WY_EVENT_NOEXCEPT;
/**
 * Subscribes to the events that match a filter set: every key of the filter
 * must be in the event; a key with a value must also have that value there.
 * Element values cannot be filtered on. See @ref filters.
 * @param handler the handler.
 * @param key_value_set (transfer none): the filter; it stays the caller's. An
 *   empty set matches every event.
 * @param subscription_id (out): the subscription's id.
 * @param callback (scope forever) (nullable): called for each matching event
 *   until the subscription ends.
 * @param user_data (closure callback) (nullable): for @p callback.
 * @param error (nullable): return location for an error
 *   (#WY_EVENT_ERROR_UNAVAILABLE while the daemon cannot be reached).
 * @return TRUE on success.
 */
WY_EVENT_API gboolean wy_event_handler_subscribe(
    WYEventHandler *handler, const WYEventKeyValueSet *key_value_set, guint *subscription_id,
    WYSubscriptionCallback callback, gpointer user_data, GError **error) WY_EVENT_NOEXCEPT;
/**
 * As wy_event_handler_subscribe(), with the callback run on a main context and
 * a notify for the user data.
 * @param handler the handler.
 * @param key_value_set (transfer none): the filter; it stays the caller's.
 * @param flags what it receives besides the events sent: #WY_EVENT_SUBSCRIBE_DEFAULT
 *   (what wy_event_handler_subscribe() receives), or #WY_EVENT_SUBSCRIBE_DELETED
 *   and #WY_EVENT_SUBSCRIBE_NO_INITIAL_STATE or'ed.
 * @param subscription_id (out): the subscription's id.
 * @param callback (scope notified) (nullable): called on @p context for each
 *   matching event.
 * @param user_data (closure callback) (nullable): for @p callback and
 *   @p notify.
 * @param context (nullable): where the callbacks run; NULL is the caller's
 *   thread-default main context at the time of the call. It is held until
 *   the notify has run: keep iterating it for that.
 * @param notify (destroy user_data) (nullable): called with @p user_data
 *   exactly once, on @p context, after the last callback has run and no
 *   further one can, once the subscription has ended by
 *   wy_event_handler_unsubscribe() or wy_event_handler_free(). Not called
 *   when the subscribe fails.
 * @param error (nullable): return location for an error.
 * @return TRUE on success.
 */
WY_EVENT_API gboolean wy_event_handler_subscribe_full(
    WYEventHandler *handler, const WYEventKeyValueSet *key_value_set, WYEventSubscribeFlags flags,
    guint *subscription_id, WYSubscriptionCallback callback, gpointer user_data,
    GMainContext *context, GDestroyNotify notify, GError **error) WY_EVENT_NOEXCEPT;
/**
 * Reads the current state of every instance of every stateful declaration,
 * of any process, that matches a filter, waiting at most two seconds in all.
 * Works from any thread, inside callbacks too. A producer that does not
 * answer in time is left out (a debug message names it).
 * @param handler the handler.
 * @param filter (nullable) (transfer none): as for wy_event_handler_subscribe();
 *   NULL matches every instance.
 * @param events (out) (transfer full): a new array of new events marked
 *   #WY_EVENT_PROPERTY_INITIALIZED; free with g_ptr_array_unref().
 * @param error (nullable): return location for an error.
 * @return TRUE on success (also with no instance); FALSE when the filter is
 *   refused or the service cannot be asked.
 */
WY_EVENT_API gboolean wy_event_handler_read_state(WYEventHandler *handler,
                                                  const WYEventKeyValueSet *filter,
                                                  GPtrArray **events,
                                                  GError **error) WY_EVENT_NOEXCEPT;
/**
 * Ends a subscription: no callback of it starts once this has returned.
 * Waits at most two seconds for this id's confirmation (see @ref handler,
 * "Ending").
 * @param handler the handler.
 * @param subscription_id the subscription's id.
 * @param error (nullable): return location for an error.
 * @return TRUE once the service has accepted it, confirmed or not.
 */
WY_EVENT_API gboolean wy_event_handler_unsubscribe(WYEventHandler *handler, guint subscription_id,
                                                   GError **error) WY_EVENT_NOEXCEPT;

/** @} */

/**
 * @defgroup handler_internals Handler internals
 * @brief The handler's own parts and the service's callbacks, exported for the
 * library's parts and its tests; applications have no need of them.
 * @{
 */

/**
 * Opens the handler's producer and its table of declarations where they are
 * missing.
 * @param handler the handler.
 */
WY_EVENT_API void wy_event_handler_setup_declarations(WYEventHandler *handler) WY_EVENT_NOEXCEPT;
/**
 * Opens the handler's consumer and its table of subscriptions where they are
 * missing.
 * @param handler the handler.
 */
WY_EVENT_API void wy_event_handler_setup_subscriptions(WYEventHandler *handler) WY_EVENT_NOEXCEPT;
/**
 * Undeclares every declaration of the handler.
 * @param handler the handler.
 */
WY_EVENT_API void wy_event_handler_teardown_declarations(WYEventHandler *handler) WY_EVENT_NOEXCEPT;
/**
 * Unsubscribes every subscription of the handler.
 * @param handler the handler.
 */
WY_EVENT_API void wy_event_handler_teardown_subscriptions(WYEventHandler *handler)
    WY_EVENT_NOEXCEPT;
/**
 * Releases a handler whose free was asked for, once nothing is pending.
 * @param handler the handler.
 */
WY_EVENT_API void wy_event_handler_destroy_if_ready(WYEventHandler *handler) WY_EVENT_NOEXCEPT;
/**
 * The service's confirmation of an undeclaration.
 * @param declaration_id the declaration's id.
 * @param handler the #WYEventHandler.
 * @param error (transfer none) (nullable): the service's error, if it failed.
 */
WY_EVENT_API void wy_event_handler_undeclare_complete_callback(guint declaration_id,
                                                               gpointer handler,
                                                               GError *error) WY_EVENT_NOEXCEPT;
/**
 * The service's confirmation of an unsubscription.
 * @param subscription_id the subscription's id.
 * @param handler the #WYEventHandler.
 * @param error (transfer none) (nullable): the service's error, if it failed.
 */
WY_EVENT_API void wy_event_handler_unsubscribe_complete_callback(guint subscription_id,
                                                                 gpointer handler,
                                                                 GError *error) WY_EVENT_NOEXCEPT;
/**
 * The service's word that a declaration is complete; calls its callback.
 * @param declaration_id the declaration's id.
 * @param details the declaration's #DeclarationDetails.
 */
WY_EVENT_API void wy_event_handler_declaration_complete_callback(
    guint declaration_id, gpointer details) WY_EVENT_NOEXCEPT;
/**
 * A state request of a single state: fills @p event with the state of the
 * instance changed last (the handler answers the service with every
 * instance).
 * @param event (transfer none): the event to fill.
 * @param details the declaration's #DeclarationDetails.
 */
WY_EVENT_API void wy_event_handler_declaration_callback(ServiceEvent *event,
                                                        gpointer details) WY_EVENT_NOEXCEPT;
/**
 * The service's delivery: turns @p event into a #WYEvent for the callback.
 * @param event (transfer full): the delivered event.
 * @param details the subscription's #SubscriptionDetails.
 */
WY_EVENT_API void wy_event_handler_subscription_callback(ServiceEvent *event,
                                                         gpointer details) WY_EVENT_NOEXCEPT;
/**
 * Puts one key's value into a service event.
 * @param event the service event.
 * @param key the key's name.
 * @param element (transfer none): the key's element.
 * @param error (nullable): return location for an error.
 * @return TRUE when the service took it.
 */
WY_EVENT_API gboolean wy_event_handler_set_event_value(ServiceEvent *event, const gchar *key,
                                                       const ValueElement *element,
                                                       GError **error) WY_EVENT_NOEXCEPT;
/**
 * Puts every value of a set into the event of a stateless declaration.
 * @param key_value_set (transfer none): the values.
 * @param event the service event.
 * @param error (nullable): return location for an error.
 * @return TRUE when the service took them all.
 */
WY_EVENT_API gboolean wy_event_handler_prepare_static_event(const WYEventKeyValueSet *key_value_set,
                                                            ServiceEvent *event,
                                                            GError **error) WY_EVENT_NOEXCEPT;
/**
 * Puts every value of a set into the event of a stateful declaration,
 * after checking that the set's keys are declared ones; the send that takes
 * it makes it the state of its instance.
 * @param key_value_set (transfer none): the values, declared keys only.
 * @param event the service event.
 * @param details the declaration's record.
 * @param error (nullable): return location for an error.
 * @return TRUE when the service took them all.
 */
WY_EVENT_API gboolean wy_event_handler_prepare_dynamic_event(
    const WYEventKeyValueSet *key_value_set, ServiceEvent *event, DeclarationDetails *details,
    GError **error) WY_EVENT_NOEXCEPT;

/**
 * Makes a declaration's record. Records made here have no handler: handed to
 * the callbacks above they take no handler lock, and a delivery passes the
 * record's subscription_id. Free them with their own free functions only.
 * @param key_value_set (transfer none) (nullable): the declared set, copied.
 * @param keeps_state whether the declaration was made from a set.
 * @param callback (nullable): the completion callback.
 * @param user_data (closure callback) (nullable): for @p callback.
 * @return (transfer full): a new record, freed with declaration_details_free().
 */
WY_EVENT_API DeclarationDetails *declaration_details_new(const WYEventKeyValueSet *key_value_set,
                                                         gboolean keeps_state,
                                                         WYDeclarationCompleteCallback callback,
                                                         gpointer user_data) WY_EVENT_NOEXCEPT;
/**
 * Frees a declaration's record.
 * @param details (transfer full) (nullable): the record.
 */
WY_EVENT_API void declaration_details_free(DeclarationDetails *details) WY_EVENT_NOEXCEPT;
/**
 * Makes a subscription's record.
 * @param subscription_id the subscription's id, or 0 until it is known.
 * @param callback (nullable): the delivery callback.
 * @param user_data (closure callback) (nullable): for @p callback.
 * @return (transfer full): a new record, freed with subscription_details_free().
 */
WY_EVENT_API SubscriptionDetails *subscription_details_new(guint subscription_id,
                                                           WYSubscriptionCallback callback,
                                                           gpointer user_data) WY_EVENT_NOEXCEPT;
/**
 * Frees a subscription's record.
 * @param details (transfer full) (nullable): the record.
 */
WY_EVENT_API void subscription_details_free(SubscriptionDetails *details) WY_EVENT_NOEXCEPT;

/** @} */

/* g_autoptr(WYEventKeyValueSet) set = wy_event_key_value_set_new(); and so on. */
G_DEFINE_AUTOPTR_CLEANUP_FUNC(WYEventHandler, wy_event_handler_free)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(WYEventKeyValueSet, wy_event_key_value_set_free)
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
G_DEFINE_AUTOPTR_CLEANUP_FUNC(WYEvent, wy_event_free)
G_GNUC_END_IGNORE_DEPRECATIONS
G_DEFINE_AUTOPTR_CLEANUP_FUNC(WYEventElementItem, wy_event_element_item_free)

G_END_DECLS

#endif /* WYEVENT_H */
