/*
 * Turns the program's schemas, values and subscription entries into GVariants and back, and wraps
 * them in length-prefixed frames. Outgoing data is built by the small builders here, whose
 * floating results are taken over by the container they are put in, and ends in frame(). Incoming
 * bytes go through parse() first: it checks the body against the type table, and the readers rely
 * on that, since they fetch children by position without checking the outer type themselves. What
 * a type cannot express, such as repeated key names or a value that does not fit its key, is
 * refused later by schema_of() and values_of(). Nothing mutable is shared between calls.
 */
#include "wire.h"

#include <array>
#include <cstring>

namespace evs::wire {

namespace {

// Name, name space, type code and tags of each key, in the order schema_of() reads them as
// children 0 to 3. The table below spells the same type out inside larger bodies, so a change here
// has to be made there too.
constexpr const gchar *kKeysType = "a(ayayuaay)";
constexpr const gchar *kEntriesType = "a(aymaymay)";

struct KindType {
  guint32 kind;
  const gchar *type;
};

// A kind needs a row here to be received: parse() refuses one that has none. The array's size is
// written out, so a new row needs it raised as well.
constexpr std::array<KindType, 30> kTypes = {{
    {kHello, "(uuay)"},
    {kDeclare, "(uuayba(ayayuaay)avau)"},
    {kUndeclare, "(uu)"},
    {kSend, "(uxxav)"},
    {kSubscribe, "(uua(aymaymay))"},
    {kUnsubscribe, "(uu)"},
    {kStateAnswer, "(uaav)"},
    {kTemplate, "(aya(ayayuaay)av)"},
    {kClearTemplates, "()"},
    {kGetTemplate, "(uay)"},
    {kStatus, "(u)"},
    {kWatch, "(uuba(aymaymay)b)"},
    {kUnwatch, "(u)"},
    {kPing, "(u)"},
    {kReadState, "(ua(aymaymay))"},
    {kWelcome, "(ubay)"},
    {kSchema, "(ua(ayayuaay)ayuuau)"},
    {kDeliver, "(uauuxxav)"},
    {kStateRequest, "(uuut)"},
    {kReply, "(ubay)"},
    {kTemplateIs, "(uba(ayayuaay)av)"},
    {kStatusIs, "(uuuuttt)"},
    {kWatchDeclared, "(uuayubuavay)"},
    {kWatchEnded, "(uuu)"},
    {kWatchEvent, "(uuxxav)"},
    {kBye, "()"},
    {kStateIs, "(uuxxav)"},
    {kSchemaEnded, "(u)"},
    {kRefused, "(uuay)"},
    {kWatchReplayed, "(u)"},
}};

}  // namespace

const gchar *body_type(guint32 kind) noexcept {
  for (const KindType &k : kTypes)
    if (k.kind == kind) return k.type;
  return nullptr;
}

std::string frame(guint32 kind, GVariant *body) {
  // The message takes over a floating body, so a caller passes a freshly built one and does not
  // free it.
  g_autoptr(GVariant) message = g_variant_ref_sink(g_variant_new("(uv)", kind, body));
  const gsize size = g_variant_get_size(message);
  std::string out(kHeader + size, '\0');
  // The length leaves out the header's own 4 bytes: a 24-byte message is written as 18 00 00 00
  // and makes a frame of 28 bytes.
  const guint32 le = GUINT32_TO_LE(static_cast<guint32>(size));
  std::memcpy(out.data(), &le, sizeof le);
  // Serialised in GVariant's own aligned buffer: the frame's body sits 4 bytes in.
  if (size) std::memcpy(out.data() + kHeader, g_variant_get_data(message), size);
  return out;
}

guint32 parse(const guint8 *data, std::size_t size, GVariant **body, std::string *why) {
  // Tested before the copy, so an oversized frame costs no allocation. Exactly kMaxFrame bytes
  // still pass.
  if (size > kMaxFrame) {
    *why = "frame larger than 1 MiB";
    return 0;
  }
  // A zero byte past the end: GLib 2.74's normal-form check reads the byte
  // after a tuple whose padding runs to its end (a body of 4 bytes does).
  auto *copy = static_cast<guint8 *>(g_malloc(size + 1));
  if (size) std::memcpy(copy, data, size);
  copy[size] = 0;
  // Takes over the copy; the size given leaves out the extra zero, which is therefore no part of
  // the message.
  g_autoptr(GBytes) bytes = g_bytes_new_take(copy, size);
  g_autoptr(GVariant) message =
      g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE("(uv)"), bytes, FALSE));
  // This check does real work only because the variant was made with FALSE for trusted; GLib takes
  // trusted data to be in normal form without looking.
  if (!g_variant_is_normal_form(message)) {
    *why = "frame not a (uv) in normal form";
    return 0;
  }
  guint32 kind = 0;
  g_autoptr(GVariant) inner = nullptr;
  g_variant_get(message, "(uv)", &kind, &inner);
  const gchar *type = body_type(kind);
  if (!type) {
    *why = "unknown frame kind " + std::to_string(kind);
    return 0;
  }
  // Callers unpack the body with fixed format strings, which GLib requires to match its type, so a
  // mismatch has to stop here.
  if (!g_variant_is_of_type(inner, G_VARIANT_TYPE(type))) {
    *why = "frame kind " + std::to_string(kind) + " with body " + g_variant_get_type_string(inner) +
           ", not " + type;
    return 0;
  }
  *body = g_steal_pointer(&inner);
  // Zero means failure to the caller, so no kind may have that number.
  return kind;
}

// The view need not end in a nul, so it is copied to a string that does. "ab" becomes 3 bytes.
GVariant *bytes(std::string_view s) {
  // ay with its nul, as g_variant_new_bytestring makes it.
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, std::string(s).c_str(), s.size() + 1, 1);
}

// Accepts arrays with or without a final nul, and an empty one, for which GLib gives a null
// pointer. The bytes "ab", nul, "cd", nul give "ab".
std::string text_of(GVariant *ay) {
  gsize n = 0;
  auto p = static_cast<const gchar *>(g_variant_get_fixed_array(ay, &n, 1));
  if (n && p[n - 1] == '\0') --n;
  std::string s(p ? p : "", n);
  s.resize(std::strlen(s.c_str()));  // a C string ends at its first nul
  return s;
}

namespace {

// Keeps an absent text apart from an empty one: the first is sent as nothing, the second as an
// array holding just a nul. The type is passed because nothing has no child to take it from.
GVariant *maybe_bytes(const std::optional<std::string> &s) {
  return g_variant_new_maybe(G_VARIANT_TYPE_BYTESTRING, s ? bytes(*s) : nullptr);
}

std::optional<std::string> maybe_text_of(GVariant *m) {
  g_autoptr(GVariant) inner = g_variant_get_maybe(m);
  return inner ? std::optional<std::string>(text_of(inner)) : std::nullopt;
}

}  // namespace

GVariant *keys(const Schema &schema) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE(kKeysType));
  for (const KeySpec &k : schema.keys) {
    GVariantBuilder tags;
    g_variant_builder_init(&tags, G_VARIANT_TYPE("aay"));
    for (const std::string &t : k.tags) g_variant_builder_add_value(&tags, bytes(t));
    // The "aay" in the format consumes the tags builder, so it is neither ended nor cleared here.
    // A key without a name is sent with an empty one, which schema_of() refuses.
    g_variant_builder_add(&b, "(@ay@ayuaay)", bytes(k.name ? *k.name : ""),
                          bytes(name_space_view(k)), k.type, &tags);
  }
  return g_variant_builder_end(&b);
}

std::shared_ptr<Schema> schema_of(GVariant *keys, std::string *why) {
  auto schema = std::make_shared<Schema>();
  const gsize n = g_variant_n_children(keys);
  schema->keys.reserve(n);
  StringMap<bool> names;
  for (gsize i = 0; i < n; ++i) {
    g_autoptr(GVariant) key = g_variant_get_child_value(keys, i);
    g_autoptr(GVariant) name = g_variant_get_child_value(key, 0);
    g_autoptr(GVariant) ns = g_variant_get_child_value(key, 1);
    g_autoptr(GVariant) tags = g_variant_get_child_value(key, 3);
    KeySpec k;
    std::string text = text_of(name);
    k.set_name(text.c_str());
    k.set_name_space(text_of(ns).c_str());
    g_variant_get_child(key, 2, "u", &k.type);
    // Names must be unique whatever their name space: keys "a", "b", "a" fail at key 2. The name
    // is recorded by the same test that finds it repeated.
    if (text.empty() || !known_type_code(k.type) || !names.emplace(text, true).second) {
      *why = "key " + std::to_string(i) + " empty, repeated or of an unknown type";
      return nullptr;
    }
    for (gsize t = 0; t < g_variant_n_children(tags); ++t) {
      g_autoptr(GVariant) tag = g_variant_get_child_value(tags, t);
      k.tags.push_back(text_of(tag));
    }
    schema->keys.push_back(std::move(k));
  }
  schema->index_names();
  return schema;
}

// Each value is boxed in a variant so that one array can hold mixed types. An unset value still
// takes its place, as the empty tuple, because values are matched to keys by position.
GVariant *values(const std::vector<Value> &values) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("av"));
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Value &v = values[i];
    GVariant *one;
    if (const auto *n = std::get_if<gint32>(&v))
      one = g_variant_new_int32(*n);
    else if (const auto *d = std::get_if<gdouble>(&v))
      one = g_variant_new_double(*d);
    else if (const auto *s = std::get_if<std::string>(&v))
      one = bytes(*s);
    else if (const auto *raw = std::get_if<std::uint64_t>(&v))
      one = g_variant_new_uint64(*raw);
    else
      one = g_variant_new_tuple(nullptr, 0);  // unset
    g_variant_builder_add(&b, "v", one);
  }
  return g_variant_builder_end(&b);
}

bool values_of(GVariant *values, const Schema &schema, std::vector<Value> *out, std::string *why) {
  const gsize n = g_variant_n_children(values);
  if (n != schema.keys.size()) {
    *why = std::to_string(n) + " values for " + std::to_string(schema.keys.size()) + " keys";
    return false;
  }
  // Cleared only once the count fits; a failure further on leaves the values read so far in *out,
  // so it is to be used only after TRUE.
  out->clear();
  out->reserve(n);
  for (gsize i = 0; i < n; ++i) {
    g_autoptr(GVariant) boxed = g_variant_get_child_value(values, i);
    g_autoptr(GVariant) v = g_variant_get_variant(boxed);
    const guint type = schema.keys[i].type;
    // Booleans travel as int32, like integers.
    const bool integer = type == EVENT_TYPE_INT || type == EVENT_TYPE_BOOL;
    // Tested before the key's type, so a key of any type may be unset: for an int and a string
    // key, 7 and () give 7 and an unset value.
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UNIT))
      out->emplace_back();
    else if (integer && g_variant_is_of_type(v, G_VARIANT_TYPE_INT32))
      out->emplace_back(g_variant_get_int32(v));
    else if (type == EVENT_TYPE_DOUBLE && g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE))
      out->emplace_back(g_variant_get_double(v));
    else if (type == EVENT_TYPE_STRING && g_variant_is_of_type(v, G_VARIANT_TYPE_BYTESTRING))
      out->emplace_back(text_of(v));
    else {
      *why = "value " + std::to_string(i) + " does not fit its key's type";
      return false;
    }
  }
  return true;
}

GVariant *entries(const std::vector<SubscribeExpression::Entry> &entries) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE(kEntriesType));
  for (const SubscribeExpression::Entry &e : entries)
    g_variant_builder_add(&b, "(@ay@may@may)", bytes(e.key), maybe_bytes(e.name_space),
                          maybe_bytes(e.text));
  return g_variant_builder_end(&b);
}

// Has no way to fail: the entries must already have the type a(aymaymay), as in a body that passed
// parse().
std::vector<SubscribeExpression::Entry> entries_of(GVariant *entries) {
  std::vector<SubscribeExpression::Entry> out;
  const gsize n = g_variant_n_children(entries);
  out.reserve(n);
  for (gsize i = 0; i < n; ++i) {
    g_autoptr(GVariant) e = g_variant_get_child_value(entries, i);
    g_autoptr(GVariant) key = g_variant_get_child_value(e, 0);
    g_autoptr(GVariant) ns = g_variant_get_child_value(e, 1);
    g_autoptr(GVariant) text = g_variant_get_child_value(e, 2);
    out.push_back({text_of(key), maybe_text_of(ns), maybe_text_of(text)});
  }
  return out;
}

}  // namespace evs::wire
