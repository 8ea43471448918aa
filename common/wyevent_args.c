/*
 * wyevent_args.c - parsing of filter and item arguments.
 */
#include "wyevent_args.h"

#include <errno.h>
#include <math.h>
#include <string.h>

#include "wyevent_format.h"

/* Turns command-line words into a filter set, a subscribe expression or a set of typed items. Each
   argument is checked for UTF-8, cut at its first '=', and its key split and compared with the
   keys already held before anything is added. Filters keep the rest as text, while items read a
   type, an optional tag and a value from it. Reasons for refusal go through set_error(), which
   puts the quoted argument in front. The first failure ends the parse, and the public functions
   then free what was built and return NULL. */
G_DEFINE_QUARK(wyevent - args - error - quark, wyevent_args_error)

/* The argument as messages quote it: valid UTF-8, one line. */
static gchar *quoted(const gchar *arg) {
  /* Also used on arguments that failed the UTF-8 check, so the escaping has to cope with broken
     bytes. The caller frees the result. */
  GString *out = g_string_new("\"");
  wyevent_format_append_escaped(out, arg);
  g_string_append_c(out, '"');
  return g_string_free(out, FALSE);
}

/* The attribute lets the compiler check the format against its arguments. The detail is formatted
   first and then inserted with "%s", so a percent sign in user text is not read as a format. The
   argument "on=bool:yes" gives: "on=bool:yes": "yes" is not a boolean (true, false, 1 or 0). */
G_GNUC_PRINTF(3, 4)
static void set_error(GError **error, const gchar *arg, const gchar *format, ...) {
  va_list args;
  va_start(args, format);
  g_autofree gchar *detail = g_strdup_vprintf(format, args);
  va_end(args);
  g_autofree gchar *name = quoted(arg);
  g_set_error(error, WYEVENT_ARGS_ERROR, WYEVENT_ARGS_ERROR_INVALID, "%s: %s", name, detail);
}

/* The callers have already cut the key at '=' and ':', so white space and control characters are
   what this refuses in practice. */
static gboolean name_char_ok(gunichar c) {
  return c != ':' && c != '=' && !g_unichar_isspace(c) && !g_unichar_iscntrl(c);
}

/* Checks one part of a key ("namespace" or "key name"). */
static gboolean check_name(const gchar *arg, const gchar *part, const gchar *what, GError **error) {
  if (!*part) {
    set_error(error, arg, "empty %s", what);
    return FALSE;
  }
  /* Steps by whole characters, which needs valid UTF-8; both parsers run check_utf8() before they
     get here. */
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
  /* Works on a copy because the colon is overwritten below, while arg must stay whole for the
     messages. */
  g_autofree gchar *key = g_strndup(text, len);
  gchar *colon = strchr(key, ':');
  /* With two colons, as in "a:b:port", it is unclear where the namespace ends, so the key is
     refused. */
  if (colon && strchr(colon + 1, ':')) {
    g_autofree gchar *shown = quoted(key);
    set_error(error, arg, "bad namespace syntax in %s: write NAME or NS:NAME", shown);
    return FALSE;
  }
  if (colon) {
    *colon = '\0';
    /* Cutting ":port" at its colon leaves an empty string in key. It is caught here to get a
       message of its own before the general check. */
    if (!*key) {
      set_error(error, arg, "bad namespace syntax: empty namespace before ':'");
      return FALSE;
    }
    /* The second check does not run when the first fails, so error is set only once. The outputs
       are written only after both have passed. */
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
  /* Finds keys without a value too, so "port" followed by "port=3" counts as given twice. */
  if (!wy_event_key_value_set_get_value_type(set, name, name_space, NULL, NULL)) return TRUE;
  set_error(error, arg, "key %s%s%s given twice", name_space ? name_space : "",
            name_space ? ":" : "", name);
  return FALSE;
}

/* Has to run before the key is split, because the character checks walk the text as UTF-8. */
static gboolean check_utf8(const gchar *arg, GError **error) {
  if (g_utf8_validate(arg, -1, NULL)) return TRUE;
  set_error(error, arg, "not valid UTF-8");
  return FALSE;
}

/* Adds one filter argument to the service's expression. */
static gboolean add_to_expression(SubscribeExpression *expression, const gchar *arg,
                                  const gchar *name_space, const gchar *name, const gchar *text,
                                  GError **error) {
  /* The key is added first, since the namespace is then set on the entry of that name. Without a
     value only the presence of the key is asked for. */
  if ((text ? subscribe_expression_add_key_value(expression, name, text)
            : subscribe_expression_add_key(expression, name)) &&
      subscribe_expression_set_name_space(expression, name, name_space))
    return TRUE;
  set_error(error, arg, "not accepted by the event service");
  return FALSE;
}

/* The filter arguments into set and, when it is not NULL, into expression:
 * one parse for both forms, the set telling a key given twice. */
static gboolean parse_filter(const gchar *const *args, gint n_args, WYEventKeyValueSet *set,
                             SubscribeExpression *expression, GError **error) {
  for (gint i = 0; i < n_args; i++) {
    const gchar *arg = args[i];
    if (!check_utf8(arg, error)) return FALSE;
    const gchar *equals = strchr(arg, '=');
    /* NULL means no '=' at all, and "" means that nothing follows it. For "tns1:name=a=b:c" the
       text is "a=b:c". */
    const gchar *text = equals ? equals + 1 : NULL;
    g_autofree gchar *name_space = NULL;
    g_autofree gchar *name = NULL;
    /* The key length stops before '=', or covers the whole argument when there is none. The
       duplicate check needs the split parts, so it comes second. */
    if (!split_key(arg, arg, equals ? (gsize)(equals - arg) : strlen(arg), &name_space, &name,
                   error) ||
        !check_unique(set, arg, name_space, name, error))
      return FALSE;
    /* A string value compares as its own text, which is what the service
     * matches against; no value asks for the key alone. */
    g_autoptr(GError) own = NULL;
    if (!wy_event_key_value_set_add_key_value(set, name, name_space, text, WY_VALUE_TYPE_STRING,
                                              &own)) {
      /* The library's reason is wrapped again so that this error, too, has the WYEVENT_ARGS_ERROR
         domain and starts with the argument. */
      set_error(error, arg, "%s", own->message);
      return FALSE;
    }
    if (expression && !add_to_expression(expression, arg, name_space, name, text, error))
      return FALSE;
  }
  return TRUE;
}

WYEventKeyValueSet *wyevent_args_parse_filter(const gchar *const *args, gint n_args,
                                              GError **error) {
  WYEventKeyValueSet *set = wy_event_key_value_set_new();
  /* On failure the set may already hold earlier arguments, so it is freed and not returned. */
  if (parse_filter(args, n_args, set, NULL, error)) return set;
  wy_event_key_value_set_free(set);
  return NULL;
}

SubscribeExpression *wyevent_args_parse_expression(const gchar *const *args, gint n_args,
                                                   GError **error) {
  /* The set is used only while parsing, to find keys given twice and to refuse what the filter
     form refuses. It is freed whether or not the parse worked. */
  WYEventKeyValueSet *set = wy_event_key_value_set_new();
  SubscribeExpression *expression = subscribe_expression_new();
  const gboolean ok = parse_filter(args, n_args, set, expression, error);
  wy_event_key_value_set_free(set);
  if (ok) return expression;
  subscribe_expression_free(expression);
  return NULL;
}

/* A value of the given type from its text, in the form the set takes. */
typedef struct {
  /* Storage for the converted value. parse_value() hands out a pointer into this struct, so it has
     to live until the value has been added to the set. */
  gint32 int_value;
  gboolean bool_value;
  gdouble double_value;
  /* Owned by this struct until parse_item() frees it; stays NULL for the other types. */
  WYEventElementItem *element;
} ParsedValue;

static gboolean parse_value(const gchar *arg, WYEventValueType type, const gchar *text,
                            ParsedValue *out, gconstpointer *value, GError **error) {
  g_autofree gchar *shown = quoted(text);
  switch (type) {
    case WY_VALUE_TYPE_INT: {
      gint64 number;
      g_autoptr(GError) own = NULL;
      /* Refuses empty text, leading white space and trailing characters such as the x in "3x".
         Both limits are included, so the cast to gint32 below loses nothing. */
      if (!g_ascii_string_to_signed(text, 10, G_MININT32, G_MAXINT32, &number, &own)) {
        /* Tells a number that is too large or too small from text that is no number, as the two
           get different messages. */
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
      /* Only these four spellings count, and case matters: "True" is refused. */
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
      /* strtod sets errno only on an error, so an old ERANGE would otherwise refuse a good number. */
      errno = 0;
      out->double_value = g_ascii_strtod(text, &end);
      /* strtod alone accepts more than is wanted here. It skips leading white space, stops at the
         x of "1.5x" and reads "nan" as a number, so each of these is tested. 1e999 is caught as
         out of range. */
      if (!*text || g_ascii_isspace(*text) || *end || errno == ERANGE ||
          !isfinite(out->double_value)) {
        set_error(error, arg, "%s is not a finite number", shown);
        return FALSE;
      }
      *value = &out->double_value;
      return TRUE;
    }
    /* No conversion: value points at text itself, which the caller keeps until the value has been
       added. */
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
  /* Relies on the types being consecutive from int to element. The names come from the formatter,
     so the words accepted here are the ones it prints. */
  for (gint i = WY_VALUE_TYPE_INT; i <= WY_VALUE_TYPE_ELEMENT; i++) {
    if (!strcmp(text, wyevent_format_type_name((WYEventValueType)i))) {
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
  if (!split_key(arg, arg, (gsize)(equals - arg), &name_space, &name, error) ||
      !check_unique(set, arg, name_space, name, error))
    return FALSE;

  const gchar *typed = equals + 1;
  const gchar *colon = strchr(typed, ':');
  /* Without a colon everything after '=' is taken as the type. "port=int" therefore passes the
     type check and fails below for its missing value, while "port=3" fails as an unknown type. */
  g_autofree gchar *type_text = g_strndup(typed, colon ? (gsize)(colon - typed) : strlen(typed));
  WYEventValueType type;
  if (!parse_type(arg, type_text, &type, error)) return FALSE;
  if (!colon) {
    set_error(error, arg, "no value after the type: write %s:VALUE", type_text);
    return FALSE;
  }
  /* A copy, because the tag is cut off in place. */
  g_autofree gchar *text = g_strdup(colon + 1);
  const gchar *tag = NULL;
  if (g_str_has_suffix(text, ":source"))
    tag = "source";
  else if (g_str_has_suffix(text, ":data"))
    tag = "data";
  /* For "3:source" the length is 8 and the tag has 6 letters, so index 8 - 6 - 1 = 1 is cleared
     and "3" remains. Only one tag is removed: "a:data:source" keeps the value "a:data". */
  if (tag) text[strlen(text) - strlen(tag) - 1] = '\0';

  ParsedValue parsed = {0};
  gconstpointer value = NULL;
  if (!parse_value(arg, type, text, &parsed, &value, error)) return FALSE;
  g_autoptr(GError) own = NULL;
  gboolean ok = wy_event_key_value_set_add_key_value(set, name, name_space, value, type, &own);
  /* The parsed element is released whether or not the add worked, so the set must not depend on it
     afterwards. */
  wy_event_element_item_free(parsed.element);
  /* A tag is put on a key that is already in the set, so this runs only after a successful add.
     Whichever step fails has filled own for the message below. */
  if (ok && tag)
    ok = !strcmp(tag, "source") ? wy_event_key_value_set_mark_as_source(set, name, name_space, &own)
                                : wy_event_key_value_set_mark_as_data(set, name, name_space, &own);
  if (!ok) set_error(error, arg, "%s", own->message);
  return ok;
}

WYEventKeyValueSet *wyevent_args_parse_items(const gchar *const *args, gint n_args,
                                             GError **error) {
  WYEventKeyValueSet *set = wy_event_key_value_set_new();
  for (gint i = 0; i < n_args; i++) {
    /* The first bad item discards the whole set, so a caller gets all items or none. */
    if (!parse_item(set, args[i], error)) {
      wy_event_key_value_set_free(set);
      return NULL;
    }
  }
  return set;
}

/* Callback for the hash table walk; count points to the caller's guint. */
static void count_data(gpointer key, gpointer value, gpointer count) {
  (void)key;
  if (value_element_is_data(value)) (*(guint *)count)++;
}

guint wyevent_args_count_data_keys(const WYEventKeyValueSet *set) {
  guint count = 0;
  /* A null set, or one without a table, counts as zero. */
  if (set && set->table) g_hash_table_foreach(set->table, count_data, &count);
  return count;
}
