/*
 * wyevent_args.h - the command-line forms of filters, items and events shared
 * by the wyevent command and the MQTT bridge.
 *
 * Keys are written "[NS:]NAME": an optional namespace, a colon, the key name.
 * Neither part may be empty or hold white space, control characters, '=' or
 * a further ':'. Every error is in the WYEVENT_ARGS_ERROR domain and its
 * message starts with the offending argument in double quotes.
 */
#ifndef WYEVENT_ARGS_H
#define WYEVENT_ARGS_H

#include <wyevent.h>

G_BEGIN_DECLS

#define WYEVENT_ARGS_ERROR (wyevent_args_error_quark())

typedef enum {
  WYEVENT_ARGS_ERROR_INVALID = 1 /* an argument does not parse */
} WYEventArgsErrorCode;

GQuark wyevent_args_error_quark(void);

/* FILTER arguments "[NS:]KEY" (key present) and "[NS:]KEY=VALUE" (key equal
 * to value) into a filter set for wy_event_handler_subscribe; none: an empty
 * set (every event). VALUE is compared with the text form of the event's
 * value: integers in decimal, booleans "1" or "0", doubles with six decimals,
 * strings as they are. (transfer full) (nullable): NULL with an error. */
WYEventKeyValueSet *wyevent_args_parse_filter(const gchar *const *args, gint n_args,
                                              GError **error);

/* "[NS:]NAME=TYPE:VALUE[:source|:data]" items into a set to declare and send.
 * TYPE is int, bool (true, false, 1 or 0), double, string or element (XML
 * text). A trailing ":source" or ":data" is always read as the tag, so a
 * value ending in one of them needs a tag after it. (transfer full)
 * (nullable): NULL with an error. */
WYEventKeyValueSet *wyevent_args_parse_items(const gchar *const *args, gint n_args, GError **error);

/* How many keys of set are tagged "onvif-data". */
guint wyevent_args_count_data_keys(const WYEventKeyValueSet *set);

/* Appends value in the shortest form that reads back to exactly the same
 * double ("0.1", "1e+17", "-0"), as a JSON number for every finite value. */
void wyevent_args_append_double(GString *out, gdouble value);

/* One event as one JSON object, as `wyevent monitor --json`
 * prints it, without a line end: {"time": ISO 8601 UTC with microseconds,
 * "operation": "none", "initialized", "changed" or "deleted", "producer":
 * its name or null, "pid": its process id or null, "keys": [{"namespace",
 * "key", "type", "value", and "tag" when the key is tagged source or data},
 * ...]}, keys sorted by namespace and name, element values as their XML text,
 * unset values null, doubles that are not finite as their text ("inf",
 * "nan"). (transfer full) */
gchar *wyevent_args_event_to_json(WYEvent *event);

/* One event as one line of text, without the line end: the time stamp, then
 * for each key "[NS:]KEY=VALUE (TYPE[, TAG])", or "[NS:]KEY (TYPE, unset)",
 * with values in the text form that filters compare and control characters
 * escaped. (transfer full) */
gchar *wyevent_args_event_to_line(WYEvent *event);

/* Who sent the event and what it says of its state, as `wyevent monitor -v`
 * adds it to the line: " [NAME, pid PID, OPERATION]", with "unknown" for
 * a name or pid the event does not know. (transfer full) */
gchar *wyevent_args_event_origin(const WYEvent *event);

/* "none", "initialized", "changed" or "deleted". */
const gchar *wyevent_args_operation_name(WYEventPropertyOperation operation);

G_END_DECLS

#endif /* WYEVENT_ARGS_H */
