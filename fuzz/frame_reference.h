// What GVariant makes of a frame's body: the reference the in-place frame
// readers (frame_codec.h) are held to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frame_codec.h"

namespace wyfuzz {

// A schema of keys of the given type codes.
inline evs::Schema schema_of_types(const std::vector<guint> &types) {
  evs::Schema schema;
  for (guint t : types) {
    evs::KeySpec k;
    g_autofree gchar *name = g_strdup_printf("k%zu", schema.keys.size());
    k.set_name(name);
    k.type = t;
    schema.keys.push_back(std::move(k));
  }
  return schema;
}

// Whether GVariant takes body as a frame of kind (normal form, the kind's
// type) whose values fit schema; child is the place of the "av" in the body.
inline bool reference_values(std::string_view body, guint32 kind, gsize child,
                             const evs::Schema &schema, std::vector<evs::Value> *values,
                             GVariant **parsed = nullptr) {
  GVariant *raw = nullptr;
  std::string why;
  const guint32 got =
      evs::wire::parse(reinterpret_cast<const guint8 *>(body.data()), body.size(), &raw, &why);
  if (!got) return false;
  g_autoptr(GVariant) b = raw;
  if (got != kind) return false;
  g_autoptr(GVariant) av = g_variant_get_child_value(b, child);
  if (!evs::wire::values_of(av, schema, values, &why)) return false;
  if (parsed) *parsed = g_variant_ref(b);
  return true;
}

// What the in-place reader makes of a SEND body, checked fully.
inline bool codec_send(std::string_view body, const evs::Schema &schema, evs::wire::Timed *send,
                       std::vector<evs::Value> *values) {
  using evs::wire::Check;
  return evs::wire::read_timed(body, evs::wire::kSend, Check::kFull, send) &&
         evs::wire::read_values(send->values, schema, Check::kFull, values);
}

}  // namespace wyfuzz
