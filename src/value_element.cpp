#include <glib/gprintf.h>

#include "private.h"
#include "value_element_private.h"
#include "value_type.h"
#include "wy_event_element_item_private.h"

namespace {

constexpr const gchar kUndefined[] = "(undefined)";
constexpr const gchar kUnknownType[] = "WY_VALUE_TYPE_UNKNOWN";

// What value_element_new takes to make the same value again: the slot's
// address, the string or the tree. NULL when there is no value.
gconstpointer value_element_source(const ValueElement *element) noexcept {
  if (!element->defined) return nullptr;
  const wy::ValueTypeInfo *info = wy::value_type_info(wy::value_type_number(element->value_type));
  return info ? info->source(element) : nullptr;
}

// The XML text of tree: a copy of known when that is already its text.
gchar *tree_xml_text(const WYEventElementItem *tree, const gchar *known) noexcept {
  wy::GCharPtr own;
  const gchar *text = wy::element_item_xml_text(tree, known, own);
  return own ? own.release() : g_strdup(text);
}

// value_element_new into a zeroed element, told the XML text that the tree
// may already have.
void init_with_xml(ValueElement *element, gconstpointer value, int type,
                   const gchar *known_xml) noexcept {
  wy::value_type_set_number(element->value_type, type);
  // A type we do not know says nothing of what value points to: the element
  // only declares the number.
  const wy::ValueTypeInfo *info = wy::value_type_info(type);
  if (!value || !info) return;
  info->store(element, value, known_xml);
  element->defined = TRUE;
}

ValueElement *value_element_new_with_xml(gconstpointer value, int type,
                                         const gchar *known_xml) noexcept {
  auto *element = g_slice_new0(ValueElement);
  init_with_xml(element, value, type, known_xml);
  return element;
}

}  // namespace

void wy::value_element_hold_tree(ValueElement *element, WYEventElementItem *tree,
                                 const gchar *known_xml) noexcept {
  element->element_value = tree;
  element->element_xml = tree_xml_text(tree, known_xml);
  value_element_add_tag(element, wy::kTagElement);
}

ValueElement *wy::value_element_new_of_type(gconstpointer value, int type) noexcept {
  return value_element_new_with_xml(value, type, nullptr);
}

bool wy::value_element_init_checked(ValueElement *element, gconstpointer value, int type,
                                    const gchar *key, GError **error) noexcept {
  if (type != WY_VALUE_TYPE_ELEMENT || !value) {
    init_with_xml(element, value, type, nullptr);
    return true;
  }
  // The text is made from the copy, whose attribute tables may list their
  // entries in another order than the original's.
  WYEventElementItem *tree =
      wy_event_element_item_copy(static_cast<const WYEventElementItem *>(value));
  gchar *xml = wy::element_item_checked_text(tree, key, error);
  if (!xml) {
    wy_event_element_item_free(tree);
    return false;
  }
  element->value_type = WY_VALUE_TYPE_ELEMENT;
  element->element_value = tree;
  element->element_xml = xml;
  value_element_add_tag(element, wy::kTagElement);
  element->defined = TRUE;
  return true;
}

ValueElement *wy::value_element_new_checked(gconstpointer value, int type, const gchar *key,
                                            GError **error) noexcept {
  auto *element = g_slice_new0(ValueElement);
  if (value_element_init_checked(element, value, type, key, error)) return element;
  g_slice_free(ValueElement, element);
  return nullptr;
}

extern "C" ValueElement *value_element_new(gconstpointer value,
                                           WYEventValueType value_type) noexcept {
  return wy::value_element_new_of_type(value, wy::value_type_number(value_type));
}

void wy::value_element_copy_into(ValueElement *copy, const ValueElement *element) noexcept {
  // The copy's text is made from the element's tree, which mostly gives the
  // element's own text again: then that is copied instead.
  init_with_xml(copy, value_element_source(element), wy::value_type_number(element->value_type),
                element->element_xml);
  for (const GList *l = element->tags; l; l = l->next)
    value_element_add_tag(copy, static_cast<const gchar *>(l->data));
  copy->key_nice_name = g_strdup(element->key_nice_name);
  copy->value_nice_name = g_strdup(element->value_nice_name);
  copy->is_data = element->is_data;
}

extern "C" ValueElement *value_element_copy(const ValueElement *element) noexcept {
  auto *copy = g_slice_new0(ValueElement);
  wy::value_element_copy_into(copy, element);
  return copy;
}

extern "C" void value_element_free(ValueElement *element) noexcept {
  if (!element) return;
  // Slots of other types are always NULL, so each is freed whatever the type.
  // Most elements hold a scalar and no tags: these checks spare them calls
  // into the tree and slice code.
  g_free(element->string_value);
  if (element->element_value) wy_event_element_item_free(element->element_value);
  g_free(element->element_xml);
  if (element->tags) g_list_free_full(element->tags, g_free);
  g_free(element->key_nice_name);
  g_free(element->value_nice_name);
  g_slice_free(ValueElement, element);
}

extern "C" gboolean value_element_has_tag(const ValueElement *element, const gchar *tag) noexcept {
  for (const GList *l = element->tags; l; l = l->next)
    if (g_strcmp0(static_cast<const gchar *>(l->data), tag) == 0) return TRUE;
  return FALSE;
}

extern "C" void value_element_add_tag(ValueElement *element, const gchar *tag) noexcept {
  // The list holds strings only, so a NULL tag is never one of them.
  if (!tag || value_element_has_tag(element, tag)) return;
  element->tags = g_list_prepend(element->tags, g_strdup(tag));
}

extern "C" gboolean value_element_is_source(const ValueElement *element) noexcept {
  return value_element_has_tag(element, wy::kTagSource);
}

extern "C" gboolean value_element_is_data(const ValueElement *element) noexcept {
  return value_element_has_tag(element, wy::kTagData);
}

namespace {

void replace_name(gchar *&slot, const gchar *name) noexcept {
  if (!name) return;
  g_free(slot);
  slot = g_strdup(name);
}

}  // namespace

extern "C" void value_element_add_key_nice_name(ValueElement *element, const gchar *name) noexcept {
  replace_name(element->key_nice_name, name);
}

extern "C" void value_element_add_value_nice_name(ValueElement *element,
                                                  const gchar *name) noexcept {
  replace_name(element->value_nice_name, name);
}

extern "C" gchar *value_element_to_string(const ValueElement *element) noexcept {
  if (!element->defined) return g_strdup(kUndefined);
  const wy::ValueTypeInfo *info = wy::value_type_info(wy::value_type_number(element->value_type));
  return info ? info->to_string(element) : g_strdup(kUndefined);
}

extern "C" const gchar *value_element_value_type_to_string(const ValueElement *element) noexcept {
  const wy::ValueTypeInfo *info = wy::value_type_info(wy::value_type_number(element->value_type));
  return info ? info->name : kUnknownType;
}

extern "C" void value_element_print(const ValueElement *element) noexcept {
  g_printf("ValueType: %s\n", value_element_value_type_to_string(element));
  wy::GCharPtr text(value_element_to_string(element));
  g_printf("    Value: %s\n", wy::printable(text.get()));
  if (!element->tags) return;
  g_printf("     Tags:");
  for (const GList *l = element->tags; l; l = l->next)
    g_printf(" %s", static_cast<const gchar *>(l->data));
  g_printf("\n");
}
