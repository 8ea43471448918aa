// What the key-value set's table needs of namespace-key pairs, inline: the
// table hashes and compares a pair on every add and lookup.
#pragma once

#include "wyevent.h"

namespace wy {

// g_str_hash, the same number: djb2 over the bytes as signed chars. One pass
// to the terminator, where a view would first measure the string.
constexpr guint str_hash(const gchar *s) noexcept {
  guint32 h = 5381;
  for (; *s; ++s) h = (h << 5) + h + static_cast<signed char>(*s);
  return h;
}

// g_str_hash(name_space) ^ g_str_hash(key); a NULL member adds nothing, and
// pairs from name_space_key_pair_new have none.
constexpr guint pair_hash(const NameSpaceKeyPair *pair) noexcept {
  guint ns = pair->name_space ? str_hash(pair->name_space) : 0;
  guint key = pair->key ? str_hash(pair->key) : 0;
  return ns ^ key;
}

// g_strcmp0(a, b) == 0. Keys and namespaces are short: a byte loop beats
// a call into the C library.
inline bool same_string(const gchar *a, const gchar *b) noexcept {
  if (a == b) return true;
  if (!a || !b) return false;
  for (; *a == *b; ++a, ++b)
    if (!*a) return true;
  return false;
}

inline bool pair_equal(const NameSpaceKeyPair *a, const NameSpaceKeyPair *b) noexcept {
  return same_string(a->name_space, b->name_space) && same_string(a->key, b->key);
}

}  // namespace wy
