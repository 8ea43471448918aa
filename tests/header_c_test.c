/* The public header is usable from plain C11, g_autoptr included. */
#include <wyevent.h>

static gboolean round_trip(void) {
  g_autoptr(WYEventKeyValueSet) set = wy_event_key_value_set_new();
  g_autoptr(WYEventElementItem) item = wy_event_element_item_new("b", NULL);
  gint32 value = 7;
  /* The chain stops at the first refused add, so ok is TRUE only when both keys went in. */
  gboolean ok =
      wy_event_key_value_set_add_key_value(set, "k", NULL, &value, WY_VALUE_TYPE_INT, NULL) &&
      wy_event_key_value_set_add_key_value(set, "e", NULL, item, WY_VALUE_TYPE_ELEMENT, NULL);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  g_autoptr(WYEvent) event = wy_event_new(set, NULL);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_autoptr(WYEventHandler) handler = wy_event_handler_new();
  gint32 back = 0;
  /* The tests before the getter keep it from running unless an event was made. */
  ok =
      ok && event && handler &&
      wy_event_key_value_set_get_integer(wy_event_get_key_value_set(event), "k", NULL, &back, NULL);
  return ok && back == 7;
}

int main(void) {
  /* The exit status is the verdict: 0 needs 7 read back and a nonzero error quark. */
  return round_trip() && wy_event_error_quark() != 0 ? 0 : 1;
}
