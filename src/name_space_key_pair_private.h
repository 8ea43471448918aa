// What the key-value set's table needs of namespace-key pairs, inline: the
// table hashes and compares a pair on every add and lookup.
#pragma once

#include "wyevent.h"

namespace wy {

// The set table's hash: djb2 run on through the namespace, a separator and
// the key, so that no pair shapes collapse. The exported XOR of two string
// hashes gives 0 for every key named like its namespace, and one bucket for
// all of them.
constexpr guint name_space_key_pair_table_hash(const NameSpaceKeyPair *pair) noexcept {
  guint32 h = 5381;
  auto add = [&h](const gchar *s) {
    for (; s && *s; ++s) h = (h << 5) + h + static_cast<unsigned char>(*s);
  };
  add(pair->name_space);
  h = (h << 5) + h + 0xff;  // so that moving bytes from one to the other shows
  add(pair->key);
  return h;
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

inline bool name_space_key_pair_same(const NameSpaceKeyPair *a,
                                     const NameSpaceKeyPair *b) noexcept {
  return same_string(a->name_space, b->name_space) && same_string(a->key, b->key);
}

}  // namespace wy
