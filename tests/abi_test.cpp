// The library exports exactly the names its public header declares.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::set<std::string> declared_names() {
  std::ifstream in(WYEVENT_SOURCE_DIR "/include/wyevent.h");
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  // Every exported function's declaration starts a line with WY_EVENT_API;
  // its name is the identifier right before the first parenthesis after it.
  static const std::regex name(R"((\w+)\s*$)");
  std::set<std::string> names;
  for (size_t at = s.find("\nWY_EVENT_API "); at != std::string::npos;
       at = s.find("\nWY_EVENT_API ", at + 1)) {
    const std::string head = s.substr(at, s.find('(', at) - at);
    std::smatch m;
    if (std::regex_search(head, m, name)) names.insert(m[1]);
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

TEST(Abi, ExportsExactlyTheDeclaredNames) {
  auto declared = declared_names();
  auto exported = exported_names();
  ASSERT_GT(declared.size(), 90u);
  for (const auto &n : declared) EXPECT_TRUE(exported.count(n)) << "not exported: " << n;
  for (const auto &n : exported) EXPECT_TRUE(declared.count(n)) << "stray export: " << n;
}

}  // namespace
