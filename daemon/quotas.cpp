// wyeventd's quotas and the checks on what peers send (quotas.h).
#include "quotas.h"

#include <sys/random.h>

#include <array>
#include <set>
#include <tuple>

namespace wyd {

namespace {

// What a key or entry costs beyond its text (its record, its strings'
// headers, its place in the index), and a declaration or subscription
// beyond its keys (its records in the core and the daemon's tables): about
// what the allocator gives out for them.
constexpr std::size_t kRecord = 160;
constexpr std::size_t kHolder = 512;

std::size_t text_size(const std::optional<std::string> &s) {
  return s ? s->size() : 0;
}

}  // namespace

void Ledger::settle(uid_t uid) {
  auto it = held_.find(uid);
  if (it == held_.end()) return;
  const Held &h = it->second;
  if (!h.connections && !h.bytes && !h.unfinished) held_.erase(it);
}

std::size_t cost(const evs::Schema &schema) {
  std::size_t n = kHolder;
  for (const evs::KeySpec &k : schema.keys) {
    n += kRecord + text_size(k.name) + text_size(k.name_space) + text_size(k.key_nice_name) +
         text_size(k.value_nice_name);
    for (const std::string &t : k.tags) n += 32 + t.size();
  }
  return n;
}

std::size_t cost(const std::vector<evs::Value> &values) {
  std::size_t n = 0;
  for (const evs::Value &v : values)
    n += sizeof v + (std::holds_alternative<std::string>(v) ? std::get<std::string>(v).size() : 0);
  return n;
}

std::size_t cost(const std::vector<SubscribeExpression::Entry> &entries) {
  std::size_t n = kHolder;
  for (const auto &e : entries)
    n += kRecord + e.key.size() + text_size(e.name_space) + text_size(e.text);
  return n;
}

std::string check_filter(const std::vector<SubscribeExpression::Entry> &entries,
                         std::size_t max_entries) {
  if (entries.size() > max_entries)
    return std::to_string(entries.size()) + " filter entries, more than the " +
           std::to_string(max_entries) + " a filter may have";
  using Entry = std::tuple<const std::string &, const std::optional<std::string> &,
                           const std::optional<std::string> &>;
  std::set<Entry> seen;
  for (const auto &e : entries)
    if (!seen.emplace(e.key, e.name_space, e.text).second)
      return "the filter entry for key \"" + printable(e.key) + "\" is repeated";
  return {};
}

std::string printable(std::string_view text) {
  constexpr std::size_t kMost = 256;
  std::string out;
  for (const char ch : text.substr(0, kMost)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += ch;
    } else {
      std::array<char, 5> hex;
      g_snprintf(hex.data(), hex.size(), "\\x%02x", c);
      out += hex.data();
    }
  }
  if (text.size() > kMost) out += "...";
  return out;
}

guint unguessable_id() {
  guint id = 0;
  while (id == 0) {
    if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) id = g_random_int();
  }
  return id;
}

}  // namespace wyd
