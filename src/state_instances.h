// The states a stateful declaration keeps, one per instance: per distinct
// combination of its source keys' values. Internal to the library.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "event_service.h"
#include "wyevent.h"

namespace wy {

// The values one send left, as the event service takes them: a send of the
// same keys again overwrites them in place, without a copy of the set.
class SentValues {
 public:
  // Takes the values of sent, which all have one.
  void assign(const WYEventKeyValueSet *sent);
  // Sets each value in event; those the event refuses are left out.
  void put(ServiceEvent *event) const;
  // Whether pair's value was an element whose XML text is text.
  bool holds_element_text(const NameSpaceKeyPair *pair, const gchar *text) const;

 private:
  struct Entry {
    std::string name_space;
    std::string key;
    int type = 0;  // the value type's number
    union {
      gint32 int_value;
      gboolean bool_value;
      gdouble double_value;
    } scalar = {};
    std::string text;  // a string, or an element's XML text
    bool has_text = false;

    bool is(const NameSpaceKeyPair *pair) const;
    void assign(const NameSpaceKeyPair *pair, const ValueElement *element);
  };
  // Matches the sent entries in the order last seen, so that a send of the
  // same keys finds each at once.
  bool same_keys(const WYEventKeyValueSet *sent) const;

  std::vector<Entry> entries_;
};

class StateInstances {
 public:
  // declared stays the caller's and outlives this; it is the first instance.
  explicit StateInstances(const WYEventKeyValueSet *declared);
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
    for (const auto &[text, instance] : seen_) f(instance.state ? &*instance.state : nullptr);
  }
  // What the last send of instance left; NULL before its first.
  const SentValues *state_of(const std::string &instance) const {
    auto found = by_text_.find(instance);
    return found == by_text_.end() ? nullptr : found->second->second.state.get();
  }
  // The same for the instance changed last.
  const SentValues *latest() const {
    if (by_change_.empty()) return nullptr;
    const Instance &last = by_change_.rbegin()->second->second;
    return last.state ? &*last.state : nullptr;
  }

 private:
  struct Instance {
    std::unique_ptr<SentValues> state;  // the last send's values; none for the declared ones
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
