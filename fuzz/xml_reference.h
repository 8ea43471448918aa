// The tree that the platform parser makes of XML text, built as parse_xml
// builds it from the parser's nodes: the reference the quick reader of
// written text is held to.
#pragma once

#include <xmlnode.h>

#include "private.h"

namespace wyfuzz {

inline wy::ItemPtr reference_tree(const gchar *text) {
  XmlNode *parsed = xmlnode_parse_string(text);
  if (!parsed) return nullptr;
  wy::ItemPtr tree(wy_event_element_xml_builder_create_item(parsed));
  wy_event_element_xml_builder(tree.get(), parsed);
  xmlnode_free_tree(parsed);
  return tree;
}

}  // namespace wyfuzz
