/*
 * wyevent_format.h - the text and JSON forms of received events, as the
 * wyevent command prints them, and the pieces other tools share.
 */
#ifndef WYEVENT_FORMAT_H
#define WYEVENT_FORMAT_H

#include <wyevent.h>

G_BEGIN_DECLS

/* "int", "bool", "double", "string" or "element"; "unknown" for a number
 * outside the five. */
const gchar *wyevent_format_type_name(WYEventValueType type);

/* Appends text (NULL reads as "") with backslashes and control characters
 * escaped, so that it stays on one line, and bytes that are not UTF-8
 * replaced. */
void wyevent_format_append_escaped(GString *out, const gchar *text);

/* Appends value in the shortest form that reads back to exactly the same
 * double ("0.1", "1e+17", "-0"), as a JSON number for every finite value. */
void wyevent_format_append_double(GString *out, gdouble value);

/* The same form written to buffer, which holds
 * WYEVENT_FORMAT_DOUBLE_MAX bytes; returns its length (no NUL is written). */
#define WYEVENT_FORMAT_DOUBLE_MAX 32
gsize wyevent_format_double(gchar *buffer, gdouble value);

/* One event as one JSON object, as `wyevent monitor --json`
 * prints it, without a line end: {"time": ISO 8601 UTC with microseconds,
 * "operation": "none", "initialized", "changed" or "deleted", "producer":
 * its name or null, "pid": its process id or null, "keys": [{"namespace",
 * "key", "type", "value", and "tag" when the key is tagged source or data},
 * ...]}, keys sorted by namespace and name, element values as their XML text,
 * unset values null, doubles that are not finite as their text ("inf",
 * "nan"). (transfer full) */
gchar *wyevent_format_event_to_json(WYEvent *event);

/* One event as one line of text, without the line end: the time stamp, then
 * for each key "[NS:]KEY=VALUE (TYPE[, TAG])", or "[NS:]KEY (TYPE, unset)",
 * with values in the text form that filters compare and control characters
 * escaped. (transfer full) */
gchar *wyevent_format_event_to_line(WYEvent *event);

/* Who sent the event and what it says of its state, as `wyevent monitor -v`
 * adds it to the line: " [NAME, pid PID, OPERATION]", with "unknown" for
 * a name or pid the event does not know. (transfer full) */
gchar *wyevent_format_event_origin(const WYEvent *event);

/* "none", "initialized", "changed" or "deleted". */
const gchar *wyevent_format_operation_name(WYEventPropertyOperation operation);

G_END_DECLS

#endif /* WYEVENT_FORMAT_H */
