/*
 * Creates, frees, hashes, compares and prints pairs of a namespace and a key, each pair made here
 * owning its own copies of both strings. Equality and matching share one string-by-string
 * comparison, while hashing and printing also take a pair whose members are NULL.
 */
#include <glib/gprintf.h>

#include "name_space_key_pair_private.h"
#include "private.h"

extern "C" NameSpaceKeyPair *name_space_key_pair_new(const gchar *name_space,
                                                     const gchar *key) noexcept {
  auto *pair = g_slice_new(NameSpaceKeyPair);
  // Copies are kept, so the caller may free its strings at once; a NULL argument is replaced,
  // never stored.
  pair->name_space = g_strdup(name_space ? name_space : "");
  pair->key = g_strdup(key ? key : "");
  return pair;
}

extern "C" void name_space_key_pair_free(NameSpaceKeyPair *pair) noexcept {
  if (!pair) return;
  g_free(pair->name_space);
  g_free(pair->key);
  g_slice_free(NameSpaceKeyPair, pair);
}

// XOR ignores order, so swapping namespace and key gives the same number.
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

// The parameters come in GHRFunc order: key, value, user data.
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
