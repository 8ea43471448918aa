#include "name_space_key_pair.h"

#include <glib/gprintf.h>

#include <cstring>

#include "private.h"

namespace {

// A pair made here carries its two strings in its own slice, right after the
// record: one allocation instead of three, on every key added. Pairs never
// change once made, so the lengths found when freeing are those allocated.
gchar *inline_text(NameSpaceKeyPair *pair) noexcept {
  return reinterpret_cast<gchar *>(pair + 1);
}

constexpr gsize block_size(gsize name_space_size, gsize key_size) noexcept {
  return sizeof(NameSpaceKeyPair) + name_space_size + 1 + key_size + 1;
}

}  // namespace

extern "C" NameSpaceKeyPair *name_space_key_pair_new(const gchar *name_space,
                                                     const gchar *key) noexcept {
  std::string_view ns = wy::view(name_space), k = wy::view(key);
  auto *pair = static_cast<NameSpaceKeyPair *>(g_slice_alloc(block_size(ns.size(), k.size())));
  pair->name_space = wy::put_string(inline_text(pair), ns);
  pair->key = wy::put_string(pair->name_space + ns.size() + 1, k);
  return pair;
}

extern "C" void name_space_key_pair_free(NameSpaceKeyPair *pair) noexcept {
  if (!pair) return;
  if (pair->name_space == inline_text(pair)) {
    // The key follows the namespace's terminator.
    gsize ns_size = static_cast<gsize>(pair->key - pair->name_space) - 1;
    g_slice_free1(block_size(ns_size, std::strlen(pair->key)), pair);
    return;
  }
  // A pair built by hand, its strings allocated apart.
  g_free(pair->name_space);
  g_free(pair->key);
  g_slice_free(NameSpaceKeyPair, pair);
}

extern "C" guint name_space_key_pair_hash(const NameSpaceKeyPair *pair) noexcept {
  return wy::pair_hash(pair);
}

extern "C" gboolean name_space_key_pair_equal(const NameSpaceKeyPair *pair,
                                              const NameSpaceKeyPair *other) noexcept {
  return wy::pair_equal(pair, other);
}

extern "C" gboolean name_space_key_pair_matches(const NameSpaceKeyPair *pair,
                                                const ValueElement *element,
                                                const NameSpaceKeyPair *searched) noexcept {
  (void)element;
  return wy::pair_equal(pair, searched);
}

extern "C" void name_space_key_pair_print(const NameSpaceKeyPair *pair) noexcept {
  g_printf("Namespace: %s\n", wy::printable(pair->name_space));
  g_printf("      Key: %s\n", wy::printable(pair->key));
}
