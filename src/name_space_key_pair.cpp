#include <glib/gprintf.h>

#include <cstring>

#include "name_space_key_pair_private.h"
#include "private.h"

extern "C" NameSpaceKeyPair *name_space_key_pair_new(const gchar *name_space,
                                                     const gchar *key) noexcept {
  auto *pair = g_slice_new(NameSpaceKeyPair);
  pair->name_space = g_strdup(name_space ? name_space : "");
  pair->key = g_strdup(key ? key : "");
  return pair;
}

namespace {

gsize packed_size(gsize name_space_length, gsize key_length) noexcept {
  return sizeof(NameSpaceKeyPair) + name_space_length + key_length + 2;
}

}  // namespace

NameSpaceKeyPair *wy::name_space_key_pair_new_packed(const gchar *name_space,
                                                     const gchar *key) noexcept {
  if (!name_space) name_space = "";
  if (!key) key = "";
  const gsize ns_length = std::strlen(name_space), key_length = std::strlen(key);
  auto *pair = static_cast<NameSpaceKeyPair *>(g_slice_alloc(packed_size(ns_length, key_length)));
  auto *text = reinterpret_cast<gchar *>(pair + 1);
  pair->name_space = static_cast<gchar *>(std::memcpy(text, name_space, ns_length + 1));
  pair->key = static_cast<gchar *>(std::memcpy(text + ns_length + 1, key, key_length + 1));
  return pair;
}

void wy::name_space_key_pair_free_packed(NameSpaceKeyPair *pair) noexcept {
  // The key follows the namespace's terminator, so the block ends after it.
  const gsize key_length = std::strlen(pair->key);
  const gsize size =
      static_cast<gsize>(pair->key + key_length + 1 - reinterpret_cast<gchar *>(pair));
  g_slice_free1(size, pair);
}

extern "C" void name_space_key_pair_free(NameSpaceKeyPair *pair) noexcept {
  if (!pair) return;
  g_free(pair->name_space);
  g_free(pair->key);
  g_slice_free(NameSpaceKeyPair, pair);
}

extern "C" guint name_space_key_pair_hash(const NameSpaceKeyPair *pair) noexcept {
  // Callers may keep these numbers: g_str_hash(name_space) ^ g_str_hash(key),
  // a NULL member adding nothing. The set's table hashes otherwise.
  return (pair->name_space ? g_str_hash(pair->name_space) : 0) ^
         (pair->key ? g_str_hash(pair->key) : 0);
}

extern "C" gboolean name_space_key_pair_equal(const NameSpaceKeyPair *pair,
                                              const NameSpaceKeyPair *other) noexcept {
  return wy::name_space_key_pair_same(pair, other);
}

extern "C" gboolean name_space_key_pair_matches(const NameSpaceKeyPair *pair,
                                                const ValueElement *element,
                                                const NameSpaceKeyPair *searched) noexcept {
  (void)element;
  return wy::name_space_key_pair_same(pair, searched);
}

extern "C" void name_space_key_pair_print(const NameSpaceKeyPair *pair) noexcept {
  g_printf("Namespace: %s\n", wy::printable(pair->name_space));
  g_printf("      Key: %s\n", wy::printable(pair->key));
}
