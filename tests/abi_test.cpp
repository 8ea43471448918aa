// The library exports exactly the names its version script lists. That the
// header declares each of them is checked by abi_addresses_test, a program
// generated from the script that takes the address of every name.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "wyevent.h"

namespace {

// The names the version script exports: the words before ';' between its
// "global:" and "local:".
std::set<std::string> listed_names() {
  std::ifstream in(WYEVENT_SOURCE_DIR "/src/libwyevent.map");
  std::set<std::string> names;
  bool global = false;
  for (std::string word; in >> word;) {
    if (word == "global:")
      global = true;
    else if (word == "local:")
      global = false;
    else if (global && word.size() > 1 && word.back() == ';')
      names.insert(word.substr(0, word.size() - 1));
  }
  return names;
}

std::set<std::string> exported_names() {
  std::set<std::string> names;
  std::string cmd = "nm -D --defined-only '" WYEVENT_LIBRARY_FILE "'";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return names;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::istringstream fields(line);
    std::string addr, kind, name;
    if (!(fields >> addr >> kind >> name)) continue;
    if (kind == "A") continue;  // the version node itself
    name = name.substr(0, name.find('@'));
    names.insert(name);
  }
  pclose(p);
  return names;
}

TEST(Abi, ExportsExactlyTheListedNames) {
  auto listed = listed_names();
  auto exported = exported_names();
  ASSERT_GT(listed.size(), 90u);
  for (const auto &n : listed) EXPECT_TRUE(exported.count(n)) << "listed, not exported: " << n;
  for (const auto &n : exported) EXPECT_TRUE(listed.count(n)) << "exported, not listed: " << n;
}

// The public records as applications built against any earlier header lay
// them out (LP64): a field added for the library's own use belongs in its
// private record, which holds the public one as its first member.
struct Layout {
  const char *what;  // "sizeof T" or "offsetof T.field"
  size_t measured;
  size_t expected;
};

#define WY_SIZE(T, n)          \
  Layout {                     \
    "sizeof " #T, sizeof(T), n \
  }
#define WY_FIELD(T, f, n)                    \
  Layout {                                   \
    "offsetof " #T "." #f, offsetof(T, f), n \
  }

TEST(Abi, PublicRecordsKeepTheirLayout) {
  if (sizeof(void *) != 8 || sizeof(long) != 8) GTEST_SKIP() << "figures are for LP64";
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const Layout rows[] = {
      WY_SIZE(WYItemData, 32),
      WY_FIELD(WYItemData, name, 0),
      WY_FIELD(WYItemData, name_space, 8),
      WY_FIELD(WYItemData, body, 16),
      WY_FIELD(WYItemData, attributes, 24),
      WY_SIZE(NameSpaceKeyPair, 16),
      WY_FIELD(NameSpaceKeyPair, name_space, 0),
      WY_FIELD(NameSpaceKeyPair, key, 8),
      WY_SIZE(ValueElement, 80),
      WY_FIELD(ValueElement, int_value, 0),
      WY_FIELD(ValueElement, bool_value, 4),
      WY_FIELD(ValueElement, double_value, 8),
      WY_FIELD(ValueElement, string_value, 16),
      WY_FIELD(ValueElement, element_value, 24),
      WY_FIELD(ValueElement, element_xml, 32),
      WY_FIELD(ValueElement, tags, 40),
      WY_FIELD(ValueElement, key_nice_name, 48),
      WY_FIELD(ValueElement, value_nice_name, 56),
      WY_FIELD(ValueElement, defined, 64),
      WY_FIELD(ValueElement, is_data, 68),
      WY_FIELD(ValueElement, value_type, 72),
      WY_SIZE(WYEventKeyValueSet, 8),
      WY_FIELD(WYEventKeyValueSet, table, 0),
      WY_SIZE(WYEvent, 24),
      WY_FIELD(WYEvent, key_value_set, 0),
      WY_FIELD(WYEvent, time_stamp, 8),
      WY_SIZE(DeclarationDetails, 40),
      WY_FIELD(DeclarationDetails, keeps_state, 0),
      WY_FIELD(DeclarationDetails, key_value_set, 8),
      WY_FIELD(DeclarationDetails, callback, 16),
      WY_FIELD(DeclarationDetails, user_data, 24),
      WY_FIELD(DeclarationDetails, handler, 32),
      WY_SIZE(SubscriptionDetails, 32),
      WY_FIELD(SubscriptionDetails, subscription_id, 0),
      WY_FIELD(SubscriptionDetails, callback, 8),
      WY_FIELD(SubscriptionDetails, user_data, 16),
      WY_FIELD(SubscriptionDetails, handler, 24),
      WY_SIZE(WYEventHandler, 136),
      WY_FIELD(WYEventHandler, app_name, 0),
      WY_FIELD(WYEventHandler, producer, 8),
      WY_FIELD(WYEventHandler, consumer, 16),
      WY_FIELD(WYEventHandler, declarations, 24),
      WY_FIELD(WYEventHandler, subscriptions, 32),
      WY_FIELD(WYEventHandler, declaration_count, 40),
      WY_FIELD(WYEventHandler, subscription_count, 44),
      WY_FIELD(WYEventHandler, free_requested, 48),
      WY_FIELD(WYEventHandler, lock, 56),
      WY_FIELD(WYEventHandler, undeclare_mutex, 72),
      WY_FIELD(WYEventHandler, undeclare_cond, 80),
      WY_FIELD(WYEventHandler, undeclare_pending, 96),
      WY_FIELD(WYEventHandler, unsubscribe_mutex, 104),
      WY_FIELD(WYEventHandler, unsubscribe_cond, 112),
      WY_FIELD(WYEventHandler, unsubscribe_pending, 128),
      WY_FIELD(WYEventHandler, released, 132),
  };
  G_GNUC_END_IGNORE_DEPRECATIONS
  for (const Layout &row : rows) EXPECT_EQ(row.measured, row.expected) << row.what;
}

#undef WY_SIZE
#undef WY_FIELD

}  // namespace
