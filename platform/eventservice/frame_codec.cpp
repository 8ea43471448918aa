#include "frame_codec.h"

#include <cstring>

namespace evs::wire {

namespace {

// The variant's type strings, after the nul that ends its value.
constexpr std::string_view kSendType = "(uxxav)";
constexpr std::string_view kTimedType = "(uuxxav)";
constexpr std::string_view kDeliverType = "(uauuxxav)";
// A body: the kind, padding to 8, then the variant.
constexpr std::size_t kVariantAt = 8;
// In a timed body's tuple, where the values start.
constexpr std::size_t kTimedValuesAt = 24;

constexpr std::size_t align8(std::size_t n) noexcept {
  return (n + 7) & ~std::size_t{7};
}

// The width GVariant gives the framing offsets of a container whose content
// takes body bytes and that has n offsets: the smallest that fits the whole.
std::size_t offset_width(std::size_t body, std::size_t n) noexcept {
  if (body + n <= G_MAXUINT8) return 1;
  if (body + 2 * n <= G_MAXUINT16) return 2;
  if (body + 4 * n <= G_MAXUINT32) return 4;
  return 8;
}

// The width of the framing offsets in a container of size bytes.
std::size_t offset_size(std::size_t size) noexcept {
  if (size > G_MAXUINT32) return 8;
  if (size > G_MAXUINT16) return 4;
  if (size > G_MAXUINT8) return 2;
  return size ? 1 : 0;
}

// Framing offsets are little-endian whatever the host; values are in host
// order, as GVariant keeps them.
void put_le(std::string &out, std::size_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::size_t get_le(const char *p, std::size_t width) noexcept {
  std::size_t v = 0;
  for (std::size_t i = 0; i < width; ++i)
    v |= std::size_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}

template <class T>
void put(std::string &out, T v) {
  char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  out.append(b, sizeof v);
}

template <class T>
T get(const char *p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::string_view type_of(const Value &v) noexcept {
  switch (v.index()) {
    case 1: return "i";
    case 2: return "d";
    case 3: return "ay";
    case 4: return "t";
    default: return "()";
  }
}

// A value boxed in a variant: its bytes, a nul, its type.
std::size_t boxed_size(const Value &v) noexcept {
  std::size_t value = 1;  // "()" is one zero byte
  if (v.index() == 1)
    value = 4;
  else if (v.index() == 2 || v.index() == 4)
    value = 8;
  else if (const auto *s = std::get_if<std::string>(&v))
    value = s->size() + 1;  // "ay" with its nul
  return value + 1 + type_of(v).size();
}

// Writes a boxed value at p, in zeroed room of boxed_size(v) bytes.
void write_boxed(char *p, const Value &v) noexcept {
  std::size_t value = 1;  // "()": its one byte is zero already
  if (const auto *n = std::get_if<gint32>(&v)) {
    std::memcpy(p, n, value = sizeof *n);
  } else if (const auto *d = std::get_if<gdouble>(&v)) {
    std::memcpy(p, d, value = sizeof *d);
  } else if (const auto *s = std::get_if<std::string>(&v)) {
    if (!s->empty()) std::memcpy(p, s->data(), s->size());
    value = s->size() + 1;  // and its nul
  } else if (const auto *raw = std::get_if<std::uint64_t>(&v)) {
    std::memcpy(p, raw, value = sizeof *raw);
  }
  const std::string_view type = type_of(v);
  std::memcpy(p + value + 1, type.data(), type.size());  // after the nul
}

void write_le(char *p, std::size_t v, std::size_t width) noexcept {
  for (std::size_t i = 0; i < width; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string begin_frame(guint32 kind, std::size_t reserve) {
  std::string out;
  out.reserve(reserve);
  out.resize(kHeader);
  put(out, kind);
  out.append(kVariantAt - sizeof kind, '\0');
  return out;
}

void end_frame(std::string &out, std::string_view type) {
  out.push_back('\0');
  out.append(type);
  const guint32 le = GUINT32_TO_LE(static_cast<guint32>(out.size() - kHeader));
  std::memcpy(out.data(), &le, sizeof le);
}

// The tuple of a body of type, or an empty view when the body is not one of
// kind; *padding_ok tells whether the bytes between the kind and the variant
// are zero, as a normal form has them.
bool tuple_of(std::string_view body, guint32 kind, std::string_view type, std::string_view *tuple,
              bool *padding_ok) {
  if (body.size() < kVariantAt + 1 + type.size() || kind_of(body) != kind) return false;
  const std::size_t type_at = body.size() - type.size();
  // The variant's type is what follows its last nul; no type here holds one.
  if (body[type_at - 1] != '\0' || body.substr(type_at) != type) return false;
  *tuple = body.substr(kVariantAt, type_at - 1 - kVariantAt);
  *padding_ok = get<guint32>(body.data() + 4) == 0;
  return true;
}

// One boxed value that fits a key of type.
bool read_boxed(std::string_view boxed, guint type, Check check, std::vector<Value> *out) {
  auto holds = [&](std::string_view t) {
    return boxed.size() > t.size() && boxed[boxed.size() - t.size() - 1] == '\0' &&
           boxed.ends_with(t);
  };
  auto value = [&](std::string_view t) { return boxed.substr(0, boxed.size() - t.size() - 1); };
  const bool integer = type == EVENT_TYPE_INT || type == EVENT_TYPE_BOOL;
  if (holds("()")) {
    std::string_view v = value("()");
    if (v.size() != 1 || (check == Check::kFull && v[0] != '\0')) return false;
    out->emplace_back();
  } else if (integer && holds("i")) {
    std::string_view v = value("i");
    if (v.size() != sizeof(gint32)) return false;
    out->emplace_back(get<gint32>(v.data()));
  } else if (type == EVENT_TYPE_DOUBLE && holds("d")) {
    std::string_view v = value("d");
    if (v.size() != sizeof(gdouble)) return false;
    out->emplace_back(get<gdouble>(v.data()));
  } else if (type == EVENT_TYPE_STRING && holds("ay")) {
    std::string_view v = value("ay");
    out->emplace_back(std::string(v.substr(0, v.find('\0'))));  // a C string ends at its first nul
  } else {
    return false;
  }
  return true;
}

}  // namespace

void append_values(std::string &out, const std::vector<Value> &values) {
  if (values.empty()) return;
  std::size_t body = 0;
  for (const Value &v : values) body = align8(body) + boxed_size(v);
  const std::size_t n = values.size();
  const std::size_t width = offset_width(body, n);
  const std::size_t base = out.size();
  out.resize(base + body + width * n);  // zeroed: the padding and the nuls are written
  char *const p = out.data() + base;
  std::size_t end = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = align8(end);
    write_boxed(p + at, values[i]);
    end = at + boxed_size(values[i]);
    write_le(p + body + i * width, end, width);
  }
}

std::string values_bytes(const std::vector<Value> &values) {
  std::string out;
  append_values(out, values);
  return out;
}

std::string timed_frame(guint32 kind, guint32 first, guint32 second, gint64 seconds,
                        gint64 microseconds, std::string_view values) {
  std::string out = begin_frame(kind, kHeader + kVariantAt + kTimedValuesAt + values.size() + 16);
  put(out, first);
  put(out, kind == kSend ? 0u : second);
  put(out, seconds);
  put(out, microseconds);
  out.append(values);
  end_frame(out, kind == kSend ? kSendType : kTimedType);
  return out;
}

std::string send_frame(guint32 declaration, gint64 seconds, gint64 microseconds,
                       const std::vector<Value> &values) {
  std::string out = begin_frame(kSend, 128);
  put(out, declaration);
  put(out, 0u);
  put(out, seconds);
  put(out, microseconds);
  append_values(out, values);
  end_frame(out, kSendType);
  return out;
}

std::string deliver_frame(guint32 schema, const guint32 *ids, std::size_t n, guint32 operation,
                          gint64 seconds, gint64 microseconds, std::string_view values) {
  constexpr std::size_t kTupleAt = kHeader + kVariantAt;
  std::string out = begin_frame(kDeliver, kTupleAt + 48 + n * sizeof(guint32) + values.size() + 16);
  put(out, schema);
  if (n) out.append(reinterpret_cast<const char *>(ids), n * sizeof(guint32));
  const std::size_t ids_end = out.size() - kTupleAt;
  put(out, operation);
  out.resize(kTupleAt + align8(out.size() - kTupleAt), '\0');
  put(out, seconds);
  put(out, microseconds);
  out.append(values);
  // One framing offset: where the ids end.
  put_le(out, ids_end, offset_width(out.size() - kTupleAt, 1));
  end_frame(out, kDeliverType);
  return out;
}

guint32 kind_of(std::string_view body) noexcept {
  return body.size() < sizeof(guint32) ? 0 : get<guint32>(body.data());
}

bool read_timed(std::string_view body, guint32 kind, Check check, Timed *out) {
  const std::string_view type = kind == kSend                             ? kSendType
                                : kind == kWatchEvent || kind == kStateIs ? kTimedType
                                                                          : std::string_view();
  std::string_view tuple;
  bool padding_ok = false;
  if (type.empty() || !tuple_of(body, kind, type, &tuple, &padding_ok)) return false;
  if (tuple.size() < kTimedValuesAt) return false;
  out->first = get<guint32>(tuple.data());
  out->second = get<guint32>(tuple.data() + 4);
  if (kind == kSend) {
    // Padding between the id and the seconds.
    if (check == Check::kFull && out->second != 0) return false;
    out->second = 0;
  }
  if (check == Check::kFull && !padding_ok) return false;
  out->seconds = get<gint64>(tuple.data() + 8);
  out->microseconds = get<gint64>(tuple.data() + 16);
  out->values = tuple.substr(kTimedValuesAt);
  return true;
}

guint32 Delivered::id(std::size_t i) const noexcept {
  return get<guint32>(ids.data() + 4 * i);
}

bool read_deliver(std::string_view body, Delivered *out) {
  std::string_view t;
  bool padding_ok = false;
  if (!tuple_of(body, kDeliver, kDeliverType, &t, &padding_ok)) return false;
  const std::size_t width = offset_size(t.size());
  if (t.size() < 4 + width) return false;
  const std::size_t limit = t.size() - width;
  const std::size_t ids_end = get_le(t.data() + limit, width);
  if (ids_end < 4 || ids_end > limit || (ids_end - 4) % 4) return false;
  std::size_t at = ids_end;
  if (limit - at < 4) return false;
  out->schema = get<guint32>(t.data());
  out->ids = t.substr(4, ids_end - 4);
  out->operation = get<guint32>(t.data() + at);
  at = align8(at + 4);
  if (at > limit || limit - at < 16) return false;
  out->seconds = get<gint64>(t.data() + at);
  out->microseconds = get<gint64>(t.data() + at + 8);
  at += 16;
  out->values = t.substr(at, limit - at);
  return true;
}

bool read_values(std::string_view av, const Schema &schema, Check check, std::vector<Value> *out) {
  out->clear();
  const std::size_t n = schema.keys.size();
  if (av.empty()) return n == 0;
  const std::size_t width = offset_size(av.size());
  const std::size_t data_end = get_le(av.data() + av.size() - width, width);
  if (data_end > av.size() || (av.size() - data_end) % width) return false;
  const std::size_t length = (av.size() - data_end) / width;
  if (length == 0 || length != n) return false;
  // Normal form has the narrowest offsets that fit.
  if (check == Check::kFull && offset_width(data_end, length) != width) return false;
  out->reserve(n);
  const char *offsets = av.data() + data_end;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t end = get_le(offsets + i * width, width);
    if (end < offset || end > data_end) return false;
    if (check == Check::kFull) {
      for (; offset & 7; ++offset)
        if (offset >= end || av[offset] != '\0') return false;
    } else {
      offset = align8(offset);
      if (offset > end) return false;
    }
    if (!read_boxed(av.substr(offset, end - offset), schema.keys[i].type, check, out)) return false;
    offset = end;
  }
  return true;
}

}  // namespace evs::wire
