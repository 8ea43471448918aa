// Shared by the fuzz targets: a check that fails loudly in every build, the
// reading of element item trees through their getters, and tree comparison.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "private.h"

// Aborts with the failed condition, so that libFuzzer records the input and
// the replay programs fail their test.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace wyfuzz {

using CharPtr = wy::GCharPtr;
using wy::ItemPtr;
using wy::SetPtr;
using wy::TablePtr;

inline const WYItemData *data_of(const WYEventElementItem *node) {
  return static_cast<const WYItemData *>(node->data);
}

inline bool same_string(const gchar *a, const gchar *b) {
  return g_strcmp0(a, b) == 0;
}

// Equal as maps: the order in which a table yields its entries is the
// table's own and may differ between two tables holding the same entries.
inline bool same_attributes(GHashTable *a, GHashTable *b) {
  if (!a || !b) return a == b;
  if (g_hash_table_size(a) != g_hash_table_size(b)) return false;
  GHashTableIter it;
  gpointer key, value;
  g_hash_table_iter_init(&it, a);
  while (g_hash_table_iter_next(&it, &key, &value)) {
    gpointer other;
    if (!g_hash_table_lookup_extended(b, key, nullptr, &other)) return false;
    if (!same_string(static_cast<const gchar *>(value), static_cast<const gchar *>(other)))
      return false;
  }
  return true;
}

// Same names, namespaces, bodies, attributes and children, in order.
inline bool same_tree(const WYEventElementItem *a, const WYEventElementItem *b) {
  if (!a || !b) return a == b;
  const WYItemData *x = data_of(a), *y = data_of(b);
  if (!same_string(x->name, y->name) || !same_string(x->name_space, y->name_space) ||
      !same_string(x->body, y->body) || !same_attributes(x->attributes, y->attributes))
    return false;
  const WYEventElementItem *p = a->children, *q = b->children;
  for (; p && q; p = p->next, q = q->next)
    if (!same_tree(p, q)) return false;
  return !p && !q;
}

// Reads one node through every getter and checks what they hand out against
// the node's record.
inline void check_node_getters(WYEventElementItem *node) {
  const WYItemData *data = data_of(node);
  FUZZ_CHECK(data && data->name && data->name_space);
  FUZZ_CHECK(!(data->body && node->children));  // a body or children, never both

  gchar *name = nullptr;
  FUZZ_CHECK(wy_event_element_item_get_name(node, &name, nullptr));
  CharPtr name_guard(name);
  FUZZ_CHECK(same_string(name, data->name) && name != data->name);

  gchar *name_space = reinterpret_cast<gchar *>(1);
  FUZZ_CHECK(wy_event_element_item_get_name_space(node, &name_space, nullptr));
  CharPtr name_space_guard(name_space);
  FUZZ_CHECK(*data->name_space ? same_string(name_space, data->name_space) : !name_space);

  gchar *body = reinterpret_cast<gchar *>(1);
  FUZZ_CHECK(wy_event_element_item_get_body(node, &body, nullptr));
  CharPtr body_guard(body);
  FUZZ_CHECK(same_string(body, data->body));

  GHashTable *attributes = reinterpret_cast<GHashTable *>(1);
  FUZZ_CHECK(wy_event_element_item_get_attributes(node, &attributes, nullptr));
  TablePtr attributes_guard(attributes);
  FUZZ_CHECK(same_attributes(attributes, data->attributes));
  FUZZ_CHECK(!attributes || attributes != data->attributes);
}

// Walks a whole tree through the child getters (which must agree with the
// tree's own links) and calls visit(node) on every node, without recursion.
template <class Visit>
void walk(WYEventElementItem *root, Visit &&visit) {
  WYEventElementItem *node = root;
  for (;;) {
    visit(node);
    WYEventElementItem *child = reinterpret_cast<WYEventElementItem *>(1);
    FUZZ_CHECK(wy_event_element_item_get_first_child(node, &child, nullptr));
    FUZZ_CHECK(child == node->children);
    if (child) {
      node = child;
      continue;
    }
    // Up until a node with a next sibling; the root has none to offer.
    for (;;) {
      if (node == root) return;
      WYEventElementItem *next = reinterpret_cast<WYEventElementItem *>(1);
      FUZZ_CHECK(wy_event_element_item_get_next_child(node, &next, nullptr));
      FUZZ_CHECK(next == node->next);
      if (next) {
        node = next;
        break;
      }
      node = node->parent;
    }
  }
}

// Bytes read front to back; past the end every read gives zeros, so any
// input decodes to something.
class Bytes {
 public:
  Bytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return size_ == 0; }
  uint8_t byte() {
    if (!size_) return 0;
    size_--;
    return *data_++;
  }
  template <class T>
  T raw() {
    T value{};
    auto *out = reinterpret_cast<uint8_t *>(&value);
    for (size_t i = 0; i < sizeof value; i++) out[i] = byte();
    return value;
  }
  // Up to length bytes, as many as are left.
  std::string text(size_t length) {
    length = length < size_ ? length : size_;
    std::string s(reinterpret_cast<const char *>(data_), length);
    data_ += length;
    size_ -= length;
    return s;
  }

 private:
  const uint8_t *data_;
  size_t size_;
};

}  // namespace wyfuzz
