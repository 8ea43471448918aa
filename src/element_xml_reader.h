// The quick reader of element XML text in the form the library writes.
// Internal to the library; never installed.
#pragma once

#include "wyevent.h"

namespace wy {

// The tree of text exactly in the form wy_event_element_item_to_string
// writes, read straight into element items. NULL when the text is anything
// else, well-formed or not: the caller then hands it to the platform's XML
// parser, which decides. Whatever it returns, that parser would have given
// the same tree. With packed, its records are packed ones (see
// item_data_new_packed).
G_GNUC_INTERNAL WYEventElementItem *read_written_xml(const gchar *xml, bool packed) noexcept;

}  // namespace wy
