// Package information read from package.conf in the working directory. The
// file is read once per process, so main() enters a directory of this
// program's own before any test runs; a case without a file runs in a child.
#include "wypackage.h"

#include <glib/gstdio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char kPackageConf[] =
    "# Package information\n"
    "APPNAME=\"Motion Detector\"\n"
    "VERSION='1.2 beta'\n"
    "VENDOR=Acme\n"
    "  INDENTED=\"yes\"   # a comment after the value\n"
    "EMPTY=\"\"\n"
    "ESCAPED=\"say \\\"hi\\\" \\\\ \\$HOME\"\n"
    "JOINED=\"a\"'b'c\n"
    "HASH=a#b\n"
    "CRLF=\"dos\"\r\n"
    "\n"
    "BROKEN=\"unterminated\n"
    "TWO_WORDS=one two\n"
    "SPACED = \"x\"\n"
    "1DIGIT=\"x\"\n"
    "NOEQUALS\n"
    "#COMMENTED=\"x\"\n"
    "LATER=\"first\"\n"
    "LATER=\"second\"\n"
    "REDEFINED=\"kept\"\n"
    "REDEFINED=\"broken\n";

std::string directory;  // where the tests run, made by main()

void remove_directory() {
  g_remove((directory + "/package.conf").c_str());
  g_rmdir((directory + "/empty").c_str());
  g_rmdir(directory.c_str());
}

struct Case {
  const char *key;
  std::optional<std::string> value;  // nothing: unknown
};

const Case kCases[] = {
    {"APPNAME", "Motion Detector"},
    {"VERSION", "1.2 beta"},
    {"VENDOR", "Acme"},
    {"INDENTED", "yes"},
    {"EMPTY", ""},
    {"ESCAPED", "say \"hi\" \\ $HOME"},
    {"JOINED", "abc"},
    {"HASH", "a#b"},
    {"CRLF", "dos"},
    {"BROKEN", std::nullopt},
    {"TWO_WORDS", std::nullopt},
    {"SPACED", std::nullopt},
    {"1DIGIT", std::nullopt},
    {"NOEQUALS", std::nullopt},
    {"COMMENTED", std::nullopt},
    {"LATER", "second"},
    {"REDEFINED", "kept"},
    {"MISSING", std::nullopt},
    {"", std::nullopt},
    {"appname", std::nullopt},
};

class PackageKeys : public ::testing::TestWithParam<Case> {};

TEST_P(PackageKeys, ReadAsTheShellWould) {
  const Case &c = GetParam();
  const gchar *value = "untouched";
  gint found = wy_package_get(c.key, &value);
  if (c.value) {
    ASSERT_NE(found, 0);
    EXPECT_EQ(value, *c.value);
  } else {
    EXPECT_EQ(found, 0);
    EXPECT_STREQ(value, "untouched");
  }
}

INSTANTIATE_TEST_SUITE_P(Conf, PackageKeys, ::testing::ValuesIn(kCases), [](const auto &info) {
  std::string n = info.param.key;
  return n.empty() ? std::string("empty") : "key_" + n;
});

TEST(Package, NullArgumentsAreSafe) {
  EXPECT_EQ(wy_package_get(nullptr, nullptr), 0);
  const gchar *value = nullptr;
  EXPECT_EQ(wy_package_get(nullptr, &value), 0);
  EXPECT_NE(wy_package_get("APPNAME", nullptr), 0);
}

TEST(Package, ReadOnceAndLentForTheLifeOfTheProcess) {
  const gchar *first = nullptr, *again = nullptr;
  ASSERT_NE(wy_package_get("APPNAME", &first), 0);
  std::ofstream(directory + "/package.conf") << "APPNAME=\"Changed\"\nNEW=1\n";
  ASSERT_NE(wy_package_get("APPNAME", &again), 0);
  EXPECT_EQ(again, first);
  EXPECT_STREQ(again, "Motion Detector");
  EXPECT_EQ(wy_package_get("NEW", &again), 0);
}

TEST(Package, ManyThreadsAtOnceSeeOneCopy) {
  std::vector<std::thread> threads;
  std::vector<const gchar *> seen(16, nullptr);
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { wy_package_get("APPNAME", &seen[i]); });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(std::set<const gchar *>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_STREQ(seen[0], "Motion Detector");
}

// A child process, started afresh, whose working directory has no file.
TEST(PackageDeathTest, WithoutAFileNothingIsKnown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string empty = directory + "/empty";
        if (chdir(empty.c_str()) != 0) std::exit(2);
        const gchar *value = nullptr;
        bool known = wy_package_get("APPNAME", &value) != 0 || value != nullptr;
        remove_directory();  // the child's own, made by its main()
        std::exit(known ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  gchar *made = g_dir_make_tmp("wypackage-test-XXXXXX", nullptr);
  if (!made) return 1;
  directory = made;
  g_free(made);
  std::ofstream(directory + "/package.conf") << kPackageConf;
  if (g_mkdir((directory + "/empty").c_str(), 0700) != 0 || chdir(directory.c_str()) != 0) return 1;
  int result = RUN_ALL_TESTS();
  if (chdir("/") != 0) return 1;
  remove_directory();
  return result;
}
