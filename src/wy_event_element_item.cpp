// Element items: small XML element trees kept in GLib n-ary trees, their XML
// text, and their rebuilding from the parsed trees of libxmlnode.
//
// Trees built by an application node by node may be arbitrarily deep, and a
// tree handed to the rebuild may come from anywhere, so every walk below is a
// loop over the tree's own links (or an explicit stack) rather than a
// recursion: no tree can exhaust the call stack.
#include <xmlnode.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "element_xml_reader.h"
#include "private.h"
#include "wy_event_element_item_private.h"

namespace {

WYItemData *record(const GNode *node) noexcept {
  return static_cast<WYItemData *>(node->data);
}

GHashTable *new_attribute_table() noexcept {
  return g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
}

// A table of the record's kind holding copies of every entry of from.
GHashTable *copy_attribute_table(GHashTable *from) noexcept {
  GHashTable *table = new_attribute_table();
  GHashTableIter it;
  gpointer key, value;
  g_hash_table_iter_init(&it, from);
  while (g_hash_table_iter_next(&it, &key, &value))
    g_hash_table_insert(table, g_strdup(static_cast<const gchar *>(key)),
                        g_strdup(static_cast<const gchar *>(value)));
  return table;
}

gboolean invalid(GError **error, const gchar *message) noexcept {
  return wy::fail(error, WY_EVENT_ERROR_INVALID_ARGUMENT, message);
}

// Where the XML writer below puts its text. Comparing checks text made
// before against what the writer would make now, allocating nothing.
struct StringOut {
  GString *s;
  void add(std::string_view t) noexcept { g_string_append_len(s, t.data(), gssize(t.size())); }
};

// Writes into a buffer that doubles as needed, for take() to hand out: one
// pass over the tree, where counting the text first took two; walking the
// attribute tables costs more than the odd reallocation.
struct GrowOut {
  gsize capacity = 128;
  gsize size = 0;
  gchar *buffer = static_cast<gchar *>(g_malloc(capacity));

  void add(std::string_view t) noexcept {
    if (t.size() >= capacity - size) [[unlikely]]
      grow(t.size());
    std::memcpy(buffer + size, t.data(), t.size());
    size += t.size();
  }
  void grow(gsize more) noexcept {
    while (more >= capacity - size) capacity *= 2;
    buffer = static_cast<gchar *>(g_realloc(buffer, capacity));
  }
  // The text, its terminator written; a buffer far larger than it shrinks.
  gchar *take() noexcept {
    buffer[size] = '\0';
    return size + 1 < capacity / 2 ? static_cast<gchar *>(g_realloc(buffer, size + 1)) : buffer;
  }
};

struct CompareOut {
  std::string_view rest;
  bool same = true;
  void add(std::string_view t) noexcept {
    if (same && rest.starts_with(t))
      rest.remove_prefix(t.size());
    else
      same = false;
  }
};

// The characters that add_escaped replaces by a reference: the markup
// characters, the quote that ends an attribute value, and the line ends and
// tabs that parsers normalise (carriage returns in text; all three in
// attributes). Looked up by byte, which is far quicker than find_first_of.
struct Specials {
  std::array<bool, 256> text{};
  std::array<bool, 256> attribute{};
};

constexpr Specials kSpecials = [] {
  Specials s;
  for (unsigned char c : std::string_view("&<>\r")) s.text[c] = s.attribute[c] = true;
  for (unsigned char c : std::string_view("\"\t\n")) s.attribute[c] = true;
  return s;
}();

// Adds text with every character that would not come back from an XML
// parser as itself replaced by a reference.
template <class Out>
void add_escaped(Out &out, std::string_view text, bool attribute) noexcept {
  const std::array<bool, 256> &special = attribute ? kSpecials.attribute : kSpecials.text;
  for (;;) {
    size_t at = 0;
    while (at < text.size() && !special[static_cast<unsigned char>(text[at])]) ++at;
    out.add(text.substr(0, at));
    if (at == text.size()) return;
    switch (text[at]) {
      case '&': out.add("&amp;"); break;
      case '<': out.add("&lt;"); break;
      case '>': out.add("&gt;"); break;
      case '"': out.add("&quot;"); break;
      case '\t': out.add("&#9;"); break;
      case '\n': out.add("&#10;"); break;
      default: out.add("&#13;"); break;
    }
    text.remove_prefix(at + 1);
  }
}

// This and the closing tag are inlined into each writer, which the checking
// writer's own copy of them would otherwise talk the compiler out of.
template <class Out>
[[gnu::always_inline]] inline void add_qualified_name(Out &out, const WYItemData *data) noexcept {
  if (data->name_space && *data->name_space) {
    out.add(data->name_space);
    out.add(":");
  }
  if (data->name) out.add(data->name);
}

// Writing alone, without checking the tree (see TreeCheck below).
struct NoCheck {
  static constexpr bool kChecks = false;
};

// "<name k="v"", without the end of the tag. A check stops it at a bad
// attribute.
template <class Out, class Check>
void add_open_tag(Out &out, const WYItemData *data, Check &check) noexcept {
  out.add("<");
  add_qualified_name(out, data);
  if (!data->attributes) return;
  GHashTableIter it;
  gpointer key, value;
  g_hash_table_iter_init(&it, data->attributes);
  while (g_hash_table_iter_next(&it, &key, &value)) {
    if constexpr (Check::kChecks)
      if (!check.attribute(static_cast<const gchar *>(key), static_cast<const gchar *>(value)))
        return;
    out.add(" ");
    out.add(wy::view(static_cast<const gchar *>(key)));
    out.add("=\"");
    add_escaped(out, wy::view(static_cast<const gchar *>(value)), true);
    out.add("\"");
  }
}

template <class Out>
[[gnu::always_inline]] inline void add_close_tag(Out &out, const WYItemData *data) noexcept {
  out.add("</");
  add_qualified_name(out, data);
  out.add(">");
}

// The XML text of the subtree, in document order: a node's tag is opened on
// the way down and closed on the way back up through the parent links. A
// check sees every node as it is opened and stops the walk at its first
// fault.
template <class Out, class Check = NoCheck>
void write_xml(const WYEventElementItem *item, Out &out, Check &&check = {}) noexcept {
  const GNode *node = item;
  for (;;) {
    const WYItemData *data = record(node);
    if constexpr (std::remove_reference_t<Check>::kChecks)
      if (!check.open(node)) return;
    add_open_tag(out, data, check);
    if constexpr (std::remove_reference_t<Check>::kChecks)
      if (check.fault) return;
    if (node->children) {
      out.add(">");
      node = node->children;
      if constexpr (std::remove_reference_t<Check>::kChecks) ++check.depth;
      continue;
    }
    if (data->body) {
      out.add(">");
      add_escaped(out, data->body, false);
      add_close_tag(out, data);
    } else {
      out.add("/>");
    }
    while (node != item && !node->next) {
      node = node->parent;
      if constexpr (std::remove_reference_t<Check>::kChecks) --check.depth;
      add_close_tag(out, record(node));
    }
    if (node == item) return;
    node = node->next;
  }
}

// ---------------------------------------------------------------------------
// What survives the trip through the event service
//
// A value travels as the XML text above and is parsed back on arrival. Text
// that the parser refuses, or reads otherwise than it was meant, would reach
// receivers without a value or with another one, so such trees are refused
// before they leave.

// ASCII bytes that may begin a name, and that may follow in one. Looked up
// by byte: checks run on every element value added, declared and sent.
struct NameBytes {
  std::array<bool, 128> start{};
  std::array<bool, 128> rest{};
};

constexpr NameBytes kNameBytes = [] {
  NameBytes b;
  for (int c = 0; c < 128; ++c) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    b.start[c] = letter;
    b.rest[c] = letter || (c >= '0' && c <= '9') || c == '.' || c == '-';
  }
  return b;
}();

// Where XML lets a name begin beyond ASCII.
constexpr std::array<std::pair<gunichar, gunichar>, 12> kNameStartRanges = {{
    {0xC0, 0xD6},
    {0xD8, 0xF6},
    {0xF8, 0x2FF},
    {0x370, 0x37D},
    {0x37F, 0x1FFF},
    {0x200C, 0x200D},
    {0x2070, 0x218F},
    {0x2C00, 0x2FEF},
    {0x3001, 0xD7FF},
    {0xF900, 0xFDCF},
    {0xFDF0, 0xFFFD},
    {0x10000, 0xEFFFF},
}};

// A name character beyond ASCII: a letter, which is all the parser takes,
// where XML lets a name begin, which is not every letter.
bool is_name_letter(gunichar c) noexcept {
  if (!g_unichar_isalpha(c)) return false;
  for (const auto &[low, high] : kNameStartRanges)
    if (c >= low && c <= high) return true;
  return false;
}

// An XML name without a colon.
bool is_plain_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  bool ascii = true;
  for (size_t at = 0; at < name.size(); ++at) {
    const auto c = static_cast<unsigned char>(name[at]);
    if (c >= 0x80)
      ascii = false;
    else if (!(at == 0 ? kNameBytes.start[c] : kNameBytes.rest[c]))
      return false;
  }
  if (ascii) return true;
  if (!g_utf8_validate(name.data(), gssize(name.size()), nullptr)) return false;
  for (const gchar *at = name.data(), *end = at + name.size(); at < end; at = g_utf8_next_char(at))
    if (static_cast<unsigned char>(*at) >= 0x80 && !is_name_letter(g_utf8_get_char(at)))
      return false;
  return true;
}

// A plain name, or one prefix and a plain name.
bool is_attribute_name(std::string_view name) noexcept {
  const size_t colon = name.find(':');
  if (colon == std::string_view::npos) return is_plain_name(name);
  return is_plain_name(name.substr(0, colon)) && is_plain_name(name.substr(colon + 1));
}

// UTF-8 text of XML characters: no control character but tab, line feed and
// carriage return, and neither U+FFFE nor U+FFFF (EF BF BE, EF BF BF).
bool is_xml_text(const gchar *text) noexcept {
  bool ascii = true;
  const auto *at = reinterpret_cast<const unsigned char *>(text);
  for (; *at; ++at) {
    const unsigned char c = *at;
    if (c < 0x20) {
      if (c != '\t' && c != '\n' && c != '\r') return false;
    } else if (c >= 0x80) {
      ascii = false;
      if (c == 0xef && at[1] == 0xbf && (at[2] == 0xbe || at[2] == 0xbf)) return false;
    }
  }
  return ascii || g_utf8_validate(text, reinterpret_cast<const gchar *>(at) - text, nullptr);
}

// The message of a fault in one node, with the element's or attribute's
// name; what refuses it adds which value it was.
constexpr const gchar kBadName[] = "Invalid element name: %s";
constexpr const gchar kBadNameSpace[] = "Invalid element namespace: %s";
constexpr const gchar kBadBody[] = "Invalid body of element: %s";
constexpr const gchar kBodyAndChildren[] = "Element %s has both a body and children";
constexpr const gchar kTooManyAttributes[] =
    "Element %s has more than " G_STRINGIFY(WY_EVENT_ELEMENT_MAX_ATTRIBUTES) " attributes";
constexpr const gchar kBadAttributeName[] = "Invalid attribute name: %s";
constexpr const gchar kBadAttributeValue[] = "Invalid value of attribute: %s";
constexpr const gchar kTooDeep[] =
    "Element %s is nested deeper than " G_STRINGIFY(WY_EVENT_ELEMENT_MAX_DEPTH) " levels";
constexpr const gchar kTooManyNodes[] =
    "Element tree of %s has more than " G_STRINGIFY(WY_EVENT_ELEMENT_MAX_NODES) " elements";
constexpr const gchar kTooLong[] =
    "XML text of element %s is longer than " G_STRINGIFY(WY_EVENT_ELEMENT_MAX_XML_SIZE) " bytes";

struct Fault {
  const gchar *message = nullptr;  // one of the above; NULL for none
  const gchar *subject = nullptr;
  explicit operator bool() const noexcept { return message; }
};

// Sets the fault's error, naming key when there is one. Names go in as
// valid UTF-8, whatever bytes they hold.
gboolean report(Fault fault, const gchar *key, GError **error) noexcept {
  if (!error) return FALSE;
  wy::GCharPtr subject(g_utf8_make_valid(wy::printable(fault.subject), -1));
  wy::GCharPtr what(g_strdup_printf(fault.message, subject.get()));
  if (!key) return wy::fail(error, WY_EVENT_ERROR_INVALID_ARGUMENT, what.get());
  return wy::failf(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "%s in the value of key: %s", what.get(),
                   key);
}

Fault check_body(const WYItemData *data, const gchar *body) noexcept {
  return body && !is_xml_text(body) ? Fault{kBadBody, data->name} : Fault{};
}

// One attribute: its name, then its value.
Fault check_attribute(const gchar *name, const gchar *value) noexcept {
  if (!name || !is_attribute_name(name)) return {kBadAttributeName, name};
  if (!value || !is_xml_text(value)) return {kBadAttributeValue, name};
  return {};
}

Fault check_attribute_count(const WYItemData *data, GHashTable *attributes) noexcept {
  return attributes && g_hash_table_size(attributes) > WY_EVENT_ELEMENT_MAX_ATTRIBUTES
             ? Fault{kTooManyAttributes, data->name}
             : Fault{};
}

Fault check_attributes(const WYItemData *data, GHashTable *attributes) noexcept {
  if (!attributes) return {};
  if (Fault f = check_attribute_count(data, attributes)) return f;
  GHashTableIter it;
  gpointer key, value;
  g_hash_table_iter_init(&it, attributes);
  while (g_hash_table_iter_next(&it, &key, &value))
    if (Fault f =
            check_attribute(static_cast<const gchar *>(key), static_cast<const gchar *>(value)))
      return f;
  return {};
}

// All of a node but its attributes one by one: name, namespace, body and
// children, body, the count of attributes.
Fault check_node_but_attributes(const GNode *node) noexcept {
  const WYItemData *data = record(node);
  if (!data->name || !is_plain_name(data->name)) return {kBadName, data->name};
  if (data->name_space && *data->name_space && !is_plain_name(data->name_space))
    return {kBadNameSpace, data->name_space};
  if (data->body && node->children) return {kBodyAndChildren, data->name};
  if (Fault f = check_body(data, data->body)) return f;
  return check_attribute_count(data, data->attributes);
}

Fault check_node(const GNode *node) noexcept {
  if (Fault f = check_node_but_attributes(node)) return f;
  const WYItemData *data = record(node);
  return check_attributes(data, data->attributes);
}

// The checks of check_tree made as write_xml reaches each node and
// attribute, in the same order, so that the first fault is the same.
struct TreeCheck {
  static constexpr bool kChecks = true;
  explicit TreeCheck(const WYEventElementItem *checked) noexcept : tree(checked) {}
  const WYEventElementItem *tree;
  guint depth = 1;
  guint nodes = 0;
  Fault fault;

  bool open(const GNode *node) noexcept {
    if (++nodes > WY_EVENT_ELEMENT_MAX_NODES)
      fault = {kTooManyNodes, record(tree)->name};
    else if (depth > WY_EVENT_ELEMENT_MAX_DEPTH)
      fault = {kTooDeep, record(node)->name};
    else
      fault = check_node_but_attributes(node);
    return !fault;
  }
  bool attribute(const gchar *name, const gchar *value) noexcept {
    fault = check_attribute(name, value);
    return !fault;
  }
};

// Every node in document order, with its depth and the count, stopping at
// the first fault; then the length of xml, the tree's text.
Fault check_tree(const WYEventElementItem *tree, const gchar *xml) noexcept {
  const GNode *node = tree;
  guint depth = 1, nodes = 0;
  for (;;) {
    if (++nodes > WY_EVENT_ELEMENT_MAX_NODES) return {kTooManyNodes, record(tree)->name};
    if (depth > WY_EVENT_ELEMENT_MAX_DEPTH) return {kTooDeep, record(node)->name};
    if (Fault f = check_node(node)) return f;
    if (node->children) {
      node = node->children;
      ++depth;
      continue;
    }
    while (node != tree && !node->next) {
      node = node->parent;
      --depth;
    }
    if (node == tree) break;
    node = node->next;
  }
  if (xml && strnlen(xml, WY_EVENT_ELEMENT_MAX_XML_SIZE + 1) > WY_EVENT_ELEMENT_MAX_XML_SIZE)
    return {kTooLong, record(tree)->name};
  return {};
}

// Appends child as the last child of parent, after last (parent's current
// last child, or NULL), in constant time.
void append_after(GNode *parent, GNode *last, GNode *child) noexcept {
  if (last)
    g_node_insert_after(parent, last, child);
  else
    g_node_prepend(parent, child);
}

// Every read checks the node, then the out-location, and stores what read
// makes of the node.
template <class Node, class T, class Read>
gboolean read_into(Node *node, const gchar *node_name, T *out, const gchar *out_name,
                   GError **error, Read read) noexcept {
  if (!_wy_event_element_item_check_argument(node, node_name, error) ||
      !_wy_event_element_item_check_argument(out, out_name, error))
    return FALSE;
  *out = read(node);
  return TRUE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

extern "C" WYItemData *wy_item_data_new(const gchar *name, const gchar *name_space) noexcept {
  WYItemData *data = g_slice_new0(WYItemData);
  data->name = g_strdup(name);
  // An allocator that hands out neighbouring blocks may put the name right
  // after the record, where only a packed record keeps it: take another
  // block then, so that a record of ours never passes for a packed one.
  if (data->name == reinterpret_cast<gchar *>(data + 1)) {
    gchar *moved = g_strdup(name);
    g_free(data->name);
    data->name = moved;
  }
  data->name_space = g_strdup(name_space);
  return data;
}

namespace {

// A packed record's name starts right after it, which no separate string
// can: its names never change, so this holds for the record's life.
bool is_packed(const WYItemData *data) noexcept {
  return data->name == reinterpret_cast<const gchar *>(data + 1);
}

// Where a packed record keeps its first body, after the namespace; the
// bytes stay there when the body is replaced.
const gchar *packed_body(const WYItemData *data) noexcept {
  return data->name_space + std::strlen(data->name_space) + 1;
}

// Whether data's body is a string of its own, to be freed with it.
bool owns_body(const WYItemData *data) noexcept {
  return data->body && !(is_packed(data) && data->body == packed_body(data));
}

}  // namespace

extern "C" void wy_item_data_free(WYItemData *data) noexcept {
  if (!data) return;
  if (owns_body(data)) g_free(data->body);
  if (data->attributes) g_hash_table_unref(data->attributes);
  if (is_packed(data)) {
    const gchar *body = packed_body(data);
    g_slice_free1(
        static_cast<gsize>(body + std::strlen(body) + 1 - data->name) + sizeof(WYItemData), data);
    return;
  }
  g_free(data->name);
  g_free(data->name_space);
  g_slice_free(WYItemData, data);
}

extern "C" WYItemData *wy_item_data_copy(const WYItemData *data) noexcept {
  if (!data) return nullptr;
  WYItemData *copy = wy_item_data_new(data->name, data->name_space);
  if (data->body) wy_item_data_set_body(copy, data->body);
  if (data->attributes) wy_item_data_set_attributes(copy, data->attributes);
  return copy;
}

namespace {

// wy_item_data_copy into one block, for the trees that sets of events keep.
WYItemData *item_data_copy_packed(const WYItemData *data) noexcept {
  WYItemData *copy = wy::item_data_new_packed(wy::view(data->name), wy::view(data->name_space),
                                              wy::view(data->body), data->body != nullptr);
  if (data->attributes) copy->attributes = copy_attribute_table(data->attributes);
  return copy;
}

}  // namespace

extern "C" gchar *wy_item_data_get_name(const WYItemData *data) noexcept {
  return data ? g_strdup(data->name) : nullptr;
}

extern "C" gchar *wy_item_data_get_name_space(const WYItemData *data) noexcept {
  return data && data->name_space && *data->name_space ? g_strdup(data->name_space) : nullptr;
}

extern "C" gchar *wy_item_data_get_body(const WYItemData *data) noexcept {
  return data ? g_strdup(data->body) : nullptr;
}

extern "C" void wy_item_data_set_body(WYItemData *data, const gchar *body) noexcept {
  if (!data) return;
  // Copied before the old body goes, so a record's own body can be set again.
  gchar *copy = g_strdup(body);
  if (owns_body(data)) g_free(data->body);
  data->body = copy;
}

extern "C" GHashTable *wy_item_data_get_attributes(const WYItemData *data) noexcept {
  return data && data->attributes ? copy_attribute_table(data->attributes) : nullptr;
}

extern "C" void wy_item_data_set_attributes(WYItemData *data, GHashTable *attributes) noexcept {
  if (!data) return;
  GHashTable *copy = attributes ? copy_attribute_table(attributes) : nullptr;
  if (data->attributes) g_hash_table_unref(data->attributes);
  data->attributes = copy;
}

// ---------------------------------------------------------------------------
// Trees

extern "C" gboolean _wy_event_element_item_check_argument(gconstpointer argument, const gchar *name,
                                                          GError **error) noexcept {
  if (argument) return TRUE;
  return wy::failf(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "Argument %s is not initialized",
                   wy::printable(name));
}

extern "C" WYEventElementItem *wy_event_element_item_new(const gchar *name,
                                                         const gchar *name_space) noexcept {
  if (!_wy_event_element_item_check_argument(name, "name", nullptr)) return nullptr;
  return g_node_new(wy_item_data_new(name, name_space ? name_space : ""));
}

extern "C" gboolean wy_event_element_item_free_data(GNode *node, gpointer) noexcept {
  wy_item_data_free(record(node));
  node->data = nullptr;
  return FALSE;
}

extern "C" void wy_event_element_item_free(WYEventElementItem *item) noexcept {
  if (!item) return;
  if (!G_NODE_IS_ROOT(item)) g_node_unlink(item);
  // Frees the leftmost leaf, one at a time, walking back up to its parent:
  // each node is reached once, and nothing recurses.
  GNode *node = item;
  while (node) {
    while (node->children) node = node->children;
    GNode *parent = node->parent;
    wy_event_element_item_free_data(node, nullptr);
    if (parent) g_node_unlink(node);
    g_node_destroy(node);
    node = parent;
  }
}

namespace {

template <WYItemData *(*CopyRecord)(const WYItemData *) noexcept>
WYEventElementItem *copy_tree(const WYEventElementItem *item) noexcept {
  if (!item) return nullptr;
  GNode *copy = g_node_new(CopyRecord(record(item)));
  // Walks the source in document order; to always stands at the copy of from.
  const GNode *from = item;
  GNode *to = copy;
  for (;;) {
    if (from->children) {
      from = from->children;
      GNode *child = g_node_new(CopyRecord(record(from)));
      g_node_prepend(to, child);
      to = child;
      continue;
    }
    while (from != item && !from->next) {
      from = from->parent;
      to = to->parent;
    }
    if (from == item) return copy;
    from = from->next;
    GNode *sibling = g_node_new(CopyRecord(record(from)));
    g_node_insert_after(to->parent, to, sibling);
    to = sibling;
  }
}

}  // namespace

extern "C" WYEventElementItem *wy_event_element_item_copy(const WYEventElementItem *item) noexcept {
  return copy_tree<wy_item_data_copy>(item);
}

WYEventElementItem *wy::element_item_copy_packed(const WYEventElementItem *item) noexcept {
  return copy_tree<item_data_copy_packed>(item);
}

extern "C" gboolean wy_event_element_item_add_child(WYEventElementItem *node,
                                                    WYEventElementItem *child,
                                                    GError **error) noexcept {
  if (!_wy_event_element_item_check_argument(node, "node", error) ||
      !_wy_event_element_item_check_argument(child, "child", error))
    return FALSE;
  if (record(node)->body) return invalid(error, "A node cannot have both a body and children");
  // A child of another tree would be torn out of it, and node's own root
  // (node itself included) would close a cycle.
  if (!G_NODE_IS_ROOT(child) || g_node_get_root(node) == child)
    return invalid(error, "Argument child is already part of a tree");
  append_after(node, g_node_last_child(node), child);
  return TRUE;
}

extern "C" gboolean wy_event_element_item_get_first_child(WYEventElementItem *node,
                                                          WYEventElementItem **child,
                                                          GError **error) noexcept {
  return read_into(node, "node", child, "child", error, [](auto *n) { return n->children; });
}

extern "C" gboolean wy_event_element_item_get_next_child(WYEventElementItem *child,
                                                         WYEventElementItem **next_child,
                                                         GError **error) noexcept {
  return read_into(child, "child", next_child, "next_child", error,
                   [](auto *n) { return n->next; });
}

extern "C" gboolean wy_event_element_item_get_name(const WYEventElementItem *node, gchar **name,
                                                   GError **error) noexcept {
  return read_into(node, "node", name, "name", error,
                   [](auto *n) { return wy_item_data_get_name(record(n)); });
}

extern "C" gboolean wy_event_element_item_get_name_space(const WYEventElementItem *node,
                                                         gchar **name_space,
                                                         GError **error) noexcept {
  return read_into(node, "node", name_space, "name_space", error,
                   [](auto *n) { return wy_item_data_get_name_space(record(n)); });
}

extern "C" gboolean wy_event_element_item_get_body(const WYEventElementItem *node, gchar **body,
                                                   GError **error) noexcept {
  return read_into(node, "node", body, "body", error,
                   [](auto *n) { return wy_item_data_get_body(record(n)); });
}

extern "C" gboolean wy_event_element_item_set_body(WYEventElementItem *node, const gchar *body,
                                                   GError **error) noexcept {
  if (!_wy_event_element_item_check_argument(node, "node", error)) return FALSE;
  if (node->children) return invalid(error, "A node can have either children or a body, not both");
  if (Fault f = check_body(record(node), body)) return report(f, nullptr, error);
  wy_item_data_set_body(record(node), body);
  return TRUE;
}

extern "C" gboolean wy_event_element_item_get_attributes(const WYEventElementItem *node,
                                                         GHashTable **attributes,
                                                         GError **error) noexcept {
  return read_into(node, "node", attributes, "attributes", error,
                   [](auto *n) { return wy_item_data_get_attributes(record(n)); });
}

extern "C" gboolean wy_event_element_item_set_attributes(WYEventElementItem *node,
                                                         GHashTable *attributes,
                                                         GError **error) noexcept {
  if (!_wy_event_element_item_check_argument(node, "node", error)) return FALSE;
  if (Fault f = check_attributes(record(node), attributes)) return report(f, nullptr, error);
  wy_item_data_set_attributes(record(node), attributes);
  return TRUE;
}

// ---------------------------------------------------------------------------
// XML text

extern "C" void wy_event_element_item_build_xml(const WYEventElementItem *item,
                                                GString **xml) noexcept {
  if (!item || !xml) return;
  if (!*xml) *xml = g_string_new(nullptr);
  StringOut out{*xml};
  write_xml(item, out);
}

extern "C" gchar *wy_event_element_item_to_string(const WYEventElementItem *item) noexcept {
  if (!item) return nullptr;
  GrowOut out;
  write_xml(item, out);
  return out.take();
}

gboolean wy::element_item_check_value(const WYEventElementItem *tree, const gchar *xml,
                                      const gchar *key, GError **error) noexcept {
  if (!tree) return TRUE;
  Fault fault = check_tree(tree, xml);
  return fault ? report(fault, key ? key : "", error) : TRUE;
}

gchar *wy::element_item_checked_text(const WYEventElementItem *tree, const gchar *key,
                                     GError **error) noexcept {
  GrowOut out;
  TreeCheck check(tree);
  write_xml(tree, out, check);
  if (!check.fault && out.size > WY_EVENT_ELEMENT_MAX_XML_SIZE)
    check.fault = {kTooLong, record(tree)->name};
  if (check.fault) {
    g_free(out.buffer);
    report(check.fault, key ? key : "", error);
    return nullptr;
  }
  return out.take();
}

namespace {

bool same_attributes(GHashTable *a, GHashTable *b) noexcept {
  if (!a || !b) return a == b;
  if (g_hash_table_size(a) != g_hash_table_size(b)) return false;
  GHashTableIter it;
  gpointer key, value, other;
  g_hash_table_iter_init(&it, a);
  while (g_hash_table_iter_next(&it, &key, &value))
    if (!g_hash_table_lookup_extended(b, key, nullptr, &other) ||
        g_strcmp0(static_cast<const gchar *>(value), static_cast<const gchar *>(other)) != 0)
      return false;
  return true;
}

bool same_record(const WYItemData *a, const WYItemData *b) noexcept {
  return g_strcmp0(a->name, b->name) == 0 && g_strcmp0(a->name_space, b->name_space) == 0 &&
         g_strcmp0(a->body, b->body) == 0 && same_attributes(a->attributes, b->attributes);
}

}  // namespace

// Same shape, and every node's record the same, walked in step without
// recursion.
bool wy::element_item_equal(const GNode *a, const GNode *b) noexcept {
  const GNode *const root = a;
  for (;;) {
    if (!same_record(static_cast<const WYItemData *>(a->data),
                     static_cast<const WYItemData *>(b->data)))
      return false;
    if (a->children || b->children) {
      if (!a->children || !b->children) return false;
      a = a->children;
      b = b->children;
      continue;
    }
    for (;;) {
      if (a == root) return true;
      if (!a->next != !b->next) return false;
      if (a->next) break;
      a = a->parent;
      b = b->parent;
    }
    a = a->next;
    b = b->next;
  }
}

bool wy::element_item_has_xml_text(const WYEventElementItem *item, const gchar *text) noexcept {
  if (!item || !text) return false;
  CompareOut out{text};
  write_xml(item, out);
  return out.same && out.rest.empty();
}

const gchar *wy::element_item_xml_text(const WYEventElementItem *item, const gchar *known,
                                       GCharPtr &own) noexcept {
  if (element_item_has_xml_text(item, known)) return known;
  own.reset(wy_event_element_item_to_string(item));
  return own.get();
}

// ---------------------------------------------------------------------------
// From parsed XML

extern "C" WYEventElementItem *wy_event_element_xml_builder_create_item(
    const XmlNode *node) noexcept {
  if (!node) return nullptr;
  WYEventElementItem *item = wy_event_element_item_new(node->name, node->name_space);
  if (!item) return nullptr;
  WYItemData *data = record(item);
  if (node->attributes) {
    // Filled in place rather than copied in: a later attribute of the same
    // name replaces the earlier value all the same.
    data->attributes = new_attribute_table();
    for (const GSList *link = node->attributes; link; link = link->next) {
      const auto *attribute = static_cast<const XmlNodeAttribute *>(link->data);
      if (!attribute || !attribute->name) continue;
      g_hash_table_insert(data->attributes, g_strdup(attribute->name), g_strdup(attribute->value));
    }
  }
  if (node->text) wy_item_data_set_body(data, node->text);
  return item;
}

namespace {

// The tree of received text, or NULL (the tree freed) when it holds more
// elements, or one element more attributes, than an element value may.
WYEventElementItem *within_limits(WYEventElementItem *tree) noexcept {
  guint nodes = 0;
  for (const GNode *node = tree; node;) {
    GHashTable *attributes = record(node)->attributes;
    if (++nodes > WY_EVENT_ELEMENT_MAX_NODES ||
        (attributes && g_hash_table_size(attributes) > WY_EVENT_ELEMENT_MAX_ATTRIBUTES)) {
      wy_event_element_item_free(tree);
      return nullptr;
    }
    // The next node in document order.
    if (node->children) {
      node = node->children;
      continue;
    }
    while (node != tree && !node->next) node = node->parent;
    node = node == tree ? nullptr : node->next;
  }
  return tree;
}

}  // namespace

extern "C" void wy_event_element_xml_builder(WYEventElementItem *item,
                                             const XmlNode *node) noexcept {
  if (!item || !node) return;
  // Depth first in document order, with the pending children of every level
  // on an explicit stack: whoever made the parsed tree, its depth cannot
  // exhaust the call stack. A text leaf takes no child, so the children of a
  // parsed element that has text are never built.
  struct Level {
    const GSList *next;  // the parsed child to build next
    GNode *item;
    GNode *last;  // item's last child, to append in constant time
  };
  std::vector<Level> levels;
  levels.reserve(8);
  if (!record(item)->body) levels.push_back({node->children, item, g_node_last_child(item)});
  while (!levels.empty()) {
    Level &level = levels.back();
    if (!level.next) {
      levels.pop_back();
      continue;
    }
    const auto *parsed = static_cast<const XmlNode *>(level.next->data);
    level.next = level.next->next;
    GNode *child = wy_event_element_xml_builder_create_item(parsed);
    if (!child) continue;
    append_after(level.item, level.last, child);
    level.last = child;
    if (parsed->children && !record(child)->body)
      levels.push_back({parsed->children, child, nullptr});
  }
}

namespace {

WYEventElementItem *parse_xml(const gchar *xml, bool packed) noexcept {
  // Refused before parsing: a parse costs many times the text in memory.
  if (!xml || strnlen(xml, WY_EVENT_ELEMENT_MAX_XML_SIZE + 1) > WY_EVENT_ELEMENT_MAX_XML_SIZE)
    return nullptr;
  // Text in the form the library writes, as the service hands it back, is
  // read directly; the platform parser reads everything else.
  if (WYEventElementItem *item = wy::read_written_xml(xml, packed)) return within_limits(item);
  XmlNode *parsed = xmlnode_parse_string(xml);
  if (!parsed) return nullptr;
  WYEventElementItem *item = wy_event_element_xml_builder_create_item(parsed);
  wy_event_element_xml_builder(item, parsed);
  xmlnode_free_tree(parsed);
  return within_limits(item);
}

}  // namespace

extern "C" WYEventElementItem *wy_event_element_item_parse_xml(const gchar *xml) noexcept {
  return parse_xml(xml, false);
}

WYEventElementItem *wy::element_item_parse_packed(const gchar *xml) noexcept {
  return parse_xml(xml, true);
}
