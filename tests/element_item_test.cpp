// Element item trees: building, walking, the XML text, and rebuilding from it.
#include <gtest/gtest.h>
#include <wyevent.h>
#include <xmlnode.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "value_support.h"

namespace {

// Freeing an item takes its whole subtree along. An Item should therefore hold a root; a child
// inside a tree belongs to that tree.
struct ItemFree {
  void operator()(WYEventElementItem *item) const { wy_event_element_item_free(item); }
};
using Item = std::unique_ptr<WYEventElementItem, ItemFree>;

using Attributes = std::vector<std::pair<std::string, std::string>>;

// A tree as the tests describe it. An attribute table is set when table is
// true or attributes is not empty.
struct Shape {
  // The rows use designated initialisers, which must follow the order of these members, so
  // reordering them breaks the tables.
  const char *name;
  const char *ns = nullptr;
  // nullptr leaves the item without a body, written <a/>, while "" gives it an empty one, written
  // <a></a>.
  const char *body = nullptr;
  Attributes attributes = {};
  // Needed just to ask for a table with nothing in it, which the item keeps apart from having no
  // table.
  bool table = false;
  std::vector<Shape> children = {};
};

// The caller owns the result. Of two pairs with the same name the later one stays, as in any GLib
// hash table insert.
GHashTable *new_table(const Attributes &attributes) {
  GHashTable *table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  for (const auto &[k, v] : attributes)
    g_hash_table_insert(table, g_strdup(k.c_str()), g_strdup(v.c_str()));
  return table;
}

// Unlike build() in the delivery tests, this goes through the checking setters, so a shape with a
// bad body or attribute, or with both body and children, fails its test here. Names are not
// checked at this stage, which lets rows use "" or "a&b".
Item build(const Shape &shape) {
  Item item(wy_event_element_item_new(shape.name, shape.ns));
  if (shape.table || !shape.attributes.empty()) {
    GHashTable *table = new_table(shape.attributes);
    EXPECT_TRUE(wy_event_element_item_set_attributes(item.get(), table, nullptr));
    // The setter copied the table, so this one is still ours to destroy.
    g_hash_table_destroy(table);
  }
  if (shape.body) {
    EXPECT_TRUE(wy_event_element_item_set_body(item.get(), shape.body, nullptr));
  }
  for (const Shape &child : shape.children) {
    // release() because the parent owns the child once it is added. The child arrives with its own
    // subtree already built.
    EXPECT_TRUE(wy_event_element_item_add_child(item.get(), build(child).release(), nullptr));
  }
  return item;
}

// Copies a GLib string and frees it, so a result can be compared without leaking. NULL becomes
// "(null)", which shows up as a plain mismatch.
std::string take(gchar *s) {
  std::string copy = s ? s : "(null)";
  g_free(s);
  return copy;
}

std::string text(const WYEventElementItem *item) {
  return take(wy_event_element_item_to_string(item));
}

std::string describe(WYEventElementItem *item) {
  return wytest::describe_tree(item);
}

// Takes over the error and frees it, so the caller must not touch the pointer afterwards. The
// ASSERT ends this helper alone, not the test that called it.
void expect_invalid_argument(GError *error, const char *message) {
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, WY_EVENT_ERROR, WY_EVENT_ERROR_INVALID_ARGUMENT));
  EXPECT_STREQ(error->message, message);
  g_error_free(error);
}

// --- XML text --------------------------------------------------------------

struct TextCase {
  const char *label;
  Shape tree;
  const char *xml;
};

// Rows print as their names: GoogleTest would print their bytes, padding
// included, which valgrind reports as reads of uninitialised memory.
void PrintTo(const TextCase &c, std::ostream *os) {
  *os << c.label;
}

// The plain TEST(XmlText, ...) tests further down share the name without clashing, because
// GoogleTest registers the parameterised ones as Cases/XmlText.
class XmlText : public testing::TestWithParam<TextCase> {};

TEST_P(XmlText, IsWrittenExactly) {
  Item item = build(GetParam().tree);
  EXPECT_EQ(text(item.get()), GetParam().xml);
}

// No element here has more than one attribute, since several are written in hash table order and
// no literal could foresee that. Quotes are escaped in attributes but not in bodies. A parser
// would turn a raw carriage return into a line feed, and raw tabs or line ends in an attribute
// into spaces, so those are written as references: "\t\r\n" becomes &#9;&#13;&#10; in an
// attribute, while in a body just the carriage return becomes &#13;.
const TextCase kTextCases[] = {
    {"single", {.name = "a"}, "<a/>"},
    {"namespace", {.name = "a", .ns = "tt"}, "<tt:a/>"},
    {"empty_namespace", {.name = "a", .ns = ""}, "<a/>"},
    {"empty_name", {.name = ""}, "</>"},
    {"empty_body", {.name = "a", .body = ""}, "<a></a>"},
    {"body", {.name = "a", .ns = "tt", .body = "1"}, "<tt:a>1</tt:a>"},
    {"empty_table", {.name = "a", .table = true}, "<a/>"},
    {"attribute", {.name = "a", .attributes = {{"k", "v"}}}, "<a k=\"v\"/>"},
    {"tree",
     {.name = "a",
      .ns = "tt",
      .attributes = {{"k", "v"}},
      .children = {{.name = "b", .body = "1"}, {.name = "c"}}},
     "<tt:a k=\"v\"><b>1</b><c/></tt:a>"},
    {"child_order",
     {.name = "r", .children = {{.name = "z"}, {.name = "a"}, {.name = "m"}}},
     "<r><z/><a/><m/></r>"},
    {"nested",
     {.name = "r",
      .children =
          {{.name = "a", .ns = "x", .children = {{.name = "b", .children = {{.name = "c"}}}}},
           {.name = "d", .body = "t"}}},
     "<r><x:a><b><c/></b></x:a><d>t</d></r>"},
    {"body_markup",
     {.name = "a", .body = "1<2 & 3>2 \"q\" 'a'"},
     "<a>1&lt;2 &amp; 3&gt;2 \"q\" 'a'</a>"},
    {"entity_lookalike", {.name = "a", .body = "&amp;"}, "<a>&amp;amp;</a>"},
    {"attribute_markup",
     {.name = "a", .attributes = {{"k", "\" x=\"<&>'"}}},
     "<a k=\"&quot; x=&quot;&lt;&amp;&gt;'\"/>"},
    {"names_unchanged", {.name = "a&b", .ns = "n<s"}, "<n<s:a&b/>"},
    {"line_ends_in_body", {.name = "a", .body = " \xc3\xa9\t\r\n "}, "<a> \xc3\xa9\t&#13;\n </a>"},
    {"line_ends_in_attribute",
     {.name = "a", .attributes = {{"k", "\t\r\n"}}},
     "<a k=\"&#9;&#13;&#10;\"/>"},
};

// The labels become test names, so they are limited to letters, digits and underscores and have to
// be unique within the table.
INSTANTIATE_TEST_SUITE_P(Cases, XmlText, testing::ValuesIn(kTextCases),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(XmlText, AttributesFollowTheTableOrder) {
  Item item = build({.name = "a", .attributes = {{"k1", "1"}, {"k2", "2"}, {"k3", "3"}}});
  // Whatever order the table yields is the order written; nothing sorts.
  std::string expected = "<a";
  GHashTableIter it;
  gpointer k, v;
  // Walks the item's own table rather than one built from the same pairs, whose order might
  // differ. The values need no escaping, so they can be joined as they are.
  g_hash_table_iter_init(&it, static_cast<WYItemData *>(item->data)->attributes);
  while (g_hash_table_iter_next(&it, &k, &v))
    expected += std::string(" ") + static_cast<char *>(k) + "=\"" + static_cast<char *>(v) + "\"";
  EXPECT_EQ(text(item.get()), expected + "/>");
}

TEST(XmlText, IsAppendedToTheCallersString) {
  Item item = build({.name = "a", .children = {{.name = "b"}}});
  GString *xml = g_string_new("prefix:");
  wy_event_element_item_build_xml(item.get(), &xml);
  // The second call appends behind the first: the caller's prefix and the earlier text must both
  // survive.
  wy_event_element_item_build_xml(item->children, &xml);
  EXPECT_STREQ(xml->str, "prefix:<a><b/></a><b/>");
  g_string_free(xml, TRUE);
}

TEST(XmlText, OfAChildIsItsSubtreeAlone) {
  Item item =
      build({.name = "a", .children = {{.name = "b", .children = {{.name = "c"}}}, {.name = "d"}}});
  // b has a parent and a sibling, so a walk that climbs back up has to stop at the item it started
  // from, or <d/> and </a> would follow.
  EXPECT_EQ(text(item->children), "<b><c/></b>");
  EXPECT_EQ(text(item->children->next), "<d/>");
}

TEST(XmlText, NullItemWritesNothing) {
  EXPECT_EQ(wy_event_element_item_to_string(nullptr), nullptr);
  // With no item there is nothing to write, so the call must not create a string either.
  GString *xml = nullptr;
  wy_event_element_item_build_xml(nullptr, &xml);
  EXPECT_EQ(xml, nullptr);
}

// --- Argument checks -------------------------------------------------------

struct ArgumentCase {
  const char *label;
  // Gets the node <a k="v"><b/></a> and an error location that may be NULL. It runs twice on the
  // same node, so it has to fail the same way both times.
  std::function<gboolean(WYEventElementItem *node, GError **error)> call;
  const char *message;
};

void PrintTo(const ArgumentCase &c, std::ostream *os) {
  *os << c.label;
}

class Arguments : public testing::TestWithParam<ArgumentCase> {};

// Each failed call reports exactly one error, and leaves the node as it was.
TEST_P(Arguments, AreCheckedInOrder) {
  // The node has an attribute and a child but no body, which is what the rows on the body rule and
  // on children already in a tree rely on.
  Item node = build({.name = "a", .attributes = {{"k", "v"}}, .children = {{.name = "b"}}});
  const std::string before = describe(node.get());
  GError *error = nullptr;
  EXPECT_FALSE(GetParam().call(node.get(), &error));
  expect_invalid_argument(error, GetParam().message);
  // Callers may pass NULL for the error, so the failure path must not write through it.
  EXPECT_FALSE(GetParam().call(node.get(), nullptr));
  EXPECT_EQ(describe(node.get()), before);
}

// Out-locations that hold this must still hold it after a failed call.
gpointer const kUntouched = reinterpret_cast<gpointer>(0x1);

// A read given a NULL node, or else a NULL out-location.
template <class Node, class T>
std::function<gboolean(WYEventElementItem *, GError **)> getter(gboolean (*get)(Node *, T **,
                                                                                GError **),
                                                                bool null_node) {
  // The template takes the node and value types from the getter's own signature, so one helper
  // serves getters that return items, strings and tables.
  return [get, null_node](WYEventElementItem *node, GError **error) {
    T *out = static_cast<T *>(kUntouched);
    // Exactly one argument is bad: either the node is NULL and the out-location real, or the other
    // way round.
    gboolean ok = null_node ? get(nullptr, &out, error) : get(node, nullptr, error);
    // Counts in the NULL node case, where the getter had the address of out and must not have
    // stored anything in it.
    EXPECT_EQ(out, kUntouched);
    return ok;
  };
}

// Sets a table of attributes on the node.
std::function<gboolean(WYEventElementItem *, GError **)> attributes_setter(Attributes attributes) {
  // Captures the pairs by value, as the function outlives the argument. The table is made anew for
  // each of the two calls and destroyed whatever the result, since the setter takes no ownership.
  return [attributes](WYEventElementItem *node, GError **error) {
    GHashTable *table = new_table(attributes);
    gboolean ok = wy_event_element_item_set_attributes(node, table, error);
    g_hash_table_destroy(table);
    return ok;
  };
}

// The names have to differ, or the table would hold fewer entries than count; 1001 is the first
// count refused.
Attributes numbered_attributes(int count) {
  Attributes out;
  for (int i = 0; i < count; ++i) out.emplace_back(wytest::numbered("k", i), "v");
  return out;
}

// With two bad arguments the first parameter is the one reported, as add_child_both and both_null
// show. The messages use the C functions' parameter names, which is why get_next_child calls its
// node "child". One bad pair refuses a whole attribute table: the good "ok" pair must not reach
// the node either.
const ArgumentCase kArgumentCases[] = {
    {"check",
     [](auto *, GError **e) { return _wy_event_element_item_check_argument(nullptr, "x", e); },
     "Argument x is not initialized"},
    {"add_child_node",
     [](auto *n, GError **e) { return wy_event_element_item_add_child(nullptr, n, e); },
     "Argument node is not initialized"},
    {"add_child_child",
     [](auto *n, GError **e) { return wy_event_element_item_add_child(n, nullptr, e); },
     "Argument child is not initialized"},
    {"add_child_both",
     [](auto *, GError **e) { return wy_event_element_item_add_child(nullptr, nullptr, e); },
     "Argument node is not initialized"},
    {"first_child_node", getter(wy_event_element_item_get_first_child, true),
     "Argument node is not initialized"},
    {"first_child_out", getter(wy_event_element_item_get_first_child, false),
     "Argument child is not initialized"},
    {"next_child_child", getter(wy_event_element_item_get_next_child, true),
     "Argument child is not initialized"},
    {"next_child_out", getter(wy_event_element_item_get_next_child, false),
     "Argument next_child is not initialized"},
    {"name_node", getter(wy_event_element_item_get_name, true), "Argument node is not initialized"},
    {"name_out", getter(wy_event_element_item_get_name, false), "Argument name is not initialized"},
    {"name_space_node", getter(wy_event_element_item_get_name_space, true),
     "Argument node is not initialized"},
    {"name_space_out", getter(wy_event_element_item_get_name_space, false),
     "Argument name_space is not initialized"},
    {"body_node", getter(wy_event_element_item_get_body, true), "Argument node is not initialized"},
    {"body_out", getter(wy_event_element_item_get_body, false), "Argument body is not initialized"},
    {"attributes_node", getter(wy_event_element_item_get_attributes, true),
     "Argument node is not initialized"},
    {"attributes_out", getter(wy_event_element_item_get_attributes, false),
     "Argument attributes is not initialized"},
    {"both_null",
     [](auto *, GError **e) { return wy_event_element_item_get_name(nullptr, nullptr, e); },
     "Argument node is not initialized"},
    {"set_body_node",
     [](auto *, GError **e) { return wy_event_element_item_set_body(nullptr, "x", e); },
     "Argument node is not initialized"},
    {"set_attributes_node",
     [](auto *, GError **e) { return wy_event_element_item_set_attributes(nullptr, nullptr, e); },
     "Argument node is not initialized"},
    {"set_body_on_parent",
     [](auto *n, GError **e) { return wy_event_element_item_set_body(n, "x", e); },
     "A node can have either children or a body, not both"},
    {"remove_body_of_parent",
     [](auto *n, GError **e) { return wy_event_element_item_set_body(n, nullptr, e); },
     "A node can have either children or a body, not both"},
    {"add_child_to_body",
     [](auto *, GError **e) {
       // An empty body is still a body, so it keeps children out just as text would.
       Item leaf = build({.name = "l", .body = ""});
       Item child(wy_event_element_item_new("c", nullptr));
       // Passes get(), not release(): the add is refused, so the child stays with its Item and is
       // freed there.
       return wy_event_element_item_add_child(leaf.get(), child.get(), e);
     },
     "A node cannot have both a body and children"},
    {"add_own_child",
     [](auto *n, GError **e) { return wy_event_element_item_add_child(n, n->children, e); },
     "Argument child is already part of a tree"},
    {"add_itself", [](auto *n, GError **e) { return wy_event_element_item_add_child(n, n, e); },
     "Argument child is already part of a tree"},
    {"add_root_below_itself",
     [](auto *n, GError **e) { return wy_event_element_item_add_child(n->children, n, e); },
     "Argument child is already part of a tree"},
    {"add_child_of_other_tree",
     [](auto *n, GError **e) {
       // The child must still be part of its old tree after the refusal, so the row looks at that
       // tree itself; the test compares just the node it passed in.
       Item other = build({.name = "o", .children = {{.name = "p"}}});
       gboolean ok = wy_event_element_item_add_child(n, other->children, e);
       EXPECT_EQ(text(other.get()), "<o><p/></o>");
       return ok;
     },
     "Argument child is already part of a tree"},
    {"set_body_not_utf8",
     [](auto *, GError **e) {
       Item leaf = build({.name = "l", .body = "x"});
       gboolean ok = wy_event_element_item_set_body(leaf.get(), "a\xff", e);
       // The old body survives, so the new one has to be checked before the old one is released.
       // The leaf is local to the row and has to be compared here.
       EXPECT_EQ(text(leaf.get()), "<l>x</l>");
       return ok;
     },
     "Invalid body of element: l"},
    {"set_body_control_character",
     [](auto *, GError **e) {
       // A control character is valid UTF-8, so this needs the check for XML characters.
       Item leaf = build({.name = "l"});
       return wy_event_element_item_set_body(leaf.get(), "\x1b[0m", e);
     },
     "Invalid body of element: l"},
    {"set_attribute_name_with_markup", attributes_setter({{"x=\"1\" y", "v"}}),
     "Invalid attribute name: x=\"1\" y"},
    {"set_attribute_value_not_utf8", attributes_setter({{"ok", "v"}, {"k", "\xc3"}}),
     "Invalid value of attribute: k"},
    {"set_too_many_attributes", attributes_setter(numbered_attributes(1001)),
     "Element a has more than 1000 attributes"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Arguments, testing::ValuesIn(kArgumentCases),
                         [](const auto &info) { return std::string(info.param.label); });

// The refused child stays the caller's, whole, and the leaf as it was.
TEST(BodyRule, RefusedChildStaysTheCallers) {
  Item leaf = build({.name = "a", .body = ""});
  Item child = build({.name = "c", .children = {{.name = "d"}}});
  GError *error = nullptr;
  // get() and not release(), as a refused child is not taken over and its Item still has to free
  // it.
  EXPECT_FALSE(wy_event_element_item_add_child(leaf.get(), child.get(), &error));
  expect_invalid_argument(error, "A node cannot have both a body and children");
  // The macro tests parent and both sibling links, so a child that was partly linked in before the
  // refusal would fail.
  EXPECT_TRUE(G_NODE_IS_ROOT(child.get()));
  EXPECT_EQ(text(leaf.get()), "<a></a>");
  EXPECT_EQ(text(child.get()), "<c><d/></c>");
}

TEST(BodyRule, NodeTakesChildrenAgainOnceItsBodyIsRemoved) {
  Item node = build({.name = "a", .body = "x"});
  ASSERT_TRUE(wy_event_element_item_set_body(node.get(), nullptr, nullptr));
  // <a/> and not <a></a>: setting NULL removes the body rather than emptying it, and it is the
  // removal that lets children in.
  EXPECT_EQ(text(node.get()), "<a/>");
  ASSERT_TRUE(wy_event_element_item_add_child(node.get(), wy_event_element_item_new("b", nullptr),
                                              nullptr));
  EXPECT_EQ(text(node.get()), "<a><b/></a>");
}

TEST(BodyRule, BodyIsReplaced) {
  Item node = build({.name = "a", .body = "x"});
  ASSERT_TRUE(wy_event_element_item_set_body(node.get(), "y", nullptr));
  EXPECT_EQ(text(node.get()), "<a>y</a>");
}

TEST(Tree, RootOfAnotherTreeIsAdoptedWhole) {
  Item root = build({.name = "a", .children = {{.name = "b"}}});
  Item other = build({.name = "o", .children = {{.name = "p"}}});
  // other can be adopted because it is a root; a child inside a tree is refused. It goes below b,
  // not below the root, and brings p along.
  ASSERT_TRUE(wy_event_element_item_add_child(root->children, other.release(), nullptr));
  EXPECT_EQ(text(root.get()), "<a><b><o><p/></o></b></a>");
}

// --- Reading back ----------------------------------------------------------

TEST(Read, NameNamespaceAndBodyAreCopies) {
  Item node = build({.name = "a", .ns = "tt", .body = "1"});
  gchar *name = nullptr, *ns = nullptr, *body = nullptr;
  // Each getter hands out a string the caller has to free, which take() does below.
  ASSERT_TRUE(wy_event_element_item_get_name(node.get(), &name, nullptr));
  ASSERT_TRUE(wy_event_element_item_get_name_space(node.get(), &ns, nullptr));
  ASSERT_TRUE(wy_event_element_item_get_body(node.get(), &body, nullptr));
  EXPECT_EQ(take(name), "a");
  EXPECT_EQ(take(ns), "tt");
  EXPECT_EQ(take(body), "1");
  // A second read gives fresh strings: freeing the first ones broke nothing.
  EXPECT_EQ(text(node.get()), "<tt:a>1</tt:a>");
}

TEST(Read, NullAndEmptyNamespaceAreAlike) {
  // The cast gives both list entries the same type, without which the loop's list could not be
  // deduced.
  for (const char *ns : {static_cast<const char *>(nullptr), ""}) {
    Item node(wy_event_element_item_new("a", ns));
    // Starts as a value that is not NULL, so a getter that succeeds without storing anything is
    // caught.
    gchar *out = static_cast<gchar *>(kUntouched);
    ASSERT_TRUE(wy_event_element_item_get_name_space(node.get(), &out, nullptr));
    EXPECT_EQ(out, nullptr);
    // The record holds "" for either input, and the getter turns that into NULL.
    EXPECT_STREQ(static_cast<WYItemData *>(node->data)->name_space, "");
  }
}

TEST(Read, MissingBodyReadsAsNull) {
  Item node = build({.name = "a"});
  gchar *body = static_cast<gchar *>(kUntouched);
  // A missing body is a success with NULL, not an error, so callers have to look at the pointer
  // and not just at the result.
  ASSERT_TRUE(wy_event_element_item_get_body(node.get(), &body, nullptr));
  EXPECT_EQ(body, nullptr);
}

struct TableCase {
  const char *label;
  std::function<void(WYEventElementItem *)> set;
  // Whether the getter should return a table once set has run. The test expects such a table to be
  // empty, so a row must not leave attributes behind.
  bool has_table;
};

void PrintTo(const TableCase &c, std::ostream *os) {
  *os << c.label;
}

class AttributeTable : public testing::TestWithParam<TableCase> {};

TEST_P(AttributeTable, ComesBackAsSet) {
  Item node(wy_event_element_item_new("a", nullptr));
  GetParam().set(node.get());
  GHashTable *table = reinterpret_cast<GHashTable *>(kUntouched);
  ASSERT_TRUE(wy_event_element_item_get_attributes(node.get(), &table, nullptr));
  if (!GetParam().has_table) {
    EXPECT_EQ(table, nullptr);
  } else {
    ASSERT_NE(table, nullptr);
    // Got an empty table, not NULL: the two cases stay apart for the reader, though both are
    // written <a/>.
    EXPECT_EQ(g_hash_table_size(table), 0u);
    g_hash_table_destroy(table);
  }
  EXPECT_EQ(text(node.get()), "<a/>");
}

// In the last row NULL drops an existing table altogether, so it reads back like one that was
// never set. An empty table reads back as a table.
const TableCase kTableCases[] = {
    {"never_set", [](WYEventElementItem *) {}, false},
    {"set_null",
     [](WYEventElementItem *n) { wy_event_element_item_set_attributes(n, nullptr, nullptr); },
     false},
    {"set_empty",
     [](WYEventElementItem *n) {
       GHashTable *t = new_table({});
       wy_event_element_item_set_attributes(n, t, nullptr);
       g_hash_table_destroy(t);
     },
     true},
    {"removed",
     [](WYEventElementItem *n) {
       GHashTable *t = new_table({{"k", "v"}});
       wy_event_element_item_set_attributes(n, t, nullptr);
       g_hash_table_destroy(t);
       wy_event_element_item_set_attributes(n, nullptr, nullptr);
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, AttributeTable, testing::ValuesIn(kTableCases),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(Read, AttributeTablesNeverChangeHands) {
  GHashTable *mine = new_table({{"k", "v"}});
  Item node(wy_event_element_item_new("a", nullptr));
  ASSERT_TRUE(wy_event_element_item_set_attributes(node.get(), mine, nullptr));
  // Changed and then destroyed after the set call, so the item's text below can be right only if
  // keys and values were copied.
  g_hash_table_insert(mine, g_strdup("later"), g_strdup("x"));
  g_hash_table_destroy(mine);

  GHashTable *got = nullptr;
  ASSERT_TRUE(wy_event_element_item_get_attributes(node.get(), &got, nullptr));
  EXPECT_STREQ(static_cast<const char *>(g_hash_table_lookup(got, "k")), "v");
  // The table read back is a copy as well: changing it must not reach the item, and the reader has
  // to destroy it.
  g_hash_table_insert(got, g_strdup("k"), g_strdup("changed"));
  g_hash_table_destroy(got);
  EXPECT_EQ(text(node.get()), "<a k=\"v\"/>");

  // Setting a table replaces the whole previous one.
  GHashTable *other = new_table({{"j", "w"}});
  ASSERT_TRUE(wy_event_element_item_set_attributes(node.get(), other, nullptr));
  g_hash_table_destroy(other);
  // k is gone, so the new table was not merged into the old one.
  EXPECT_EQ(text(node.get()), "<a j=\"w\"/>");
}

TEST(Walk, VisitsChildrenInOrder) {
  Item root = build({.name = "r", .children = {{.name = "a"}, {.name = "b"}, {.name = "c"}}});
  std::string names;
  WYEventElementItem *child = nullptr;
  ASSERT_TRUE(wy_event_element_item_get_first_child(root.get(), &child, nullptr));
  while (child) {
    gchar *name = nullptr;
    wy_event_element_item_get_name(child, &name, nullptr);
    names += take(name);
    // The same variable is the argument and the out-location, which works because the pointer is
    // passed by value. After the last sibling the call succeeds with NULL, and that ends the loop.
    ASSERT_TRUE(wy_event_element_item_get_next_child(child, &child, nullptr));
  }
  EXPECT_EQ(names, "abc");
  // The first child a is a leaf, and asking it for a child succeeds with NULL rather than failing.
  ASSERT_TRUE(wy_event_element_item_get_first_child(root->children, &child, nullptr));
  EXPECT_EQ(child, nullptr);
}

// --- Lifetime --------------------------------------------------------------

TEST(Lifetime, NewWithoutNameGivesNull) {
  // An item needs a name; a namespace alone does not make one. Free and copy accept NULL, so
  // callers can pass a failed result on.
  EXPECT_EQ(wy_event_element_item_new(nullptr, "tt"), nullptr);
  wy_event_element_item_free(nullptr);
  EXPECT_EQ(wy_event_element_item_copy(nullptr), nullptr);
}

TEST(Lifetime, FreeingAChildRemovesItFromItsParent) {
  Item root =
      build({.name = "a", .children = {{.name = "b", .children = {{.name = "x"}}}, {.name = "c"}}});
  // Frees b and x while a still links to them, so the free has to unlink b first. c then becomes
  // the first child, which the second free relies on.
  wy_event_element_item_free(root->children);
  EXPECT_EQ(text(root.get()), "<a><c/></a>");
  wy_event_element_item_free(root->children);
  EXPECT_EQ(text(root.get()), "<a/>");
  // With the last child gone the node takes a body again, so the rule looks at the present
  // children and not at past ones.
  ASSERT_TRUE(wy_event_element_item_set_body(root.get(), "t", nullptr));
  EXPECT_EQ(text(root.get()), "<a>t</a>");
}

TEST(Lifetime, CopyIsDeepAndIndependent) {
  // Covers a namespace, attributes, a body next to an empty table, and two levels of children, so
  // that a copy which drops one of them shows.
  const Shape shape = {.name = "a",
                       .ns = "tt",
                       .attributes = {{"k", "v"}},
                       .children = {{.name = "b", .body = "1", .table = true},
                                    {.name = "c", .children = {{.name = "d"}, {.name = "e"}}}}};
  Item original = build(shape);
  const std::string before = describe(original.get());
  Item copy(wy_event_element_item_copy(original.get()));
  EXPECT_EQ(describe(copy.get()), before);
  EXPECT_EQ(text(copy.get()), text(original.get()));

  // Three changes to the copy: a child's body, a whole subtree and the root's table. If the copy
  // shared memory with the original, the original would change too.
  ASSERT_TRUE(wy_event_element_item_set_body(copy->children, "2", nullptr));
  wy_event_element_item_free(g_node_last_child(copy.get()));
  ASSERT_TRUE(wy_event_element_item_set_attributes(copy.get(), nullptr, nullptr));
  EXPECT_EQ(describe(original.get()), before);
}

TEST(Lifetime, CopyOfAChildIsARoot) {
  Item root =
      build({.name = "a", .children = {{.name = "b", .children = {{.name = "c"}}}, {.name = "d"}}});
  Item copy(wy_event_element_item_copy(root->children));
  // The copy keeps no link to the parent or to the sibling d, so it can be freed or adopted by
  // itself.
  EXPECT_TRUE(G_NODE_IS_ROOT(copy.get()));
  EXPECT_EQ(text(copy.get()), "<b><c/></b>");
}

// An application may build a tree of any depth; no walk may recurse on it.
TEST(Lifetime, VeryDeepTreeIsWrittenCopiedAndFreed) {
  // So many levels that a walk using a stack frame for each would overflow an ordinary stack.
  constexpr int kDepth = 200000;
  Item root(wy_event_element_item_new("n", nullptr));
  ASSERT_TRUE(wy_event_element_item_set_body(root.get(), "x", nullptr));
  // Wraps the tree from the innermost node outward, in a loop because build() recurses.
  for (int i = 1; i < kDepth; ++i) {
    WYEventElementItem *parent = wy_event_element_item_new("n", nullptr);
    ASSERT_TRUE(wy_event_element_item_add_child(parent, root.release(), nullptr));
    // root is empty after release(), so reset() frees nothing and just takes the new parent.
    root.reset(parent);
  }
  const std::string xml = text(root.get());
  // Each of the 199999 outer levels writes the 7 bytes of <n></n>, and the innermost writes 8 with
  // its x: 1400001 in all.
  ASSERT_EQ(xml.size(), 7u * kDepth + 1);
  EXPECT_EQ(xml.compare(0, 6, "<n><n>"), 0);
  // The innermost element starts after 199999 opening tags of 3 bytes, at offset 599997.
  EXPECT_EQ(xml.compare(3 * (kDepth - 1), 8, "<n>x</n>"), 0);
  EXPECT_EQ(xml.compare(xml.size() - 8, 8, "</n></n>"), 0);
  // The copy is one more walk over the full depth, and so are the frees of both trees at the end
  // of the test.
  Item copy(wy_event_element_item_copy(root.get()));
  EXPECT_EQ(text(copy.get()), xml);
}

// --- Records ---------------------------------------------------------------

TEST(ItemData, CopyHoldsItsOwnStrings) {
  WYItemData *data = wy_item_data_new("a", "tt");
  GHashTable *table = new_table({{"k", "v"}});
  wy_item_data_set_attributes(data, table);
  // The record took a copy of the table, as the lookup in the copied record below relies on.
  g_hash_table_destroy(table);
  wy_item_data_set_body(data, "b");
  WYItemData *copy = wy_item_data_copy(data);
  // The source goes before the copy is read, so a string shared by the two would be read after its
  // free.
  wy_item_data_free(data);
  EXPECT_STREQ(copy->name, "a");
  EXPECT_STREQ(copy->name_space, "tt");
  EXPECT_STREQ(copy->body, "b");
  EXPECT_STREQ(static_cast<const char *>(g_hash_table_lookup(copy->attributes, "k")), "v");
  // Sets the body to the very string the record holds: the setter has to duplicate the new value
  // before it frees the old one.
  wy_item_data_set_body(copy, copy->body);
  EXPECT_STREQ(copy->body, "b");
  wy_item_data_set_body(copy, nullptr);
  EXPECT_EQ(copy->body, nullptr);
  wy_item_data_free(copy);

  EXPECT_EQ(wy_item_data_copy(nullptr), nullptr);
  wy_item_data_free(nullptr);
}

TEST(ItemData, NullNamesStayNull) {
  // A bare record accepts a NULL name, whereas wy_event_element_item_new gives no item at all
  // without one.
  WYItemData *data = wy_item_data_new(nullptr, nullptr);
  EXPECT_EQ(data->name, nullptr);
  EXPECT_EQ(wy_item_data_get_name(data), nullptr);
  EXPECT_EQ(wy_item_data_get_name_space(data), nullptr);
  EXPECT_EQ(wy_item_data_get_attributes(data), nullptr);
  wy_item_data_free(data);
}

// Every string of a record is an ordinary GLib string: an application may
// replace one with g_free and g_strdup, and the record's free takes the new one.
TEST(ItemData, StringFieldsMayBeReplaced) {
  const std::string long_name(5000, 'n');
  // A short, an empty and a very long name take the same steps, so storage that depended on a
  // name's length would be caught by the g_free calls.
  for (const char *name : {"a", "", long_name.c_str()}) {
    WYEventElementItem *item = wy_event_element_item_new(name, "tt");
    auto *data = static_cast<WYItemData *>(item->data);
    g_free(data->name_space);
    data->name_space = g_strdup("x");
    g_free(data->name);
    data->name = g_strdup("b");
    // The writer reads the fields as they are now, so it must not rely on anything remembered
    // about the old strings, such as their lengths.
    EXPECT_EQ(text(item), "<x:b/>");
    wy_event_element_item_free(item);

    WYItemData *record = wy_item_data_new(name, nullptr);
    g_free(record->name);
    record->name = g_strdup("c");
    record->name_space = g_strdup("y");
    record->body = g_strdup("z");
    // Releases three strings that were put in by hand, past the setters.
    wy_item_data_free(record);
  }
}

// --- From XML text ---------------------------------------------------------

Item parse(const std::string &xml) {
  // Rejected text gives an empty Item, so tests can compare the result with nullptr.
  return Item(wy_event_element_item_parse_xml(xml.c_str()));
}

struct RoundTripCase {
  const char *label;
  Shape tree;
};

void PrintTo(const RoundTripCase &c, std::ostream *os) {
  *os << c.label;
}

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

// Whatever a tree holds comes back from its text: names, namespaces, every
// attribute and body byte for byte, and the child order.
TEST_P(RoundTrip, TextGivesBackAnEqualTree) {
  Item original = build(GetParam().tree);
  const std::string xml = text(original.get());
  Item parsed = parse(xml);
  ASSERT_NE(parsed, nullptr) << xml;
  // Compares the trees and not their texts, since something the writer leaves out would be missing
  // from both texts alike.
  EXPECT_EQ(describe(parsed.get()), describe(original.get())) << xml;
}

// The body "&amp;" is written &amp;amp; and has to come back as the same five characters, so
// escaping is undone exactly once. Blank bodies such as "  " are kept, although blanks between
// elements are dropped as layout. An empty body next to a missing one shows that the text keeps
// the two apart.
const RoundTripCase kRoundTripCases[] = {
    {"tree",
     {.name = "a",
      .ns = "tt",
      .attributes = {{"k", "v"}},
      .children = {{.name = "b", .body = "1"}, {.name = "c"}}}},
    {"markup_in_bodies",
     {.name = "r",
      .children = {{.name = "a", .body = "1<2 & 3>2"},
                   {.name = "b", .body = "&amp; &#60; &unknown;"},
                   {.name = "c", .body = "\"double\" 'single' ]]> <!-- -->"},
                   {.name = "d", .body = "<x:y k=\"v\"/>"}}}},
    {"markup_in_attributes",
     {.name = "a",
      .attributes = {{"q", "say \"hi\""},
                     {"inject", "x\" evil=\"1"},
                     {"m", "<&>'"},
                     {"empty", ""},
                     {"ref", "&quot;"}}}},
    {"white_space_kept",
     {.name = "r",
      .children = {{.name = "a", .body = "  "},
                   {.name = "b", .body = " lead and trail "},
                   {.name = "c", .body = "l1\nl2\r\nl3\rl4\tt"},
                   {.name = "d", .attributes = {{"k", " \t\n\r x \r\n"}}}}}},
    {"empty_body", {.name = "r", .children = {{.name = "a", .body = ""}, {.name = "b"}}}},
    {"utf8", {.name = "r", .body = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}},
    {"namespaces",
     {.name = "a",
      .ns = "tt",
      .children = {{.name = "b", .ns = "x"}, {.name = "c"}, {.name = "d", .ns = "tt"}}}},
    {"nested",
     {.name = "r",
      .children = {{.name = "a",
                    .attributes = {{"i", "1"}},
                    .children = {{.name = "b", .children = {{.name = "c", .body = "deep"}}},
                                 {.name = "e"}}},
                   {.name = "f", .body = "t"}}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, RoundTrip, testing::ValuesIn(kRoundTripCases),
                         [](const auto &info) { return std::string(info.param.label); });

struct FromTextCase {
  const char *label;
  const char *xml;
  const char *written;  // the rebuilt tree's own text
};

void PrintTo(const FromTextCase &c, std::ostream *os) {
  *os << c.label;
}

class FromText : public testing::TestWithParam<FromTextCase> {};

// The result is compared with text in the writer's own form, which may differ from the input:
// double quotes, escaped characters and no layout.
TEST_P(FromText, RebuildsTheTree) {
  Item item = parse(GetParam().xml);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(text(item.get()), GetParam().written);
}

// Of two attributes with the same name the later stays, as both go into one table. An item cannot
// hold text and children together, so in <r>x<b><c/></b>y</r> the pieces join to "xy" and b goes
// with its subtree. Blanks that merely separate elements do not count as text and drop nothing.
// CDATA becomes an ordinary body and is escaped when written.
const FromTextCase kFromTextCases[] = {
    {"later_duplicate_wins", "<a k='1' k='2'/>", "<a k=\"2\"/>"},
    {"text_leaf_drops_children", "<r>x<b><c/></b>y</r>", "<r>xy</r>"},
    {"layout_is_no_text", "<r>\n  <a>1</a>\n  <b/>\n</r>", "<r><a>1</a><b/></r>"},
    {"empty_body", "<a></a>", "<a></a>"},
    {"no_body", "<a/>", "<a/>"},
    {"references", "<tt:a k='&apos;&#x41;'>&lt;&#65;&gt;</tt:a>",
     "<tt:a k=\"'A\">&lt;A&gt;</tt:a>"},
    {"cdata", "<a><![CDATA[1<2]]></a>", "<a>1&lt;2</a>"},
    {"prolog", "<?xml version=\"1.0\"?>\n<a/>\n", "<a/>"},
};

INSTANTIATE_TEST_SUITE_P(Cases, FromText, testing::ValuesIn(kFromTextCases),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(FromText, ElementWithoutAttributesHasNoTable) {
  Item item = parse("<a><b k='v'/></a>");
  GHashTable *table = static_cast<GHashTable *>(kUntouched);
  ASSERT_TRUE(wy_event_element_item_get_attributes(item.get(), &table, nullptr));
  // NULL and not an empty table, so a parsed element without attributes reads like one that never
  // had them set.
  EXPECT_EQ(table, nullptr);
  ASSERT_TRUE(wy_event_element_item_get_attributes(item->children, &table, nullptr));
  ASSERT_NE(table, nullptr);
  g_hash_table_destroy(table);
}

TEST(FromText, RejectedTextGivesNull) {
  EXPECT_EQ(wy_event_element_item_parse_xml(nullptr), nullptr);
  // In order: no text, an unclosed element, two roots, a raw < in a body, a stray quote after a
  // value, and text without an element.
  for (const char *xml : {"", "<a>", "<a/><b/>", "<a>1<2</a>", "<a k=\"\"\"/>", "a"})
    EXPECT_EQ(parse(xml), nullptr) << xml;
}

// Text and trees beyond the limits of an element value give no tree, and a
// huge text is refused before it is parsed.
TEST(FromText, SizeElementsAndAttributesAreBounded) {
  // The 7 bytes taken off are <a> and </a>, so the text is exactly as long as the limit allows.
  const std::string longest = "<a>" + std::string(WY_EVENT_ELEMENT_MAX_XML_SIZE - 7, 'w') + "</a>";
  EXPECT_NE(parse(longest), nullptr);
  // One trailing space would not change the tree, but the limit counts the bytes of the text.
  EXPECT_EQ(parse(longest + " "), nullptr);

  std::string huge = "<r>";
  // Each round adds the 4 bytes of <b/>; 2621440 rounds make 10485760 bytes, forty times the text
  // limit.
  for (int i = 0; i < 10 * 1024 * 1024 / 4; ++i) huge += "<b/>";
  EXPECT_EQ(parse(huge + "</r>"), nullptr);

  auto children = [](int n) {
    std::string xml = "<r>";
    for (int i = 0; i < n; ++i) xml += "<b/>";
    return xml + "</r>";
  };
  // One less than the limit, as the root counts as an element too. At 4 bytes per child the text
  // is about 40000 bytes, so the element limit decides here and not the size.
  Item most = parse(children(WY_EVENT_ELEMENT_MAX_NODES - 1));
  ASSERT_NE(most, nullptr);
  EXPECT_EQ(g_node_n_nodes(most.get(), G_TRAVERSE_ALL), guint{WY_EVENT_ELEMENT_MAX_NODES});
  EXPECT_EQ(parse(children(WY_EVENT_ELEMENT_MAX_NODES)), nullptr);

  auto attributes = [](int n) {
    std::string xml;
    // The space in front of the name separates the attributes, so the result can follow directly
    // after "<a".
    for (int i = 0; i < n; ++i) (xml += wytest::numbered(" k", i)) += "='v'";
    return xml;
  };
  const std::string full = attributes(WY_EVENT_ELEMENT_MAX_ATTRIBUTES);
  const std::string over = attributes(WY_EVENT_ELEMENT_MAX_ATTRIBUTES + 1);
  EXPECT_NE(parse("<a" + full + "/>"), nullptr);
  // The limit is per element and is tried both on the root and on an element below it.
  EXPECT_NE(parse("<r><a" + full + "/></r>"), nullptr);
  EXPECT_EQ(parse("<a" + over + "/>"), nullptr);
  EXPECT_EQ(parse("<r><a" + over + "/></r>"), nullptr);
}

TEST(FromText, NestingIsBounded) {
  std::string open, close;
  for (int i = 0; i < XMLNODE_MAX_DEPTH; ++i) {
    open += "<n>";
    close += "</n>";
  }
  Item deepest = parse(open + close);
  ASSERT_NE(deepest, nullptr);
  // GLib gives a single node a height of 1, so the height equals the number of nested elements.
  EXPECT_EQ(g_node_max_height(deepest.get()), static_cast<guint>(XMLNODE_MAX_DEPTH));
  // One more level around the deepest accepted text is refused.
  EXPECT_EQ(parse("<n>" + open + close + "</n>"), nullptr);
}

// Parsed trees made by hand, for what no text produces. The parts live in
// the fixture; nothing is handed to xmlnode_free_tree.
class HandMadeTree : public testing::Test {
 protected:
  // Children are passed in ready made, so a tree is built from the leaves up. A node can be given
  // to one parent only, as its parent pointer is set here.
  XmlNode *node(const char *name, std::initializer_list<XmlNode *> children = {},
                const char *text = nullptr) {
    XmlNode &n = nodes_.emplace_back(XmlNode{});
    // The casts drop const just to fit the fields. The strings are literals, which is one reason
    // these trees must not be freed as parsed ones.
    n.name = const_cast<gchar *>(name);
    n.text = const_cast<gchar *>(text);
    // tail points at the link to fill next, first the node's own children field and then the next
    // field of the last entry. This keeps the given order and leaves the list NULL when there are
    // no children.
    GSList **tail = &n.children;
    for (XmlNode *child : children) {
      child->parent = &n;
      *tail = &links_.emplace_back(GSList{child, nullptr});
      tail = &(*tail)->next;
    }
    return &n;
  }

  // Deques, because growing at the end leaves existing elements where they are. The nodes and
  // links point at each other, and a vector would move them.
  std::deque<XmlNode> nodes_;
  std::deque<GSList> links_;
};

TEST_F(HandMadeTree, NodeWithoutNameMakesNoItem) {
  EXPECT_EQ(wy_event_element_xml_builder_create_item(node(nullptr)), nullptr);
  EXPECT_EQ(wy_event_element_xml_builder_create_item(nullptr), nullptr);
  // A child without a name is dropped together with its subtree, so "lost" does not move up to r,
  // and the siblings on both sides stay.
  XmlNode *root = node("r", {node("a"), node(nullptr, {node("lost")}), node("b")});
  // Rebuilding takes two steps: create_item makes the item for the root alone, then the builder
  // adds the descendants below it.
  Item item(wy_event_element_xml_builder_create_item(root));
  wy_event_element_xml_builder(item.get(), root);
  EXPECT_EQ(text(item.get()), "<r><a/><b/></r>");
}

TEST_F(HandMadeTree, DescendantsAreAppendedAfterExistingChildren) {
  XmlNode *parsed = node("p", {node("c", {node("d")}), node("e", {}, "")});
  Item item = build({.name = "mine", .children = {{.name = "old"}}});
  // Takes just the children of p: the item keeps its own name, and p itself appears nowhere. The
  // empty text of e becomes an empty body, hence <e></e>.
  wy_event_element_xml_builder(item.get(), parsed);
  EXPECT_EQ(text(item.get()), "<mine><old/><c><d/></c><e></e></mine>");
}

TEST_F(HandMadeTree, TextLeafTakesNoDescendants) {
  XmlNode *parsed = node("p", {node("c")});
  Item item = build({.name = "leaf", .body = "t"});
  // The item has a body, so the builder adds nothing, in keeping with the rule that body and
  // children exclude each other.
  wy_event_element_xml_builder(item.get(), parsed);
  EXPECT_EQ(text(item.get()), "<leaf>t</leaf>");
  // Neither NULL call has a result to look at; it is enough that both return.
  wy_event_element_xml_builder(nullptr, parsed);
  wy_event_element_xml_builder(item.get(), nullptr);
}

// Parsed trees do not come only from the bounded parser: the rebuild itself
// must not recurse.
TEST_F(HandMadeTree, VeryDeepTreeIsRebuilt) {
  constexpr int kDepth = 200000;
  XmlNode *parsed = node("n", {}, "x");
  // The fixture's deques own these nodes and free them one after another, so taking down the test
  // does not recurse either.
  for (int i = 1; i < kDepth; ++i) parsed = node("n", {parsed});
  Item item(wy_event_element_xml_builder_create_item(parsed));
  wy_event_element_xml_builder(item.get(), parsed);
  // The same sum as for the tree built by hand above: 7 bytes per level and one for the x,
  // 1400001.
  EXPECT_EQ(text(item.get()).size(), 7u * kDepth + 1);
}

}  // namespace
