/* Built against an installed prefix through pkg-config. */
#include <stdio.h>
#include <wyevent.h>

int main(void) {
  WYEventElementItem *root = wy_event_element_item_new("a", "tt");
  gchar *xml = wy_event_element_item_to_string(root);
  /* Compared before xml is freed: a childless element named "a" in namespace "tt" must print as
     one self-closing tag with its prefix. */
  int ok = g_strcmp0(xml, "<tt:a/>") == 0;
  printf("%s\n", xml);
  g_free(xml);
  wy_event_element_item_free(root);
  WYEventHandler *handler = wy_event_handler_new();
  wy_event_handler_free(handler);
  return ok ? 0 : 1;
}
