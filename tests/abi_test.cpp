// The library exports exactly the names its version script lists. That the
// header declares each of them is checked by abi_addresses_test, a program
// generated from the script that takes the address of every name.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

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

}  // namespace
