/*
 * wyevent_args.h - the command-line forms of filters and items shared by the
 * wyevent command and the MQTT bridge.
 *
 * Keys are written "[NS:]NAME": an optional namespace, a colon, the key name.
 * Neither part may be empty or hold white space, control characters, '=' or
 * a further ':'. Every error is in the WYEVENT_ARGS_ERROR domain and its
 * message starts with the offending argument in double quotes.
 */
#ifndef WYEVENT_ARGS_H
#define WYEVENT_ARGS_H

#include <event_service.h>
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

/* The same arguments, with the same errors, straight into the event
 * service's expression, as the library would hand it a filter set of them:
 * for a tool that matches events itself (subscribe_expression_matches).
 * (transfer full) (nullable): NULL with an error. */
SubscribeExpression *wyevent_args_parse_expression(const gchar *const *args, gint n_args,
                                                   GError **error);

/* "[NS:]NAME=TYPE:VALUE[:source|:data]" items into a set to declare and send.
 * TYPE is int, bool (true, false, 1 or 0), double, string or element (XML
 * text). A trailing ":source" or ":data" is always read as the tag, so a
 * value ending in one of them needs a tag after it. (transfer full)
 * (nullable): NULL with an error. */
WYEventKeyValueSet *wyevent_args_parse_items(const gchar *const *args, gint n_args, GError **error);

/* How many keys of set are tagged "onvif-data". */
guint wyevent_args_count_data_keys(const WYEventKeyValueSet *set);

G_END_DECLS

#endif /* WYEVENT_ARGS_H */
