// The states a stateful declaration keeps, one per instance: per distinct
// combination of its source keys' values. Internal to the library.
#pragma once

#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wyevent.h"

namespace wy {

class StateInstances {
 public:
  // declared stays the caller's and outlives this; it is the first instance.
  explicit StateInstances(const WYEventKeyValueSet *declared);
  ~StateInstances();
  StateInstances(const StateInstances &) = delete;
  StateInstances &operator=(const StateInstances &) = delete;

  // The instance a send of sent updates: its source values, the declared
  // ones for those it leaves out.
  std::string instance_of(const WYEventKeyValueSet *sent) const;

  // After the service has accepted sent: it is the instance's state now, and
  // the instance the last changed. TRUE when that made one too many and the
  // one changed longest ago was forgotten.
  bool commit(std::string instance, const WYEventKeyValueSet *sent);

  // f(sent) for each instance in the order first seen; sent is NULL for an
  // instance that has only its declared values.
  template <class F>
  void for_each(F &&f) const {
    for (const auto &[text, instance] : seen_) f(instance.state);
  }
  // The same for the instance changed last.
  const WYEventKeyValueSet *latest() const {
    return by_change_.empty() ? nullptr : by_change_.rbegin()->second->second.state;
  }

 private:
  struct Instance {
    WYEventKeyValueSet *state = nullptr;  // owned; the last sent set
    guint64 changed = 0;
  };
  using Seen = std::list<std::pair<std::string, Instance>>;

  const WYEventKeyValueSet *declared_;
  std::vector<const NameSpaceKeyPair *> sources_;  // the declared set's
  Seen seen_;
  std::unordered_map<std::string, Seen::iterator> by_text_;
  std::map<guint64, Seen::iterator> by_change_;
  guint64 next_change_ = 0;
};

}  // namespace wy
