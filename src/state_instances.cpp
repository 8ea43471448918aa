#include "state_instances.h"

#include "declared_set.h"
#include "private.h"
#include "wy_event_key_value_set_private.h"

namespace wy {

StateInstances::StateInstances(const WYEventKeyValueSet *declared) : declared_(declared) {
  key_value_set_for_each_entry(declared, [this](const NameSpaceKeyPair *pair, ValueElement *e) {
    if (value_element_is_source(e)) sources_.push_back(pair);
  });
  std::string first = instance_of(nullptr);
  seen_.emplace_back(first, Instance{nullptr, next_change_});
  by_text_.emplace(std::move(first), seen_.begin());
  by_change_.emplace(next_change_++, seen_.begin());
}

StateInstances::~StateInstances() {
  for (auto &[text, instance] : seen_) wy_event_key_value_set_free(instance.state);
}

std::string StateInstances::instance_of(const WYEventKeyValueSet *sent) const {
  std::string text;
  for (const NameSpaceKeyPair *pair : sources_) {
    const auto *e =
        sent ? static_cast<const ValueElement *>(g_hash_table_lookup(sent->table, pair)) : nullptr;
    if (!e) e = static_cast<const ValueElement *>(g_hash_table_lookup(declared_->table, pair));
    GCharPtr value(e ? value_element_to_string(e) : nullptr);
    if (value) text += value.get();
    text += '\0';
  }
  return text;
}

bool StateInstances::commit(std::string instance, const WYEventKeyValueSet *sent) {
  auto found = by_text_.find(instance);
  if (found != by_text_.end()) {
    Instance &i = found->second->second;
    by_change_.erase(i.changed);
    i.changed = next_change_++;
    by_change_.emplace(i.changed, found->second);
    // The same keys again are updated in place; other keys, copied afresh.
    if (i.state && g_hash_table_size(i.state->table) == g_hash_table_size(sent->table)) {
      DeclaredEntries same(i.state, sent);
      if (same.subset()) {
        same.record();
        return false;
      }
    }
    wy_event_key_value_set_free(i.state);
    i.state = wy_event_key_value_set_copy(sent);
    return false;
  }
  seen_.emplace_back(instance, Instance{wy_event_key_value_set_copy(sent), next_change_});
  by_text_.emplace(std::move(instance), std::prev(seen_.end()));
  by_change_.emplace(next_change_++, std::prev(seen_.end()));
  if (seen_.size() <= WY_EVENT_MAX_STATE_INSTANCES) return false;
  auto oldest = by_change_.begin();
  Seen::iterator gone = oldest->second;
  by_change_.erase(oldest);
  by_text_.erase(gone->first);
  wy_event_key_value_set_free(gone->second.state);
  seen_.erase(gone);
  return true;
}

}  // namespace wy
