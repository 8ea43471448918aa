// Events: making, reading and freeing them, and turning received service
// events into them.
#include <gtest/gtest.h>

#include "event_service_control.h"
#include "private.h"
#include "wyevent.h"

// Builds events from key-value sets or from received service events and checks what the library's
// getters then report. make() covers the first path, while Received collects keys into a service
// event and convert() turns it into a library event. The later tests look past the getters into
// the hash table and its elements, because ownership and the number of entries show only there.
// The last test runs the same edits over an event from each path, with a copy taken beforehand
// that has to stay as it was. Smart pointers own the events, sets and trees, whereas a set read
// from an event is borrowed and ends with it.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

using wy::EventPtr;
using wy::SetPtr;
using ServicePtr = std::unique_ptr<ServiceEvent, wy::Deleter<event_free>>;

// The caller keeps ownership of the set and the time. A null time asks for the current one.
EventPtr make(const WYEventKeyValueSet *set, const GTimeVal *time) {
  return EventPtr(wy_event_new(set, time));
}

TEST(Event, NullArgumentsAreHarmless) {
  EXPECT_EQ(wy_event_new(nullptr, nullptr), nullptr);
  wy_event_free(nullptr);
  EXPECT_EQ(wy_event_get_key_value_set(nullptr), nullptr);
  EXPECT_EQ(wy_event_get_time_stamp(nullptr), nullptr);
}

TEST(Event, TakesTheGivenTimeOrNow) {
  SetPtr set(wy_event_key_value_set_new());
  GTimeVal given = {5, 7};
  auto event = make(set.get(), &given);
  EXPECT_EQ(wy_event_get_time_stamp(event.get())->tv_sec, 5);
  EXPECT_EQ(wy_event_get_time_stamp(event.get())->tv_usec, 7);

  // The clock is read on both sides of the call, so the stamp has to fall between the two
  // readings, ends included. Seconds and microseconds are joined into one number first: 5 s and 7
  // us would be 5000007.
  GTimeVal before, after;
  g_get_current_time(&before);
  auto now = make(set.get(), nullptr);
  g_get_current_time(&after);
  const GTimeVal *stamp = wy_event_get_time_stamp(now.get());
  const gint64 t = stamp->tv_sec * G_USEC_PER_SEC + stamp->tv_usec;
  EXPECT_GE(t, before.tv_sec * G_USEC_PER_SEC + before.tv_usec);
  EXPECT_LE(t, after.tv_sec * G_USEC_PER_SEC + after.tv_usec);
}

TEST(Event, KeepsItsOwnCopyOfTheSet) {
  SetPtr set(wy_event_key_value_set_new());
  gint32 one = 1;
  ASSERT_TRUE(wy_event_key_value_set_add_key_value(set.get(), "a", nullptr, &one, WY_VALUE_TYPE_INT,
                                                   nullptr));
  auto event = make(set.get(), nullptr);
  // Added after the event was made, so an event sharing the caller's table would show two entries
  // here instead of one.
  ASSERT_TRUE(wy_event_key_value_set_add_key_value(set.get(), "b", nullptr, &one, WY_VALUE_TYPE_INT,
                                                   nullptr));
  WYEventKeyValueSet *own = wy_event_get_key_value_set(event.get());
  EXPECT_NE(own, set.get());
  // Two reads give the same pointer: the getter lends the event's own set rather than a fresh
  // copy, so nothing here frees it.
  EXPECT_EQ(own, wy_event_get_key_value_set(event.get()));
  EXPECT_EQ(g_hash_table_size(own->table), 1u);
}

// A received event built key by key, as the service hands them out.
class Received {
 public:
  Received() : event_(event_service_event_new(11, 22)) {}
  // Returns the object itself so that calls can be chained. The tag list must end in a null
  // pointer and lives on the stack only until this call returns; without a tag, a null list is
  // passed instead of an empty one.
  Received &add(const gchar *ns, const gchar *key, guint code, gconstpointer value,
                const gchar *tag = nullptr) {
    const gchar *tags[] = {tag, nullptr};
    event_service_event_append(event_.get(), ns, key, code, value, tag ? tags : nullptr);
    return *this;
  }
  // The result has to stand on its own: in the chained calls the Received object is a temporary,
  // and its service event is freed at the end of that statement, before the tests read the
  // converted event.
  EventPtr convert() const { return EventPtr(event_object_from_event(event_.get())); }

 private:
  ServicePtr event_;
};

TEST(ReceivedEvent, WithoutKeysGivesAnEmptySetAndTheTimeStamp) {
  auto event = Received().convert();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(g_hash_table_size(wy_event_get_key_value_set(event.get())->table), 0u);
  EXPECT_EQ(wy_event_get_time_stamp(event.get())->tv_sec, 11);
  EXPECT_EQ(wy_event_get_time_stamp(event.get())->tv_usec, 22);
}

TEST(ReceivedEvent, CarriesNamesNamespacesTypesAndValues) {
  gint32 five = 5;
  // A gboolean is a plain integer, so 2 shows that the number crosses unchanged; a conversion that
  // reduced it to TRUE would give 1.
  gboolean yes = 2;
  gdouble half = 2.5;
  auto event = Received()
                   .add("tns1", "count", EVENT_TYPE_INT, &five)
                   .add(nullptr, "flag", EVENT_TYPE_BOOL, &yes, "onvif-data")
                   .add("tt", "ratio", EVENT_TYPE_DOUBLE, &half)
                   .add(nullptr, "name", EVENT_TYPE_STRING, "cam")
                   .convert();
  const WYEventKeyValueSet *set = wy_event_get_key_value_set(event.get());
  EXPECT_EQ(g_hash_table_size(set->table), 4u);
  gint32 i = 0;
  gboolean b = FALSE;
  gdouble d = 0;
  gchar *s = nullptr;
  EXPECT_TRUE(wy_event_key_value_set_get_integer(set, "count", "tns1", &i, nullptr));
  // The key was added with a null namespace and is found under the empty one; "name" below is
  // looked up with null. Both spellings mean no namespace.
  EXPECT_TRUE(wy_event_key_value_set_get_boolean(set, "flag", "", &b, nullptr));
  EXPECT_TRUE(wy_event_key_value_set_get_double(set, "ratio", "tt", &d, nullptr));
  EXPECT_TRUE(wy_event_key_value_set_get_string(set, "name", nullptr, &s, nullptr));
  EXPECT_EQ(i, 5);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(d, 2.5);
  EXPECT_STREQ(s, "cam");
  g_free(s);

  // Only names, namespaces, types and values cross over: no tags.
  ValueElement *flag = nullptr;
  // The pair holds the namespace first, then the key. Its fields are not const, hence the casts,
  // but they point at literals, which must never be written to or freed.
  NameSpaceKeyPair pair = {const_cast<gchar *>(""), const_cast<gchar *>("flag")};
  ASSERT_TRUE(wy_event_key_value_set_lookup_value_element(const_cast<WYEventKeyValueSet *>(set),
                                                          &pair, &flag, nullptr));
  EXPECT_EQ(flag->tags, nullptr);
  EXPECT_FALSE(flag->is_data);
}

TEST(ReceivedEvent, ElementTextBecomesATreeOnlyWhenTagged) {
  const gchar *xml = "<a x=\"1\">t</a>";
  auto event = Received()
                   .add(nullptr, "tree", EVENT_TYPE_STRING, xml, "onvif-element")
                   .add(nullptr, "text", EVENT_TYPE_STRING, xml)
                   .convert();
  const WYEventKeyValueSet *set = wy_event_get_key_value_set(event.get());
  WYEventElementItem *tree = nullptr;
  // The tree handed out belongs to the caller, which is why it is freed below, apart from the
  // event.
  ASSERT_TRUE(wy_event_key_value_set_get_element(set, "tree", nullptr, &tree, nullptr));
  ASSERT_NE(tree, nullptr);
  gchar *text = wy_event_element_item_to_string(tree);
  EXPECT_STREQ(text, xml);
  g_free(text);
  wy_event_element_item_free(tree);

  gchar *s = nullptr;
  ASSERT_TRUE(wy_event_key_value_set_get_string(set, "text", nullptr, &s, nullptr));
  EXPECT_STREQ(s, xml);
  g_free(s);
}

// Six keys go in and three entries come out: "broken", "missing" and "twice". The key without a
// name and the one with type code 9 are dropped, and the second "twice" replaces the first,
// leaving 2.
TEST(ReceivedEvent, BadKeysAreLeftOutOrUndefined) {
  gint32 one = 1, two = 2;
  guint64 raw = 0xdeadbeef;
  auto event = Received()
                   .add(nullptr, "broken", EVENT_TYPE_STRING, "<a><b></a>", "onvif-element")
                   .add(nullptr, "missing", EVENT_TYPE_STRING, nullptr)
                   .add(nullptr, nullptr, EVENT_TYPE_INT, &one)
                   .add(nullptr, "strange", 9, &raw)
                   .add(nullptr, "twice", EVENT_TYPE_INT, &one)
                   .add(nullptr, "twice", EVENT_TYPE_INT, &two)
                   .convert();
  const WYEventKeyValueSet *set = wy_event_get_key_value_set(event.get());
  EXPECT_EQ(g_hash_table_size(set->table), 3u);

  WYEventValueType type;
  WYEventElementItem *tree = nullptr;
  ASSERT_TRUE(wy_event_key_value_set_get_value_type(set, "broken", nullptr, &type, nullptr));
  EXPECT_EQ(type, WY_VALUE_TYPE_ELEMENT);
  EXPECT_TRUE(wy_event_key_value_set_get_element(set, "broken", nullptr, &tree, nullptr));
  EXPECT_EQ(tree, nullptr);

  gchar *s = nullptr;
  EXPECT_TRUE(wy_event_key_value_set_get_string(set, "missing", nullptr, &s, nullptr));
  EXPECT_EQ(s, nullptr);

  GError *error = nullptr;
  EXPECT_FALSE(wy_event_key_value_set_get_value_type(set, "strange", nullptr, &type, &error));
  g_clear_error(&error);

  gint32 i = 0;
  EXPECT_TRUE(wy_event_key_value_set_get_integer(set, "twice", nullptr, &i, nullptr));
  EXPECT_EQ(i, 2);
}

// The sets of events the library makes keep an entry's text, tags and its
// tree's names and bodies in shared blocks; whatever the application does to
// them through the library's functions must replace and free them cleanly
// (run under ASan and valgrind), and never reach a copy.
EventPtr sent_event() {
  SetPtr set(wy_event_key_value_set_new());
  WYEventElementItem *root = wy_event_element_item_new("r", "tt");
  WYEventElementItem *leaf = wy_event_element_item_new("a", nullptr);
  wy_event_element_item_set_body(leaf, "x&y", nullptr);
  wy_event_element_item_add_child(root, leaf, nullptr);
  // Each child passes to the root when added, so the single owner made below frees the whole tree.
  wy_event_element_item_add_child(root, wy_event_element_item_new("b", nullptr), nullptr);
  wy::ItemPtr tree(root);
  // The variable arguments come in groups of key, namespace, value and type, and a null key ends
  // them. The tree is freed when this function returns, before the set is, so the set must hold
  // its own copy.
  EXPECT_TRUE(wy_event_key_value_set_add_key_values(set.get(), nullptr, "tree", "ns", tree.get(),
                                                    WY_VALUE_TYPE_ELEMENT, "text", "ns", "cam",
                                                    WY_VALUE_TYPE_STRING, nullptr));
  EXPECT_TRUE(wy_event_key_value_set_mark_as_data(set.get(), "tree", "ns", nullptr));
  EXPECT_TRUE(wy_event_key_value_set_mark_as_source(set.get(), "text", "ns", nullptr));
  return make(set.get(), nullptr);
}

// Gives the same keys, namespaces and values as sent_event(), so one set of expectations fits
// both. The parser turns the escaped ampersand back into a plain one, and printing escapes it
// again.
EventPtr received_event() {
  return Received()
      .add("ns", "tree", EVENT_TYPE_STRING, "<tt:r><a>x&amp;y</a><b/></tt:r>", "onvif-element")
      .add("ns", "text", EVENT_TYPE_STRING, "cam")
      .convert();
}

std::string tree_text(const WYEventKeyValueSet *set) {
  WYEventElementItem *tree = nullptr;
  EXPECT_TRUE(wy_event_key_value_set_get_element(set, "tree", "ns", &tree, nullptr));
  wy::GCharPtr text(wy_event_element_item_to_string(tree));
  wy_event_element_item_free(tree);
  return text ? text.get() : "(none)";
}

TEST(EventSets, ChangeThroughTheLibraryAndNeverReachACopy) {
  for (auto made : {sent_event, received_event}) {
    EventPtr event = made();
    WYEventKeyValueSet *set = wy_event_get_key_value_set(event.get());
    ASSERT_EQ(tree_text(set), "<tt:r><a>x&amp;y</a><b/></tt:r>");
    SetPtr before(wy_event_key_value_set_copy(set));

    // What the set hands out is ordinary again: the application may edit it
    // by hand.
    WYEventElementItem *own = nullptr;
    ASSERT_TRUE(wy_event_key_value_set_get_element(set, "tree", "ns", &own, nullptr));
    auto *own_leaf = static_cast<WYItemData *>(own->children->data);
    // Freeing body and name one by one works only because this tree is a copy with separate
    // allocations. On the set's own tree, where strings can share a block, the same g_free would
    // be wrong.
    g_free(own_leaf->body);
    own_leaf->body = g_strdup("z");
    g_free(own_leaf->name);
    own_leaf->name = g_strdup("q");
    wy_event_element_item_free(own);

    ValueElement *element = nullptr;
    NameSpaceKeyPair pair = {const_cast<gchar *>("ns"), const_cast<gchar *>("tree")};
    // Unlike the getter above, the lookup lends the set's own element, so the edits below change
    // the set itself.
    ASSERT_TRUE(wy_event_key_value_set_lookup_value_element(set, &pair, &element, nullptr));
    WYEventElementItem *root = element->element_value;
    WYEventElementItem *a = root->children;
    // The first call replaces the body the library made, the second replaces the one the first
    // call stored, and the null then clears it, which leaves an empty a element.
    ASSERT_TRUE(wy_event_element_item_set_body(a, "1", nullptr));
    ASSERT_TRUE(wy_event_element_item_set_body(a, "2", nullptr));
    wy_item_data_set_body(static_cast<WYItemData *>(a->data), nullptr);
    wy_event_element_item_free(a->next);  // b, unlinked and freed
    ASSERT_TRUE(
        wy_event_element_item_add_child(root, wy_event_element_item_new("c", "n"), nullptr));
    // This table has no destroy functions, so freeing it leaves the literal key and value alone.
    wy::TablePtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<gchar *>("k"), const_cast<gchar *>("v"));
    ASSERT_TRUE(wy_event_element_item_set_attributes(root, attributes.get(), nullptr));
    EXPECT_EQ(tree_text(set), "<tt:r k=\"v\"><a/><n:c/></tt:r>");
    EXPECT_EQ(tree_text(before.get()), "<tt:r><a>x&amp;y</a><b/></tt:r>");

    // The entries themselves: tags and nice names added, values replaced.
    ASSERT_TRUE(wy_event_key_value_set_mark_as_user_defined(set, "text", "ns", "mine", nullptr));
    ASSERT_TRUE(wy_event_key_value_set_add_nice_names(set, "text", "ns", "Text", "Cam", nullptr));
    ASSERT_TRUE(wy_event_key_value_set_update_value(set, "text", "ns", "door", WY_VALUE_TYPE_STRING,
                                                    nullptr));
    const gchar *text = nullptr;
    ASSERT_TRUE(wy_event_key_value_set_lookup_key(set, "text", "ns", &text, nullptr, nullptr));
    EXPECT_STREQ(text, "door");
    // The comma expression switches the pair's key to "text" and then yields the pair, whose
    // address is passed. The tag and nice name checked next were set before the value update, so
    // they must survive it.
    ASSERT_TRUE(wy_event_key_value_set_lookup_value_element(
        set, &(pair.key = const_cast<gchar *>("text"), pair), &element, nullptr));
    EXPECT_TRUE(value_element_has_tag(element, "mine"));
    EXPECT_STREQ(element->key_nice_name, "Text");
    // The new value is the very tree the entry already holds. It has to be copied before the old
    // one is freed, and root must not be used after this call.
    ASSERT_TRUE(wy_event_key_value_set_update_value(set, "tree", "ns", root, WY_VALUE_TYPE_ELEMENT,
                                                    nullptr));
    EXPECT_EQ(tree_text(set), "<tt:r k=\"v\"><a/><n:c/></tt:r>");
    gint32 one = 1;
    // The key already exists, so its string gives way to an integer without a second entry: two
    // entries, less the removed "tree", leave one.
    ASSERT_TRUE(
        wy_event_key_value_set_add_key_value(set, "text", "ns", &one, WY_VALUE_TYPE_INT, nullptr));
    ASSERT_TRUE(wy_event_key_value_set_remove_key(set, "tree", "ns", nullptr));
    EXPECT_EQ(g_hash_table_size(set->table), 1u);

    gchar *kept = nullptr;
    ASSERT_TRUE(wy_event_key_value_set_get_string(before.get(), "text", "ns", &kept, nullptr));
    EXPECT_STREQ(kept, "cam");
    g_free(kept);
  }
}

}  // namespace

G_GNUC_END_IGNORE_DEPRECATIONS
