/*
 * wyevent_args.c - parsing of filter and item arguments, and the text and
 * JSON forms of received events.
 */
#include "wyevent_args.h"

#include <errno.h>
#include <json-glib/json-glib.h>
#include <math.h>
#include <string.h>

G_DEFINE_QUARK(wyevent - args - error - quark, wyevent_args_error)

/* Indexed by WYEventValueType: the names that items and output use. */
static const gchar *const type_names[] = {"int", "bool", "double", "string", "element"};

/* The cast turns a negative value into a large unsigned one, so a single comparison covers both
   ends of the range. */
static const gchar *type_name(WYEventValueType type) {
  return (guint)type < G_N_ELEMENTS(type_names) ? type_names[type] : "unknown";
}

/* Appends text to out with backslashes and control characters escaped, so
 * that one event stays on one line, and bytes that are not UTF-8 replaced. */
static void append_escaped(GString *out, const gchar *text) {
  /* NULL is treated as empty text. Replacing bad bytes first means the loop below copies only
     whole UTF-8 sequences. */
  g_autofree gchar *valid = g_utf8_make_valid(text ? text : "", -1);
  /* Going byte by byte is enough: the bytes of a multi-byte character are all 0x80 or above, so
     none is mistaken for a backslash or a control character. */
  for (const gchar *p = valid; *p; p++) {
    const guchar c = (guchar)*p;
    switch (c) {
      /* Escaping the backslash itself keeps the output unambiguous: a line feed becomes \n, while
         a backslash followed by the letter n becomes \\n. */
      case '\\': g_string_append(out, "\\\\"); break;
      case '\n': g_string_append(out, "\\n"); break;
      case '\r': g_string_append(out, "\\r"); break;
      case '\t': g_string_append(out, "\\t"); break;
      default:
        /* The remaining control characters take two hex digits, so an escape character (27)
           becomes \x1b. */
        if (c < 0x20 || c == 0x7f)
          g_string_append_printf(out, "\\x%02x", c);
        else
          g_string_append_c(out, (gchar)c);
    }
  }
}

/* The argument as messages quote it: valid UTF-8, one line. */
static gchar *quoted(const gchar *arg) {
  GString *out = g_string_new("\"");
  append_escaped(out, arg);
  g_string_append_c(out, '"');
  return g_string_free(out, FALSE);
}

/* The attribute lets the compiler check the arguments against the format. Text that comes from an
   argument or a library message must be passed through "%s", never as the format itself. */
G_GNUC_PRINTF(3, 4)
static void set_error(GError **error, const gchar *arg, const gchar *format, ...) {
  va_list args;
  va_start(args, format);
  g_autofree gchar *detail = g_strdup_vprintf(format, args);
  va_end(args);
  g_autofree gchar *name = quoted(arg);
  g_set_error(error, WYEVENT_ARGS_ERROR, WYEVENT_ARGS_ERROR_INVALID, "%s: %s", name, detail);
}

static gboolean name_char_ok(gunichar c) {
  return c != ':' && c != '=' && !g_unichar_isspace(c) && !g_unichar_iscntrl(c);
}

/* Checks one part of a key ("namespace" or "key name"). */
static gboolean check_name(const gchar *arg, const gchar *part, const gchar *what, GError **error) {
  /* check_name needs valid UTF-8, since g_utf8_next_char trusts the lead byte to tell the length;
     both parsers run check_utf8 on the whole argument before they split it. */
  if (!*part) {
    set_error(error, arg, "empty %s", what);
    return FALSE;
  }
  for (const gchar *p = part; *p; p = g_utf8_next_char(p)) {
    if (!name_char_ok(g_utf8_get_char(p))) {
      g_autofree gchar *name = quoted(part);
      set_error(error, arg, "%s %s holds white space, a control character or '='", what, name);
      return FALSE;
    }
  }
  return TRUE;
}

/* Splits "[NS:]NAME" (the first len bytes of text) into its parts; *name_space
 * is NULL when there is none. */
static gboolean split_key(const gchar *arg, const gchar *text, gsize len, gchar **name_space,
                          gchar **name, GError **error) {
  /* Works on a copy because the colon is overwritten below to end the namespace. The outputs are
     set only on success: "tt:a" gives "tt" and "a", "a" gives NULL and "a", and "a:b:c" is
     refused. */
  g_autofree gchar *key = g_strndup(text, len);
  gchar *colon = strchr(key, ':');
  if (colon && strchr(colon + 1, ':')) {
    g_autofree gchar *shown = quoted(key);
    set_error(error, arg, "bad namespace syntax in %s: write NAME or NS:NAME", shown);
    return FALSE;
  }
  if (colon) {
    *colon = '\0';
    /* Caught here for a message about the namespace syntax; an empty name, as in "tt:", is left to
       check_name. */
    if (!*key) {
      set_error(error, arg, "bad namespace syntax: empty namespace before ':'");
      return FALSE;
    }
    /* Both parts are checked before either output is allocated, so a failure leaves the caller
       nothing to free. */
    if (!check_name(arg, key, "namespace", error) || !check_name(arg, colon + 1, "key name", error))
      return FALSE;
    *name_space = g_strdup(key);
    *name = g_strdup(colon + 1);
    return TRUE;
  }
  if (!check_name(arg, key, "key name", error)) return FALSE;
  *name_space = NULL;
  *name = g_steal_pointer(&key);
  return TRUE;
}

/* Refuses a key that the set holds already: the later would silently win. */
static gboolean check_unique(const WYEventKeyValueSet *set, const gchar *arg,
                             const gchar *name_space, const gchar *name, GError **error) {
  /* The set is asked only whether the key exists; the two NULLs say that its type is not wanted.
     The namespace is part of the key, so "a:k" and "b:k" can stand side by side. */
  if (!wy_event_key_value_set_get_value_type(set, name, name_space, NULL, NULL)) return TRUE;
  set_error(error, arg, "key %s%s%s given twice", name_space ? name_space : "",
            name_space ? ":" : "", name);
  return FALSE;
}

static gboolean check_utf8(const gchar *arg, GError **error) {
  if (g_utf8_validate(arg, -1, NULL)) return TRUE;
  set_error(error, arg, "not valid UTF-8");
  return FALSE;
}

WYEventKeyValueSet *wyevent_args_parse_filter(const gchar *const *args, gint n_args,
                                              GError **error) {
  /* Declared outside the loop yet filled at most once, because the first failure leaves the loop
     for good. */
  g_autoptr(GError) own = NULL;
  WYEventKeyValueSet *set = wy_event_key_value_set_new();
  for (gint i = 0; i < n_args; i++) {
    const gchar *arg = args[i];
    if (!check_utf8(arg, error)) goto fail;
    /* The first '=' ends the key and later ones belong to the value: "k=a=b" asks for the value
       "a=b". "k=" asks for an empty value, which differs from "k" without a value. */
    const gchar *equals = strchr(arg, '=');
    /* Both start as NULL so that the automatic cleanup, which also runs on goto fail, has nothing
       to free when split_key refuses the key. */
    g_autofree gchar *name_space = NULL;
    g_autofree gchar *name = NULL;
    if (!split_key(arg, arg, equals ? (gsize)(equals - arg) : strlen(arg), &name_space, &name,
                   error) ||
        !check_unique(set, arg, name_space, name, error))
      goto fail;
    /* A string value compares as its own text, which is what the service
     * matches against; no value asks for the key alone. */
    if (!wy_event_key_value_set_add_key_value(set, name, name_space, equals ? equals + 1 : NULL,
                                              WY_VALUE_TYPE_STRING, &own)) {
      set_error(error, arg, "%s", own->message);
      goto fail;
    }
  }
  return set;
/* Drops the whole set, including keys added by earlier arguments, so the caller gets either a
   complete filter or NULL. */
fail:
  wy_event_key_value_set_free(set);
  return NULL;
}

/* A value of the given type from its text, in the form the set takes. */
typedef struct {
  /* Only the member for the parsed type is filled. The struct must outlive the use of the value
     pointer that parse_value hands back, since that pointer aims at one of its members for int,
     bool and double. */
  gint32 int_value;
  gboolean bool_value;
  gdouble double_value;
  WYEventElementItem *element;
} ParsedValue;

/* On success *value points into *out, at the parsed element, or for a string straight at text. The
   caller therefore keeps out and text alive until the value has been added, and frees
   out->element. */
static gboolean parse_value(const gchar *arg, WYEventValueType type, const gchar *text,
                            ParsedValue *out, gconstpointer *value, GError **error) {
  g_autofree gchar *shown = quoted(text);
  switch (type) {
    case WY_VALUE_TYPE_INT: {
      gint64 number;
      g_autoptr(GError) own = NULL;
      /* The bounds are those of gint32, so the cast below loses nothing: 2147483647 passes and
         2147483648 is reported as out of range. Trailing characters, as in "5x", make it not an
         integer. */
      if (!g_ascii_string_to_signed(text, 10, G_MININT32, G_MAXINT32, &number, &own)) {
        if (g_error_matches(own, G_NUMBER_PARSER_ERROR, G_NUMBER_PARSER_ERROR_OUT_OF_BOUNDS))
          set_error(error, arg, "%s is out of range for int (%d to %d)", shown, G_MININT32,
                    G_MAXINT32);
        else
          set_error(error, arg, "%s is not an integer", shown);
        return FALSE;
      }
      out->int_value = (gint32)number;
      *value = &out->int_value;
      return TRUE;
    }
    case WY_VALUE_TYPE_BOOL:
      /* The comparison is exact, so "True" and "yes" are refused. */
      if (!strcmp(text, "true") || !strcmp(text, "1"))
        out->bool_value = TRUE;
      else if (!strcmp(text, "false") || !strcmp(text, "0"))
        out->bool_value = FALSE;
      else {
        set_error(error, arg, "%s is not a boolean (true, false, 1 or 0)", shown);
        return FALSE;
      }
      *value = &out->bool_value;
      return TRUE;
    case WY_VALUE_TYPE_DOUBLE: {
      gchar *end = NULL;
      /* Cleared first because g_ascii_strtod sets errno on a range error but does not reset it on
         success. */
      errno = 0;
      out->double_value = g_ascii_strtod(text, &end);
      /* Each test catches something g_ascii_strtod lets through: the empty string, leading white
         space that it skips, trailing text as in "1.5x", overflow as in "1e999", and the words
         "inf" and "nan". The conversion ignores the locale, so the decimal sign is a point. */
      if (!*text || g_ascii_isspace(*text) || *end || errno == ERANGE ||
          !isfinite(out->double_value)) {
        set_error(error, arg, "%s is not a finite number", shown);
        return FALSE;
      }
      *value = &out->double_value;
      return TRUE;
    }
    case WY_VALUE_TYPE_STRING: *value = text; return TRUE;
    case WY_VALUE_TYPE_ELEMENT:
      out->element = wy_event_element_item_parse_xml(text);
      if (!out->element) {
        set_error(error, arg, "%s is not a well-formed XML element", shown);
        return FALSE;
      }
      *value = out->element;
      return TRUE;
  }
  return FALSE;
}

static gboolean parse_type(const gchar *arg, const gchar *text, WYEventValueType *type,
                           GError **error) {
  /* The index of the matching name is the type's value, so the order of type_names must follow the
     enum. */
  for (guint i = 0; i < G_N_ELEMENTS(type_names); i++) {
    if (!strcmp(text, type_names[i])) {
      *type = (WYEventValueType)i;
      return TRUE;
    }
  }
  g_autofree gchar *shown = quoted(text);
  set_error(error, arg, "unknown type %s (int, bool, double, string or element)", shown);
  return FALSE;
}

/* Adds one "[NS:]NAME=TYPE:VALUE[:source|:data]" item to set. */
static gboolean parse_item(WYEventKeyValueSet *set, const gchar *arg, GError **error) {
  if (!check_utf8(arg, error)) return FALSE;
  const gchar *equals = strchr(arg, '=');
  if (!equals) {
    set_error(error, arg, "expected [NS:]NAME=TYPE:VALUE[:source|:data]");
    return FALSE;
  }
  g_autofree gchar *name_space = NULL;
  g_autofree gchar *name = NULL;
  /* The key ends at the first '=', so colons in the value do not count towards the namespace
     syntax. */
  if (!split_key(arg, arg, (gsize)(equals - arg), &name_space, &name, error) ||
      !check_unique(set, arg, name_space, name, error))
    return FALSE;

  const gchar *typed = equals + 1;
  /* Only the first colon ends the type; an element value such as <a xmlns:t='u'/> keeps its own
     colons. */
  const gchar *colon = strchr(typed, ':');
  g_autofree gchar *type_text = g_strndup(typed, colon ? (gsize)(colon - typed) : strlen(typed));
  WYEventValueType type;
  /* Checked before the missing value, so "k=foo" is reported as an unknown type and "k=int" as
     lacking a value. */
  if (!parse_type(arg, type_text, &type, error)) return FALSE;
  if (!colon) {
    set_error(error, arg, "no value after the type: write %s:VALUE", type_text);
    return FALSE;
  }
  g_autofree gchar *text = g_strdup(colon + 1);
  const gchar *tag = NULL;
  /* The suffix includes its colon and is looked for only after the type's colon. So
     "k=string:source" is the untagged value "source", while "k=string::source" is an empty value
     tagged source. */
  if (g_str_has_suffix(text, ":source"))
    tag = "source";
  else if (g_str_has_suffix(text, ":data"))
    tag = "data";
  /* Cuts off the tag and its colon: "5:source" has 8 characters, 8 - 6 - 1 = 1, which leaves "5". */
  if (tag) text[strlen(text) - strlen(tag) - 1] = '\0';

  /* Zeroed so that element is NULL for the types that do not build one, as it is released below
     whatever the type. */
  ParsedValue parsed = {0};
  gconstpointer value = NULL;
  if (!parse_value(arg, type, text, &parsed, &value, error)) return FALSE;
  g_autoptr(GError) own = NULL;
  gboolean ok = wy_event_key_value_set_add_key_value(set, name, name_space, value, type, &own);
  wy_event_element_item_free(parsed.element);
  /* The tag is applied after the add because the mark calls refer to the key by name. If marking
     fails the key stays in the set, which does no harm as wyevent_args_parse_items then frees the
     whole set. */
  if (ok && tag)
    ok = !strcmp(tag, "source") ? wy_event_key_value_set_mark_as_source(set, name, name_space, &own)
                                : wy_event_key_value_set_mark_as_data(set, name, name_space, &own);
  /* own is filled by whichever call failed; its message is repeated with the argument in front, so
     these errors read like the others. */
  if (!ok) set_error(error, arg, "%s", own->message);
  return ok;
}

WYEventKeyValueSet *wyevent_args_parse_items(const gchar *const *args, gint n_args,
                                             GError **error) {
  WYEventKeyValueSet *set = wy_event_key_value_set_new();
  /* Stops at the first bad item, so the error names that one and later arguments are not looked
     at. */
  for (gint i = 0; i < n_args; i++) {
    if (!parse_item(set, args[i], error)) {
      wy_event_key_value_set_free(set);
      return NULL;
    }
  }
  return set;
}

static void count_data(gpointer key, gpointer value, gpointer count) {
  (void)key;
  /* The count travels as the user data of g_hash_table_foreach and points at the caller's local
     variable. */
  if (value_element_is_data(value)) (*(guint *)count)++;
}

guint wyevent_args_count_data_keys(const WYEventKeyValueSet *set) {
  guint count = 0;
  /* A NULL set or one without a table counts as zero. */
  if (set && set->table) g_hash_table_foreach(set->table, count_data, &count);
  return count;
}

static gint compare_pairs(gconstpointer a, gconstpointer b) {
  /* g_ptr_array_sort passes pointers to the array's slots, not the stored pointers, hence the
     extra dereference. */
  const NameSpaceKeyPair *x = *(const NameSpaceKeyPair *const *)a;
  const NameSpaceKeyPair *y = *(const NameSpaceKeyPair *const *)b;
  /* g_strcmp0 puts NULL before any string, so keys without a namespace come first. */
  gint order = g_strcmp0(x->name_space, y->name_space);
  return order ? order : g_strcmp0(x->key, y->key);
}

/* The set's keys sorted by namespace and name, so that output is stable.
 * (transfer container) */
static GPtrArray *sorted_keys(const WYEvent *event) {
  /* Created without a free function: the keys still belong to the event's table, and freeing the
     array leaves them alone. The event must outlive the array and its table must not change
     meanwhile. */
  GPtrArray *keys = g_ptr_array_new();
  const WYEventKeyValueSet *set = wy_event_get_key_value_set(event);
  if (set && set->table) {
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init(&iter, set->table);
    while (g_hash_table_iter_next(&iter, &key, NULL)) g_ptr_array_add(keys, key);
  }
  g_ptr_array_sort(keys, compare_pairs);
  return keys;
}

static const gchar *tag_of(const ValueElement *element) {
  /* Source is tested first and so wins if both tests hold. */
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
  /* Brings microseconds outside 0 to 999999 back into range, since the format below expects a
     fraction of at most six digits without a sign. */
  if (micros < 0 || micros >= G_USEC_PER_SEC) {
    /* C division rounds towards zero, so one more is taken off when the remainder is negative. For
       -1 the carry is 0 - 1 = -1, giving one second less and 999999 microseconds; for 2500000 it
       is 2, leaving 500000. */
    gint64 carry = micros / G_USEC_PER_SEC - (micros % G_USEC_PER_SEC < 0);
    /* Tested before the addition because signed overflow is undefined; in that case both numbers
       are printed as they came, with the sign of the microseconds shown. */
    if ((carry > 0 && seconds > G_MAXINT64 - carry) || (carry < 0 && seconds < G_MININT64 - carry))
      return g_strdup_printf("%" G_GINT64_FORMAT "s%+" G_GINT64_FORMAT "us", seconds, micros);
    seconds += carry;
    micros -= carry * G_USEC_PER_SEC;
  }
  g_autoptr(GDateTime) time = g_date_time_new_from_unix_utc(seconds);
  /* GDateTime covers only the years 1 to 9999 and yields NULL beyond them. */
  if (!time) return g_strdup_printf("%" G_GINT64_FORMAT ".%06" G_GINT64_FORMAT, seconds, micros);
  g_autofree gchar *date = g_date_time_format(time, "%Y-%m-%dT%H:%M:%S");
  return g_strdup_printf("%s.%06" G_GINT64_FORMAT "Z", date, micros);
}

static const ValueElement *element_of(const WYEvent *event, const NameSpaceKeyPair *pair) {
  /* The pair comes from sorted_keys on the same event, so the lookup finds it; the callers rely on
     that and use the result without a NULL check. */
  return g_hash_table_lookup(wy_event_get_key_value_set(event)->table, pair);
}

gchar *wyevent_args_event_to_line(WYEvent *event) {
  GString *line = g_string_new(NULL);
  g_autofree gchar *time = format_time(event);
  g_string_append(line, time);
  g_autoptr(GPtrArray) keys = sorted_keys(event);
  for (guint i = 0; i < keys->len; i++) {
    const NameSpaceKeyPair *pair = keys->pdata[i];
    const ValueElement *element = element_of(event, pair);
    g_string_append_c(line, ' ');
    /* An empty namespace prints like none, without a leading colon. */
    if (pair->name_space && *pair->name_space) {
      append_escaped(line, pair->name_space);
      g_string_append_c(line, ':');
    }
    append_escaped(line, pair->key);
    /* An unset value gets no '=' at all, which keeps it apart from an empty string, printed as
       "k=". */
    if (element->defined) {
      g_autofree gchar *text = value_element_to_string(element);
      g_string_append_c(line, '=');
      append_escaped(line, text);
    }
    const gchar *tag = tag_of(element);
    /* The two trailing strings are chosen together: a set int gives (int), with a tag (int,
       source), and an unset one (int, unset), where a tag is left out. */
    g_string_append_printf(line, " (%s%s%s)", type_name(element->value_type),
                           element->defined ? (tag ? ", " : "") : ", unset",
                           element->defined && tag ? tag : "");
  }
  return g_string_free(line, FALSE);
}

/* text as a JSON string, quoted and escaped by json-glib; bytes that are not
 * UTF-8 replaced. */
static void append_json_string(GString *out, const gchar *text) {
  /* NULL comes out as an empty JSON string, so a caller that wants null has to test for it first. */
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

static void append_json_value(GString *out, const ValueElement *element) {
  /* Must come first: the members read below mean something only when the value is defined. */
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
      /* A reader must therefore expect a string as the value of a "double" key when the number is
         infinite or not a number. */
      if (isfinite(element->double_value)) {
        wyevent_args_append_double(out, element->double_value);
      } else {
        /* JSON has no number for these; their text keeps them apart. */
        g_autofree gchar *text = value_element_to_string(element);
        append_json_string(out, text);
      }
      break;
    case WY_VALUE_TYPE_STRING: append_json_string(out, element->string_value); break;
    case WY_VALUE_TYPE_ELEMENT: append_json_string(out, element->element_xml); break;
    /* Goes with type_name, which calls such a type "unknown". */
    default: g_string_append(out, "null");
  }
}

const gchar *wyevent_args_operation_name(WYEventPropertyOperation operation) {
  switch (operation) {
    case WY_EVENT_PROPERTY_INITIALIZED: return "initialized";
    case WY_EVENT_PROPERTY_CHANGED: return "changed";
    case WY_EVENT_PROPERTY_DELETED: return "deleted";
    /* Also catches values outside the enum, so the result is never NULL. The names are literals
       and must not be freed. */
    default: return "none";
  }
}

gchar *wyevent_args_event_origin(const WYEvent *event) {
  /* Begins with a blank so that it can be put straight after the event's line, for example " [cam,
     pid 42, changed]". */
  GString *text = g_string_new(" [");
  const gchar *name = wy_event_get_producer_name(event);
  if (name)
    append_escaped(text, name);
  else
    g_string_append(text, "unknown");
  const GPid pid = wy_event_get_producer_pid(event);
  if (pid > 0)
    g_string_append_printf(text, ", pid %d, ", (int)pid);
  else
    g_string_append(text, ", pid unknown, ");
  g_string_append(text, wyevent_args_operation_name(wy_event_get_property_operation(event)));
  g_string_append_c(text, ']');
  return g_string_free(text, FALSE);
}

/* Written by hand rather than by json-glib, whose doubles are not always JSON
 * (1e17 as "1e+17.0") and never shortest. */
gchar *wyevent_args_event_to_json(WYEvent *event) {
  GString *out = g_string_new("{");
  append_member(out, "time", TRUE);
  g_autofree gchar *time = format_time(event);
  append_json_string(out, time);
  append_member(out, "operation", FALSE);
  append_json_string(out, wyevent_args_operation_name(wy_event_get_property_operation(event)));
  append_member(out, "producer", FALSE);
  /* Tested here because append_json_string would turn a missing name into "", which could not be
     told from an empty one. */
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
    /* The comma goes before each object but the first, so no trailing comma can arise and an event
       without keys gives []. */
    g_string_append(out, i ? ",{" : "{");
    append_member(out, "namespace", TRUE);
    /* A key without a namespace is written with "", so this member is present in each object. */
    append_json_string(out, pair->name_space);
    append_member(out, "key", FALSE);
    append_json_string(out, pair->key);
    append_member(out, "type", FALSE);
    append_json_string(out, type_name(element->value_type));
    append_member(out, "value", FALSE);
    append_json_value(out, element);
    const gchar *tag = tag_of(element);
    /* Unlike the text line, this form keeps the tag even when the value is unset. */
    if (tag) {
      append_member(out, "tag", FALSE);
      append_json_string(out, tag);
    }
    g_string_append_c(out, '}');
  }
  g_string_append(out, "]}");
  return g_string_free(out, FALSE);
}
