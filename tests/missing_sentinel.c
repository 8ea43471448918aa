/* Built by the test missing_sentinel only: a call of
 * wy_event_key_value_set_add_key_values without its closing NULL, which the
 * compiler must point out. */
#include <wyevent.h>

int main(void) {
  gint32 one = 1;
  WYEventKeyValueSet *set = wy_event_key_value_set_new();
  gboolean ok =
      wy_event_key_value_set_add_key_values(set, NULL, "a", NULL, &one, WY_VALUE_TYPE_INT);
  wy_event_key_value_set_free(set);
  return !ok;
}
