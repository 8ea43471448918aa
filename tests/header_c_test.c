/* The public header is usable from plain C11. */
#include <wyevent.h>

int main(void) {
  WYEventKeyValueSet *set = wy_event_key_value_set_new();
  gint32 value = 7;
  gboolean ok =
      wy_event_key_value_set_add_key_value(set, "k", NULL, &value, WY_VALUE_TYPE_INT, NULL);
  gint32 back = 0;
  ok = ok && wy_event_key_value_set_get_integer(set, "k", NULL, &back, NULL);
  wy_event_key_value_set_free(set);
  return ok && back == 7 && wy_event_error_quark() != 0 ? 0 : 1;
}
