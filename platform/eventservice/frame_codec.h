// The frames that carry events (SEND, DELIVER, STATE_IS, WATCH_EVENT) and
// their values, written and read in place: byte for byte what GVariant makes
// of the documented types (docs/protocol.md), without building GVariant trees
// on the way. Every other frame goes through wire.h. Never installed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wire.h"

namespace evs::wire {

// How far a reader checks what it reads.
enum class Check {
  // Everything g_variant_is_normal_form checks and that each value fits its
  // key: what the daemon takes from clients.
  kFull,
  // Bounds, lengths and types only: what a client takes from the daemon it
  // checked when it connected.
  kBounds,
};

// The "av" of values, appended at out's end, which must lie 8-aligned from
// the start of the frame's body.
void append_values(std::string &out, const std::vector<Value> &values);
std::string values_bytes(const std::vector<Value> &values);

// A frame of kind whose body is "(uxxav)" (SEND: first, seconds, microseconds,
// values) or "(uuxxav)" (WATCH_EVENT, STATE_IS: first, second, ...); values
// are an "av" as append_values writes it.
std::string timed_frame(guint32 kind, guint32 first, guint32 second, gint64 seconds,
                        gint64 microseconds, std::string_view values);
std::string send_frame(guint32 declaration, gint64 seconds, gint64 microseconds,
                       const std::vector<Value> &values);

// A DELIVER frame "(uauuxxav)". Frames with as many ids differ only in the
// ids, which start at deliver_ids_at in the frame.
std::string deliver_frame(guint32 schema, const guint32 *ids, std::size_t n, guint32 operation,
                          gint64 seconds, gint64 microseconds, std::string_view values);
constexpr std::size_t deliver_ids_at = kHeader + 8 + 4;

// The serialised bytes of a GVariant, such as the "av" of a parsed body.
inline std::string_view bytes_of(GVariant *v) {
  return {static_cast<const char *>(g_variant_get_data(v)), g_variant_get_size(v)};
}

// The kind a body (without its header) names; 0 when it is too short.
guint32 kind_of(std::string_view body) noexcept;

// A body of the kind timed_frame writes.
struct Timed {
  guint32 first = 0;
  guint32 second = 0;  // 0 for "(uxxav)"
  gint64 seconds = 0;
  gint64 microseconds = 0;
  std::string_view values;  // the "av", within the body
};
// FALSE when the body is not one of kind (SEND, WATCH_EVENT or STATE_IS),
// checked as check says.
bool read_timed(std::string_view body, guint32 kind, Check check, Timed *out);

struct Delivered {
  guint32 schema = 0;
  std::string_view ids;  // n ids of 4 bytes each, host order
  guint32 operation = 0;
  gint64 seconds = 0;
  gint64 microseconds = 0;
  std::string_view values;

  std::size_t n_ids() const noexcept { return ids.size() / 4; }
  guint32 id(std::size_t i) const noexcept;
};
// A DELIVER body, checked for bounds and lengths.
bool read_deliver(std::string_view body, Delivered *out);

// Values of an "av" that fit schema (unset values "()"), as values_of reads
// them; FALSE when they do not fit or (kFull) are not in normal form.
bool read_values(std::string_view values, const Schema &schema, Check check,
                 std::vector<Value> *out);

}  // namespace evs::wire
