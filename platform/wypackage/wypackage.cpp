// Package information from package.conf in the working directory, read once.
//
// The file holds shell variable assignments, one a line: KEY="value",
// KEY='value' or KEY=value, optionally after `export `, with # comments and
// blank lines; a UTF-8 byte order mark at its start is skipped. Values are
// taken literally (no expansion); in double quotes a backslash escapes ", \,
// $ and `. A line that is not such an assignment defines nothing.
//
// Only a regular file (or a link to one) of at most kMaxSize bytes is read;
// anything else there (a FIFO, a device, a larger file) is refused with a
// warning and defines nothing.
#define G_LOG_DOMAIN "wypackage"
#include "wypackage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

constexpr const char kFileName[] = "package.conf";
constexpr std::size_t kMaxSize = 4096;
constexpr std::string_view kBlank = " \t\r";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kExport = "export";

bool is_name_start(char c) {
  return g_ascii_isalpha(c) || c == '_';
}
bool is_name_char(char c) {
  return g_ascii_isalnum(c) || c == '_';
}

// Parses one shell word starting at pos, up to blank space or the end of the
// line; nothing for an unterminated quote.
std::optional<std::string> parse_word(std::string_view line, std::size_t &pos) {
  std::string word;
  while (pos < line.size() && kBlank.find(line[pos]) == std::string_view::npos) {
    char c = line[pos++];
    if (c == '\'') {
      std::size_t end = line.find('\'', pos);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(line.substr(pos, end - pos));
      pos = end + 1;
    } else if (c == '"') {
      for (;;) {
        if (pos >= line.size()) return std::nullopt;
        c = line[pos++];
        if (c == '"') break;
        if (c == '\\' && pos < line.size() &&
            std::string_view("\"\\$`").find(line[pos]) != std::string_view::npos)
          c = line[pos++];
        word.push_back(c);
      }
    } else if (c == '\\') {
      if (pos >= line.size()) return std::nullopt;
      word.push_back(line[pos++]);
    } else {
      word.push_back(c);
    }
  }
  return word;
}

// The assignment on a line, or nothing for a blank line, a comment or a line
// of any other form.
std::optional<std::pair<std::string, std::string>> parse_line(std::string_view line) {
  std::size_t pos = line.find_first_not_of(kBlank);
  if (pos != std::string_view::npos && line.substr(pos).starts_with(kExport) &&
      pos + kExport.size() < line.size() &&
      kBlank.find(line[pos + kExport.size()]) != std::string_view::npos)
    pos = line.find_first_not_of(kBlank, pos + kExport.size());
  if (pos == std::string_view::npos || line[pos] == '#' || !is_name_start(line[pos]))
    return std::nullopt;
  std::size_t name_start = pos;
  while (pos < line.size() && is_name_char(line[pos])) ++pos;
  if (pos >= line.size() || line[pos] != '=') return std::nullopt;
  std::string name(line.substr(name_start, pos - name_start));
  ++pos;
  std::optional<std::string> value = parse_word(line, pos);
  if (!value) return std::nullopt;
  pos = std::min(line.find_first_not_of(kBlank, pos), line.size());
  if (pos < line.size() && line[pos] != '#') return std::nullopt;  // a second word
  return std::pair{std::move(name), std::move(*value)};
}

// Filled once; never changed afterwards, so reads need no lock.
class Package {
 public:
  const std::string *find(std::string_view key) {
    std::call_once(loaded_, [this] { load(); });
    auto it = values_.find(std::string(key));
    return it == values_.end() ? nullptr : &it->second;
  }

 private:
  void load() {
    std::optional<std::string> text = read_file();
    if (!text) return;
    std::string_view rest(*text);
    if (rest.starts_with(kByteOrderMark)) rest.remove_prefix(kByteOrderMark.size());
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      if (auto assignment = parse_line(rest.substr(0, end)))
        values_.insert_or_assign(std::move(assignment->first), std::move(assignment->second));
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }

  // The file's text; nothing when there is none or it is refused. Opened
  // without blocking, so that a FIFO cannot hold the caller, and read only
  // once it is known to be a regular file.
  static std::optional<std::string> read_file() {
    const int fd = open(kFileName, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) g_warning("%s: cannot open: %s", kFileName, g_strerror(errno));
      return std::nullopt;
    }
    struct FdCloser {
      int fd;
      ~FdCloser() { close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      g_warning("%s: not a regular file, ignored", kFileName);
      return std::nullopt;
    }
    // One byte more than allowed tells a file that is too large, even one
    // that grows while it is read.
    std::string text(kMaxSize + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        g_warning("%s: cannot read: %s", kFileName, g_strerror(errno));
        return std::nullopt;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got > kMaxSize) {
      g_warning("%s: larger than %zu bytes, ignored", kFileName, kMaxSize);
      return std::nullopt;
    }
    text.resize(got);
    return text;
  }

  std::once_flag loaded_;
  std::unordered_map<std::string, std::string> values_;
};

// Never destroyed: the values are lent for the life of the process.
Package &package() {
  static union Storage {
    Storage() : p() {}
    ~Storage() {}
    Package p;
  } storage;
  return storage.p;
}

}  // namespace

extern "C" gint wy_package_get(const gchar *key, const gchar **value) noexcept {
  if (!key) return 0;
  const std::string *found = package().find(key);
  if (!found) return 0;
  if (value) *value = found->c_str();
  return 1;
}
