// The namespace policy of wyeventd (policy.h).
#include "policy.h"

#include <glib.h>
#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <optional>

#undef G_LOG_DOMAIN
// glib.h supplies a domain of its own when none is set, hence the #undef. The macro is read where
// g_warning expands, so defining it after the include still takes effect.
#define G_LOG_DOMAIN "wyeventd"

namespace wyd {

namespace {

// The trailing space belongs to the prefix: [namespace audio] yields "audio", and a group with
// nothing after the space is refused by load.
constexpr std::string_view kNamespaceGroup = "namespace ";
constexpr std::string_view kNoNamespace = "no namespace";

// Accepts plain decimal digits only, with no sign and nothing after them. The largest value is
// 4294967294, because 4294967295 is (uid_t)-1, which system calls take to mean no id.
std::optional<guint> number(const gchar *s) {
  guint64 n = 0;
  if (!g_ascii_string_to_unsigned(s, 10, 0, G_MAXUINT32 - 1, &n, nullptr)) return std::nullopt;
  return static_cast<guint>(n);
}

// Numbers come first, so a numeric id works without an account behind it. getpwnam returns storage
// that later calls reuse, so only the id is copied out.
std::optional<uid_t> user_id(const gchar *name) {
  if (std::optional<guint> n = number(name)) return static_cast<uid_t>(*n);
  const passwd *p = getpwnam(name);
  return p ? std::optional<uid_t>(p->pw_uid) : std::nullopt;
}

std::optional<gid_t> group_id(const gchar *name) {
  if (std::optional<guint> n = number(name)) return static_cast<gid_t>(*n);
  const group *g = getgrnam(name);
  return g ? std::optional<gid_t>(g->gr_gid) : std::nullopt;
}

std::string shown(std::string_view name_space) {
  return name_space.empty() ? std::string("keys without a namespace")
                            : "namespace \"" + std::string(name_space) + "\"";
}

}  // namespace

// One match is enough, by uid or by any of the groups. Once limited is set, two empty sets admit
// nobody.
bool Policy::Who::admits(const Credentials &c) const {
  if (!limited || users.contains(c.uid)) return true;
  return std::any_of(c.groups.begin(), c.groups.end(), [&](gid_t g) { return groups.contains(g); });
}

// Fills rules_ group by group. On false *why holds the reason, and rules_ may already contain the
// groups read before the failing one.
bool Policy::load(const std::string &file, std::string *why) {
  g_autoptr(GKeyFile) keys = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, &error)) {
    *why = "cannot read the policy " + file + ": " + error->message;
    return false;
  }
  gsize n = 0;
  g_auto(GStrv) groups = g_key_file_get_groups(keys, &n);
  for (gsize i = 0; i < n; ++i) {
    const std::string_view name = groups[i];
    std::string name_space;
    if (name.starts_with(kNamespaceGroup) && name.size() > kNamespaceGroup.size()) {
      name_space = name.substr(kNamespaceGroup.size());
    } else if (name != kNoNamespace) {
      *why = "the policy " + file + " has a group [" + std::string(name) +
             "], neither [namespace NAME] nor [no namespace]";
      return false;
    }
    // The entry is created even if the group has none of the four keys, and from then on rules_ is
    // no longer empty. [no namespace] is stored under the empty string.
    Rule &rule = rules_[name_space];
    for (auto [verb, who] : {std::pair{"declare", &rule.declare}, {"subscribe", &rule.subscribe}}) {
      for (const bool users : {true, false}) {
        const std::string key = std::string(verb) + (users ? "-users" : "-groups");
        if (!g_key_file_has_key(keys, groups[i], key.c_str(), nullptr)) continue;
        // The presence of the key limits the verb, whatever its list holds: "declare-users=" with
        // no names and no declare-groups admits nobody. The -users and -groups keys fill the same
        // Who, so matching either is enough.
        who->limited = true;
        g_auto(GStrv) list =
            g_key_file_get_string_list(keys, groups[i], key.c_str(), nullptr, nullptr);
        for (gchar **l = list; l && *l; ++l) {
          g_strstrip(*l);
          if (!**l) continue;
          std::optional<guint> id = users ? user_id(*l) : group_id(*l);
          if (!id) {
            // Nobody is admitted by a name the system does not know.
            g_warning("The policy %s names %s \"%s\" in %s, which this system does not know",
                      file.c_str(), users ? "a user" : "a group", *l, key.c_str());
            continue;
          }
          if (users)
            who->users.insert(static_cast<uid_t>(*id));
          else
            who->groups.insert(static_cast<gid_t>(*id));
        }
      }
    }
  }
  return true;
}

// Names match whole. Null means the policy has no group for this namespace, which the callers
// treat as open to everyone.
const Policy::Rule *Policy::rule(std::string_view name_space) const {
  auto it = rules_.find(name_space);
  return it == rules_.end() ? nullptr : &it->second;
}

// An empty result allows the declaration; otherwise it is the reason for the first key refused.
// One key in a closed namespace refuses the whole schema.
std::string Policy::may_declare(const Credentials &who, const evs::Schema &schema) const {
  if (rules_.empty()) return {};
  for (const evs::KeySpec &k : schema.keys) {
    const std::string_view ns = evs::name_space_view(k);
    const Rule *r = rule(ns);
    if (r && !r->declare.admits(who))
      return "uid " + std::to_string(who.uid) + " may not declare keys in " + shown(ns) +
             " (the daemon's policy)";
  }
  return {};
}

// As in may_declare, one refused entry refuses the whole subscription. An entry that names the
// empty namespace is held to the [no namespace] rule.
std::string Policy::may_subscribe(const Credentials &who,
                                  const std::vector<SubscribeExpression::Entry> &entries) const {
  if (rules_.empty()) return {};
  for (const auto &e : entries) {
    if (!e.name_space) continue;  // any: held back at delivery
    const Rule *r = rule(*e.name_space);
    if (r && !r->subscribe.admits(who))
      return "uid " + std::to_string(who.uid) + " may not subscribe to " + shown(*e.name_space) +
             " (the daemon's policy)";
  }
  return {};
}

// Tests the subscribe side of each rule, and every key has to pass: a schema with keys in "audio"
// and "video" is withheld from a client barred from "video" alone. A schema without keys passes.
// Daemon::receivable keeps the answer per connection and declaration.
bool Policy::may_receive(const Credentials &who, const evs::Schema &schema) const {
  if (rules_.empty()) return true;
  return std::all_of(schema.keys.begin(), schema.keys.end(), [&](const evs::KeySpec &k) {
    const Rule *r = rule(evs::name_space_view(k));
    return !r || r->subscribe.admits(who);
  });
}

}  // namespace wyd
