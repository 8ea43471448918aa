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
  // Every exported function is declared on a line of its own that starts
  // with WY_EVENT_API; its name is the identifier before the parenthesis.
  static const std::regex decl(R"(^WY_EVENT_API\b[^(]*?\b(\w+)\s*\()");
  std::set<std::string> names;
  std::smatch m;
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, m, decl)) names.insert(m[1]);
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
