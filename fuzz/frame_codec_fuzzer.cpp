// The in-place event frame readers against GVariant, on any bytes.
//
// Input: 1 byte, the number of keys (its value mod 5); 1 byte, their types
// (2 bits each: integer, boolean, double, string); then a frame's body. The
// body is read as a SEND, checked fully, which must be taken exactly when
// GVariant takes it and its values fit, with the same values; and as a
// STATE_IS and a DELIVER, checked for bounds only, which must take at least
// what GVariant takes, alike, and never read outside the body.
#include <cstdint>
#include <string>
#include <vector>

#include "frame_reference.h"
#include "fuzz_support.h"

namespace {

namespace w = evs::wire;
using w::Check;

bool same(const std::vector<evs::Value> &a, const std::vector<evs::Value> &b) {
  return w::values_bytes(a) == w::values_bytes(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  std::vector<guint> types;
  for (unsigned i = 0; i < data[0] % 5u; ++i) types.push_back(1 + ((data[1] >> (2 * i)) & 3u));
  const evs::Schema schema = wyfuzz::schema_of_types(types);
  const std::string_view body(reinterpret_cast<const char *>(data + 2), size - 2);

  std::vector<evs::Value> want, got;
  w::Timed t;
  const bool reference = wyfuzz::reference_values(body, w::kSend, 3, schema, &want);
  FUZZ_CHECK(wyfuzz::codec_send(body, schema, &t, &got) == reference);
  if (reference) FUZZ_CHECK(same(got, want));

  // Bounds only.
  want.clear();
  g_autoptr(GVariant) state = nullptr;
  const bool state_ok = wyfuzz::reference_values(body, w::kStateIs, 4, schema, &want, &state);
  const bool loose = w::read_timed(body, w::kStateIs, Check::kBounds, &t) &&
                     w::read_values(t.values, schema, Check::kBounds, &got);
  if (state_ok) {
    guint32 request, id;
    g_variant_get_child(state, 0, "u", &request);
    g_variant_get_child(state, 1, "u", &id);
    FUZZ_CHECK(loose && same(got, want) && t.first == request && t.second == id);
  }

  want.clear();
  g_autoptr(GVariant) deliver = nullptr;
  const bool deliver_ok = wyfuzz::reference_values(body, w::kDeliver, 5, schema, &want, &deliver);
  w::Delivered d;
  const bool read = w::read_deliver(body, &d);
  std::size_t sum = 0;
  if (read) {
    for (std::size_t i = 0; i < d.n_ids(); ++i) sum += d.id(i);
  }
  const bool values_ok = read && w::read_values(d.values, schema, Check::kBounds, &got);
  if (deliver_ok) {
    g_autoptr(GVariant) ids = g_variant_get_child_value(deliver, 1);
    gsize n = 0;
    auto want_ids = static_cast<const guint32 *>(g_variant_get_fixed_array(ids, &n, 4));
    std::size_t want_sum = 0;
    for (gsize i = 0; i < n; ++i) want_sum += want_ids[i];
    FUZZ_CHECK(values_ok && same(got, want) && d.n_ids() == n && sum == want_sum);
  }
  return 0;
}
