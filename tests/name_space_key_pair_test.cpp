/*
 * Exercises the namespace/key pair from creation to release: copying, freeing, the two hashes,
 * equality, the search predicate and printing. Most tests build pairs through one helper that goes
 * through the real constructor, which turns NULL into an empty string. Others fill the struct by
 * hand, because only then can a member really be NULL. The tests share no mutable state, so their
 * order does not matter.
 */
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "name_space_key_pair_private.h"
#include "private.h"
#include "stdout_capture.h"
#include "value_support.h"
#include "wyevent.h"

using wy::PairPtr;

namespace {

PairPtr pair(const gchar *name_space, const gchar *key) {
  return PairPtr(name_space_key_pair_new(name_space, key));
}

TEST(NameSpaceKeyPair, StoresNullAsEmptyCopies) {
  gchar ns[] = "ns", key[] = "key";
  PairPtr p = pair(ns, key);
  EXPECT_STREQ(p->name_space, "ns");
  EXPECT_STREQ(p->key, "key");
  // Compares addresses, not text: the pair must hold its own copies rather than the caller's
  // buffers.
  EXPECT_NE(p->name_space, ns);
  EXPECT_NE(p->key, key);

  PairPtr empty = pair(nullptr, nullptr);
  EXPECT_STREQ(empty->name_space, "");
  EXPECT_STREQ(empty->key, "");
  name_space_key_pair_free(nullptr);
}

TEST(NameSpaceKeyPair, FreesPairsMadeAnyWay) {
  std::string long_ns(300, 'n'), long_key(5000, 'k');
  PairPtr big = pair(long_ns.c_str(), long_key.c_str());
  // Comparing with a std::string checks the content, so a truncated copy would fail here.
  EXPECT_EQ(big->name_space, long_ns);
  EXPECT_EQ(big->key, long_key);

  // A pair put together by hand, its strings allocated apart.
  auto *by_hand = g_slice_new(NameSpaceKeyPair);
  // g_slice_new leaves the memory uninitialised, so both members must be set before the pair is
  // freed.
  by_hand->name_space = g_strdup("ns");
  by_hand->key = g_strdup("key");
  name_space_key_pair_free(by_hand);
}

// Both strings are ordinary GLib strings that an application may replace.
TEST(NameSpaceKeyPair, StringFieldsMayBeReplaced) {
  const std::string long_key(5000, 'k');
  for (const char *key : {"key", "", long_key.c_str()}) {
    NameSpaceKeyPair *p = name_space_key_pair_new("ns", key);
    g_free(p->name_space);
    p->name_space = g_strdup("x");
    g_free(p->key);
    p->key = g_strdup("y");
    // The temporary pair lives until the end of the full expression, so the pointer from get()
    // stays valid during the call.
    EXPECT_TRUE(name_space_key_pair_equal(p, pair("x", "y").get()));
    name_space_key_pair_free(p);
  }
}

TEST(NameSpaceKeyPair, NullNamespaceIsTheEmptyNamespace) {
  PairPtr a = pair(nullptr, "key"), b = pair("", "key");
  EXPECT_TRUE(name_space_key_pair_equal(a.get(), b.get()));
  EXPECT_EQ(name_space_key_pair_hash(a.get()), name_space_key_pair_hash(b.get()));
}

TEST(NameSpaceKeyPair, SwappedFieldsHashAlikeButDiffer) {
  PairPtr ab = pair("a", "b"), ba = pair("b", "a");
  // XOR ignores order, so a/b and b/a collide here and only the comparison can tell them apart.
  EXPECT_EQ(name_space_key_pair_hash(ab.get()), name_space_key_pair_hash(ba.get()));
  EXPECT_FALSE(name_space_key_pair_equal(ab.get(), ba.get()));
  EXPECT_FALSE(name_space_key_pair_matches(ab.get(), nullptr, ba.get()));
}

TEST(NameSpaceKeyPair, HashIsXorOfStringHashesWithNullAsZero) {
  gchar ns[] = "ns", key[] = "key", high[] = "caf\xc3\xa9\xff";
  // These pairs borrow stack arrays, so they must not go to name_space_key_pair_free.
  NameSpaceKeyPair both{ns, key}, no_ns{nullptr, key}, nothing{nullptr, nullptr};
  EXPECT_EQ(name_space_key_pair_hash(&both), g_str_hash("ns") ^ g_str_hash("key"));
  PairPtr made = pair(high, "");
  // An empty string still contributes its own non-zero g_str_hash, whereas a NULL member
  // contributes 0.
  EXPECT_EQ(name_space_key_pair_hash(made.get()), g_str_hash(high) ^ g_str_hash(""));
  EXPECT_EQ(name_space_key_pair_hash(&no_ns), g_str_hash("key"));
  EXPECT_EQ(name_space_key_pair_hash(&nothing), 0u);
}

// The exported hash above collapses whole families of pairs; the set's table
// must not: keys named like their namespace, swapped pairs, and bytes moved
// between the two members all hash apart.
TEST(NameSpaceKeyPair, SetTableHashKeepsPairShapesApart) {
  std::vector<PairPtr> pairs;
  for (int i = 0; i < 1000; ++i) {
    const std::string s = wytest::numbered("Name", i);
    // With key equal to namespace, the XOR hash would be 0 for all of these pairs.
    pairs.push_back(pair(s.c_str(), s.c_str()));
  }
  // Each row yields two pairs; for example ab/c and a/bc both join to "abc", so hashing the plain
  // concatenation would collide.
  for (auto [ns1, key1, ns2, key2] :
       {std::array{"a", "b", "b", "a"}, {"ab", "c", "a", "bc"}, {"", "ab", "ab", ""}})
    pairs.push_back(pair(ns1, key1)), pairs.push_back(pair(ns2, key2));
  // The set drops duplicates, so the sizes match only if all 1006 hashes differ.
  std::set<guint> hashes;
  for (const PairPtr &p : pairs) hashes.insert(wy::name_space_key_pair_table_hash(p.get()));
  EXPECT_EQ(hashes.size(), pairs.size());

  // Equal pairs, NULL and empty members alike, hash alike.
  NameSpaceKeyPair no_ns{nullptr, const_cast<gchar *>("key")};
  EXPECT_EQ(wy::name_space_key_pair_table_hash(&no_ns),
            wy::name_space_key_pair_table_hash(pair("", "key").get()));
}

// Equality and the search predicate must agree on every pair, hand-built
// ones with NULL members included: lookups rely on it.
struct CompareCase {
  const gchar *ns1, *key1, *ns2, *key2;
  gboolean equal;
};

class NameSpaceKeyPairCompare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(NameSpaceKeyPairCompare, EqualAndMatchesAgree) {
  const CompareCase &c = GetParam();
  NameSpaceKeyPair a{const_cast<gchar *>(c.ns1), const_cast<gchar *>(c.key1)};
  NameSpaceKeyPair b{const_cast<gchar *>(c.ns2), const_cast<gchar *>(c.key2)};
  // EXPECT_EQ against a gboolean demands exactly TRUE or FALSE, not just any non-zero value.
  EXPECT_EQ(name_space_key_pair_equal(&a, &b), c.equal);
  EXPECT_EQ(name_space_key_pair_equal(&b, &a), c.equal);
  EXPECT_EQ(name_space_key_pair_matches(&a, nullptr, &b), c.equal);
}

// NULL and "" count as different here, although they share a table hash; pairs from the
// constructor never show this, since it stores NULL as "".
const CompareCase kCompareCases[] = {
    {"ns", "k", "ns", "k", TRUE},       {"ns", "k", "ns", "K", FALSE},
    {"ns", "k", "NS", "k", FALSE},      {"", "k", nullptr, "k", FALSE},
    {nullptr, "k", nullptr, "k", TRUE}, {"ns", nullptr, "ns", "", FALSE},
    {"a", "bc", "ab", "c", FALSE},
};
INSTANTIATE_TEST_SUITE_P(Cases, NameSpaceKeyPairCompare, ::testing::ValuesIn(kCompareCases));

TEST(NameSpaceKeyPair, PrintsTwoAlignedLines) {
  PairPtr p = pair("tns1", "Motion");
  EXPECT_EQ(wytest::capture_stdout([&] { name_space_key_pair_print(p.get()); }),
            "Namespace: tns1\n      Key: Motion\n");
  // The NULL namespace is stored as "", so the label and its trailing space are still printed.
  PairPtr bare = pair(nullptr, "Motion");
  EXPECT_EQ(wytest::capture_stdout([&] { name_space_key_pair_print(bare.get()); }),
            "Namespace: \n      Key: Motion\n");
}

}  // namespace
