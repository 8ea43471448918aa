// Bad input at every exported operation that takes pointers: each NULL that
// the interface allows, and strings that are empty, very long, not UTF-8 or
// full of markup. Each gets its documented result or error; the sanitizer
// and valgrind runs of this suite check that none of them leaks or reads
// out of bounds.
#include <xmlnode.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "handler_support.h"
#include "stdout_capture.h"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

using namespace wytest;

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T *p) const noexcept {
    Free(p);
  }
};
using ItemPtr = std::unique_ptr<WYEventElementItem, Deleter<wy_event_element_item_free>>;
using CharPtr = std::unique_ptr<gchar, Deleter<g_free>>;
using TablePtr = std::unique_ptr<GHashTable, Deleter<g_hash_table_destroy>>;
using ElementPtr = std::unique_ptr<ValueElement, Deleter<value_element_free>>;
using PairPtr = std::unique_ptr<NameSpaceKeyPair, Deleter<name_space_key_pair_free>>;
using DataPtr = std::unique_ptr<WYItemData, Deleter<wy_item_data_free>>;

constexpr int kInvalid = WY_EVENT_ERROR_INVALID_ARGUMENT;

std::string not_initialized(const char *argument) {
  return std::string("Argument ") + argument + " is not initialized";
}

ItemPtr item(const gchar *name = "a") {
  return ItemPtr(wy_event_element_item_new(name, nullptr));
}

gint32 kOne = 1;

// A set holding the integer key "k" (no namespace) and the empty key "".
SetPtr small_set() {
  auto set = new_set();
  EXPECT_TRUE(wy_event_key_value_set_add_key_value(set.get(), "k", nullptr, &kOne,
                                                   WY_VALUE_TYPE_INT, nullptr));
  EXPECT_TRUE(wy_event_key_value_set_add_key_value(set.get(), "", nullptr, &kOne, WY_VALUE_TYPE_INT,
                                                   nullptr));
  return set;
}

// ---------------------------------------------------------------------------
// NULL arguments

struct NullCase {
  const char *name;
  void (*run)();
};

// GoogleTest would print a row as its bytes, padding included, which
// valgrind rightly reports as reads of uninitialised memory.
void PrintTo(const NullCase &c, std::ostream *os) {
  *os << c.name;
}

class NullArguments : public ::testing::TestWithParam<NullCase> {
 protected:
  void TearDown() override {
    settle();
    EventServiceCounts c = counts();
    EXPECT_EQ(c.producers + c.consumers + c.declarations + c.subscriptions, 0u);
  }
};

TEST_P(NullArguments, GetTheirDocumentedResult) {
  GetParam().run();
}

// Element items check every pointer argument, in order, by name.
const NullCase kElementNulls[] = {
    {"ItemNewWithoutName", [] { EXPECT_EQ(wy_event_element_item_new(nullptr, "tt"), nullptr); }},
    {"ItemNewWithoutNamespace",
     [] {
       auto a = item();
       EXPECT_STREQ(static_cast<WYItemData *>(a->data)->name_space, "");
       gchar *ns = reinterpret_cast<gchar *>(1);
       EXPECT_TRUE(wy_event_element_item_get_name_space(a.get(), &ns, nullptr));
       EXPECT_EQ(ns, nullptr);
     }},
    {"ItemFreeAndCopyOfNull",
     [] {
       wy_event_element_item_free(nullptr);
       EXPECT_EQ(wy_event_element_item_copy(nullptr), nullptr);
     }},
    {"AddChildWithoutNode",
     [] {
       auto child = item("c");
       GError *error = nullptr;
       EXPECT_FALSE(wy_event_element_item_add_child(nullptr, child.get(), &error));
       expect_error(error, kInvalid, not_initialized("node"));
     }},
    {"AddChildWithoutChild",
     [] {
       auto a = item();
       GError *error = nullptr;
       EXPECT_FALSE(wy_event_element_item_add_child(a.get(), nullptr, &error));
       expect_error(error, kInvalid, not_initialized("child"));
       EXPECT_FALSE(wy_event_element_item_add_child(nullptr, nullptr, &error));
       expect_error(error, kInvalid, not_initialized("node"));  // the first one only
       EXPECT_EQ(a->children, nullptr);
     }},
    {"WalksWithoutNodeOrOutLocation",
     [] {
       auto a = item();
       WYEventElementItem *out = nullptr;
       GError *error = nullptr;
       EXPECT_FALSE(wy_event_element_item_get_first_child(nullptr, &out, &error));
       expect_error(error, kInvalid, not_initialized("node"));
       EXPECT_FALSE(wy_event_element_item_get_first_child(a.get(), nullptr, &error));
       expect_error(error, kInvalid, not_initialized("child"));
       EXPECT_FALSE(wy_event_element_item_get_next_child(nullptr, &out, &error));
       expect_error(error, kInvalid, not_initialized("child"));
       EXPECT_FALSE(wy_event_element_item_get_next_child(a.get(), nullptr, &error));
       expect_error(error, kInvalid, not_initialized("next_child"));
     }},
    {"GettersWithoutNodeOrOutLocation",
     [] {
       auto a = item();
       GError *error = nullptr;
       gchar *s = nullptr;
       GHashTable *t = nullptr;
       EXPECT_FALSE(wy_event_element_item_get_name(nullptr, &s, &error));
       expect_error(error, kInvalid, not_initialized("node"));
       EXPECT_FALSE(wy_event_element_item_get_name(a.get(), nullptr, &error));
       expect_error(error, kInvalid, not_initialized("name"));
       EXPECT_FALSE(wy_event_element_item_get_name_space(nullptr, &s, &error));
       expect_error(error, kInvalid, not_initialized("node"));
       EXPECT_FALSE(wy_event_element_item_get_name_space(a.get(), nullptr, &error));
       expect_error(error, kInvalid, not_initialized("name_space"));
       EXPECT_FALSE(wy_event_element_item_get_body(nullptr, &s, &error));
       expect_error(error, kInvalid, not_initialized("node"));
       EXPECT_FALSE(wy_event_element_item_get_body(a.get(), nullptr, &error));
       expect_error(error, kInvalid, not_initialized("body"));
       EXPECT_FALSE(wy_event_element_item_get_attributes(nullptr, &t, &error));
       expect_error(error, kInvalid, not_initialized("node"));
       EXPECT_FALSE(wy_event_element_item_get_attributes(a.get(), nullptr, &error));
       expect_error(error, kInvalid, not_initialized("attributes"));
       // Without an error location the result alone tells.
       EXPECT_FALSE(wy_event_element_item_get_name(nullptr, nullptr, nullptr));
       EXPECT_EQ(s, nullptr);
       EXPECT_EQ(t, nullptr);
     }},
    {"SettersWithoutNode",
     [] {
       GError *error = nullptr;
       EXPECT_FALSE(wy_event_element_item_set_body(nullptr, "x", &error));
       expect_error(error, kInvalid, not_initialized("node"));
       TablePtr t(g_hash_table_new(g_str_hash, g_str_equal));
       EXPECT_FALSE(wy_event_element_item_set_attributes(nullptr, t.get(), &error));
       expect_error(error, kInvalid, not_initialized("node"));
     }},
    {"SettersWithNullRemove",
     [] {
       auto a = item();
       ASSERT_TRUE(wy_event_element_item_set_body(a.get(), "x", nullptr));
       TablePtr t(g_hash_table_new(g_str_hash, g_str_equal));
       ASSERT_TRUE(wy_event_element_item_set_attributes(a.get(), t.get(), nullptr));
       EXPECT_TRUE(wy_event_element_item_set_body(a.get(), nullptr, nullptr));
       EXPECT_TRUE(wy_event_element_item_set_attributes(a.get(), nullptr, nullptr));
       CharPtr text(wy_event_element_item_to_string(a.get()));
       EXPECT_STREQ(text.get(), "<a/>");
     }},
    {"CheckArgument",
     [] {
       GError *error = nullptr;
       EXPECT_FALSE(_wy_event_element_item_check_argument(nullptr, "thing", &error));
       expect_error(error, kInvalid, not_initialized("thing"));
       EXPECT_FALSE(_wy_event_element_item_check_argument(nullptr, "thing", nullptr));
       EXPECT_TRUE(_wy_event_element_item_check_argument("", "thing", &error));
       EXPECT_EQ(error, nullptr);
     }},
    {"ParsedNodeWithoutName",
     [] {
       XmlNode unnamed = {};
       EXPECT_EQ(wy_event_element_xml_builder_create_item(&unnamed), nullptr);
       // A child without a name is left out, with everything below it.
       XmlNode grandchild = {};
       grandchild.name = const_cast<gchar *>("g");
       XmlNode child = {};
       GSList below = {&grandchild, nullptr};
       child.children = &below;
       XmlNode named = {};
       named.name = const_cast<gchar *>("n");
       GSList children = {&child, nullptr};
       named.children = &children;
       ItemPtr root(wy_event_element_xml_builder_create_item(&named));
       ASSERT_NE(root, nullptr);
       wy_event_element_xml_builder(root.get(), &named);
       EXPECT_EQ(root->children, nullptr);
     }},
    {"ItemDataWithNullStrings",
     [] {
       DataPtr data(wy_item_data_new(nullptr, nullptr));
       EXPECT_EQ(data->name, nullptr);
       EXPECT_EQ(data->name_space, nullptr);
       EXPECT_EQ(CharPtr(wy_item_data_get_name(data.get())), nullptr);
       EXPECT_EQ(CharPtr(wy_item_data_get_name_space(data.get())), nullptr);
       EXPECT_EQ(CharPtr(wy_item_data_get_body(data.get())), nullptr);
       EXPECT_EQ(TablePtr(wy_item_data_get_attributes(data.get())), nullptr);
       wy_item_data_set_body(data.get(), nullptr);
       wy_item_data_set_attributes(data.get(), nullptr);
       EXPECT_EQ(data->body, nullptr);
       EXPECT_EQ(data->attributes, nullptr);
       DataPtr copy(wy_item_data_copy(data.get()));
       EXPECT_EQ(copy->name, nullptr);
       EXPECT_EQ(wy_item_data_copy(nullptr), nullptr);
       wy_item_data_free(nullptr);
     }},
};

// Value elements and pairs take NULL only where said; sets check the
// arguments their messages name and treat a NULL set as nothing to act on.
const NullCase kSetNulls[] = {
    {"PairOfNulls",
     [] {
       PairPtr pair(name_space_key_pair_new(nullptr, nullptr));
       EXPECT_STREQ(pair->name_space, "");
       EXPECT_STREQ(pair->key, "");
       // A pair built by hand may hold NULL: it hashes as empty and
       // compares under g_strcmp0.
       NameSpaceKeyPair bare = {nullptr, const_cast<gchar *>("k")};
       EXPECT_EQ(name_space_key_pair_hash(&bare), g_str_hash("k"));
       EXPECT_FALSE(name_space_key_pair_equal(&bare, pair.get()));
       EXPECT_TRUE(name_space_key_pair_equal(&bare, &bare));
       EXPECT_FALSE(name_space_key_pair_matches(pair.get(), nullptr, &bare));
       name_space_key_pair_free(nullptr);
     }},
    {"ValueElementsWithoutValue",
     [] {
       for (int type = WY_VALUE_TYPE_INT; type <= WY_VALUE_TYPE_ELEMENT; type++) {
         ElementPtr e(value_element_new(nullptr, static_cast<WYEventValueType>(type)));
         EXPECT_FALSE(e->defined) << type;
         EXPECT_EQ(e->tags, nullptr) << type;
         EXPECT_STREQ(CharPtr(value_element_to_string(e.get())).get(), "(undefined)");
         ElementPtr copy(value_element_copy(e.get()));
         EXPECT_FALSE(copy->defined);
       }
       value_element_free(nullptr);
     }},
    {"ValueElementNullNames",
     [] {
       ElementPtr e(value_element_new(&kOne, WY_VALUE_TYPE_INT));
       value_element_add_key_nice_name(e.get(), "key");
       value_element_add_value_nice_name(e.get(), "value");
       value_element_add_key_nice_name(e.get(), nullptr);
       value_element_add_value_nice_name(e.get(), nullptr);
       EXPECT_STREQ(e->key_nice_name, "key");
       EXPECT_STREQ(e->value_nice_name, "value");
       EXPECT_FALSE(value_element_has_tag(e.get(), nullptr));
     }},
    {"AddKeyValueWithoutKey",
     [] {
       auto set = new_set();
       GError *error = nullptr;
       EXPECT_FALSE(wy_event_key_value_set_add_key_value(set.get(), nullptr, "ns", &kOne,
                                                         WY_VALUE_TYPE_INT, &error));
       expect_error(error, kInvalid, "Key argument must not be NULL");
       // A NULL key ends the list: none at all adds nothing and reports nothing.
       EXPECT_FALSE(wy_event_key_value_set_add_key_values(set.get(), &error, nullptr));
       EXPECT_EQ(error, nullptr);
     }},
    {"AddKeyValueWithoutNamespaceOrValue",
     [] {
       auto set = new_set();
       ASSERT_TRUE(wy_event_key_value_set_add_key_value(set.get(), "k", nullptr, nullptr,
                                                        WY_VALUE_TYPE_STRING, nullptr));
       // NULL and "" are the same namespace; a NULL value is no value.
       WYEventValueType type = WY_VALUE_TYPE_INT;
       EXPECT_TRUE(wy_event_key_value_set_get_value_type(set.get(), "k", "", &type, nullptr));
       EXPECT_EQ(type, WY_VALUE_TYPE_STRING);
       gchar *untouched = reinterpret_cast<gchar *>(1);
       EXPECT_TRUE(wy_event_key_value_set_get_string(set.get(), "k", nullptr, &untouched, nullptr));
       EXPECT_EQ(untouched, reinterpret_cast<gchar *>(1));
       EXPECT_TRUE(
           wy_event_key_value_set_lookup_key(set.get(), "k", nullptr, nullptr, nullptr, nullptr));
     }},
    {"LookupsWithoutKeyFindTheEmptyKey",
     [] {
       auto set = small_set();
       gint32 v = 0;
       EXPECT_TRUE(
           wy_event_key_value_set_lookup_key(set.get(), nullptr, nullptr, &v, nullptr, nullptr));
       EXPECT_EQ(v, 1);
       EXPECT_TRUE(wy_event_key_value_set_get_integer(set.get(), nullptr, nullptr, &v, nullptr));
       EXPECT_TRUE(wy_event_key_value_set_add_tag(set.get(), nullptr, nullptr, "mine", nullptr));
       EXPECT_TRUE(wy_event_key_value_set_remove_key(set.get(), nullptr, nullptr, nullptr));
       GError *error = nullptr;
       EXPECT_FALSE(wy_event_key_value_set_remove_key(set.get(), nullptr, nullptr, &error));
       EXPECT_TRUE(g_error_matches(error, WY_EVENT_ERROR, WY_EVENT_ERROR_KEY_NOT_FOUND));
       g_clear_error(&error);
     }},
    {"TypedLookupWithoutValueLocation",
     [] {
       auto set = small_set();
       GError *error = nullptr;
       EXPECT_FALSE(wy_event_key_value_set_lookup_typed_value(set.get(), "k", nullptr,
                                                              WY_VALUE_TYPE_INT, nullptr, &error));
       expect_error(error, kInvalid, "Return location for value must not be NULL");
       // Checked before the key is looked for.
       EXPECT_FALSE(
           wy_event_key_value_set_get_integer(set.get(), "missing", nullptr, nullptr, &error));
       expect_error(error, kInvalid, "Return location for value must not be NULL");
       EXPECT_FALSE(wy_event_key_value_set_get_boolean(set.get(), "k", nullptr, nullptr, &error));
       expect_error(error, kInvalid, "Return location for value must not be NULL");
       EXPECT_FALSE(wy_event_key_value_set_get_double(set.get(), "k", nullptr, nullptr, &error));
       expect_error(error, kInvalid, "Return location for value must not be NULL");
       EXPECT_FALSE(wy_event_key_value_set_get_string(set.get(), "k", nullptr, nullptr, &error));
       expect_error(error, kInvalid, "Return location for value must not be NULL");
       EXPECT_FALSE(wy_event_key_value_set_get_element(set.get(), "k", nullptr, nullptr, &error));
       expect_error(error, kInvalid, "Return location for value must not be NULL");
     }},
    {"UntypedLookupWithoutLocations",
     [] {
       auto set = small_set();
       EXPECT_TRUE(
           wy_event_key_value_set_lookup_key(set.get(), "k", nullptr, nullptr, nullptr, nullptr));
       EXPECT_TRUE(
           wy_event_key_value_set_get_value_type(set.get(), "k", nullptr, nullptr, nullptr));
     }},
    {"LookupValueElementWithNullNamespace",
     [] {
       auto set = small_set();
       NameSpaceKeyPair pair = {nullptr, const_cast<gchar *>("nothing")};
       ValueElement *found = reinterpret_cast<ValueElement *>(1);
       GError *error = nullptr;
       EXPECT_FALSE(wy_event_key_value_set_lookup_value_element(set.get(), &pair, &found, &error));
       expect_error(error, WY_EVENT_ERROR_GENERAL,
                    "Could not find value matching key: <undefined ns>:nothing");
       EXPECT_EQ(found, nullptr);
     }},
    {"NiceNamesWithoutKeyOrSet",
     [] {
       auto set = small_set();
       GError *error = nullptr;
       EXPECT_FALSE(
           wy_event_key_value_set_add_nice_names(nullptr, nullptr, nullptr, "a", "b", &error));
       expect_error(error, kInvalid, "key argument must not be NULL");
       EXPECT_FALSE(wy_event_key_value_set_add_nice_names(nullptr, "k", nullptr, "a", "b", &error));
       expect_error(error, kInvalid, "key_value_set argument must not be NULL");
       EXPECT_TRUE(
           wy_event_key_value_set_add_nice_names(set.get(), "k", nullptr, "a", nullptr, nullptr));
       EXPECT_TRUE(
           wy_event_key_value_set_add_nice_names(set.get(), "k", nullptr, nullptr, "b", nullptr));
       ValueElement *e = nullptr;
       NameSpaceKeyPair pair = {const_cast<gchar *>(""), const_cast<gchar *>("k")};
       ASSERT_TRUE(wy_event_key_value_set_lookup_value_element(set.get(), &pair, &e, nullptr));
       EXPECT_STREQ(e->key_nice_name, "a");
       EXPECT_STREQ(e->value_nice_name, "b");
     }},
    {"MarksWithoutKeyOrTag",
     [] {
       auto set = small_set();
       GError *error = nullptr;
       EXPECT_FALSE(wy_event_key_value_set_mark_as_source(set.get(), nullptr, nullptr, &error));
       expect_error(error, kInvalid, "Key argument must not be NULL");
       EXPECT_FALSE(wy_event_key_value_set_mark_as_data(set.get(), nullptr, nullptr, &error));
       expect_error(error, kInvalid, "Key argument must not be NULL");
       EXPECT_FALSE(wy_event_key_value_set_mark_as_user_defined(set.get(), nullptr, nullptr,
                                                                nullptr, &error));
       expect_error(error, kInvalid, "Key argument must not be NULL");
       EXPECT_FALSE(
           wy_event_key_value_set_mark_as_user_defined(set.get(), "k", nullptr, nullptr, &error));
       expect_error(error, kInvalid, "User_tag argument must not be NULL");
     }},
    {"NullSetIsNothingToActOn",
     [] {
       GError *error = nullptr;
       gint32 v = 0;
       auto check = [&error](gboolean result) {
         EXPECT_FALSE(result);
         if (error) {
           EXPECT_EQ(error->domain, WY_EVENT_ERROR);
         }
         g_clear_error(&error);
       };
       check(wy_event_key_value_set_add_key_value(nullptr, "k", nullptr, &v, WY_VALUE_TYPE_INT,
                                                  &error));
       check(wy_event_key_value_set_lookup_key(nullptr, "k", nullptr, &v, nullptr, &error));
       check(wy_event_key_value_set_get_integer(nullptr, "k", nullptr, &v, &error));
       check(wy_event_key_value_set_remove_key(nullptr, "k", nullptr, &error));
       check(wy_event_key_value_set_mark_as_source(nullptr, "k", nullptr, &error));
       check(wy_event_key_value_set_is_subset(nullptr, nullptr));
       wy_event_key_value_set_raw_replace(nullptr, nullptr, nullptr);
       EXPECT_EQ(wy_event_key_value_set_copy(nullptr), nullptr);
       EXPECT_EQ(capture_stdout([] { wy_event_key_value_set_print(nullptr); }), "");
       wy_event_key_value_set_free(nullptr);
     }},
};

// Events take a NULL set (no event), a NULL time (now) and NULL events.
const NullCase kEventNulls[] = {
    {"EventWithoutSetOrTime",
     [] {
       GTimeVal t = {1, 2};
       EXPECT_EQ(wy_event_new(nullptr, &t), nullptr);
       EXPECT_EQ(wy_event_new(nullptr, nullptr), nullptr);
       auto set = small_set();
       EventPtr now(wy_event_new(set.get(), nullptr), wy_event_free);
       ASSERT_NE(now, nullptr);
       EXPECT_GT(wy_event_get_time_stamp(now.get())->tv_sec, 0);
       wy_event_free(nullptr);
       EXPECT_EQ(wy_event_get_key_value_set(nullptr), nullptr);
       EXPECT_EQ(wy_event_get_time_stamp(nullptr), nullptr);
     }},
    {"ReceivedKeysWithoutNameNamespaceOrValue",
     [] {
       ServiceEvent *received = event_service_event_new(3, 4);
       event_service_event_append(received, nullptr, nullptr, EVENT_TYPE_INT, &kOne, nullptr);
       event_service_event_append(received, nullptr, "s", EVENT_TYPE_STRING, nullptr, nullptr);
       const gchar *element[] = {"onvif-element", nullptr};
       event_service_event_append(received, nullptr, "e", EVENT_TYPE_STRING, nullptr, element);
       EventPtr event(event_object_from_event(received), wy_event_free);
       event_free(received);
       const WYEventKeyValueSet *set = wy_event_get_key_value_set(event.get());
       EXPECT_EQ(g_hash_table_size(set->table), 2u);  // the nameless key is left out
       WYEventValueType type = WY_VALUE_TYPE_INT;
       gchar *s = reinterpret_cast<gchar *>(1);
       EXPECT_TRUE(wy_event_key_value_set_lookup_key(set, "s", nullptr, &s, &type, nullptr));
       EXPECT_EQ(type, WY_VALUE_TYPE_STRING);
       EXPECT_EQ(s, reinterpret_cast<gchar *>(1));
       EXPECT_TRUE(wy_event_key_value_set_get_value_type(set, "e", nullptr, &type, nullptr));
       EXPECT_EQ(type, WY_VALUE_TYPE_ELEMENT);
     }},
};

void on_complete(guint id, gpointer seen) {
  if (seen) *static_cast<guint *>(seen) = id;
}

// The handler family checks no arguments: the handler, sets and
// out-locations must be valid. NULL error locations, callbacks and user
// data are what it takes.
const NullCase kHandlerNulls[] = {
    {"FailuresWithoutErrorLocation",
     [] {
       WYEventHandler *h = wy_event_handler_new();
       auto set = small_set();
       guint id = 0;
       EXPECT_FALSE(wy_event_handler_undeclare(h, 1, nullptr));
       EXPECT_FALSE(wy_event_handler_unsubscribe(h, 1, nullptr));
       EventPtr event(wy_event_new(set.get(), nullptr), wy_event_free);
       EXPECT_FALSE(wy_event_handler_send_event(h, 1, event.get(), nullptr));
       int anything = 0;
       EXPECT_FALSE(
           wy_event_handler_declare(h, set.get(), FALSE, &id, nullptr, &anything, nullptr));
       EXPECT_FALSE(wy_event_handler_declare_from_template(h, "none", set.get(), &id, nullptr,
                                                           nullptr, nullptr));
       EXPECT_EQ(id, 0u);
       ValueElement strange = {};
       strange.value_type = static_cast<WYEventValueType>(7);
       EXPECT_FALSE(wy_event_handler_set_event_value(nullptr, "k", &strange, nullptr));
       wy_event_handler_free(h);
     }},
    {"DeclareWithoutCallbackOrUserData",
     [] {
       WYEventHandler *h = wy_event_handler_new();
       auto set = small_set();
       ASSERT_TRUE(wy_event_key_value_set_remove_key(set.get(), "", nullptr, nullptr));
       guint plain = 0, with_callback = 0, seen = 0;
       EXPECT_TRUE(
           wy_event_handler_declare(h, set.get(), FALSE, &plain, nullptr, nullptr, nullptr));
       EXPECT_TRUE(wy_event_handler_declare(h, set.get(), FALSE, &with_callback, on_complete,
                                            nullptr, nullptr));
       EXPECT_TRUE(
           wy_event_handler_declare(h, set.get(), FALSE, &seen, on_complete, &seen, nullptr));
       settle();
       EXPECT_NE(plain, 0u);
       EXPECT_NE(with_callback, 0u);
       EXPECT_NE(seen, 0u);
       wy_event_handler_free(h);
     }},
    {"TemplateTakesUserDataWithoutCallback",
     [] {
       EventDeclaration *tmpl = event_declaration_new(0);
       ASSERT_TRUE(event_declaration_add_key(tmpl, "k", EVENT_TYPE_INT));
       ASSERT_TRUE(event_service_register_template("bad-input", tmpl));
       event_declaration_free(tmpl);
       WYEventHandler *h = wy_event_handler_new();
       auto set = new_set();
       ASSERT_TRUE(wy_event_key_value_set_add_key_value(set.get(), "k", nullptr, &kOne,
                                                        WY_VALUE_TYPE_INT, nullptr));
       guint id = 0;
       int anything = 0;
       EXPECT_TRUE(wy_event_handler_declare_from_template(h, "bad-input", set.get(), &id, nullptr,
                                                          &anything, nullptr));
       EXPECT_NE(id, 0u);
       wy_event_handler_free(h);
       event_service_clear_templates();
     }},
    {"SubscribeWithoutCallbackOrUserData",
     [] {
       WYEventHandler *h = wy_event_handler_new();
       auto set = small_set();
       ASSERT_TRUE(wy_event_key_value_set_remove_key(set.get(), "", nullptr, nullptr));
       guint declaration = 0, subscription = 0;
       ASSERT_TRUE(
           wy_event_handler_declare(h, set.get(), TRUE, &declaration, nullptr, nullptr, nullptr));
       EXPECT_TRUE(
           wy_event_handler_subscribe(h, set.get(), &subscription, nullptr, nullptr, nullptr));
       EventPtr event(wy_event_new(set.get(), nullptr), wy_event_free);
       EXPECT_TRUE(wy_event_handler_send_event(h, declaration, event.get(), nullptr));
       settle();  // the delivered event is freed for want of a callback
       wy_event_handler_free(h);
     }},
    {"RecordsWithoutSetOrCallback",
     [] {
       DeclarationDetails *d = declaration_details_new(nullptr, FALSE, nullptr, nullptr);
       EXPECT_EQ(d->key_value_set, nullptr);
       wy_event_handler_declaration_complete_callback(5, d);  // no callback: nothing
       ServiceEvent *e = event_service_event_new(0, 0);
       wy_event_handler_declaration_callback(e, d);  // no set: nothing to report
       EXPECT_EQ(event_get_key_count(e), 0u);
       event_free(e);
       declaration_details_free(d);
       declaration_details_free(nullptr);
       SubscriptionDetails *s = subscription_details_new(1, nullptr, nullptr);
       subscription_details_free(s);
       subscription_details_free(nullptr);
     }},
    {"ConfirmationsWithAndWithoutError",
     [] {
       WYEventHandler *h = wy_event_handler_new();
       auto set = small_set();
       ASSERT_TRUE(wy_event_key_value_set_remove_key(set.get(), "", nullptr, nullptr));
       guint a = 0, b = 0;
       ASSERT_TRUE(wy_event_handler_declare(h, set.get(), TRUE, &a, nullptr, nullptr, nullptr));
       ASSERT_TRUE(wy_event_handler_declare(h, set.get(), TRUE, &b, nullptr, nullptr, nullptr));
       settle();  // the completions, which use the records, come first
       wy_event_handler_undeclare_complete_callback(a, h, nullptr);
       wy_event_handler_undeclare_complete_callback(
           b, h, g_error_new_literal(G_FILE_ERROR, 1, "taken over and freed"));
       EXPECT_EQ(h->declaration_count, 0u);
       EXPECT_EQ(h->producer, nullptr);
       wy_event_handler_unsubscribe_complete_callback(9, h, nullptr);  // nothing to count down
       EXPECT_EQ(h->subscription_count, 0u);
       wy_event_handler_free(h);
     }},
};

template <size_t N>
std::vector<NullCase> cases(const NullCase (&table)[N]) {
  return std::vector<NullCase>(table, table + N);
}
auto case_name = [](const auto &info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(Element, NullArguments, ::testing::ValuesIn(cases(kElementNulls)),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Set, NullArguments, ::testing::ValuesIn(cases(kSetNulls)), case_name);
INSTANTIATE_TEST_SUITE_P(Event, NullArguments, ::testing::ValuesIn(cases(kEventNulls)), case_name);
INSTANTIATE_TEST_SUITE_P(Handler, NullArguments, ::testing::ValuesIn(cases(kHandlerNulls)),
                         case_name);

// ---------------------------------------------------------------------------
// Hostile strings

struct Hostile {
  const char *name;
  std::string text;
};

const Hostile kHostile[] = {
    {"Empty", ""},
    {"Long", std::string(1 << 20, 'w') + "\xc3\xa9"},
    {"NotUtf8", "\xff\xfe\xc3\x28\xa0\xa1\xed\xa0\x80"},
    {"Markup", "<a x=\"&amp;\">]]><!-- ' &#0; &unknown; </a><![CDATA["},
};

bool is_utf8(const std::string &s) {
  return g_utf8_validate(s.data(), s.size(), nullptr);
}

struct HostileCase {
  const char *name;
  void (*run)(const std::string &s);
};

void PrintTo(const Hostile &h, std::ostream *os) {
  *os << h.name;
}
void PrintTo(const HostileCase &c, std::ostream *os) {
  *os << c.name;
}

class HostileStrings : public ::testing::TestWithParam<std::tuple<HostileCase, Hostile>> {
 protected:
  void TearDown() override {
    event_service_resume();
    settle();
    EventServiceCounts c = counts();
    EXPECT_EQ(c.producers + c.consumers + c.declarations + c.subscriptions, 0u);
    event_service_clear_templates();
  }
};

TEST_P(HostileStrings, AreKeptByteForByteOrRefusedAsDocumented) {
  std::get<0>(GetParam()).run(std::get<1>(GetParam()).text);
}

std::string body_of(const WYEventElementItem *node) {
  const gchar *body = static_cast<const WYItemData *>(node->data)->body;
  return body ? body : "(none)";
}

const HostileCase kHostileCases[] = {
    {"ElementItemStrings",
     [](const std::string &s) {
       // Names, namespaces, bodies and attributes are stored unchanged.
       ItemPtr a(wy_event_element_item_new(s.c_str(), s.c_str()));
       ASSERT_NE(a, nullptr);
       ASSERT_TRUE(wy_event_element_item_set_body(a.get(), s.c_str(), nullptr));
       TablePtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
       g_hash_table_insert(attributes.get(), const_cast<char *>(s.c_str()),
                           const_cast<char *>(s.c_str()));
       ASSERT_TRUE(wy_event_element_item_set_attributes(a.get(), attributes.get(), nullptr));
       gchar *name = nullptr, *body = nullptr;
       ASSERT_TRUE(wy_event_element_item_get_name(a.get(), &name, nullptr));
       ASSERT_TRUE(wy_event_element_item_get_body(a.get(), &body, nullptr));
       EXPECT_EQ(CharPtr(name).get(), s);
       EXPECT_EQ(CharPtr(body).get(), s);
       GHashTable *got = nullptr;
       ASSERT_TRUE(wy_event_element_item_get_attributes(a.get(), &got, nullptr));
       TablePtr got_guard(got);
       EXPECT_EQ(static_cast<const char *>(g_hash_table_lookup(got, s.c_str())), s);
       // Its text is written, whatever a parser makes of it.
       CharPtr text(wy_event_element_item_to_string(a.get()));
       ASSERT_NE(text, nullptr);
       ItemPtr again(wy_event_element_item_parse_xml(text.get()));
     }},
    {"BodyThroughTheParser",
     [](const std::string &s) {
       // A body written out comes back from the parser as itself, the empty
       // one too; one that is not UTF-8 makes the text no XML at all.
       ItemPtr a(wy_event_element_item_new("box", "tt"));
       ASSERT_TRUE(wy_event_element_item_set_body(a.get(), s.c_str(), nullptr));
       CharPtr text(wy_event_element_item_to_string(a.get()));
       ItemPtr again(wy_event_element_item_parse_xml(text.get()));
       if (!is_utf8(s)) {
         EXPECT_EQ(again, nullptr);
         return;
       }
       ASSERT_NE(again, nullptr);
       EXPECT_EQ(body_of(again.get()), s);
     }},
    {"ParseXml",
     [](const std::string &s) {
       // Not one element: none of them parses alone. As the text of an
       // element, the long and the empty one are its body, and the others
       // make the element ill-formed.
       EXPECT_EQ(ItemPtr(wy_event_element_item_parse_xml(s.c_str())), nullptr);
       ItemPtr wrapped(wy_event_element_item_parse_xml(("<a>" + s + "</a>").c_str()));
       if (s.empty() || s == kHostile[1].text) {
         ASSERT_NE(wrapped, nullptr);
         EXPECT_EQ(body_of(wrapped.get()), s);
       } else {
         EXPECT_EQ(wrapped, nullptr);
       }
     }},
    {"ValueElementAndPair",
     [](const std::string &s) {
       ElementPtr e(value_element_new(s.c_str(), WY_VALUE_TYPE_STRING));
       value_element_add_tag(e.get(), s.c_str());
       value_element_add_key_nice_name(e.get(), s.c_str());
       EXPECT_TRUE(value_element_has_tag(e.get(), s.c_str()));
       EXPECT_EQ(CharPtr(value_element_to_string(e.get())).get(), s);
       ElementPtr copy(value_element_copy(e.get()));
       EXPECT_EQ(copy->string_value, s);
       EXPECT_EQ(copy->key_nice_name, s);
       PairPtr pair(name_space_key_pair_new(s.c_str(), s.c_str()));
       PairPtr same(name_space_key_pair_new(s.c_str(), s.c_str()));
       EXPECT_TRUE(name_space_key_pair_equal(pair.get(), same.get()));
       EXPECT_EQ(name_space_key_pair_hash(pair.get()), name_space_key_pair_hash(same.get()));
       EXPECT_EQ(capture_stdout([&] { name_space_key_pair_print(pair.get()); }),
                 "Namespace: " + s + "\n      Key: " + s + "\n");
     }},
    {"KeyValueSet",
     [](const std::string &s) {
       const char *k = s.c_str();
       auto set = new_set();
       ASSERT_TRUE(
           wy_event_key_value_set_add_key_value(set.get(), k, k, k, WY_VALUE_TYPE_STRING, nullptr));
       ASSERT_TRUE(wy_event_key_value_set_mark_as_user_defined(set.get(), k, k, k, nullptr));
       ASSERT_TRUE(wy_event_key_value_set_add_nice_names(set.get(), k, k, k, k, nullptr));
       gchar *got = nullptr;
       ASSERT_TRUE(wy_event_key_value_set_get_string(set.get(), k, k, &got, nullptr));
       EXPECT_EQ(CharPtr(got).get(), s);
       const std::string printed = capture_stdout([&] { wy_event_key_value_set_print(set.get()); });
       EXPECT_EQ(printed, "Namespace: " + s + "\n      Key: " + s +
                              "\nValueType: WY_VALUE_TYPE_STRING\n    Value: " + s +
                              "\n     Tags: " + s + "\n");
       SetPtr copy(wy_event_key_value_set_copy(set.get()), wy_event_key_value_set_free);
       EXPECT_TRUE(wy_event_key_value_set_is_subset(copy.get(), set.get()));
       GError *error = nullptr;
       gint32 number = 0;
       EXPECT_FALSE(wy_event_key_value_set_get_integer(set.get(), k, k, &number, &error));
       expect_error(error, WY_EVENT_ERROR_WRONG_TYPE,
                    "The value found is not of the expected type.");
       ASSERT_TRUE(wy_event_key_value_set_remove_key(set.get(), k, k, nullptr));
       EXPECT_FALSE(wy_event_key_value_set_remove_key(set.get(), k, k, &error));
       expect_error(error, WY_EVENT_ERROR_KEY_NOT_FOUND,
                    "The requested key, \"" + s + "\", was no found.");
       EXPECT_FALSE(wy_event_key_value_set_lookup_key(set.get(), k, k, nullptr, nullptr, &error));
       expect_error(error, WY_EVENT_ERROR_KEY_NOT_FOUND,
                    "The requested key, \"" + s + "\", was not found.");
       EXPECT_FALSE(wy_event_key_value_set_mark_as_data(set.get(), k, k, &error));
       expect_error(error, WY_EVENT_ERROR_GENERAL,
                    "Could not find value matching key: " + s + ":" + s);
     }},
    {"DeclareSendAndReceive",
     [](const std::string &s) {
       // As key, namespace and value of an event, from declaration to
       // delivery; the service takes no empty key, and says so.
       const char *k = s.c_str();
       WYEventHandler *producer = wy_event_handler_new();
       WYEventHandler *consumer = wy_event_handler_new();
       auto set = new_set();
       ASSERT_TRUE(
           wy_event_key_value_set_add_key_value(set.get(), k, k, k, WY_VALUE_TYPE_STRING, nullptr));
       ASSERT_TRUE(wy_event_key_value_set_mark_as_source(set.get(), k, k, nullptr));
       guint declaration = 0, subscription = 0;
       GError *error = nullptr;
       const gboolean declared = wy_event_handler_declare(producer, set.get(), FALSE, &declaration,
                                                          nullptr, nullptr, &error);
       Inbox inbox;
       const gboolean subscribed = wy_event_handler_subscribe(
           consumer, set.get(), &subscription, Inbox::deliver, &inbox, declared ? &error : nullptr);
       if (s.empty()) {
         EXPECT_FALSE(declared);
         EXPECT_FALSE(subscribed);
         expect_error(error, kInvalid, "Declaration failed for key: ");
       } else {
         ASSERT_TRUE(declared) << error->message;
         ASSERT_TRUE(subscribed) << error->message;
         EventPtr event(wy_event_new(set.get(), nullptr), wy_event_free);
         ASSERT_TRUE(wy_event_handler_send_event(producer, declaration, event.get(), nullptr));
         ASSERT_TRUE(inbox.wait_for(1));
         const gchar *got = nullptr;
         EXPECT_TRUE(wy_event_key_value_set_lookup_key(inbox.set(0), k, k, &got, nullptr, nullptr));
         EXPECT_EQ(std::string(got ? got : "(none)"), s);
       }
       wy_event_handler_free(producer);
       wy_event_handler_free(consumer);
     }},
    {"ElementValueThroughTheService",
     [](const std::string &s) {
       // An element whose body and attribute are the string: back as the
       // same tree, or, if its text cannot be XML, as a key without value.
       ItemPtr tree(wy_event_element_item_new("box", "tt"));
       ASSERT_TRUE(wy_event_element_item_set_body(tree.get(), s.c_str(), nullptr));
       auto set = new_set();
       ASSERT_TRUE(wy_event_key_value_set_add_key_value(set.get(), "e", "tt", tree.get(),
                                                        WY_VALUE_TYPE_ELEMENT, nullptr));
       WYEventHandler *h = wy_event_handler_new();
       guint declaration = 0, subscription = 0;
       ASSERT_TRUE(
           wy_event_handler_declare(h, set.get(), TRUE, &declaration, nullptr, nullptr, nullptr));
       Inbox inbox;
       auto any = new_set();
       ASSERT_TRUE(wy_event_handler_subscribe(h, any.get(), &subscription, Inbox::deliver, &inbox,
                                              nullptr));
       EventPtr event(wy_event_new(set.get(), nullptr), wy_event_free);
       ASSERT_TRUE(wy_event_handler_send_event(h, declaration, event.get(), nullptr));
       ASSERT_TRUE(inbox.wait_for(1));
       WYEventElementItem *got = nullptr;
       EXPECT_TRUE(wy_event_key_value_set_get_element(inbox.set(0), "e", "tt", &got, nullptr));
       ItemPtr got_guard(got);
       if (!is_utf8(s)) {
         EXPECT_EQ(got, nullptr);
       } else {
         ASSERT_NE(got, nullptr);
         EXPECT_EQ(body_of(got), s);
       }
       wy_event_handler_free(h);
     }},
    {"TemplateName",
     [](const std::string &s) {
       // Passed through unchanged: unknown at first, then known under it.
       WYEventHandler *h = wy_event_handler_new();
       auto values = new_set();
       ASSERT_TRUE(wy_event_key_value_set_add_key_value(values.get(), "k", nullptr, &kOne,
                                                        WY_VALUE_TYPE_INT, nullptr));
       guint id = 99;
       GError *error = nullptr;
       EXPECT_FALSE(wy_event_handler_declare_from_template(h, s.c_str(), values.get(), &id, nullptr,
                                                           nullptr, &error));
       expect_error(error, kInvalid, "The supplied KeyValueSet does not match the template values");
       EXPECT_EQ(id, 0u);
       // The service knows no template without a name.
       EventDeclaration *tmpl = event_declaration_new(0);
       ASSERT_TRUE(event_declaration_add_key(tmpl, "k", EVENT_TYPE_INT));
       EXPECT_EQ(event_service_register_template(s.c_str(), tmpl), !s.empty());
       event_declaration_free(tmpl);
       EXPECT_EQ(wy_event_handler_declare_from_template(h, s.c_str(), values.get(), &id, nullptr,
                                                        nullptr, nullptr),
                 !s.empty());
       EXPECT_EQ(id != 0, !s.empty());
       wy_event_handler_free(h);
     }},
};

INSTANTIATE_TEST_SUITE_P(BadInput, HostileStrings,
                         ::testing::Combine(::testing::ValuesIn(kHostileCases),
                                            ::testing::ValuesIn(kHostile)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

}  // namespace

G_GNUC_END_IGNORE_DEPRECATIONS
