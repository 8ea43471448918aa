// Element values through the in-process event service: what is sent arrives
// as the same tree, and what could not is refused before it leaves.
#include <functional>
#include <ostream>
#include <string>

#include "handler_support.h"
#include "value_support.h"

namespace {

using namespace wytest;
using wy::ElementPtr;
using wy::ItemPtr;
using wy::TablePtr;

// The expected refusal messages spell this key out as "Value", so a change here has to reach those
// texts too.
constexpr const gchar kKey[] = "Value";
constexpr const gchar kNs[] = "tt";

// A handler with a stateless declaration of one element key without value,
// and a subscription to everything, on another handler.
class Delivery : public ::testing::Test {
 protected:
  // The declaration comes first, then the subscription. A failed ASSERT leaves SetUp at once, and
  // GoogleTest then skips the test body but still runs TearDown.
  void SetUp() override {
    auto set = new_set();
    ASSERT_TRUE(wy_event_key_value_set_add_key_value(set.get(), kKey, kNs, nullptr,
                                                     WY_VALUE_TYPE_ELEMENT, nullptr));
    // Stateless (TRUE), so declaring delivers no event of its own. That lets received() take the
    // first event as the test's send, and lets Refused expect an empty inbox.
    ASSERT_TRUE(wy_event_handler_declare(producer, set.get(), TRUE, &declaration, nullptr, nullptr,
                                         nullptr));
    auto all = new_set();
    ASSERT_TRUE(wy_event_handler_subscribe(consumer, all.get(), &subscription, Inbox::deliver,
                                           &inbox, nullptr));
  }
  // Both handlers go before settle(), so that the service is looked at once this test's
  // declaration and subscription are gone. The inbox, whose address the subscription holds, is a
  // fixture member and still alive here.
  void TearDown() override {
    wy_event_handler_free(producer);
    wy_event_handler_free(consumer);
    settle();
    expect_service_empty();
  }

  // Wraps the set in a new event and sends it on the declaration from SetUp. Result and error go
  // back untouched, so callers can check a refusal as well as a success.
  gboolean send(const WYEventKeyValueSet *set, GError **error) {
    EventPtr event(wy_event_new(set, nullptr));
    return wy_event_handler_send_event(producer, declaration, event.get(), error);
  }

  // The tree that the first event brings for the key, or NULL.
  ItemPtr received() {
    // With no event there is no set(0) to read. The failure is recorded here and NULL returned,
    // which the callers' ASSERT_NE turns into the end of the test.
    if (!inbox.wait_for(1)) {
      ADD_FAILURE() << "nothing delivered";
      return nullptr;
    }
    // Starts as NULL because EXPECT_TRUE below records a failed read but does not stop, and the
    // pointer is wrapped and returned either way.
    WYEventElementItem *tree = nullptr;
    GError *error = nullptr;
    EXPECT_TRUE(wy_event_key_value_set_get_element(inbox.set(0), kKey, kNs, &tree, &error))
        << (error ? error->message : "");
    g_clear_error(&error);
    // The tree read from the set belongs to the reader, so it is wrapped at once and ownership
    // passes to the caller.
    return ItemPtr(tree);
  }

  // Made anew with each test object, before SetUp runs. They are raw pointers, so nothing but
  // TearDown releases them.
  WYEventHandler *producer = wy_event_handler_new();
  WYEventHandler *consumer = wy_event_handler_new();
  guint declaration = 0, subscription = 0;
  Inbox inbox;
};

// A key declared as an element without a value is an element for receivers.
TEST_F(Delivery, KeyDeclaredWithoutValueArrivesAsElement) {
  // The declared set had NULL for this key while the set sent here has a tree. Both carry the
  // element type, which is what lets the send match the declaration.
  ItemPtr tree = sample_tree();
  auto set = new_set();
  ASSERT_TRUE(wy_event_key_value_set_add_key_value(set.get(), kKey, kNs, tree.get(),
                                                   WY_VALUE_TYPE_ELEMENT, nullptr));
  ASSERT_TRUE(send(set.get(), nullptr));
  ItemPtr got = received();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(describe_tree(got.get()), describe_tree(tree.get()));
}

// --- Trees, built record by record so that nothing refuses them early ------

struct Node {
  std::string name;
  std::string ns;
  // A raw pointer, so that nullptr (no body) stays apart from "" (an empty one). The node does not
  // own the text: it has to live until build() has copied it.
  const char *body = nullptr;
  std::vector<std::pair<std::string, std::string>> attributes = {};
  std::vector<Node> children = {};
};

// Writes attributes and body straight into the item's record, because the setters would refuse the
// very faults these tests need. Recurses once per level, which is fine for the few hundred levels
// used here. The caller owns the returned item.
WYEventElementItem *build(const Node &n) {
  WYEventElementItem *item = wy_event_element_item_new(n.name.c_str(), n.ns.c_str());
  auto *data = static_cast<WYItemData *>(item->data);
  if (!n.attributes.empty()) {
    // Keys and values go in as g_strdup copies, hence g_free for both.
    data->attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    for (const auto &[k, v] : n.attributes)
      g_hash_table_insert(data->attributes, g_strdup(k.c_str()), g_strdup(v.c_str()));
  }
  for (const Node &child : n.children) {
    WYEventElementItem *c = build(child);
    // On success the parent owns the child, so c is not freed here.
    EXPECT_TRUE(wy_event_element_item_add_child(item, c, nullptr));
  }
  // g_strdup(NULL) gives NULL, so a node without a body stays without one.
  data->body = g_strdup(n.body);  // after the children, which it would keep out
  return item;
}

// A chain of depth levels named n, the last one with body x.
Node chain(int depth) {
  // Works from the innermost node outward, each pass wrapping the chain so far as a single child.
  // chain(3) makes two passes: n holding n holding n with body x.
  Node n{"n", "", "x"};
  for (int i = 1; i < depth; ++i) n = Node{"n", "", nullptr, {}, {n}};
  return n;
}

// The names have to differ, since equal keys would replace each other in the hash table and the
// count would fall short of the limit under test.
Node with_attributes(int count) {
  Node n{"a", ""};
  for (int i = 0; i < count; ++i) n.attributes.emplace_back(numbered("k", i), "v");
  return n;
}

// The root counts as an element too: 9999 children make a tree of 10000, the largest accepted, and
// 10000 children make the first one refused.
Node with_children(int count) {
  Node n{"r", ""};
  n.children.assign(count, Node{"b", ""});
  return n;
}

// A body that makes the text "<a>" body "</a>" exactly size bytes long.
Node sized(size_t size) {
  // Static because Node keeps a bare pointer to the text. The buffer is shared by all calls, so a
  // node has to be built before sized() is called again.
  static std::string body;
  // The 7 bytes are the markup, 3 for "<a>" and 4 for "</a>": a size of 262144 leaves a body of
  // 262137. A size below 7 would wrap around, as size_t is unsigned.
  body.assign(size - 7, 'w');
  return Node{"a", "", body.c_str()};
}

struct TreeCase {
  const char *label;
  // A function rather than a Node, so that a large tree is made when its test runs and not while
  // the table is initialised. It also has sized() fill its shared buffer right before build()
  // reads it.
  std::function<Node()> tree;
  // Accepted rows leave this nullptr. A refused row must set it, as expect_refused() makes a
  // std::string from it.
  const char *fault;  // the error's message before " in the value of key: Value"
};

// GoogleTest finds this through the argument's type and prints the label instead of the bytes of
// the struct.
void PrintTo(const TreeCase &c, std::ostream *os) {
  *os << c.label;
}

// The label becomes part of the test's name, so it may hold only letters, digits and underscores
// and must be unique within its table.
auto label_of = [](const auto &info) { return std::string(info.param.label); };

// --- Refused ---------------------------------------------------------------

class Refused : public Delivery, public ::testing::WithParamInterface<TreeCase> {
 protected:
  // By reference, because the test passes the same variable on to its next call, and GLib wants an
  // error location to hold NULL at that point.
  void expect_refused(GError *&error) {
    expect_error(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
                 std::string(GetParam().fault) + " in the value of key: Value");
  }
};

// Refused when added to a set; put in by other means, refused by the declare
// and the send that would carry it, and nothing arrives.
TEST_P(Refused, BeforeItLeaves) {
  // Built past the setters, so the key value set is the first to judge the tree.
  ItemPtr tree(build(GetParam().tree()));
  auto set = new_set();
  // The pair takes the namespace first and the key second, the reverse of the set functions'
  // order. It is the lookup key of the set's own table.
  wy::PairPtr pair(name_space_key_pair_new(kNs, kKey));
  GError *error = nullptr;
  EXPECT_FALSE(wy_event_key_value_set_add_key_value(set.get(), kKey, kNs, tree.get(),
                                                    WY_VALUE_TYPE_ELEMENT, &error));
  expect_refused(error);
  // A refused add must not leave the key behind without its value.
  EXPECT_EQ(g_hash_table_size(set->table), 0u);
  // Nor does an update of a key that has no value yet take it.
  ASSERT_TRUE(wy_event_key_value_set_add_key_value(set.get(), kKey, kNs, nullptr,
                                                   WY_VALUE_TYPE_ELEMENT, &error));
  EXPECT_FALSE(wy_event_key_value_set_update_value(set.get(), kKey, kNs, tree.get(),
                                                   WY_VALUE_TYPE_ELEMENT, &error));
  expect_refused(error);
  // The key is still there from the add without a value, and the refused update must not have
  // marked it as having one.
  EXPECT_FALSE(static_cast<ValueElement *>(g_hash_table_lookup(set->table, pair.get()))->defined);

  // Neither making the value element nor the raw replace checks the tree, so from here on the set
  // holds what add and update have just refused.
  ElementPtr element(value_element_new(tree.get(), WY_VALUE_TYPE_ELEMENT));
  wy_event_key_value_set_raw_replace(set.get(), pair.get(), element.get());
  guint id = 0;
  EXPECT_FALSE(wy_event_handler_declare(producer, set.get(), FALSE, &id, nullptr, nullptr, &error));
  expect_refused(error);
  // A refused declare hands out no id, so the initial 0 is still there.
  EXPECT_EQ(id, 0u);
  // Sent on the valid declaration from SetUp, not on the one just refused, so the value in the
  // event is what causes the refusal.
  EXPECT_FALSE(send(set.get(), &error));
  expect_refused(error);
  // Gives a wrongly sent event time to arrive; counting straight away could miss it.
  settle();
  EXPECT_EQ(inbox.size(), 0u);
}

// Used as both name and namespace by the accepted long_name row, which makes a qualified name of
// 601 bytes: 300, a colon and 300.
const std::string kLongName(300, 'n');

// The last four rows go one step past a limit, and kAcceptedCases has a row exactly on each of
// those limits. Change such a pair together.
const TreeCase kRefusedCases[] = {
    {"body_not_utf8",
     [] {
       return Node{"a", "", "\xff"};
     },
     "Invalid body of element: a"},
    {"body_control_character",
     [] {
       // Valid UTF-8, yet a control character that XML text may not hold, so a UTF-8 check alone
       // would let it pass.
       return Node{"a", "", "x\x01y"};
     },
     "Invalid body of element: a"},
    {"body_noncharacter",
     [] {
       // Well-formed UTF-8 again, for a noncharacter that XML does not admit.
       return Node{"a", "", "\xef\xbf\xbe"};
     },
     "Invalid body of element: a"},
    {"body_and_children",
     [] {
       return Node{"a", "", "x", {}, {{"b", ""}}};
     },
     "Element a has both a body and children"},
    {"attribute_value_not_utf8",
     [] {
       // The first byte opens a two-byte sequence, and the second is not a continuation byte.
       return Node{"a", "", nullptr, {{"k", "\xc3\x28"}}};
     },
     "Invalid value of attribute: k"},
    {"attribute_name_holds_markup",
     [] {
       // Written out unescaped, this name and its value would read x="1" y="2", two attributes in
       // place of one.
       return Node{"a", "", nullptr, {{"x=\"1\" y", "2"}}};
     },
     "Invalid attribute name: x=\"1\" y"},
    {"attribute_name_empty",
     [] {
       return Node{"a", "", nullptr, {{"", "v"}}};
     },
     "Invalid attribute name: "},
    {"attribute_name_two_prefixes",
     [] {
       // One prefix is fine, as xlink:href among the accepted names shows; the second colon is the
       // fault.
       return Node{"a", "", nullptr, {{"a:b:c", "v"}}};
     },
     "Invalid attribute name: a:b:c"},
    {"name_empty",
     [] {
       return Node{"", ""};
     },
     "Invalid element name: "},
    {"name_holds_space",
     [] {
       return Node{"a b", ""};
     },
     "Invalid element name: a b"},
    {"name_holds_less_than",
     [] {
       return Node{"a<b", ""};
     },
     "Invalid element name: a<b"},
    {"name_starts_with_digit",
     [] {
       return Node{"1a", ""};
     },
     "Invalid element name: 1a"},
    {"name_starts_with_hyphen",
     [] {
       return Node{"-a", ""};
     },
     "Invalid element name: -a"},
    {"name_not_utf8",
     [] {
       // The message carries a replacement character where the bad byte stood, so the error text
       // itself stays valid UTF-8.
       return Node{"a\xff", ""};
     },
     "Invalid element name: a\xef\xbf\xbd"},
    {"name_holds_colon",
     [] {
       // An element's prefix has its own field, so unlike an attribute name the element name may
       // hold no colon: this one would come out as a:b:c.
       return Node{"b:c", "a"};
     },
     "Invalid element name: b:c"},
    {"name_letter_xml_refuses",
     [] {
       // Unicode counts it as a letter but XML does not allow it in a name, so a general letter
       // test would not do.
       return Node{"\xc2\xaa", ""};
     },
     "Invalid element name: \xc2\xaa"},
    {"name_combining_mark",
     [] {
       // The first character is a good one, so this needs the check of the characters after it.
       return Node{"e\xcc\x81", ""};
     },
     "Invalid element name: e\xcc\x81"},
    {"namespace_holds_colon",
     [] {
       return Node{"c", "a:b"};
     },
     "Invalid element namespace: a:b"},
    {"namespace_starts_with_digit",
     [] {
       return Node{"c", "9"};
     },
     "Invalid element namespace: 9"},
    {"child_name",
     [] {
       // The root and the first child are in order, so the check has to go through the siblings to
       // find the fault.
       return Node{"a", "", nullptr, {}, {{"ok", ""}, {"no way", ""}}};
     },
     "Invalid element name: no way"},
    {"deeper_than_256", [] { return chain(WY_EVENT_ELEMENT_MAX_DEPTH + 1); },
     "Element n is nested deeper than 256 levels"},
    {"more_than_1000_attributes",
     [] { return with_attributes(WY_EVENT_ELEMENT_MAX_ATTRIBUTES + 1); },
     "Element a has more than 1000 attributes"},
    {"more_than_10000_elements", [] { return with_children(WY_EVENT_ELEMENT_MAX_NODES); },
     "Element tree of r has more than 10000 elements"},
    {"text_longer_than_256_kib", [] { return sized(WY_EVENT_ELEMENT_MAX_XML_SIZE + 1); },
     "XML text of element a is longer than 262144 bytes"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Refused, ::testing::ValuesIn(kRefusedCases), label_of);

// --- Accepted --------------------------------------------------------------

class Accepted : public Delivery, public ::testing::WithParamInterface<TreeCase> {};

// Whatever a set takes arrives as the same tree.
TEST_P(Accepted, ArrivesIdentical) {
  // Built as unchecked as the refused trees, so that the add below decides.
  ItemPtr tree(build(GetParam().tree()));
  auto set = new_set();
  GError *error = nullptr;
  ASSERT_TRUE(wy_event_key_value_set_add_key_value(set.get(), kKey, kNs, tree.get(),
                                                   WY_VALUE_TYPE_ELEMENT, &error))
      << error->message;
  ASSERT_TRUE(send(set.get(), &error)) << error->message;
  ItemPtr got = received();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(describe_tree(got.get()), describe_tree(tree.get()));
}

const TreeCase kAcceptedCases[] = {
    {"names_of_every_kind",
     [] {
       // An underscore first, dots, hyphens and digits later, a prefixed attribute and names
       // outside ASCII.
       return Node{"_a.b-c9",
                   "tt",
                   nullptr,
                   {{"xlink:href", "u"}, {"_k.1-2", "v"}},
                   {{"caf\xc3\xa9", "\xce\xb1\xce\xb2"}, {"\xe6\x97\xa5\xe6\x9c\xac", ""}}};
     },
     nullptr},
    {"text_of_every_kind",
     [] {
       // Holds what a writer has to escape and what an XML parser would otherwise normalise, such
       // as tabs and line ends in an attribute, next to empty and blank bodies.
       return Node{"r",
                   "",
                   nullptr,
                   {{"k", " \t\n\r<&>\"' \xc2\x85 \xef\xbf\xbd"}},
                   {{"a", "", "1<2 & 3>2 ]]> &amp; \"q\" 'a'"},
                    {"b", "", "\tl1\nl2\r\nl3\r"},
                    {"c", "", ""},
                    {"d", "", "  "},
                    {"e", "", "\xf0\x9f\x98\x80\xc2\x80"}}};
     },
     nullptr},
    {"depth_256", [] { return chain(WY_EVENT_ELEMENT_MAX_DEPTH); }, nullptr},
    {"1000_attributes", [] { return with_attributes(WY_EVENT_ELEMENT_MAX_ATTRIBUTES); }, nullptr},
    {"10000_elements", [] { return with_children(WY_EVENT_ELEMENT_MAX_NODES - 1); }, nullptr},
    {"text_of_256_kib", [] { return sized(WY_EVENT_ELEMENT_MAX_XML_SIZE); }, nullptr},
    {"long_name",
     [] {
       return Node{kLongName, kLongName};
     },
     nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, Accepted, ::testing::ValuesIn(kAcceptedCases), label_of);

// --- Sends of a stateful declaration -----------------------------------------

// A stateful send checks an element again unless its text is the one the
// instance's last send took: another tree is refused however it got into the
// set, the same one goes out again.
TEST(StatefulElementSends, CheckEveryTextNotSentBefore) {
  // Has its own handlers, since the Delivery fixture declares statelessly and this test needs an
  // instance with a last send.
  WYEventHandler *producer = wy_event_handler_new();
  WYEventHandler *consumer = wy_event_handler_new();
  Inbox inbox;
  ItemPtr good(build(Node{"a", "", "ok"}));
  auto set = new_set();
  ASSERT_TRUE(wy_event_key_value_set_add_key_value(set.get(), "Cam", kNs, "1", WY_VALUE_TYPE_STRING,
                                                   nullptr));
  ASSERT_TRUE(wy_event_key_value_set_mark_as_source(set.get(), "Cam", kNs, nullptr));
  ASSERT_TRUE(wy_event_key_value_set_add_key_value(set.get(), kKey, kNs, good.get(),
                                                   WY_VALUE_TYPE_ELEMENT, nullptr));
  // Cam is the source and names the instance, and Value is its data. All sends below update that
  // one instance.
  ASSERT_TRUE(wy_event_key_value_set_mark_as_data(set.get(), kKey, kNs, nullptr));
  guint declaration = 0, subscription = 0;
  ASSERT_TRUE(wy_event_handler_declare(producer, set.get(), FALSE, &declaration, nullptr, nullptr,
                                       nullptr));
  auto all = new_set();
  ASSERT_TRUE(wy_event_handler_subscribe(consumer, all.get(), &subscription, Inbox::deliver, &inbox,
                                         nullptr));
  // Waiting here puts the declared state at index 0, ahead of the sends.
  ASSERT_TRUE(inbox.wait_for(1));  // the declared state
  // Makes a new event from what the set holds at the moment of the call, so changes made to the
  // set between calls take effect.
  auto send = [&](GError **error) {
    EventPtr event(wy_event_new(set.get(), nullptr));
    return wy_event_handler_send_event(producer, declaration, event.get(), error);
  };
  GError *error = nullptr;
  // Gives the instance a last sent text, which the next, different tree must not be able to lean
  // on.
  ASSERT_TRUE(send(&error));

  // Another tree, put in unchecked: refused though the instance sent before.
  wy::PairPtr pair(name_space_key_pair_new(kNs, kKey));
  ItemPtr bad(build(Node{"a", "", "\xff"}));
  ElementPtr element(value_element_new(bad.get(), WY_VALUE_TYPE_ELEMENT));
  wy_event_key_value_set_raw_replace(set.get(), pair.get(), element.get());
  EXPECT_FALSE(send(&error));
  expect_error(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
               "Invalid body of element: a in the value of key: Value");

  // The good tree again, then changed in place behind its text (the event's
  // copy writes the text anew).
  element.reset(value_element_new(good.get(), WY_VALUE_TYPE_ELEMENT));
  wy_event_key_value_set_raw_replace(set.get(), pair.get(), element.get());
  // Also shows that a refused send leaves the declaration usable.
  ASSERT_TRUE(send(&error));
  // Taken from the table, so that the change hits the tree the set holds and not good, which the
  // comparison at the end still needs.
  auto *held = static_cast<ValueElement *>(g_hash_table_lookup(set->table, pair.get()));
  auto *data = static_cast<WYItemData *>(held->element_value->data);
  g_free(data->body);
  data->body = g_strdup("\xff");
  EXPECT_FALSE(send(&error));
  expect_error(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
               "Invalid body of element: a in the value of key: Value");

  ASSERT_TRUE(inbox.wait_for(3));
  settle();
  // The declared state and the two successful sends make three. The exact count after settle()
  // shows that neither refused send got through.
  EXPECT_EQ(inbox.size(), 3u);
  for (size_t i = 0; i < inbox.size(); ++i) {
    WYEventElementItem *tree = nullptr;
    ASSERT_TRUE(wy_event_key_value_set_get_element(inbox.set(i), kKey, kNs, &tree, nullptr));
    ItemPtr got(tree);
    EXPECT_EQ(describe_tree(got.get()), describe_tree(good.get())) << "event " << i;
  }
  wy_event_handler_free(producer);
  wy_event_handler_free(consumer);
  settle();
  expect_service_empty();
}

}  // namespace
