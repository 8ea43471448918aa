// Writes the seed corpus of daemon_frame_fuzzer: conversations of valid
// frames (and a few bad ones) in its input layout, one file each.
//   daemon_frame_seeds DIR
#include <glib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "wire.h"

namespace {

namespace w = evs::wire;

// One chunk: to connection conn, a frame of kind with body, or raw bytes.
std::string chunk(int conn, guint32 kind, GVariant *body, bool close_after = false) {
  // The fuzzer prepends the length itself when bit 2 is clear, so the header that w::frame wrote
  // is cut off here. Left in, it would be read as the start of the body.
  std::string f = w::frame(kind, body).substr(w::kHeader);
  // Connection 1 with close_after gives 1 | 8 = 9. Bit 2 stays clear, which marks the chunk as a
  // frame.
  std::string c(1, static_cast<char>(conn | (close_after ? 8 : 0)));
  // Low byte first: 300 bytes (0x012c) become 0x2c, 0x01. The two bytes hold at most 65535; a
  // longer body would have its length cut, and its tail would be taken for further chunks.
  c += static_cast<char>(f.size() & 0xff);
  c += static_cast<char>(f.size() >> 8);
  return c + f;
}

// With bit 2 set nothing is prepended, so bytes must bring any frame length of their own.
std::string raw(int conn, const std::string &bytes) {
  std::string c(1, static_cast<char>(conn | 4));
  c += static_cast<char>(bytes.size() & 0xff);
  c += static_cast<char>(bytes.size() >> 8);
  return c + bytes;
}

// The result is a floating reference, as with the other builders below, so each call makes a fresh
// value for one consumer.
GVariant *hello() {
  return g_variant_new("(uu@ay)", w::kVersion, 42u, w::bytes("seed"));
}

// Keys "seq" (integer, data) and "name" (string, source), as a declaration holds them.
GVariant *keys() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(ayayuaay)"));
  GVariantBuilder tags;
  g_variant_builder_init(&tags, G_VARIANT_TYPE("aay"));
  g_variant_builder_add_value(&tags, w::bytes("onvif-data"));
  g_variant_builder_add(&b, "(@ay@ayu@aay)", w::bytes("seq"), w::bytes("tns1"), 1u,
                        g_variant_builder_end(&tags));
  // Ending a builder clears it, so it must be initialised again before reuse. The explicit type
  // also lets it end with no tags added, giving an empty array.
  g_variant_builder_init(&tags, G_VARIANT_TYPE("aay"));
  g_variant_builder_add(&b, "(@ay@ayu@aay)", w::bytes("name"), w::bytes(""), 4u,
                        g_variant_builder_end(&tags));
  return g_variant_builder_end(&b);
}

// The order follows keys(): seq first, then name.
GVariant *values(gint32 seq, bool with_name) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("av"));
  g_variant_builder_add(&b, "v", g_variant_new_int32(seq));
  // An empty tuple takes the second place when there is no name, so the array still has one
  // element per key.
  g_variant_builder_add(&b, "v", with_name ? w::bytes("cam") : g_variant_new_tuple(nullptr, 0));
  return g_variant_builder_end(&b);
}

GVariant *entries(bool with_value) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(aymaymay)"));
  // A null child makes an empty maybe, which is why the element type is passed explicitly. The
  // value is the text "2", not an int32.
  g_variant_builder_add(
      &b, "(@ay@may@may)", w::bytes("seq"),
      g_variant_new_maybe(G_VARIANT_TYPE_BYTESTRING, w::bytes("tns1")),
      g_variant_new_maybe(G_VARIANT_TYPE_BYTESTRING, with_value ? w::bytes("2") : nullptr));
  return g_variant_builder_end(&b);
}

// Two instances' values for a state answer.
GVariant *instances(gint32 seq) {
  // instances(1) holds seq 1 without a name and seq 2 with one.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("aav"));
  g_variant_builder_add_value(&b, values(seq, false));
  g_variant_builder_add_value(&b, values(seq + 1, true));
  return g_variant_builder_end(&b);
}

// Later frames of a seed quote this id: declare(5, false) is followed by a kSend that starts with
// 5u.
GVariant *declare(guint id, bool stateful) {
  const guint32 instance_key = 0;
  // The fixed array copies instance_key, so the local need not outlive the call.
  return g_variant_new(
      "(uu@ayb@a(ayayuaay)@av@au)", id, 1u, w::bytes("seed Producer"), stateful, keys(),
      values(0, true),
      g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, &instance_key, 1, sizeof instance_key));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  // Each pair is a file name and its chunks, whose order is the conversation: bad_frames declares
  // on connection 0 before any hello there. The gint64 casts are needed because "x" reads a 64-bit
  // variadic argument. The raw bytes ff ff ff 7f read as a little-endian length of 2147483647.
  const std::vector<std::pair<const char *, std::string>> seeds = {
      {"stream",
       chunk(0, w::kHello, hello()) + chunk(1, w::kHello, hello()) +
           chunk(0, w::kDeclare, declare(1, true)) +
           chunk(1, w::kSubscribe, g_variant_new("(uu@a(aymaymay))", 1u, 1u, entries(false))) +
           chunk(0, w::kStateAnswer, g_variant_new("(u@aav)", 1u, instances(1))) +
           chunk(0, w::kSend,
                 g_variant_new("(uxx@av)", 1u, gint64{1}, gint64{0}, values(2, true))) +
           chunk(1, w::kSubscribe, g_variant_new("(uu@a(aymaymay))", 2u, 2u, entries(true))) +
           chunk(0, w::kSend,
                 g_variant_new("(uxx@av)", 1u, gint64{2}, gint64{5}, values(2, true))) +
           chunk(1, w::kUnsubscribe, g_variant_new("(uu)", 7u, 1u)) +
           chunk(0, w::kUndeclare, g_variant_new("(uu)", 8u, 1u)) +
           chunk(1, w::kStatus, g_variant_new("(u)", 9u)) +
           chunk(1, w::kReadState, g_variant_new("(u@a(aymaymay))", 11u, entries(false))) +
           chunk(1, w::kPing, g_variant_new("(u)", 10u))},
      {"templates_watch",
       chunk(0, w::kHello, hello()) +
           chunk(0, w::kTemplate,
                 g_variant_new("(@ay@a(ayayuaay)@av)", w::bytes("t"), keys(), values(3, true))) +
           chunk(0, w::kGetTemplate, g_variant_new("(u@ay)", 1u, w::bytes("t"))) +
           chunk(0, w::kWatch, g_variant_new("(uub@a(aymaymay))", 2u, 1u, TRUE, entries(false))) +
           chunk(1, w::kHello, hello()) + chunk(1, w::kDeclare, declare(5, false)) +
           chunk(1, w::kSend, g_variant_new("(uxx@av)", 5u, gint64{3}, gint64{0}, values(4, true)),
                 true) +
           chunk(0, w::kUnwatch, g_variant_new("(u)", 1u)) +
           chunk(0, w::kClearTemplates, g_variant_new_tuple(nullptr, 0))},
      {"other_uid",
       chunk(2, w::kHello, hello()) +
           chunk(2, w::kWatch, g_variant_new("(uub@a(aymaymay))", 1u, 1u, FALSE, entries(false))) +
           chunk(2, w::kTemplate,
                 g_variant_new("(@ay@a(ayayuaay)@av)", w::bytes("t"), keys(), values(3, true))) +
           chunk(2, w::kDeclare, declare(1, false))},
      {"bad_frames", chunk(0, w::kDeclare, declare(1, false)) + chunk(1, w::kHello, hello()) +
                         chunk(1, w::kHello, hello()) +
                         chunk(2, w::kHello, g_variant_new("(uu@ay)", 1u, 1u, w::bytes(""))) +
                         raw(0, std::string("\xff\xff\xff\x7f", 4)) + raw(1, "garbage")},
  };
  for (const auto &[name, data] : seeds) {
    g_autofree gchar *path = g_build_filename(argv[1], name, nullptr);
    // The size is passed explicitly because the data contains NUL bytes, where a length of -1
    // would stop. A failure ends the run with 1 and leaves the files already written.
    if (!g_file_set_contents(path, data.data(), static_cast<gssize>(data.size()), nullptr))
      return 1;
  }
  return 0;
}
