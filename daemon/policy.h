// wyeventd --policy FILE: which users and groups may declare keys in a
// namespace and which may subscribe to it (docs/daemon.md). Without a file,
// or for a namespace the file does not name, everyone may. Never installed.
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "service_private.h"

namespace wyd {

// Who a peer is, as its socket says.
struct Credentials {
  uid_t uid = 0;
  std::vector<gid_t> groups;  // primary and supplementary
};

class Policy {
 public:
  // Reads a key file: a group "[namespace NAME]" per namespace, "[no
  // namespace]" for keys without one, each with the lists "declare-users",
  // "declare-groups", "subscribe-users" and "subscribe-groups" (names or
  // numbers). Where a namespace has neither list of a verb, everyone may.
  // FALSE and *why when the file cannot be read or names an unknown group.
  bool load(const std::string &file, std::string *why);
  bool empty() const { return rules_.empty(); }

  // Why who may not declare these keys; "" when it may.
  std::string may_declare(const Credentials &who, const evs::Schema &schema) const;
  // Why who may not subscribe with entries naming these namespaces; "" when it may.
  std::string may_subscribe(const Credentials &who,
                            const std::vector<SubscribeExpression::Entry> &entries) const;
  // Whether who may receive events with these keys: a filter that names no
  // namespace matches keys of every namespace, those closed to who included.
  bool may_receive(const Credentials &who, const evs::Schema &schema) const;

 private:
  struct Who {
    bool limited = false;  // else everyone
    std::set<uid_t> users;
    std::set<gid_t> groups;
    bool admits(const Credentials &c) const;
  };
  struct Rule {
    Who declare;
    Who subscribe;
  };
  const Rule *rule(std::string_view name_space) const;

  std::map<std::string, Rule, std::less<>> rules_;  // "" for keys without a namespace
};

}  // namespace wyd
