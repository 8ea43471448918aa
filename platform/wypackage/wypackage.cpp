// Package information from package.conf in the working directory, read once.
//
// The file holds shell variable assignments, one a line: KEY="value",
// KEY='value' or KEY=value, with # comments and blank lines. Values are taken
// literally (no expansion); in double quotes a backslash escapes ", \, $ and `.
// A line that is not such an assignment defines nothing.
#include "wypackage.h"

#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

constexpr std::string_view kFileName = "package.conf";
constexpr std::string_view kBlank = " \t\r";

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
    std::ifstream in{std::string(kFileName)};
    std::string line;
    while (std::getline(in, line)) {
      if (auto assignment = parse_line(line))
        values_.insert_or_assign(std::move(assignment->first), std::move(assignment->second));
    }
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
