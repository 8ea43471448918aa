/*
 * wyevent_format.c - the text and JSON forms of received events.
 */
#include "wyevent_format.h"

#include <json-glib/json-glib.h>
#include <math.h>

/* Indexed by WYEventValueType: the names that items and output use. */
static const gchar *const type_names[] = {"int", "bool", "double", "string", "element"};

/* The cast to guint turns a negative value into a huge index, so one comparison guards both ends
   of the table. The returned string is static and must not be freed. A new value type needs its
   name at the matching index of type_names. */
const gchar *wyevent_format_type_name(WYEventValueType type) {
  return (guint)type < G_N_ELEMENTS(type_names) ? type_names[type] : "unknown";
}

/* Works byte by byte on a repaired copy. This cannot split a multi-byte character, because in
   UTF-8 all of its bytes are 0x80 or more and go through the plain append. A newline becomes the
   two characters \n and a byte 0x01 becomes \x01; a backslash is doubled so that text which merely
   looks like an escape stays distinguishable. */
void wyevent_format_append_escaped(GString *out, const gchar *text) {
  g_autofree gchar *valid = g_utf8_make_valid(text ? text : "", -1);
  for (const gchar *p = valid; *p; p++) {
    const guchar c = (guchar)*p;
    switch (c) {
      case '\\': g_string_append(out, "\\\\"); break;
      case '\n': g_string_append(out, "\\n"); break;
      case '\r': g_string_append(out, "\\r"); break;
      case '\t': g_string_append(out, "\\t"); break;
      default:
        if (c < 0x20 || c == 0x7f)
          g_string_append_printf(out, "\\x%02x", c);
        else
          g_string_append_c(out, (gchar)c);
    }
  }
}

/* g_ptr_array_sort passes pointers to the array's slots, not the stored pointers, hence the extra
   dereference. g_strcmp0 accepts NULL and sorts it before any string, so pairs with a NULL
   namespace come first. */
static gint compare_pairs(gconstpointer a, gconstpointer b) {
  const NameSpaceKeyPair *x = *(const NameSpaceKeyPair *const *)a;
  const NameSpaceKeyPair *y = *(const NameSpaceKeyPair *const *)b;
  gint order = g_strcmp0(x->name_space, y->name_space);
  return order ? order : g_strcmp0(x->key, y->key);
}

/* The set's keys sorted by namespace and name, so that output is stable.
 * (transfer container) */
static GPtrArray *sorted_keys(const WYEvent *event) {
  /* The array has no free function: the pairs still belong to the event's table, so they are valid
     only while that set is unchanged. */
  GPtrArray *keys = g_ptr_array_new();
  const WYEventKeyValueSet *set = wy_event_get_key_value_set(event);
  /* An event without a set or table gives an empty array, and the callers' loops then run zero
     times. */
  if (set && set->table) {
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init(&iter, set->table);
    while (g_hash_table_iter_next(&iter, &key, NULL)) g_ptr_array_add(keys, key);
  }
  g_ptr_array_sort(keys, compare_pairs);
  return keys;
}

/* Source is tested first, so an element that passes both tests counts as source. NULL means that
   no tag is to be printed. */
static const gchar *tag_of(const ValueElement *element) {
  if (value_element_is_source(element)) return "source";
  if (value_element_is_data(element)) return "data";
  return NULL;
}

/* "YYYY-MM-DDTHH:MM:SS.uuuuuuZ", or the plain numbers when the time cannot be
 * a calendar date. */
static gchar *format_time(const WYEvent *event) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const GTimeVal *stamp = wy_event_get_time_stamp(event);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gint64 seconds = stamp ? stamp->tv_sec : 0;
  gint64 micros = stamp ? stamp->tv_usec : 0;
  /* Brings micros into 0 to 999999 by moving whole seconds into carry, rounded down. C division
     truncates toward zero, so a negative remainder takes off one more: 5 s and -1 us give carry
     -1, thus 4 s and 999999 us, while 2500000 us give carry 2 and leave 500000 us. */
  if (micros < 0 || micros >= G_USEC_PER_SEC) {
    gint64 carry = micros / G_USEC_PER_SEC - (micros % G_USEC_PER_SEC < 0);
    /* Tested before the addition because signed overflow is undefined in C. In that case both
       numbers are printed as they came, the microseconds with an explicit sign. */
    if ((carry > 0 && seconds > G_MAXINT64 - carry) || (carry < 0 && seconds < G_MININT64 - carry))
      return g_strdup_printf("%" G_GINT64_FORMAT "s%+" G_GINT64_FORMAT "us", seconds, micros);
    seconds += carry;
    micros -= carry * G_USEC_PER_SEC;
  }
  g_autoptr(GDateTime) time = g_date_time_new_from_unix_utc(seconds);
  /* GDateTime covers the years 1 to 9999 and gives NULL for seconds outside them. */
  if (!time) return g_strdup_printf("%" G_GINT64_FORMAT ".%06" G_GINT64_FORMAT, seconds, micros);
  g_autofree gchar *date = g_date_time_format(time, "%Y-%m-%dT%H:%M:%S");
  /* The padding keeps the fraction at six digits: 42 us is written as ".000042Z". */
  return g_strdup_printf("%s.%06" G_GINT64_FORMAT "Z", date, micros);
}

/* Call this only with a pair from sorted_keys for the same event. Such a pair proves that the set
   and its table exist and that the lookup finds an entry, which is why neither this function nor
   its callers check for NULL. */
static const ValueElement *element_of(const WYEvent *event, const NameSpaceKeyPair *pair) {
  return g_hash_table_lookup(wy_event_get_key_value_set(event)->table, pair);
}

gchar *wyevent_format_event_to_line(WYEvent *event) {
  GString *line = g_string_new(NULL);
  g_autofree gchar *time = format_time(event);
  g_string_append(line, time);
  g_autoptr(GPtrArray) keys = sorted_keys(event);
  for (guint i = 0; i < keys->len; i++) {
    const NameSpaceKeyPair *pair = keys->pdata[i];
    const ValueElement *element = element_of(event, pair);
    g_string_append_c(line, ' ');
    if (pair->name_space && *pair->name_space) {
      wyevent_format_append_escaped(line, pair->name_space);
      g_string_append_c(line, ':');
    }
    wyevent_format_append_escaped(line, pair->key);
    /* An unset element gets no "=", which keeps it apart from one whose text is empty and prints
       as "KEY=". */
    if (element->defined) {
      g_autofree gchar *text = value_element_to_string(element);
      g_string_append_c(line, '=');
      wyevent_format_append_escaped(line, text);
    }
    const gchar *tag = tag_of(element);
    /* The last two slots combine to "(int)", "(int, source)" or "(int, unset)". A tag on an unset
       key is left out here, whereas the JSON form still writes it. */
    g_string_append_printf(line, " (%s%s%s)", wyevent_format_type_name(element->value_type),
                           element->defined ? (tag ? ", " : "") : ", unset",
                           element->defined && tag ? tag : "");
  }
  return g_string_free(line, FALSE);
}

/* text as a JSON string, quoted and escaped by json-glib; bytes that are not
 * UTF-8 replaced. */
static void append_json_string(GString *out, const gchar *text) {
  /* NULL turns into the empty string here, so a caller that wants a JSON null has to write it
     itself. */
  g_autofree gchar *valid = g_utf8_make_valid(text ? text : "", -1);
  JsonNode *node = json_node_init_string(json_node_alloc(), valid);
  g_autofree gchar *quoted = json_to_string(node, FALSE);
  json_node_unref(node);
  g_string_append(out, quoted);
}

/* ,"name": (no comma before the first member of an object) */
static void append_member(GString *out, const gchar *name, gboolean first) {
  if (!first) g_string_append_c(out, ',');
  append_json_string(out, name);
  g_string_append_c(out, ':');
}

/* The caller has already written the member's name and colon, so each path must append exactly one
   JSON value. That is why a type outside the known ones still yields null rather than nothing. */
static void append_json_value(GString *out, const ValueElement *element) {
  if (!element->defined) {
    g_string_append(out, "null");
    return;
  }
  switch (element->value_type) {
    case WY_VALUE_TYPE_INT:
      g_string_append_printf(out, "%" G_GINT32_FORMAT, element->int_value);
      break;
    case WY_VALUE_TYPE_BOOL: g_string_append(out, element->bool_value ? "true" : "false"); break;
    case WY_VALUE_TYPE_DOUBLE:
      if (isfinite(element->double_value)) {
        wyevent_format_append_double(out, element->double_value);
      } else {
        /* JSON has no number for these; their text keeps them apart. */
        g_autofree gchar *text = value_element_to_string(element);
        append_json_string(out, text);
      }
      break;
    case WY_VALUE_TYPE_STRING: append_json_string(out, element->string_value); break;
    case WY_VALUE_TYPE_ELEMENT: append_json_string(out, element->element_xml); break;
    default: g_string_append(out, "null");
  }
}

/* The default also catches numbers outside the enumeration, so the result is never NULL and can go
   straight into a GString. */
const gchar *wyevent_format_operation_name(WYEventPropertyOperation operation) {
  switch (operation) {
    case WY_EVENT_PROPERTY_INITIALIZED: return "initialized";
    case WY_EVENT_PROPERTY_CHANGED: return "changed";
    case WY_EVENT_PROPERTY_DELETED: return "deleted";
    default: return "none";
  }
}

/* Both pid branches end with their own ", " so that the operation can follow directly, as in "
   [cam, pid 412, changed]". The name is escaped so that a line break in it cannot split the output
   line. */
gchar *wyevent_format_event_origin(const WYEvent *event) {
  GString *text = g_string_new(" [");
  const gchar *name = wy_event_get_producer_name(event);
  if (name)
    wyevent_format_append_escaped(text, name);
  else
    g_string_append(text, "unknown");
  const GPid pid = wy_event_get_producer_pid(event);
  if (pid > 0)
    g_string_append_printf(text, ", pid %d, ", (int)pid);
  else
    g_string_append(text, ", pid unknown, ");
  g_string_append(text, wyevent_format_operation_name(wy_event_get_property_operation(event)));
  g_string_append_c(text, ']');
  return g_string_free(text, FALSE);
}

/* Written by hand rather than by json-glib, whose doubles are not always JSON
 * (1e17 as "1e+17.0") and never shortest. */
gchar *wyevent_format_event_to_json(WYEvent *event) {
  GString *out = g_string_new("{");
  append_member(out, "time", TRUE);
  g_autofree gchar *time = format_time(event);
  append_json_string(out, time);
  append_member(out, "operation", FALSE);
  append_json_string(out, wyevent_format_operation_name(wy_event_get_property_operation(event)));
  append_member(out, "producer", FALSE);
  /* Tested here because append_json_string would write a missing name as "" instead of null. */
  if (wy_event_get_producer_name(event))
    append_json_string(out, wy_event_get_producer_name(event));
  else
    g_string_append(out, "null");
  append_member(out, "pid", FALSE);
  if (wy_event_get_producer_pid(event) > 0)
    g_string_append_printf(out, "%d", (int)wy_event_get_producer_pid(event));
  else
    g_string_append(out, "null");
  append_member(out, "keys", FALSE);
  g_string_append_c(out, '[');
  g_autoptr(GPtrArray) keys = sorted_keys(event);
  for (guint i = 0; i < keys->len; i++) {
    const NameSpaceKeyPair *pair = keys->pdata[i];
    const ValueElement *element = element_of(event, pair);
    g_string_append(out, i ? ",{" : "{");
    append_member(out, "namespace", TRUE);
    append_json_string(out, pair->name_space);
    append_member(out, "key", FALSE);
    append_json_string(out, pair->key);
    append_member(out, "type", FALSE);
    append_json_string(out, wyevent_format_type_name(element->value_type));
    append_member(out, "value", FALSE);
    append_json_value(out, element);
    const gchar *tag = tag_of(element);
    if (tag) {
      append_member(out, "tag", FALSE);
      append_json_string(out, tag);
    }
    g_string_append_c(out, '}');
  }
  g_string_append(out, "]}");
  return g_string_free(out, FALSE);
}
