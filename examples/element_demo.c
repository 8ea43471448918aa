/* Builds a small element tree, prints its XML text, parses that text back
 * and prints the parsed copy: its text, then its outline, walked node by
 * node. */
#include <stdio.h>
#include <wyevent.h>

/* Only name is always given: a NULL body or key skips that step, and value is read only along with
   key. Errors from the setters are dropped. */
static WYEventElementItem *element(const gchar *name, const gchar *name_space, const gchar *body,
                                   const gchar *key, const gchar *value) {
  WYEventElementItem *item = wy_event_element_item_new(name, name_space);
  if (body) wy_event_element_item_set_body(item, body, NULL);
  if (key) {
    /* The table frees its keys and values itself, hence the duplicates of the caller's strings. */
    GHashTable *attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(attributes, g_strdup(key), g_strdup(value));
    wy_event_element_item_set_attributes(item, attributes, NULL);
    g_hash_table_destroy(attributes);
  }
  return item;
}

/* Takes child off the caller's hands whatever happens: a refused child is freed here, so main can
   pass element() results straight in and keep no pointer to them. */
static gboolean add(WYEventElementItem *parent, WYEventElementItem *child) {
  GError *error = NULL;
  if (wy_event_element_item_add_child(parent, child, &error)) return TRUE;
  fprintf(stderr, "add_child: %s\n", error->message);
  g_error_free(error);
  wy_event_element_item_free(child);
  return FALSE;
}

/* Prints node on one line, then calls itself for each child one level deeper, so a parent comes
   before its children. */
static void print_outline(WYEventElementItem *node, int depth) {
  gchar *name = NULL, *name_space = NULL, *body = NULL;
  GHashTable *attributes = NULL;
  wy_event_element_item_get_name(node, &name, NULL);
  wy_event_element_item_get_name_space(node, &name_space, NULL);
  wy_event_element_item_get_body(node, &body, NULL);
  wy_event_element_item_get_attributes(node, &attributes, NULL);

  /* An empty string padded to depth * 2 makes the indent: 2 spaces at depth 1, 4 at depth 2. */
  printf("%*s%s%s%s", depth * 2, "", name_space ? name_space : "", name_space ? ":" : "", name);
  if (attributes) {
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, attributes);
    while (g_hash_table_iter_next(&it, &key, &value))
      printf(" @%s=%s", (const gchar *)key, (const gchar *)value);
    g_hash_table_destroy(attributes);
  }
  /* A NULL body prints nothing, an empty one prints = "". */
  if (body) printf(" = \"%s\"", body);
  printf("\n");
  g_free(name);
  g_free(name_space);
  g_free(body);

  WYEventElementItem *child = NULL;
  wy_event_element_item_get_first_child(node, &child, NULL);
  /* The same variable is passed in and overwritten; the walk ends when it becomes NULL. */
  for (; child; wy_event_element_item_get_next_child(child, &child, NULL))
    print_outline(child, depth + 1);
}

int main(void) {
  WYEventElementItem *box = element("Box", "tt", NULL, "Name", "Region 1");
  WYEventElementItem *rect = element("Rect", "tt", NULL, "Unit", "percent");
  /* The first failure stops the chain, and later elements are then never built. The label's <, &
     and quotes put XML escaping to the test. */
  gboolean ok = add(rect, element("Left", NULL, "10", NULL, NULL)) &&
                add(rect, element("Right", NULL, "90", NULL, NULL)) && add(box, rect) &&
                add(box, element("Label", "tt", "Door <north> & \"main\"", NULL, NULL)) &&
                add(box, element("Empty", NULL, "", NULL, NULL)) &&
                add(box, element("Marker", NULL, NULL, NULL, NULL));

  gchar *xml = wy_event_element_item_to_string(box);
  printf("XML text:\n%s\n\n", xml);

  WYEventElementItem *parsed = wy_event_element_item_parse_xml(xml);
  gchar *again = parsed ? wy_event_element_item_to_string(parsed) : NULL;
  if (parsed) {
    printf("Parsed copy:\n%s\n\n", again);
    printf("Outline of the parsed copy:\n");
    print_outline(parsed, 1);
  }
  /* Compares the two texts, not the trees; a failed add or parse also counts as a failure. */
  ok = ok && parsed && g_strcmp0(xml, again) == 0;
  if (!ok) fprintf(stderr, "the parsed copy differs from the tree\n");

  g_free(again);
  g_free(xml);
  wy_event_element_item_free(parsed);
  wy_event_element_item_free(box);
  return ok ? 0 : 1;
}
