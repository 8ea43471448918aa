// The event frames written and read in place, against GVariant: the same
// bytes for every shape, and a body refused exactly where GVariant's
// normal-form check (or the fit of values to keys) refuses it.
#include "frame_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "frame_reference.h"

namespace {

namespace w = evs::wire;
using evs::Value;
using w::Check;

constexpr guint kInt = EVENT_TYPE_INT, kBool = EVENT_TYPE_BOOL, kDouble = EVENT_TYPE_DOUBLE,
                kString = EVENT_TYPE_STRING;

struct Shape {
  std::string name;
  std::vector<guint> types;
  std::vector<Value> values;
};

// Every value type, unset values, empty and long strings, and sizes on both
// sides of each change of offset width (1, 2 and 4 bytes; 8 would take a
// body of 4 GiB, past any frame).
std::vector<Shape> shapes() {
  std::vector<Shape> out = {
      {"none", {}, {}},
      {"integer", {kInt}, {Value(gint32{-7})}},
      {"extreme integers", {kInt, kInt}, {Value(G_MAXINT32), Value(G_MININT32)}},
      {"boolean", {kBool}, {Value(gint32{1})}},
      {"double", {kDouble}, {Value(0.1)}},
      {"odd doubles",
       {kDouble, kDouble, kDouble},
       {Value(-0.0), Value(std::numeric_limits<double>::quiet_NaN()), Value(HUGE_VAL)}},
      {"empty string", {kString}, {Value(std::string())}},
      {"string", {kString}, {Value(std::string("camera"))}},
      {"unset", {kInt}, {Value()}},
      {"all unset", {kInt, kDouble, kString}, {Value(), Value(), Value()}},
      {"six keys",
       {kInt, kBool, kDouble, kString, kString, kInt},
       {Value(gint32{3}), Value(gint32{0}), Value(2.5), Value(std::string("cam-1")),
        Value(std::string("<tt:Motion/>")), Value()}},
  };
  std::vector<Value> many;
  for (gint32 i = 0; i < 300; ++i) many.emplace_back(i);
  out.push_back({"300 integers", std::vector<guint>(300, kInt), many});
  for (std::size_t n : {240, 249, 250, 251, 252, 260, 65500, 65527, 65528, 65529, 65535, 70000})
    out.push_back({"string of " + std::to_string(n),
                   {kInt, kString},
                   {Value(gint32{1}), Value(std::string(n, 'x'))}});
  return out;
}

std::string gvariant_frame(guint32 kind, GVariant *body) {
  return w::frame(kind, body);
}

std::string_view body_of(const std::string &frame) {
  return std::string_view(frame).substr(w::kHeader);
}

// Values compared by their bytes, so that NaN equals itself.
void expect_values(const std::vector<Value> &got, const std::vector<Value> &want) {
  EXPECT_EQ(w::values_bytes(got), w::values_bytes(want));
}

TEST(FrameCodec, WritesAndReadsWhatGVariantDoes) {
  for (const Shape &shape : shapes()) {
    SCOPED_TRACE(shape.name);
    const evs::Schema schema = wyfuzz::schema_of_types(shape.types);
    const gint64 seconds = 1700000000, microseconds = 999999;
    const std::string av = w::values_bytes(shape.values);
    g_autoptr(GVariant) values = g_variant_ref_sink(w::values(shape.values));
    ASSERT_EQ(av, std::string(static_cast<const char *>(g_variant_get_data(values)),
                              g_variant_get_size(values)));

    const std::string send = w::send_frame(42, seconds, microseconds, shape.values);
    EXPECT_EQ(send, gvariant_frame(w::kSend,
                                   g_variant_new("(uxx@av)", 42u, seconds, microseconds, values)));
    for (guint32 kind : {w::kStateIs, w::kWatchEvent})
      EXPECT_EQ(
          w::timed_frame(kind, 5, 6, seconds, microseconds, av),
          gvariant_frame(kind, g_variant_new("(uuxx@av)", 5u, 6u, seconds, microseconds, values)));
    w::Timed timed;
    std::vector<Value> read;
    for (Check check : {Check::kFull, Check::kBounds}) {
      ASSERT_TRUE(w::read_timed(body_of(send), w::kSend, check, &timed));
      EXPECT_EQ(timed.first, 42u);
      EXPECT_EQ(timed.seconds, seconds);
      EXPECT_EQ(timed.microseconds, microseconds);
      ASSERT_TRUE(w::read_values(timed.values, schema, check, &read));
      expect_values(read, shape.values);
    }

    // Id counts on both sides of the tuple's change to 2-byte and to 4-byte offsets.
    for (std::size_t n : {0, 1, 2, 7, 55, 56, 60, 61, 64, 16380, 16390}) {
      if (n > 64 && shape.values.size() != 6) continue;
      std::vector<guint32> ids(n);
      for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<guint32>(i * 7 + 1);
      const std::string deliver = w::deliver_frame(9, ids.data(), n, 2, seconds, microseconds, av);
      EXPECT_EQ(deliver,
                gvariant_frame(w::kDeliver, g_variant_new("(u@auuxx@av)", 9u,
                                                          g_variant_new_fixed_array(
                                                              G_VARIANT_TYPE_UINT32, ids.data(), n,
                                                              sizeof(guint32)),
                                                          2u, seconds, microseconds, values)))
          << n << " ids";
      w::Delivered d;
      ASSERT_TRUE(w::read_deliver(body_of(deliver), &d)) << n << " ids";
      EXPECT_EQ(d.schema, 9u);
      ASSERT_EQ(d.n_ids(), n);
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(d.id(i), ids[i]);
      EXPECT_EQ(d.operation, 2u);
      EXPECT_EQ(d.seconds, seconds);
      EXPECT_EQ(d.microseconds, microseconds);
      EXPECT_EQ(d.values, av);
      if (n) {
        EXPECT_EQ(std::memcmp(deliver.data() + w::deliver_ids_at, ids.data(), n * 4), 0);
      }
    }
  }
}

TEST(FrameCodec, TextsEndAtTheirFirstNul) {
  // As text_of reads them: what a C string would hold.
  const evs::Schema schema = wyfuzz::schema_of_types({kString});
  std::string frame = w::send_frame(1, 0, 0, {Value(std::string("ab\0cd", 5))});
  w::Timed t;
  std::vector<Value> read;
  ASSERT_TRUE(wyfuzz::codec_send(body_of(frame), schema, &t, &read));
  EXPECT_EQ(std::get<std::string>(read[0]), "ab");
}

// Every change of one byte, every truncation and a byte too many, each
// judged by GVariant and by the in-place reader: SEND checked fully, the same
// bytes as a DELIVER's values checked for bounds only (which must take
// whatever GVariant takes, and never read outside the body).
void expect_same_verdicts(const std::string &frame, const evs::Schema &schema) {
  const std::string base(body_of(frame));
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < base.size(); ++i) {
    const auto b = static_cast<unsigned char>(base[i]);
    for (unsigned v : {0u, 1u, 0xffu, b ^ 0x80u, (b + 1) & 0xffu}) {
      if (v == b) continue;
      bodies.push_back(base);
      bodies.back()[i] = static_cast<char>(v);
    }
  }
  for (std::size_t n = 0; n < base.size(); ++n) bodies.push_back(base.substr(0, n));
  bodies.push_back(base + '\0');
  std::size_t refused = 0;
  for (const std::string &body : bodies) {
    std::vector<Value> want, got;
    w::Timed t;
    const bool reference = wyfuzz::reference_values(body, w::kSend, 3, schema, &want);
    ASSERT_EQ(wyfuzz::codec_send(body, schema, &t, &got), reference)
        << "body of " << body.size() << " bytes: " << g_strescape(body.c_str(), nullptr);
    if (reference) expect_values(got, want);
    refused += !reference;
    // Bounds only: at least what GVariant takes, never past the body.
    std::vector<Value> loose;
    if (w::read_timed(body, w::kSend, Check::kBounds, &t)) {
      const bool read = w::read_values(t.values, schema, Check::kBounds, &loose);
      if (reference) {
        ASSERT_TRUE(read);
        expect_values(loose, want);
      }
    } else {
      ASSERT_FALSE(reference);
    }
  }
  EXPECT_GT(refused, 0u);
}

TEST(FrameCodec, RefusesWhereGVariantRefuses) {
  struct Case {
    std::string name;
    std::vector<guint> types;
    std::vector<Value> values;
  };
  const std::vector<Case> cases = {
      {"six keys",
       {kInt, kBool, kDouble, kString, kString, kInt},
       {Value(gint32{3}), Value(gint32{0}), Value(2.5), Value(std::string("cam")),
        Value(std::string()), Value()}},
      {"unset only", {kString, kDouble}, {Value(), Value()}},
      {"2-byte offsets", {kString, kInt}, {Value(std::string(260, 'y')), Value(gint32{9})}},
      {"none", {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_verdicts(w::send_frame(7, 1, 2, c.values), wyfuzz::schema_of_types(c.types));
  }
}

TEST(FrameCodec, CraftedBodiesAsGVariantJudgesThem) {
  // Hand-made values: wider offsets than needed, an offset past the data,
  // padding that is not zero, a value of another type, a unit that is not 0.
  auto boxed_string = [](std::size_t n) {
    std::string s(n, 'z');
    s += '\0';
    s += '\0';
    s += "ay";
    return s;
  };
  std::string wide = boxed_string(250);  // 254 bytes: with 1-byte offsets 255
  wide += std::string("\xfe\x00", 2);    // 2-byte offset, 256 bytes in all
  const std::string u = std::string("\x05\0\0\0", 4) + '\0' + "u";
  std::string two_ints = std::string("\x01\0\0\0", 4) + '\0' + "i";
  two_ints += std::string("\x01", 1) + '\0' + std::string("\x02\0\0\0", 4) + '\0' + "i";
  two_ints += std::string("\x06\x0e", 2);  // padding 1 where zeros belong
  struct Case {
    std::string name;
    std::vector<guint> types;
    std::string av;
  };
  const std::vector<Case> cases = {
      {"wider offsets than needed", {kString}, wide},
      {"one value of another type", {kInt}, u + "\x06"},
      {"unit not zero", {kInt}, std::string("\x01\0()\x04", 5)},
      {"unit zero", {kInt}, std::string("\0\0()\x04", 5)},
      {"offset past the data", {kInt}, std::string("\x01\0\0\0\0i\x09", 7)},
      {"padding not zero", {kInt, kInt}, two_ints},
      {"no type", {kInt}, std::string("\x01\0\0\0\0\x05", 6)},
      {"empty values for one key", {kInt}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const evs::Schema schema = wyfuzz::schema_of_types(c.types);
    const std::string frame = w::timed_frame(w::kSend, 1, 0, 0, 0, c.av);
    std::vector<Value> want, got;
    w::Timed t;
    EXPECT_EQ(wyfuzz::codec_send(body_of(frame), schema, &t, &got),
              wyfuzz::reference_values(body_of(frame), w::kSend, 3, schema, &want));
  }
}

}  // namespace
