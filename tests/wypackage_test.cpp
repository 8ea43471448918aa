// Package information read from package.conf in the working directory. The
// file is read once per process, so main() enters a directory of this
// program's own before any test runs; a case without a file runs in a child.
#include "wypackage.h"

#include <glib/gstdio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// One line for each point of syntax, looked up by key in kCases. A line that does not parse is
// dropped by itself: the open quote of BROKEN does not swallow the lines after it, and LATER is
// still read.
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
    "REDEFINED=\"broken\n"
    "export EXPORTED=\"yes\"\n"
    "  export\tTABBED=tab\n"
    "exportGLUED=1\n"
    "export\n"
    "export  =\"x\"\n";

// In a child of a death test this names the child's own directory, since the child runs main()
// again.
std::string directory;  // where the tests run, made by main()

// The contents go first because g_rmdir() removes only an empty directory; a file that a test
// leaves behind would keep it on disk.
void remove_directory() {
  g_remove((directory + "/package.conf").c_str());
  g_rmdir((directory + "/empty").c_str());
  g_rmdir(directory.c_str());
}

struct Case {
  const char *key;
  // Unknown and empty differ: EMPTY is found with the value "", BROKEN is not found.
  std::optional<std::string> value;  // nothing: unknown
};

// Rows print as their names: GoogleTest would print their bytes, padding
// included, which valgrind reports as reads of uninitialised memory.
void PrintTo(const Case &c, std::ostream *os) {
  *os << (*c.key ? c.key : "empty");
}

// The last definition that parses wins: LATER gives "second", but the broken second line of
// REDEFINED leaves "kept". A # inside a word belongs to the value, and the carriage return of CRLF
// does not. The word export is a prefix only when a blank follows, so exportGLUED is a key of its
// own.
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
    {"EXPORTED", "yes"},
    {"TABBED", "tab"},
    {"exportGLUED", "1"},
    {"export", std::nullopt},
};

class PackageKeys : public ::testing::TestWithParam<Case> {};

TEST_P(PackageKeys, ReadAsTheShellWould) {
  const Case &c = GetParam();
  // A marker, to show that a failed lookup leaves the caller's pointer as it was.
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
  // A test name may not have an empty suffix, so the row with the empty key gets a name of its
  // own.
  return n.empty() ? std::string("empty") : "key_" + n;
});

TEST(Package, NullArgumentsAreSafe) {
  EXPECT_EQ(wy_package_get(nullptr, nullptr), 0);
  const gchar *value = nullptr;
  EXPECT_EQ(wy_package_get(nullptr, &value), 0);
  // A null second argument asks just whether the key is known.
  EXPECT_NE(wy_package_get("APPNAME", nullptr), 0);
}

TEST(Package, ReadOnceAndLentForTheLifeOfTheProcess) {
  const gchar *first = nullptr, *again = nullptr;
  // Must come before the file is rewritten: when this test runs alone, this call is the one that
  // reads it.
  ASSERT_NE(wy_package_get("APPNAME", &first), 0);
  std::ofstream(directory + "/package.conf") << "APPNAME=\"Changed\"\nNEW=1\n";
  ASSERT_NE(wy_package_get("APPNAME", &again), 0);
  // Compares addresses, not text: the pointer handed out first must stay the one in use.
  EXPECT_EQ(again, first);
  EXPECT_STREQ(again, "Motion Detector");
  EXPECT_EQ(wy_package_get("NEW", &again), 0);
}

TEST(Package, ManyThreadsAtOnceSeeOneCopy) {
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized afterwards, so each thread can write to its own
  // slot without a lock.
  std::vector<const gchar *> seen(16, nullptr);
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { wy_package_get("APPNAME", &seen[i]); });
  for (std::thread &t : threads) t.join();
  // A lookup that failed in one thread would leave a null and make two members; if it failed in
  // all of them, the comparison below would catch it.
  EXPECT_EQ(std::set<const gchar *>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_STREQ(seen[0], "Motion Detector");
}

// A child process, started afresh, whose working directory has no file.
TEST(PackageDeathTest, WithoutAFileNothingIsKnown) {
  // This style runs the program afresh. A plain fork would inherit package information that the
  // parent has already read.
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

// What a child process, started afresh in a directory of its own prepared
// by `make`, reads for `key`.
struct FileCase {
  const char *label;
  // A plain function pointer, so the lambdas in kFileCases cannot capture anything.
  void (*make)();  // in the child's working directory
  const char *key;
  std::optional<std::string> value;  // nothing: unknown
};

void PrintTo(const FileCase &c, std::ostream *os) {
  *os << c.label;
}

// The stream is a temporary, closed at the end of the statement, so the file is complete when it
// is read. Binary mode keeps the bytes and the size exact.
void write_conf(const std::string &text, const char *path = "package.conf") {
  std::ofstream(path, std::ios::binary) << text;
}

// A file of exactly `size` bytes that starts by defining APPNAME.
std::string sized(std::size_t size) {
  std::string text = "APPNAME=\"big\"\n";
  // For 4096 the 14 bytes of the definition are followed by 4081 # signs, one long comment line,
  // and the newline. A size below 15 would cut into the definition.
  text.resize(size - 1, '#');
  return text + "\n";
}

// What a link leads to decides, not the link itself: a regular file is read, a device is not.
// Opening a FIFO without a writer could block, and /dev/zero has no end. The size limit is
// inclusive: 4096 bytes are read, and at 4097 nothing is known.
const FileCase kFileCases[] = {
    {"Fifo", [] { ASSERT_EQ(mkfifo("package.conf", 0600), 0); }, "APPNAME", std::nullopt},
    {"LinkToDevZero", [] { ASSERT_EQ(symlink("/dev/zero", "package.conf"), 0); }, "APPNAME",
     std::nullopt},
    {"LinkToDevUrandom", [] { ASSERT_EQ(symlink("/dev/urandom", "package.conf"), 0); }, "APPNAME",
     std::nullopt},
    {"Directory", [] { ASSERT_EQ(g_mkdir("package.conf", 0700), 0); }, "APPNAME", std::nullopt},
    {"LinkToARegularFile",
     [] {
       write_conf("APPNAME=\"linked\"\n", "real.conf");
       ASSERT_EQ(symlink("real.conf", "package.conf"), 0);
     },
     "APPNAME", "linked"},
    {"ByteOrderMark",
     [] {
       // The literal is split because a hex escape takes in all hex digits that follow: the A of
       // APPNAME would become part of \xBF. The e of export below needs the same split.
       write_conf(
           "\xEF\xBB\xBF"
           "APPNAME=\"marked\"\n");
     },
     "APPNAME", "marked"},
    {"ByteOrderMarkThenExport",
     [] {
       write_conf(
           "\xEF\xBB\xBF"
           "export APPNAME=x\n");
     },
     "APPNAME", "x"},
    {"NoFinalNewline", [] { write_conf("A=1\nAPPNAME=last"); }, "APPNAME", "last"},
    {"AtTheSizeLimit", [] { write_conf(sized(4096)); }, "APPNAME", "big"},
    {"OverTheSizeLimit", [] { write_conf(sized(4097)); }, "APPNAME", std::nullopt},
};

class PackageFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(PackageFile, ReadOnlyFromASmallRegularFile) {
  // The file is read once per process, so each row needs a process that has not read one yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const FileCase &c = GetParam();
  // The block runs in the child alone, in a subdirectory because main() has already put a
  // package.conf in the child's directory. Exit status 0 means the right answer, 1 a wrong one and
  // 2 a failed setup. The child clears up by itself, since std::exit() does not return to main().
  EXPECT_EXIT(
      {
        std::string own = directory + "/case";
        if (g_mkdir(own.c_str(), 0700) != 0 || chdir(own.c_str()) != 0) std::exit(2);
        c.make();
        alarm(20);  // a read that blocks fails the case instead of hanging
        const gchar *value = nullptr;
        const bool known = wy_package_get(c.key, &value) != 0;
        const bool right = c.value ? known && *c.value == value : !known && !value;
        for (const char *name : {"package.conf", "real.conf"}) g_remove(name);
        if (chdir(directory.c_str()) != 0) std::exit(2);
        g_rmdir(own.c_str());
        remove_directory();
        std::exit(right ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The child finds its case by the full test name, so the labels must be unique.
INSTANTIATE_TEST_SUITE_P(Conf, PackageFile, ::testing::ValuesIn(kFileCases),
                         [](const auto &info) { return std::string(info.param.label); });

}  // namespace

// Also runs in the children of the death tests, each of which gets a directory of its own here.
// The file and the working directory must be in place before RUN_ALL_TESTS(), because the first
// lookup fixes what the process knows.
int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  gchar *made = g_dir_make_tmp("wypackage-test-XXXXXX", nullptr);
  if (!made) return 1;
  directory = made;
  g_free(made);
  std::ofstream(directory + "/package.conf") << kPackageConf;
  if (g_mkdir((directory + "/empty").c_str(), 0700) != 0 || chdir(directory.c_str()) != 0) return 1;
  // Kept in a variable so that the directory can be left and removed before the result is
  // returned.
  int result = RUN_ALL_TESTS();
  if (chdir("/") != 0) return 1;
  remove_directory();
  return result;
}
