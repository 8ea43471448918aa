// C++ guards for what libwyevent and the event service hand out, and the tags
// the library gives keys, for the C++ programs around the library. They take
// the names the library's own internals use (namespace wy), which these
// programs never include.
#pragma once

#include <event_service.h>
#include <wyevent.h>

#include "glib_guards.h"

namespace wy {

using ItemPtr = std::unique_ptr<WYEventElementItem, Deleter<wy_event_element_item_free>>;
using SetPtr = std::unique_ptr<WYEventKeyValueSet, Deleter<wy_event_key_value_set_free>>;
using EventPtr = std::unique_ptr<WYEvent, Deleter<wy_event_free>>;
using ExpressionPtr = std::unique_ptr<SubscribeExpression, Deleter<subscribe_expression_free>>;

// The tags of source, data and element keys, as the library sets them.
inline constexpr const gchar kTagSource[] = "onvif-source";
inline constexpr const gchar kTagData[] = "onvif-data";
inline constexpr const gchar kTagElement[] = "onvif-element";

}  // namespace wy
