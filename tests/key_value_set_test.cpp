/*
 * Exercises the key-value set: adding, reading, marking, copying, comparing, updating, visiting
 * and printing entries, through the library's calls and, where those cannot show enough, by
 * looking into the hash table and its stored elements. Most tests share a fixture with one empty
 * set and one error, and TearDown requires that error to be NULL, so a test that expects a refusal
 * passes it to expect_error first. A table of failing calls runs one by one against a set with
 * known keys and must leave that set as it was.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "handler_support.h"
#include "private.h"
#include "stdout_capture.h"
#include "value_support.h"
#include "wyevent.h"

using wy::ElementPtr;
using wy::GCharPtr;
using wy::ItemPtr;
using wy::PairPtr;
using wy::SetPtr;
using wytest::as_type;
using wytest::expect_error;
using wytest::kUnreadable;
using wytest::tag_list;

namespace {

class KeyValueSet : public ::testing::Test {
 protected:
  // value points to the scalar, is the string or element itself, or is NULL for a key without a
  // value. The type is a plain int so that a test can also pass numbers outside the enum. A failed
  // ASSERT leaves only this helper, and the test goes on.
  void add(const gchar *key, const gchar *ns, gconstpointer value, int type) {
    ASSERT_TRUE(
        wy_event_key_value_set_add_key_value(set.get(), key, ns, value, as_type(type), &error));
  }
  // The address of v is good only during the call. Tests read the number back later, so the set
  // must have taken the value over by then.
  void add_int(const gchar *key, const gchar *ns, gint32 v) { add(key, ns, &v, WY_VALUE_TYPE_INT); }

  // The set's own element, or NULL.
  ValueElement *element(const WYEventKeyValueSet *s, const gchar *key, const gchar *ns) {
    // The pair takes the namespace first and the key second, the reverse of the set's own
    // functions and of this helper.
    PairPtr pair(name_space_key_pair_new(ns, key));
    ValueElement *e = nullptr;
    // The lookup wants a set that is not const, hence the cast. Its error is dropped because a
    // missing key shows as NULL, which some tests look for.
    wy_event_key_value_set_lookup_value_element(const_cast<WYEventKeyValueSet *>(s), pair.get(), &e,
                                                nullptr);
    return e;
  }
  ValueElement *element(const gchar *key, const gchar *ns) { return element(set.get(), key, ns); }

  gint32 get_int(const WYEventKeyValueSet *s, const gchar *key, const gchar *ns) {
    // The tests store no -999, so seeing it in a failure message means the getter did not write.
    gint32 v = -999;
    EXPECT_TRUE(wy_event_key_value_set_get_integer(s, key, ns, &v, nullptr));
    return v;
  }

  // Counts entries in the table itself, which shows whether an add made a new key or replaced one.
  guint size() const { return g_hash_table_size(set->table); }

  void TearDown() override {
    // Catches an error that a test neither expected nor handled. It is then freed, so that one
    // failure does not also leak.
    EXPECT_EQ(error, nullptr);
    g_clear_error(&error);
  }

  // Owned by the fixture, but a test may reset() it early to show that a copy does not lean on it.
  SetPtr set{wy_event_key_value_set_new()};
  GError *error = nullptr;
};

TEST_F(KeyValueSet, AddingAKeyAgainReplacesTheWholeEntry) {
  add_int("count", "tt", 1);
  ASSERT_TRUE(wy_event_key_value_set_mark_as_data(set.get(), "count", "tt", &error));
  ASSERT_TRUE(
      wy_event_key_value_set_add_nice_names(set.get(), "count", "tt", "Count", "Number", &error));
  ASSERT_TRUE(element("count", "tt")->is_data);

  // The second add is bare. Had it only changed the value, the tags, nice names and data flag
  // given above would survive; the next checks want all of them gone.
  // UpdateValueKeepsTagsNiceNamesAndTheDataFlag covers the call that keeps them.
  add_int("count", "tt", 2);
  EXPECT_EQ(size(), 1u);
  EXPECT_EQ(get_int(set.get(), "count", "tt"), 2);
  // Fetched again after the add, because an element pointer taken earlier may belong to the entry
  // that was replaced.
  const ValueElement *e = element("count", "tt");
  EXPECT_EQ(e->tags, nullptr);
  EXPECT_EQ(e->key_nice_name, nullptr);
  EXPECT_EQ(e->value_nice_name, nullptr);
  EXPECT_FALSE(e->is_data);
}

TEST_F(KeyValueSet, NullAndEmptyNamespaceNameTheSameKey) {
  add_int("a", nullptr, 1);
  add_int("b", "", 2);
  EXPECT_EQ(get_int(set.get(), "a", ""), 1);
  EXPECT_EQ(get_int(set.get(), "b", nullptr), 2);
  // "a" was stored with NULL and is now added with an empty namespace. It must replace the entry,
  // so the size stays 2 and reading with NULL gives 3.
  add_int("a", "", 3);
  EXPECT_EQ(size(), 2u);
  EXPECT_EQ(get_int(set.get(), "a", nullptr), 3);
  EXPECT_TRUE(wy_event_key_value_set_remove_key(set.get(), "b", nullptr, &error));
  EXPECT_EQ(size(), 1u);
}

TEST_F(KeyValueSet, KeyWithoutValueHasItsTypeOnly) {
  add("name", "tt", nullptr, WY_VALUE_TYPE_STRING);
  WYEventValueType type = WY_VALUE_TYPE_INT;
  ASSERT_TRUE(wy_event_key_value_set_get_value_type(set.get(), "name", "tt", &type, &error));
  EXPECT_EQ(type, WY_VALUE_TYPE_STRING);
  // The location for the type is optional: with NULL the call only tells whether the key exists.
  EXPECT_TRUE(wy_event_key_value_set_get_value_type(set.get(), "name", "tt", nullptr, &error));

  // The address of this array is a mark. A call that succeeds but has no value to give must leave
  // the pointer as it was, so the caller cannot tell a missing value from the return alone.
  gchar sentinel[] = "untouched";
  gchar *value = sentinel;
  type = WY_VALUE_TYPE_INT;
  EXPECT_TRUE(wy_event_key_value_set_lookup_key(set.get(), "name", "tt", &value, &type, &error));
  EXPECT_EQ(value, sentinel);
  EXPECT_EQ(type, WY_VALUE_TYPE_STRING);
  EXPECT_TRUE(wy_event_key_value_set_get_string(set.get(), "name", "tt", &value, &error));
  EXPECT_EQ(value, sentinel);

  gint32 number = 7;
  // The type is checked even when there is no value, so asking a string key for an integer fails
  // rather than succeeding with nothing.
  EXPECT_FALSE(wy_event_key_value_set_get_integer(set.get(), "name", "tt", &number, &error));
  expect_error(error, WY_EVENT_ERROR_WRONG_TYPE, "The value found is not of the expected type.");
  EXPECT_EQ(number, 7);
}

TEST_F(KeyValueSet, AddKeyValuesAddsEveryEntryUpToTheNullKey) {
  const gint32 count = 4;
  const gdouble level = 0.25;
  // Entries come in fours: key, namespace, value and type. A NULL where the next key would stand
  // ends the list, so it may not be left out, while a NULL namespace, as for "label", does not end
  // it.
  EXPECT_TRUE(wy_event_key_value_set_add_key_values(
      set.get(), &error, "count", "tt", &count, WY_VALUE_TYPE_INT, "label", nullptr, "front",
      WY_VALUE_TYPE_STRING, "level", "tt", &level, WY_VALUE_TYPE_DOUBLE, nullptr));
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(size(), 3u);
  EXPECT_EQ(get_int(set.get(), "count", "tt"), 4);
  EXPECT_STREQ(element("label", nullptr)->string_value, "front");
  gdouble d = 0;
  EXPECT_TRUE(wy_event_key_value_set_get_double(set.get(), "level", "tt", &d, &error));
  EXPECT_EQ(d, 0.25);

  // An empty list returns FALSE but sets no error, so a caller cannot rely on the error to explain
  // every FALSE from this function.
  EXPECT_FALSE(wy_event_key_value_set_add_key_values(set.get(), &error, nullptr));
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(size(), 3u);

  EXPECT_FALSE(wy_event_key_value_set_add_key_values(nullptr, &error, "count", "tt", &count,
                                                     WY_VALUE_TYPE_INT, nullptr));
  expect_error(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "key_value_set argument must not be NULL");
}

TEST_F(KeyValueSet, ReadsBackEveryScalarAsStored) {
  // A gboolean is an int underneath. The set keeps 5 as 5 and does not turn it into TRUE, so
  // callers should test for nonzero and not compare with TRUE.
  const gboolean five = 5;
  add("flag", nullptr, &five, WY_VALUE_TYPE_BOOL);
  add_int("count", "tt", -3);
  const gdouble level = -1.5;
  add("level", nullptr, &level, WY_VALUE_TYPE_DOUBLE);

  gboolean flag = 0;
  EXPECT_TRUE(wy_event_key_value_set_get_boolean(set.get(), "flag", nullptr, &flag, &error));
  EXPECT_EQ(flag, 5);
  EXPECT_EQ(get_int(set.get(), "count", "tt"), -3);
  gdouble d = 0;
  EXPECT_TRUE(wy_event_key_value_set_lookup_typed_value(set.get(), "level", nullptr,
                                                        WY_VALUE_TYPE_DOUBLE, &d, &error));
  EXPECT_EQ(d, -1.5);

  WYEventValueType type = WY_VALUE_TYPE_STRING;
  // Cleared first, so that the 5 checked below must come from lookup_key and not from the earlier
  // read.
  flag = 0;
  EXPECT_TRUE(wy_event_key_value_set_lookup_key(set.get(), "flag", "", &flag, &type, &error));
  EXPECT_EQ(flag, 5);
  EXPECT_EQ(type, WY_VALUE_TYPE_BOOL);
  gint32 n = 0;
  EXPECT_TRUE(wy_event_key_value_set_lookup_key(set.get(), "count", "tt", &n, nullptr, &error));
  EXPECT_EQ(n, -3);
}

TEST_F(KeyValueSet, GettersCopyStringsAndLookupKeyLendsThem) {
  add("name", "tt", "front door", WY_VALUE_TYPE_STRING);
  gchar *first = nullptr, *second = nullptr;
  ASSERT_TRUE(wy_event_key_value_set_get_string(set.get(), "name", "tt", &first, &error));
  ASSERT_TRUE(wy_event_key_value_set_get_string(set.get(), "name", "tt", &second, &error));
  // Each get_string result is a separate copy that the caller has to free.
  GCharPtr own_first(first), own_second(second);
  EXPECT_STREQ(first, "front door");
  EXPECT_STREQ(second, "front door");
  EXPECT_NE(first, second);

  // These pointers are the set's own string and must not be freed. Replacing or removing the key
  // ends their life.
  const gchar *lent = nullptr, *again = nullptr;
  ASSERT_TRUE(wy_event_key_value_set_lookup_key(set.get(), "name", "tt", &lent, nullptr, &error));
  ASSERT_TRUE(wy_event_key_value_set_lookup_key(set.get(), "name", "tt", &again, nullptr, &error));
  EXPECT_EQ(lent, again);
  EXPECT_EQ(lent, element("name", "tt")->string_value);
}

TEST_F(KeyValueSet, LookupValueElementLendsTheSetsOwn) {
  add_int("count", "tt", 1);
  // The pair's fields are not const, so the texts are put in arrays. A pair on the stack is enough
  // for a lookup, which only compares it.
  gchar tt[] = "tt", count[] = "count";
  NameSpaceKeyPair pair{tt, count};
  ValueElement *found = nullptr;
  ASSERT_TRUE(wy_event_key_value_set_lookup_value_element(set.get(), &pair, &found, &error));
  EXPECT_EQ(found, g_hash_table_lookup(set->table, &pair));
  // Changes the element through the lent pointer, and the next line finds the change in the set.
  // The pointer is the stored element, so the caller must not free it.
  value_element_add_key_nice_name(found, "Count");
  EXPECT_STREQ(element("count", "tt")->key_nice_name, "Count");
}

TEST_F(KeyValueSet, RemoveKeyTakesOnlyThatEntry) {
  add_int("a", "tt", 1);
  add_int("b", "tt", 2);
  ASSERT_TRUE(wy_event_key_value_set_remove_key(set.get(), "a", "tt", &error));
  EXPECT_EQ(size(), 1u);
  EXPECT_EQ(element("a", "tt"), nullptr);
  EXPECT_EQ(get_int(set.get(), "b", "tt"), 2);
}

// Every reported failure, by operation, against a set holding "count"
// (int 3, namespace tt), "flag" (bool, no namespace) and "name" (string).
struct FailureCase {
  // Also becomes part of the test's name, so it must be unique in the table and contain only
  // letters, digits or underscores.
  const char *label;
  // Must return FALSE and accept a NULL error location. It runs twice on the same set, so it may
  // not rely on state left by its first run.
  std::function<gboolean(WYEventKeyValueSet *, GError **)> call;
  int code;
  const char *message;
};

// gtest finds this by argument-dependent lookup and shows the label of a failing case instead of
// the raw bytes of the struct.
void PrintTo(const FailureCase &c, std::ostream *os) {
  *os << c.label;
}

// Joins the fixture with a parameter, so each case gets its own freshly filled set and an error
// that has to be consumed.
class KeyValueSetFailure : public KeyValueSet, public ::testing::WithParamInterface<FailureCase> {
 protected:
  void SetUp() override {
    add_int("count", "tt", 3);
    const gboolean yes = TRUE;
    add("flag", nullptr, &yes, WY_VALUE_TYPE_BOOL);
    add("name", nullptr, "front", WY_VALUE_TYPE_STRING);
    // The cases under "Source and data exclude each other" depend on "name" already being a
    // source.
    ASSERT_TRUE(wy_event_key_value_set_mark_as_source(set.get(), "name", nullptr, &error));
  }
};

TEST_P(KeyValueSetFailure, ReportsCodeAndMessageAndChangesNothing) {
  const FailureCase &c = GetParam();
  // Two pictures of the set before the call: the copy is compared for keys and types, and the
  // printed text for values and tags, which the subset test ignores.
  SetPtr before(wy_event_key_value_set_copy(set.get()));
  std::string printed = wytest::capture_stdout([&] { wy_event_key_value_set_print(set.get()); });

  EXPECT_FALSE(c.call(set.get(), &error));
  expect_error(error, c.code, c.message);
  // The same failure without an error location must also return FALSE, and must not write through
  // the NULL.
  EXPECT_FALSE(c.call(set.get(), nullptr));

  // A subset in both directions means equal keys and types. One direction alone would miss a key
  // that was added or one that was removed.
  EXPECT_TRUE(wy_event_key_value_set_is_subset(set.get(), before.get()));
  EXPECT_TRUE(wy_event_key_value_set_is_subset(before.get(), set.get()));
  EXPECT_EQ(wytest::capture_stdout([&] { wy_event_key_value_set_print(set.get()); }), printed);
}

using Set = WYEventKeyValueSet *;
using Err = GError **;
constexpr int kNotFound = WY_EVENT_ERROR_KEY_NOT_FOUND;
constexpr int kGeneral = WY_EVENT_ERROR_GENERAL;
constexpr int kInvalid = WY_EVENT_ERROR_INVALID_ARGUMENT;
constexpr int kWrongType = WY_EVENT_ERROR_WRONG_TYPE;
// Messages shared by several cases. Messages that differ in wording or capital letter between
// functions are written out in their own case.
constexpr const char kNoSet[] = "key_value_set argument must not be NULL";
constexpr const char kNoKey[] = "Key argument must not be NULL";
constexpr const char kNoLocation[] = "Return location for value must not be NULL";
constexpr const char kWrong[] = "The value found is not of the expected type.";
constexpr const char kBoth[] = "A key cannot be marked as both source and data";

// A getter that must leave its location alone when it fails.
template <class T, class Getter>
std::function<gboolean(Set, Err)> keeps_location(Getter get, const gchar *key, const gchar *ns) {
  // The lambda copies the getter and the two pointers, which refer to string literals and so
  // outlive the table. T has to be given by the caller because it appears only inside the body.
  // The location starts as zero or NULL and must still be so after the failure.
  return [=](Set s, Err e) {
    T v{};
    gboolean ok = get(s, key, ns, &v, e);
    EXPECT_EQ(v, T{});
    return ok;
  };
}

// The rows go from missing keys to bad arguments, wrong types, conflicting marks and a NULL set.
// Missing keys give one of two codes: lookup_key, get_value_type and remove_key report "key not
// found", while the other calls report the general error with the namespace and key joined by a
// colon.
const FailureCase kFailureCases[] = {
    // Missing keys.
    {"LookupKeyMissing",
     [](Set s, Err e) {
       // "count" exists in namespace "tt" only. Both locations start with values that a write
       // would be likely to change, and both must be untouched.
       gint32 v = 11;
       WYEventValueType t = WY_VALUE_TYPE_STRING;
       gboolean ok = wy_event_key_value_set_lookup_key(s, "count", "other", &v, &t, e);
       EXPECT_EQ(v, 11);
       EXPECT_EQ(t, WY_VALUE_TYPE_STRING);
       return ok;
     },
     kNotFound, "The requested key, \"count\", was not found."},
    {"LookupKeyNull",
     [](Set s, Err e) {
       // Here a NULL key is treated as a key that is not found and not as a bad argument, in
       // contrast to add_key_value.
       return wy_event_key_value_set_lookup_key(s, nullptr, "", nullptr, nullptr, e);
     },
     kNotFound, "The requested key, \"(null)\", was not found."},
    {"GetValueTypeMissing",
     [](Set s, Err e) {
       // Keys are case sensitive: the set holds "count", not "Count".
       return wy_event_key_value_set_get_value_type(s, "Count", "tt", nullptr, e);
     },
     kNotFound, "The requested key, \"Count\", was not found."},
    {"RemoveKeyMissing",
     [](Set s, Err e) { return wy_event_key_value_set_remove_key(s, "count", nullptr, e); },
     kNotFound, "The requested key, \"count\", was no found."},
    {"RemoveKeyNull",
     [](Set s, Err e) { return wy_event_key_value_set_remove_key(s, nullptr, "tt", e); }, kNotFound,
     "The requested key, \"(null)\", was no found."},
    {"GetIntegerMissing",
     keeps_location<gint32>(wy_event_key_value_set_get_integer, "count", nullptr), kGeneral,
     "Could not find value matching key: :count"},
    {"GetIntegerNullKey", keeps_location<gint32>(wy_event_key_value_set_get_integer, nullptr, "tt"),
     kGeneral, "Could not find value matching key: tt:"},
    {"GetBooleanMissing",
     keeps_location<gboolean>(wy_event_key_value_set_get_boolean, "flag", "tt"), kGeneral,
     "Could not find value matching key: tt:flag"},
    {"GetDoubleMissing", keeps_location<gdouble>(wy_event_key_value_set_get_double, "level", "tt"),
     kGeneral, "Could not find value matching key: tt:level"},
    {"GetStringMissing", keeps_location<gchar *>(wy_event_key_value_set_get_string, "x", nullptr),
     kGeneral, "Could not find value matching key: :x"},
    {"GetElementMissing",
     keeps_location<WYEventElementItem *>(wy_event_key_value_set_get_element, "tree", "tt"),
     kGeneral, "Could not find value matching key: tt:tree"},
    {"LookupTypedMissing",
     [](Set s, Err e) {
       gint32 v = 0;
       return wy_event_key_value_set_lookup_typed_value(s, "count", "", WY_VALUE_TYPE_INT, &v, e);
     },
     kGeneral, "Could not find value matching key: :count"},
    {"LookupValueElementMissing",
     [](Set s, Err e) {
       PairPtr pair(name_space_key_pair_new(nullptr, "count"));
       // Unlike the getters, this lookup does write on failure: found starts at the dummy and has
       // to come back NULL.
       ValueElement dummy{};
       ValueElement *found = &dummy;
       gboolean ok = wy_event_key_value_set_lookup_value_element(s, pair.get(), &found, e);
       EXPECT_EQ(found, nullptr);
       return ok;
     },
     kGeneral, "Could not find value matching key: :count"},
    {"LookupValueElementNullNamespace",
     [](Set s, Err e) {
       gchar key[] = "flag";
       // "flag" is stored without a namespace, yet a pair with a NULL namespace does not match it,
       // because this lookup uses the pair as given. name_space_key_pair_new is the way to build
       // one that matches, as the fixture's element() does.
       NameSpaceKeyPair pair{nullptr, key};
       ValueElement *found = nullptr;
       return wy_event_key_value_set_lookup_value_element(s, &pair, &found, e);
     },
     kGeneral, "Could not find value matching key: <undefined ns>:flag"},
    {"AddNiceNamesMissing",
     [](Set s, Err e) {
       return wy_event_key_value_set_add_nice_names(s, "count", "", "C", "N", e);
     },
     kGeneral, "Could not find value matching key: :count"},
    {"AddTagMissing",
     [](Set s, Err e) { return wy_event_key_value_set_add_tag(s, "x", "tt", "t", e); }, kGeneral,
     "Could not find value matching key: tt:x"},
    {"MarkAsSourceMissing",
     [](Set s, Err e) { return wy_event_key_value_set_mark_as_source(s, "x", nullptr, e); },
     kGeneral, "Could not find value matching key: :x"},
    {"MarkAsDataMissing",
     [](Set s, Err e) { return wy_event_key_value_set_mark_as_data(s, "x", "tt", e); }, kGeneral,
     "Could not find value matching key: tt:x"},
    {"MarkAsUserDefinedMissing",
     [](Set s, Err e) { return wy_event_key_value_set_mark_as_user_defined(s, "x", "", "t", e); },
     kGeneral, "Could not find value matching key: :x"},

    // Arguments, in the order they are checked.
    {"AddKeyValueNullKey",
     [](Set s, Err e) {
       const gint32 v = 1;
       return wy_event_key_value_set_add_key_value(s, nullptr, "tt", &v, WY_VALUE_TYPE_INT, e);
     },
     kInvalid, kNoKey},
    {"AddKeyValueNullKeyAndSet",
     [](Set, Err e) {
       // Both the key and the set are NULL, and the message names the key, which fixes the order
       // of the checks.
       return wy_event_key_value_set_add_key_value(nullptr, nullptr, "tt", nullptr,
                                                   WY_VALUE_TYPE_INT, e);
     },
     kInvalid, kNoKey},
    {"AddNiceNamesNullKey",
     [](Set s, Err e) {
       return wy_event_key_value_set_add_nice_names(s, nullptr, "tt", "C", "N", e);
     },
     kInvalid, "key argument must not be NULL"},
    {"AddNiceNamesNullKeyAndSet",
     [](Set, Err e) {
       return wy_event_key_value_set_add_nice_names(nullptr, nullptr, "tt", "C", "N", e);
     },
     kInvalid, "key argument must not be NULL"},
    {"AddNiceNamesNullSet",
     [](Set, Err e) {
       // With a good key, the same call gets as far as the set and complains about that.
       return wy_event_key_value_set_add_nice_names(nullptr, "count", "tt", "C", "N", e);
     },
     kInvalid, kNoSet},
    {"MarkAsSourceNullKey",
     [](Set s, Err e) { return wy_event_key_value_set_mark_as_source(s, nullptr, "tt", e); },
     kInvalid, kNoKey},
    {"MarkAsDataNullKey",
     [](Set s, Err e) { return wy_event_key_value_set_mark_as_data(s, nullptr, "tt", e); },
     kInvalid, kNoKey},
    {"MarkAsUserDefinedNullKeyAndTag",
     [](Set s, Err e) {
       // Key and tag are both NULL. The key is reported, so it is checked before the tag.
       return wy_event_key_value_set_mark_as_user_defined(s, nullptr, "tt", nullptr, e);
     },
     kInvalid, kNoKey},
    {"MarkAsUserDefinedNullTag",
     [](Set s, Err e) {
       return wy_event_key_value_set_mark_as_user_defined(s, "count", "tt", nullptr, e);
     },
     kInvalid, "User_tag argument must not be NULL"},
    {"MarkAsUserDefinedLibraryTag",
     [](Set s, Err e) {
       // "onvif-element" is refused by name. "onvif-data" and "onvif-source" are accepted as user
       // tags unless they clash with the other mark.
       return wy_event_key_value_set_mark_as_user_defined(s, "name", nullptr, "onvif-element", e);
     },
     kInvalid, "The tag onvif-element is the library's own and cannot be user defined"},
    {"AddTagNullTag",
     [](Set s, Err e) { return wy_event_key_value_set_add_tag(s, "count", "tt", nullptr, e); },
     kInvalid, "Tag argument must not be NULL"},
    {"GetIntegerNullLocationBeforeSearch",
     [](Set s, Err e) {
       // The key is missing as well, but the NULL location is reported, so arguments are checked
       // before the search starts.
       return wy_event_key_value_set_get_integer(s, "missing", "tt", nullptr, e);
     },
     kInvalid, kNoLocation},
    {"GetStringNullLocation",
     [](Set s, Err e) { return wy_event_key_value_set_get_string(s, "name", nullptr, nullptr, e); },
     kInvalid, kNoLocation},
    {"LookupTypedNullLocation",
     [](Set s, Err e) {
       return wy_event_key_value_set_lookup_typed_value(s, "count", "tt", WY_VALUE_TYPE_INT,
                                                        nullptr, e);
     },
     kInvalid, kNoLocation},

    // Types.
    {"GetIntegerOfBoolean",
     keeps_location<gint32>(wy_event_key_value_set_get_integer, "flag", nullptr), kWrongType,
     kWrong},
    {"GetBooleanOfInteger",
     keeps_location<gboolean>(wy_event_key_value_set_get_boolean, "count", "tt"), kWrongType,
     kWrong},
    {"GetDoubleOfInteger",
     keeps_location<gdouble>(wy_event_key_value_set_get_double, "count", "tt"), kWrongType, kWrong},
    {"GetStringOfInteger",
     keeps_location<gchar *>(wy_event_key_value_set_get_string, "count", "tt"), kWrongType, kWrong},
    {"GetElementOfString",
     keeps_location<WYEventElementItem *>(wy_event_key_value_set_get_element, "name", nullptr),
     kWrongType, kWrong},
    {"LookupTypedOfString",
     [](Set s, Err e) {
       // "name" holds a string. Its type is compared with the requested one before anything is
       // written to the gdouble.
       gdouble v = 0;
       return wy_event_key_value_set_lookup_typed_value(s, "name", "", WY_VALUE_TYPE_DOUBLE, &v, e);
     },
     kWrongType, kWrong},

    // Source and data exclude each other.
    {"MarkSourceAsData",
     [](Set s, Err e) { return wy_event_key_value_set_mark_as_data(s, "name", nullptr, e); },
     kInvalid, kBoth},
    {"TagSourceAsData",
     [](Set s, Err e) { return wy_event_key_value_set_add_tag(s, "name", "", "onvif-data", e); },
     kInvalid, kBoth},
    {"UserTagSourceAsData",
     [](Set s, Err e) {
       // A mark may be set in three ways: mark_as_data, add_tag and mark_as_user_defined. The
       // exclusion has to hold for each, or a key could become both source and data by a side
       // door.
       return wy_event_key_value_set_mark_as_user_defined(s, "name", "", "onvif-data", e);
     },
     kInvalid, kBoth},

    // A NULL set, after the checks of the arguments.
    {"AddKeyValueNullSet",
     [](Set, Err e) {
       return wy_event_key_value_set_add_key_value(nullptr, "count", "tt", nullptr,
                                                   WY_VALUE_TYPE_INT, e);
     },
     kInvalid, kNoSet},
    {"LookupKeyNullSet",
     [](Set, Err e) {
       return wy_event_key_value_set_lookup_key(nullptr, "count", "tt", nullptr, nullptr, e);
     },
     kInvalid, kNoSet},
    {"GetValueTypeNullSet",
     [](Set, Err e) {
       // The type location must keep its value when the set is NULL, just as when the key is
       // missing.
       WYEventValueType t = WY_VALUE_TYPE_DOUBLE;
       gboolean ok = wy_event_key_value_set_get_value_type(nullptr, "count", "tt", &t, e);
       EXPECT_EQ(t, WY_VALUE_TYPE_DOUBLE);
       return ok;
     },
     kInvalid, kNoSet},
    {"RemoveKeyNullSet",
     [](Set, Err e) { return wy_event_key_value_set_remove_key(nullptr, "count", "tt", e); },
     kInvalid, kNoSet},
    {"LookupValueElementNullSet",
     [](Set, Err e) {
       PairPtr pair(name_space_key_pair_new("tt", "count"));
       ValueElement dummy{};
       // found is set to NULL for a NULL set too, so a caller can test the pointer after any
       // failure shown here.
       ValueElement *found = &dummy;
       gboolean ok = wy_event_key_value_set_lookup_value_element(nullptr, pair.get(), &found, e);
       EXPECT_EQ(found, nullptr);
       return ok;
     },
     kInvalid, kNoSet},
    {"AddTagNullSet",
     [](Set, Err e) { return wy_event_key_value_set_add_tag(nullptr, "count", "tt", "t", e); },
     kInvalid, kNoSet},
    {"MarkAsSourceNullSet",
     [](Set, Err e) { return wy_event_key_value_set_mark_as_source(nullptr, "count", "tt", e); },
     kInvalid, kNoSet},
    {"MarkAsDataNullSet",
     [](Set, Err e) { return wy_event_key_value_set_mark_as_data(nullptr, "count", "tt", e); },
     kInvalid, kNoSet},
    {"MarkAsUserDefinedNullSet",
     [](Set, Err e) {
       return wy_event_key_value_set_mark_as_user_defined(nullptr, "count", "tt", "t", e);
     },
     kInvalid, kNoSet},
    {"GetIntegerNullSet",
     [](Set, Err e) {
       // A nonzero start value shows that a zero is not written either, which the template above
       // could not tell.
       gint32 v = 8;
       gboolean ok = wy_event_key_value_set_get_integer(nullptr, "count", "tt", &v, e);
       EXPECT_EQ(v, 8);
       return ok;
     },
     kInvalid, kNoSet},
    {"GetElementNullSet",
     [](Set, Err e) {
       WYEventElementItem *v = nullptr;
       return wy_event_key_value_set_get_element(nullptr, "tree", "tt", &v, e);
     },
     kInvalid, kNoSet},
};
// The label replaces gtest's running number, so a single case can be picked by name with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, KeyValueSetFailure, ::testing::ValuesIn(kFailureCases),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(KeyValueSet, SourceAndDataExcludeEachOther) {
  add_int("a", "tt", 1);
  add_int("b", "tt", 2);
  ASSERT_TRUE(wy_event_key_value_set_mark_as_data(set.get(), "a", "tt", &error));
  // Marking the same way twice succeeds and adds no second tag, as the list further down shows.
  ASSERT_TRUE(wy_event_key_value_set_mark_as_data(set.get(), "a", "tt", &error));
  EXPECT_FALSE(wy_event_key_value_set_mark_as_source(set.get(), "a", "tt", &error));
  expect_error(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
               "A key cannot be marked as both source and data");
  EXPECT_FALSE(
      wy_event_key_value_set_mark_as_user_defined(set.get(), "a", "tt", "onvif-source", &error));
  expect_error(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
               "A key cannot be marked as both source and data");
  // Both refused marks must leave no trace: one tag, and the flag still set.
  EXPECT_EQ(tag_list(element("a", "tt")), (std::vector<std::string>{"onvif-data"}));
  EXPECT_TRUE(element("a", "tt")->is_data);

  ASSERT_TRUE(wy_event_key_value_set_mark_as_source(set.get(), "b", "tt", &error));
  ASSERT_TRUE(wy_event_key_value_set_mark_as_user_defined(set.get(), "b", "tt", "mine", &error));
  ASSERT_TRUE(wy_event_key_value_set_add_tag(set.get(), "b", "tt", "onvif-source", &error));
  // A later tag stands before an earlier one, and adding "onvif-source" a second time neither
  // repeats nor moves it.
  EXPECT_EQ(tag_list(element("b", "tt")), (std::vector<std::string>{"mine", "onvif-source"}));
  EXPECT_FALSE(element("b", "tt")->is_data);
}

TEST_F(KeyValueSet, DataTagThroughTheSetSetsIsData) {
  for (const char *key : {"user", "tag"}) add_int(key, nullptr, 0);
  // The data mark is kept both as a tag and as the is_data flag. Calls through the set have to
  // keep the two in step, whichever way the tag is added.
  ASSERT_TRUE(wy_event_key_value_set_mark_as_user_defined(set.get(), "user", nullptr, "onvif-data",
                                                          &error));
  ASSERT_TRUE(wy_event_key_value_set_add_tag(set.get(), "tag", nullptr, "onvif-data", &error));
  for (const char *key : {"user", "tag"}) {
    EXPECT_TRUE(element(key, nullptr)->is_data) << key;
    EXPECT_TRUE(value_element_is_data(element(key, nullptr))) << key;
  }
}

TEST_F(KeyValueSet, NiceNamesKeepWhatNullLeaves) {
  add_int("count", "tt", 1);
  ASSERT_TRUE(
      wy_event_key_value_set_add_nice_names(set.get(), "count", "tt", "Count", nullptr, &error));
  // Each call gives one name and NULL for the other. NULL means leave alone, so both names are
  // there at the end.
  ASSERT_TRUE(
      wy_event_key_value_set_add_nice_names(set.get(), "count", "tt", nullptr, "Number", &error));
  EXPECT_STREQ(element("count", "tt")->key_nice_name, "Count");
  EXPECT_STREQ(element("count", "tt")->value_nice_name, "Number");
}

TEST_F(KeyValueSet, SubsetComparesKeysAndTypesOnly) {
  SetPtr subset(wy_event_key_value_set_new());
  // The second argument is the one that must be contained in the first. An empty set is contained
  // in any set, and in itself.
  EXPECT_TRUE(wy_event_key_value_set_is_subset(set.get(), subset.get()));
  EXPECT_TRUE(wy_event_key_value_set_is_subset(subset.get(), subset.get()));

  add_int("count", "tt", 1);
  add("name", nullptr, "front", WY_VALUE_TYPE_STRING);
  add("level", nullptr, nullptr, WY_VALUE_TYPE_DOUBLE);
  ASSERT_TRUE(wy_event_key_value_set_mark_as_source(set.get(), "name", nullptr, &error));

  const gint32 other = 99;
  const gdouble level = 2.0;
  // "count" has no value here and "name" has another value and an empty namespace instead of NULL.
  // Neither matters, since only key and type are compared.
  ASSERT_TRUE(wy_event_key_value_set_add_key_values(subset.get(), &error, "count", "tt", nullptr,
                                                    WY_VALUE_TYPE_INT, "name", "", "back",
                                                    WY_VALUE_TYPE_STRING, nullptr));
  ASSERT_TRUE(
      wy_event_key_value_set_add_nice_names(subset.get(), "name", "", "Name", "Back", &error));
  EXPECT_TRUE(wy_event_key_value_set_is_subset(set.get(), subset.get()));
  // Turned round, the larger set is asked for: "level" has no match in the smaller one.
  EXPECT_FALSE(wy_event_key_value_set_is_subset(subset.get(), set.get()));

  ASSERT_TRUE(wy_event_key_value_set_add_key_value(subset.get(), "level", nullptr, &level,
                                                   WY_VALUE_TYPE_DOUBLE, &error));
  ASSERT_TRUE(wy_event_key_value_set_add_key_value(subset.get(), "count", "tt", &other,
                                                   WY_VALUE_TYPE_INT, &error));
  // Now both hold the same three keys with the same types, so each is a subset of the other
  // although values, tags and nice names differ.
  EXPECT_TRUE(wy_event_key_value_set_is_subset(set.get(), subset.get()));
  EXPECT_TRUE(wy_event_key_value_set_is_subset(subset.get(), set.get()));

  // The same key with another type is enough to break the relation.
  ASSERT_TRUE(wy_event_key_value_set_add_key_value(subset.get(), "level", nullptr, &other,
                                                   WY_VALUE_TYPE_INT, &error));
  EXPECT_FALSE(wy_event_key_value_set_is_subset(set.get(), subset.get()));
  // With the wrongly typed key gone, only "count" in namespace "other" can make the next check
  // fail, which shows that the namespace is part of the key.
  ASSERT_TRUE(wy_event_key_value_set_remove_key(subset.get(), "level", nullptr, &error));
  ASSERT_TRUE(wy_event_key_value_set_add_key_value(subset.get(), "count", "other", &other,
                                                   WY_VALUE_TYPE_INT, &error));
  EXPECT_FALSE(wy_event_key_value_set_is_subset(set.get(), subset.get()));

  EXPECT_FALSE(wy_event_key_value_set_is_subset(nullptr, subset.get()));
  EXPECT_FALSE(wy_event_key_value_set_is_subset(set.get(), nullptr));
}

TEST_F(KeyValueSet, CopyIsWholeAndIndependent) {
  add_int("count", "tt", 1);
  add("name", nullptr, "front", WY_VALUE_TYPE_STRING);
  add("empty", "tt", nullptr, WY_VALUE_TYPE_BOOL);
  ASSERT_TRUE(wy_event_key_value_set_mark_as_data(set.get(), "count", "tt", &error));
  ASSERT_TRUE(wy_event_key_value_set_mark_as_user_defined(set.get(), "count", "tt", "x", &error));
  ASSERT_TRUE(
      wy_event_key_value_set_add_nice_names(set.get(), "name", nullptr, "Name", "Front", &error));

  SetPtr copy(wy_event_key_value_set_copy(set.get()));
  ASSERT_EQ(g_hash_table_size(copy->table), 3u);
  EXPECT_TRUE(wy_event_key_value_set_is_subset(copy.get(), set.get()));
  EXPECT_EQ(get_int(copy.get(), "count", "tt"), 1);
  const ValueElement *count = element(copy.get(), "count", "tt");
  // The original lists "x" first, as the later tag. Copying turns the order round, so code should
  // not rely on tag order being kept.
  EXPECT_EQ(tag_list(count), (std::vector<std::string>{"onvif-data", "x"}));
  EXPECT_TRUE(count->is_data);
  const ValueElement *name = element(copy.get(), "name", nullptr);
  EXPECT_STREQ(name->string_value, "front");
  // Equal text at another address: the copy has its own string and can outlive the original's.
  EXPECT_NE(name->string_value, element("name", nullptr)->string_value);
  EXPECT_STREQ(name->key_nice_name, "Name");
  EXPECT_STREQ(name->value_nice_name, "Front");
  // A key without a value stays without one in the copy.
  EXPECT_FALSE(element(copy.get(), "empty", "tt")->defined);

  // Replaces, removes and marks entries in the original and then frees it. If the copy shared an
  // element, a string or a tag list, one of the following checks would show it.
  add_int("count", "tt", 2);
  ASSERT_TRUE(wy_event_key_value_set_remove_key(set.get(), "name", nullptr, &error));
  ASSERT_TRUE(wy_event_key_value_set_mark_as_source(set.get(), "empty", "tt", &error));
  set.reset();
  EXPECT_EQ(g_hash_table_size(copy->table), 3u);
  EXPECT_EQ(get_int(copy.get(), "count", "tt"), 1);
  EXPECT_EQ(tag_list(element(copy.get(), "count", "tt")),
            (std::vector<std::string>{"onvif-data", "x"}));
  EXPECT_STREQ(element(copy.get(), "name", nullptr)->string_value, "front");
  EXPECT_EQ(element(copy.get(), "empty", "tt")->tags, nullptr);
}

TEST_F(KeyValueSet, RawReplaceTakesTheWholeElementAndKeepsTheStoredPair) {
  add_int("count", "tt", 1);
  ASSERT_TRUE(wy_event_key_value_set_mark_as_source(set.get(), "count", "tt", &error));
  // Remembers the address of the key pair the table holds now, to tell later whether the
  // replacement kept it.
  gpointer stored_pair = nullptr;
  PairPtr pair(name_space_key_pair_new("tt", "count"));
  ASSERT_TRUE(g_hash_table_lookup_extended(set->table, pair.get(), &stored_pair, nullptr));

  const gint32 five = 5;
  ElementPtr given(value_element_new(&five, WY_VALUE_TYPE_INT));
  value_element_add_tag(given.get(), "onvif-data");
  value_element_add_tag(given.get(), "mine");
  value_element_add_key_nice_name(given.get(), "Count");
  // The flag is set by hand beside the tag, as the element is not in a set yet. The checks below
  // show that replacing carries both over.
  given->is_data = TRUE;
  wy_event_key_value_set_raw_replace(set.get(), pair.get(), given.get());

  EXPECT_EQ(size(), 1u);
  gpointer now_pair = nullptr;
  ASSERT_TRUE(g_hash_table_lookup_extended(set->table, pair.get(), &now_pair, nullptr));
  // The table goes on using its first pair and only the element changes. The caller's pair is not
  // taken over and is freed by its own wrapper.
  EXPECT_EQ(now_pair, stored_pair);
  const ValueElement *e = element("count", "tt");
  // The set holds a copy of the element, so given still belongs to the test and can be used again
  // below.
  EXPECT_NE(e, given.get());
  EXPECT_EQ(get_int(set.get(), "count", "tt"), 5);
  // The given element lists "mine" first. The copy made for the set turns the two tags round, as
  // copying a whole set does.
  EXPECT_EQ(tag_list(e), (std::vector<std::string>{"onvif-data", "mine"}));
  EXPECT_STREQ(e->key_nice_name, "Count");
  EXPECT_TRUE(e->is_data);

  gchar key[] = "fresh";
  NameSpaceKeyPair bare{nullptr, key};
  // The pair has a NULL namespace, yet the entry is found with an empty one, so storing turns NULL
  // into the empty namespace. Without that the key could not be reached through the other calls. A
  // new key is added, not refused.
  wy_event_key_value_set_raw_replace(set.get(), &bare, given.get());
  EXPECT_EQ(size(), 2u);
  EXPECT_EQ(get_int(set.get(), "fresh", ""), 5);
}

TEST_F(KeyValueSet, UnknownTypeIsKeptUndefinedAndNeverRead) {
  // kUnreadable must not be read through: the set cannot know how to copy a value of type 42, so
  // it keeps the number of the type and marks the entry as undefined.
  ASSERT_TRUE(wy_event_key_value_set_add_key_value(set.get(), "odd", "tt", kUnreadable, as_type(42),
                                                   &error));
  // The variadic form takes the type as a plain int, so -1 goes in without a cast.
  ASSERT_TRUE(wy_event_key_value_set_add_key_values(set.get(), &error, "neg", nullptr, kUnreadable,
                                                    -1, nullptr));
  WYEventValueType type = WY_VALUE_TYPE_INT;
  ASSERT_TRUE(wy_event_key_value_set_get_value_type(set.get(), "odd", "tt", &type, &error));
  EXPECT_EQ(wy::value_type_number(type), 42);
  EXPECT_FALSE(element("odd", "tt")->defined);
  EXPECT_FALSE(element("neg", nullptr)->defined);

  gint32 v = 3;
  // Success without a write, as for any key that has no value: v stays 3. Asking for the same
  // unknown type on the next line also succeeds.
  EXPECT_TRUE(wy_event_key_value_set_lookup_key(set.get(), "odd", "tt", &v, nullptr, &error));
  EXPECT_TRUE(
      wy_event_key_value_set_lookup_typed_value(set.get(), "odd", "tt", as_type(42), &v, &error));
  EXPECT_EQ(v, 3);
  // -1 is not the integer type, so this is an ordinary type mismatch.
  EXPECT_FALSE(wy_event_key_value_set_get_integer(set.get(), "neg", nullptr, &v, &error));
  expect_error(error, WY_EVENT_ERROR_WRONG_TYPE, "The value found is not of the expected type.");

  // Copying, comparing, freeing and printing each have to cope with a type they do not know.
  SetPtr copy(wy_event_key_value_set_copy(set.get()));
  EXPECT_TRUE(wy_event_key_value_set_is_subset(copy.get(), set.get()));
  set.reset();
  EXPECT_EQ(wytest::capture_stdout([&] {
              // Leaves one entry, so the printed text does not depend on the order of the table.
              wy_event_key_value_set_remove_key(copy.get(), "neg", nullptr, nullptr);
              wy_event_key_value_set_print(copy.get());
            }),
            "Namespace: tt\n      Key: odd\nValueType: WY_VALUE_TYPE_UNKNOWN\n"
            "    Value: (undefined)\n");
}

TEST_F(KeyValueSet, PrintsEveryEntryInTableOrder) {
  // An empty set and a NULL set both print nothing, not even a heading.
  EXPECT_EQ(wytest::capture_stdout([&] { wy_event_key_value_set_print(set.get()); }), "");
  EXPECT_EQ(wytest::capture_stdout([&] { wy_event_key_value_set_print(nullptr); }), "");

  // One block of text for each key, found by its name. The double 0.1 prints with six decimals, a
  // key without a value prints as undefined, and the tags line appears only when there are tags.
  // Nice names are set for "count" below but are not expected in the output.
  const std::map<std::string, std::string> blocks = {
      {"count",
       "Namespace: tt\n      Key: count\nValueType: WY_VALUE_TYPE_INT\n    Value: 12\n"
       "     Tags: mine onvif-data\n"},
      {"level",
       "Namespace: \n      Key: level\nValueType: WY_VALUE_TYPE_DOUBLE\n    Value: 0.100000\n"},
      {"name",
       "Namespace: \n      Key: name\nValueType: WY_VALUE_TYPE_STRING\n    Value: (undefined)\n"},
  };
  add_int("count", "tt", 12);
  ASSERT_TRUE(wy_event_key_value_set_mark_as_data(set.get(), "count", "tt", &error));
  ASSERT_TRUE(
      wy_event_key_value_set_mark_as_user_defined(set.get(), "count", "tt", "mine", &error));
  ASSERT_TRUE(
      wy_event_key_value_set_add_nice_names(set.get(), "count", "tt", "Count", "N", &error));
  const gdouble level = 0.1;
  add("level", nullptr, &level, WY_VALUE_TYPE_DOUBLE);
  add("name", "", nullptr, WY_VALUE_TYPE_STRING);

  // Hash table order is not fixed, so the expected text is put together by walking the same table.
  // The set must not change between this walk and the print, or the two orders could differ.
  std::string expected;
  GHashTableIter it;
  gpointer key;
  g_hash_table_iter_init(&it, set->table);
  while (g_hash_table_iter_next(&it, &key, nullptr))
    expected += blocks.at(static_cast<NameSpaceKeyPair *>(key)->key);
  EXPECT_EQ(wytest::capture_stdout([&] { wy_event_key_value_set_print(set.get()); }), expected);
}

// These calls have no way to report an error, so a NULL argument must make them do nothing, or
// return NULL in the case of copy.
TEST(KeyValueSetNull, OperationsWithoutErrorsDoNothing) {
  wy_event_key_value_set_free(nullptr);
  EXPECT_EQ(wy_event_key_value_set_copy(nullptr), nullptr);
  PairPtr pair(name_space_key_pair_new("tt", "count"));
  ElementPtr element(value_element_new(nullptr, WY_VALUE_TYPE_INT));
  wy_event_key_value_set_raw_replace(nullptr, pair.get(), element.get());
  SetPtr set(wy_event_key_value_set_new());
  // With a NULL pair or a NULL element nothing may be stored, not even a key without a value: the
  // table stays empty.
  wy_event_key_value_set_raw_replace(set.get(), nullptr, element.get());
  wy_event_key_value_set_raw_replace(set.get(), pair.get(), nullptr);
  EXPECT_EQ(g_hash_table_size(set->table), 0u);
}

TEST_F(KeyValueSet, ElementValuesAreAlwaysHandedOutAsCopies) {
  ItemPtr root = wytest::sample_tree();
  GCharPtr xml(wy_event_element_item_to_string(root.get()));
  add("tree", "tt", root.get(), WY_VALUE_TYPE_ELEMENT);
  ASSERT_TRUE(wy_event_key_value_set_mark_as_data(set.get(), "tree", "tt", &error));
  const ValueElement *stored = element("tree", "tt");
  // The set took a copy of the tree, so root remains the test's to use and free.
  EXPECT_NE(stored->element_value, root.get());

  WYEventElementItem *looked = nullptr, *got = nullptr;
  ASSERT_TRUE(wy_event_key_value_set_lookup_key(set.get(), "tree", "tt", &looked, nullptr, &error));
  ASSERT_TRUE(wy_event_key_value_set_get_element(set.get(), "tree", "tt", &got, &error));
  // lookup_key lends strings but hands out elements as copies, so both results here have to be
  // freed by the caller.
  ItemPtr own_looked(looked), own_got(got);
  for (const WYEventElementItem *item : {looked, got}) {
    EXPECT_NE(item, stored->element_value);
    EXPECT_EQ(GCharPtr(wy_event_element_item_to_string(item)).get(), std::string(xml.get()));
  }
  EXPECT_NE(looked, got);

  // Adding the tree again drops the data mark like any other add. "onvif-element" is there because
  // the set adds it by itself for a value of this type.
  add("tree", "tt", root.get(), WY_VALUE_TYPE_ELEMENT);
  EXPECT_EQ(tag_list(element("tree", "tt")), (std::vector<std::string>{"onvif-element"}));
  EXPECT_FALSE(element("tree", "tt")->is_data);
}

TEST_F(KeyValueSet, UpdateValueKeepsTagsNiceNamesAndTheDataFlag) {
  add_int("n", "tns1", 1);
  ASSERT_TRUE(wy_event_key_value_set_mark_as_data(set.get(), "n", "tns1", &error));
  ASSERT_TRUE(wy_event_key_value_set_add_tag(set.get(), "n", "tns1", "mine", &error));
  ASSERT_TRUE(
      wy_event_key_value_set_add_nice_names(set.get(), "n", "tns1", "Count", "Items", &error));
  const std::vector<std::string> tags = tag_list(element("n", "tns1"));

  gint32 nine = 9;
  // Changes the value of an existing entry in place, where add_key_value would have thrown away
  // the tags, the names and the flag.
  ASSERT_TRUE(wy_event_key_value_set_update_value(set.get(), "n", "tns1", &nine, WY_VALUE_TYPE_INT,
                                                  &error));
  const ValueElement *e = element("n", "tns1");
  EXPECT_EQ(get_int(set.get(), "n", "tns1"), 9);
  EXPECT_EQ(tag_list(e), tags);
  EXPECT_TRUE(e->is_data);
  EXPECT_STREQ(e->key_nice_name, "Count");
  EXPECT_STREQ(e->value_nice_name, "Items");
  EXPECT_EQ(size(), 1u);

  // Strings are replaced (the old one freed), and an element key declared
  // without a value gains one, with its element tag beside the data tag.
  add("s", nullptr, "old", WY_VALUE_TYPE_STRING);
  ASSERT_TRUE(wy_event_key_value_set_update_value(set.get(), "s", nullptr, "new",
                                                  WY_VALUE_TYPE_STRING, &error));
  EXPECT_STREQ(element("s", nullptr)->string_value, "new");
  // Declares the type without a tree. The update then has to copy the tree, mark the entry as
  // defined and add the element tag without losing the data mark set in between.
  add("tree", "tt", nullptr, WY_VALUE_TYPE_ELEMENT);
  ASSERT_TRUE(wy_event_key_value_set_mark_as_data(set.get(), "tree", "tt", &error));
  ItemPtr root = wytest::sample_tree();
  ASSERT_TRUE(wy_event_key_value_set_update_value(set.get(), "tree", "tt", root.get(),
                                                  WY_VALUE_TYPE_ELEMENT, &error));
  const ValueElement *tree = element("tree", "tt");
  EXPECT_TRUE(tree->defined);
  EXPECT_TRUE(tree->is_data);
  EXPECT_TRUE(value_element_has_tag(tree, "onvif-element"));
  EXPECT_TRUE(value_element_has_tag(tree, "onvif-data"));
  EXPECT_EQ(GCharPtr(wy_event_element_item_to_string(tree->element_value)).get(),
            std::string(GCharPtr(wy_event_element_item_to_string(root.get())).get()));
}

TEST_F(KeyValueSet, UpdateValueRefusesMissingKeysAndOtherTypesAndChangesNothing) {
  add_int("n", "tns1", 1);
  gint32 two = 2;
  gboolean yes = TRUE;
  // One refused update for each reason: an unknown key, the right key in the wrong namespace,
  // another type, a NULL key and a NULL set.
  struct Case {
    WYEventKeyValueSet *set;
    const gchar *key, *ns;
    gconstpointer value;
    WYEventValueType type;
    int code;
    const char *message;
  } cases[] = {
      {set.get(), "m", "tns1", &two, WY_VALUE_TYPE_INT, WY_EVENT_ERROR_KEY_NOT_FOUND,
       "The requested key, \"m\", was not found."},
      {set.get(), "n", nullptr, &two, WY_VALUE_TYPE_INT, WY_EVENT_ERROR_KEY_NOT_FOUND,
       "The requested key, \"n\", was not found."},
      {set.get(), "n", "tns1", &yes, WY_VALUE_TYPE_BOOL, WY_EVENT_ERROR_WRONG_TYPE,
       "The value found is not of the expected type."},
      {set.get(), nullptr, "tns1", &two, WY_VALUE_TYPE_INT, WY_EVENT_ERROR_INVALID_ARGUMENT,
       "Key argument must not be NULL"},
      {nullptr, "n", "tns1", &two, WY_VALUE_TYPE_INT, WY_EVENT_ERROR_INVALID_ARGUMENT,
       "key_value_set argument must not be NULL"},
  };
  for (const Case &c : cases) {
    EXPECT_FALSE(wy_event_key_value_set_update_value(c.set, c.key, c.ns, c.value, c.type, &error));
    expect_error(error, c.code, c.message);
    // The set holds 1 and the integer updates offer 2, so an update that was refused but still
    // stored its value would show here.
    EXPECT_EQ(get_int(set.get(), "n", "tns1"), 1);
  }
}

TEST_F(KeyValueSet, ForeachVisitsEveryEntryOnceAndLendsItsElement) {
  add_int("n", "tns1", 1);
  add("s", nullptr, "text", WY_VALUE_TYPE_STRING);
  add("d", "tt", nullptr, WY_VALUE_TYPE_DOUBLE);
  struct Seen {
    // Namespace and key joined by a bar lead to the type and to the element pointer that was lent.
    std::map<std::string, std::pair<int, const ValueElement *>> entries;
    // Counted apart from the map, because visiting an entry twice would only overwrite it there
    // and go unseen.
    int visits = 0;
  } seen;
  wy_event_key_value_set_foreach(
      set.get(),
      [](const gchar *ns, const gchar *key, WYEventValueType type, const ValueElement *e,
         gpointer data) {
        // The callback is a plain C function pointer, so the lambda cannot capture anything and
        // gets its state through data.
        auto *s = static_cast<Seen *>(data);
        s->visits++;
        // Builds a string from ns without a check, which works because a key stored with a NULL
        // namespace is reported with an empty one: "s" appears as "|s".
        s->entries[std::string(ns) + "|" + key] = {type, e};
      },
      &seen);
  EXPECT_EQ(seen.visits, 3);
  ASSERT_EQ(seen.entries.size(), 3u);
  // The pointer must be the stored element itself and not a copy, so the callback has nothing to
  // free.
  EXPECT_EQ(seen.entries["tns1|n"],
            std::make_pair(int{WY_VALUE_TYPE_INT},
                           static_cast<const ValueElement *>(element("n", "tns1"))));
  EXPECT_EQ(seen.entries["|s"].first, WY_VALUE_TYPE_STRING);
  EXPECT_EQ(seen.entries["|s"].second, element("s", nullptr));
  EXPECT_EQ(seen.entries["tt|d"].first, WY_VALUE_TYPE_DOUBLE);

  // Nothing to visit, or nobody to call: nothing happens.
  wy_event_key_value_set_foreach(
      nullptr,
      [](const gchar *, const gchar *, WYEventValueType, const ValueElement *, gpointer) {
        // Reached only if a NULL set led to a visit.
        FAIL();
      },
      nullptr);
  wy_event_key_value_set_foreach(set.get(), nullptr, nullptr);
}

}  // namespace
