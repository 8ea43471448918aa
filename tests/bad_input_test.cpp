// Bad input at the exported operations that take pointers: the NULLs that
// the handler family takes, and strings that are empty, very long, not UTF-8
// or full of markup, everywhere strings go in. Each gets its documented
// result or error; the sanitizer and valgrind runs of this suite check that
// none of them leaks or reads out of bounds. The NULL arguments of the
// element item, key-value set and event families are tabled with those
// families' own tests.
#include <ostream>
#include <string>

#include "handler_support.h"
#include "private.h"
#include "stdout_capture.h"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

using namespace wytest;

using wy::ElementPtr;
using wy::ItemPtr;
using wy::PairPtr;
using wy::TablePtr;
using CharPtr = wy::GCharPtr;

constexpr int kInvalid = WY_EVENT_ERROR_INVALID_ARGUMENT;

gint32 kOne = 1;

// A set holding the integer key "k".
SetPtr small_set() {
  auto set = new_set();
  EXPECT_TRUE(wy_event_key_value_set_add_key_value(set.get(), "k", nullptr, &kOne,
                                                   WY_VALUE_TYPE_INT, nullptr));
  return set;
}

// ---------------------------------------------------------------------------
// NULL arguments

class NullArguments : public ::testing::Test {
 protected:
  void TearDown() override {
    settle();
    expect_service_empty();
  }
};

void on_complete(guint id, gpointer seen) {
  if (seen) *static_cast<guint *>(seen) = id;
}

// The handler family checks no arguments: the handler, sets and
// out-locations must be valid. NULL error locations, callbacks and user
// data are what it takes.
TEST_F(NullArguments, FailuresWithoutErrorLocation) {
  WYEventHandler *h = wy_event_handler_new();
  auto set = small_set();
  guint id = 0;
  EXPECT_FALSE(wy_event_handler_undeclare(h, 1, nullptr));
  EXPECT_FALSE(wy_event_handler_unsubscribe(h, 1, nullptr));
  EventPtr event(wy_event_new(set.get(), nullptr));
  EXPECT_FALSE(wy_event_handler_send_event(h, 1, event.get(), nullptr));
  int anything = 0;
  EXPECT_FALSE(wy_event_handler_declare(h, set.get(), FALSE, &id, nullptr, &anything, nullptr));
  EXPECT_FALSE(
      wy_event_handler_declare_from_template(h, "none", set.get(), &id, nullptr, nullptr, nullptr));
  EXPECT_EQ(id, 0u);
  ValueElement strange = {};
  strange.value_type = static_cast<WYEventValueType>(7);
  EXPECT_FALSE(wy_event_handler_set_event_value(nullptr, "k", &strange, nullptr));
  wy_event_handler_free(h);
}

TEST_F(NullArguments, DeclareWithoutCallbackOrUserData) {
  WYEventHandler *h = wy_event_handler_new();
  auto set = small_set();
  guint plain = 0, with_callback = 0, seen = 0;
  EXPECT_TRUE(wy_event_handler_declare(h, set.get(), FALSE, &plain, nullptr, nullptr, nullptr));
  EXPECT_TRUE(
      wy_event_handler_declare(h, set.get(), FALSE, &with_callback, on_complete, nullptr, nullptr));
  EXPECT_TRUE(wy_event_handler_declare(h, set.get(), FALSE, &seen, on_complete, &seen, nullptr));
  settle();
  EXPECT_NE(plain, 0u);
  EXPECT_NE(with_callback, 0u);
  EXPECT_NE(seen, 0u);
  wy_event_handler_free(h);
}

TEST_F(NullArguments, TemplateTakesUserDataWithoutCallback) {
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
}

TEST_F(NullArguments, RecordsWithoutSetOrCallback) {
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
}

TEST_F(NullArguments, ConfirmationsWithAndWithoutError) {
  WYEventHandler *h = wy_event_handler_new();
  auto set = small_set();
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
}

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

void PrintTo(const Hostile &h, std::ostream *os) {
  *os << h.name;
}

// Every operation below runs on each of the strings.
class HostileStrings : public ::testing::TestWithParam<Hostile> {
 protected:
  void TearDown() override {
    event_service_resume();
    settle();
    expect_service_empty();
    event_service_clear_templates();
  }
};

std::string body_of(const WYEventElementItem *node) {
  const gchar *body = static_cast<const WYItemData *>(node->data)->body;
  return body ? body : "(none)";
}

TEST_P(HostileStrings, ElementItemStrings) {
  const std::string &s = GetParam().text;
  // Names and namespaces are stored unchanged; a body or attribute value
  // is taken exactly when it is UTF-8 text, and a string that is no XML
  // name is refused as an attribute name.
  ItemPtr a(wy_event_element_item_new(s.c_str(), s.c_str()));
  ASSERT_NE(a, nullptr);
  gchar *name = nullptr;
  ASSERT_TRUE(wy_event_element_item_get_name(a.get(), &name, nullptr));
  EXPECT_EQ(CharPtr(name).get(), s);
  EXPECT_EQ(wy_event_element_item_set_body(a.get(), s.c_str(), nullptr), is_utf8(s));
  TablePtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char *>("k"), const_cast<char *>(s.c_str()));
  EXPECT_EQ(wy_event_element_item_set_attributes(a.get(), attributes.get(), nullptr), is_utf8(s));
  g_hash_table_insert(attributes.get(), const_cast<char *>(s.c_str()), const_cast<char *>("v"));
  const bool is_name = s == kHostile[1].text;  // the long one is letters
  EXPECT_EQ(wy_event_element_item_set_attributes(a.get(), attributes.get(), nullptr),
            is_name && is_utf8(s));
  // Its text is written, whatever a parser makes of it.
  CharPtr text(wy_event_element_item_to_string(a.get()));
  ASSERT_NE(text, nullptr);
  ItemPtr again(wy_event_element_item_parse_xml(text.get()));
}

TEST_P(HostileStrings, BodyThroughTheParser) {
  const std::string &s = GetParam().text;
  // A body that is not UTF-8 is refused. One written out comes back from
  // the parser as itself, the empty one too, unless its text is beyond
  // what the parser takes.
  ItemPtr a(wy_event_element_item_new("box", "tt"));
  GError *error = nullptr;
  if (!is_utf8(s)) {
    EXPECT_FALSE(wy_event_element_item_set_body(a.get(), s.c_str(), &error));
    expect_error(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "Invalid body of element: box");
    return;
  }
  ASSERT_TRUE(wy_event_element_item_set_body(a.get(), s.c_str(), nullptr));
  CharPtr text(wy_event_element_item_to_string(a.get()));
  ItemPtr again(wy_event_element_item_parse_xml(text.get()));
  if (strlen(text.get()) > WY_EVENT_ELEMENT_MAX_XML_SIZE) {
    EXPECT_EQ(again, nullptr);
    return;
  }
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(body_of(again.get()), s);
}

TEST_P(HostileStrings, ParseXml) {
  const std::string &s = GetParam().text;
  // Not one element: none of them parses alone. As the text of an
  // element, the empty one is its body; the others make the element
  // ill-formed or, the long one, the text too long to take.
  EXPECT_EQ(ItemPtr(wy_event_element_item_parse_xml(s.c_str())), nullptr);
  ItemPtr wrapped(wy_event_element_item_parse_xml(("<a>" + s + "</a>").c_str()));
  if (s.empty()) {
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(body_of(wrapped.get()), s);
  } else {
    EXPECT_EQ(wrapped, nullptr);
  }
}

TEST_P(HostileStrings, ValueElementAndPair) {
  const std::string &s = GetParam().text;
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
}

TEST_P(HostileStrings, KeyValueSet) {
  const std::string &s = GetParam().text;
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
  SetPtr copy(wy_event_key_value_set_copy(set.get()));
  EXPECT_TRUE(wy_event_key_value_set_is_subset(copy.get(), set.get()));
  GError *error = nullptr;
  gint32 number = 0;
  EXPECT_FALSE(wy_event_key_value_set_get_integer(set.get(), k, k, &number, &error));
  expect_error(error, WY_EVENT_ERROR_WRONG_TYPE, "The value found is not of the expected type.");
  ASSERT_TRUE(wy_event_key_value_set_remove_key(set.get(), k, k, nullptr));
  EXPECT_FALSE(wy_event_key_value_set_remove_key(set.get(), k, k, &error));
  expect_error(error, WY_EVENT_ERROR_KEY_NOT_FOUND,
               "The requested key, \"" + s + "\", was no found.");
  EXPECT_FALSE(wy_event_key_value_set_lookup_key(set.get(), k, k, nullptr, nullptr, &error));
  expect_error(error, WY_EVENT_ERROR_KEY_NOT_FOUND,
               "The requested key, \"" + s + "\", was not found.");
  EXPECT_FALSE(wy_event_key_value_set_mark_as_data(set.get(), k, k, &error));
  expect_error(error, WY_EVENT_ERROR_GENERAL, "Could not find value matching key: " + s + ":" + s);
}

TEST_P(HostileStrings, DeclareSendAndReceive) {
  const std::string &s = GetParam().text;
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
  const gboolean declared =
      wy_event_handler_declare(producer, set.get(), FALSE, &declaration, nullptr, nullptr, &error);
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
    EventPtr event(wy_event_new(set.get(), nullptr));
    ASSERT_TRUE(wy_event_handler_send_event(producer, declaration, event.get(), nullptr));
    ASSERT_TRUE(inbox.wait_for(1));
    const gchar *got = nullptr;
    EXPECT_TRUE(wy_event_key_value_set_lookup_key(inbox.set(0), k, k, &got, nullptr, nullptr));
    EXPECT_EQ(std::string(got ? got : "(none)"), s);
  }
  wy_event_handler_free(producer);
  wy_event_handler_free(consumer);
}

TEST_P(HostileStrings, ElementValueThroughTheService) {
  const std::string &s = GetParam().text;
  // An element whose body is the string: back as the same tree, or
  // refused before it is sent, where the body is not UTF-8 or the text
  // is too long.
  ItemPtr tree(wy_event_element_item_new("box", "tt"));
  if (!wy_event_element_item_set_body(tree.get(), s.c_str(), nullptr)) {
    EXPECT_FALSE(is_utf8(s));
    return;
  }
  auto set = new_set();
  GError *error = nullptr;
  if (s.size() > WY_EVENT_ELEMENT_MAX_XML_SIZE) {
    EXPECT_FALSE(wy_event_key_value_set_add_key_value(set.get(), "e", "tt", tree.get(),
                                                      WY_VALUE_TYPE_ELEMENT, &error));
    expect_error(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
                 "XML text of element box is longer than 262144 bytes in the value of key: e");
    return;
  }
  ASSERT_TRUE(wy_event_key_value_set_add_key_value(set.get(), "e", "tt", tree.get(),
                                                   WY_VALUE_TYPE_ELEMENT, nullptr));
  WYEventHandler *h = wy_event_handler_new();
  guint declaration = 0, subscription = 0;
  ASSERT_TRUE(
      wy_event_handler_declare(h, set.get(), TRUE, &declaration, nullptr, nullptr, nullptr));
  Inbox inbox;
  auto any = new_set();
  ASSERT_TRUE(
      wy_event_handler_subscribe(h, any.get(), &subscription, Inbox::deliver, &inbox, nullptr));
  EventPtr event(wy_event_new(set.get(), nullptr));
  ASSERT_TRUE(wy_event_handler_send_event(h, declaration, event.get(), nullptr));
  ASSERT_TRUE(inbox.wait_for(1));
  WYEventElementItem *got = nullptr;
  EXPECT_TRUE(wy_event_key_value_set_get_element(inbox.set(0), "e", "tt", &got, nullptr));
  ItemPtr got_guard(got);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(body_of(got), s);
  wy_event_handler_free(h);
}

TEST_P(HostileStrings, TemplateName) {
  const std::string &s = GetParam().text;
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
}

INSTANTIATE_TEST_SUITE_P(BadInput, HostileStrings, ::testing::ValuesIn(kHostile),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

G_GNUC_END_IGNORE_DEPRECATIONS
