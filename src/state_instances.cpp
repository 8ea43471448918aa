/*
 * Remembers the last values sent for each distinct combination of source values, up to a fixed
 * number of combinations, and can write them back into a service event. A list holds the instances
 * in the order first seen; two indexes point into it, one by instance text and one by a growing
 * change number. The text from instance_of goes to commit together with the sent set, and commit
 * keeps both indexes in step with the list.
 */
#include "state_instances.h"

#include <memory>

#include "private.h"
#include "value_type.h"
#include "wy_event_key_value_set_private.h"

namespace wy {

namespace {

// Text of a value as instance_of has it; a string is appended as it is.
void append_text(std::string &text, const ValueElement *e) {
  if (e->defined && value_type_number(e->value_type) == WY_VALUE_TYPE_STRING) {
    if (e->string_value) text += e->string_value;
    return;
  }
  // An undefined value goes in as the text value_element_to_string gives for it.
  GCharPtr value(value_element_to_string(e));
  if (value) text += value.get();
}

}  // namespace

bool SentValues::Entry::is(const NameSpaceKeyPair *pair) const {
  return key == view(pair->key) && name_space == view(pair->name_space);
}

void SentValues::Entry::assign(const NameSpaceKeyPair *pair, const ValueElement *element) {
  if (!is(pair)) {
    key.assign(view(pair->key));
    name_space.assign(view(pair->name_space));
  }
  type = value_type_number(element->value_type);
  // Cleared first, since text may still hold an earlier value that a scalar or a NULL must not
  // bring back.
  has_text = false;
  switch (type) {
    case WY_VALUE_TYPE_INT: scalar.int_value = element->int_value; break;
    case WY_VALUE_TYPE_BOOL: scalar.bool_value = element->bool_value; break;
    case WY_VALUE_TYPE_DOUBLE: scalar.double_value = element->double_value; break;
    default:
      if (const auto *s = static_cast<const gchar *>(value_element_service_value(element))) {
        text.assign(s);  // reuses the room the last value had
        has_text = true;
      }
  }
}

bool SentValues::same_keys(const WYEventKeyValueSet *sent) const {
  // Equal sizes also keep i within entries_ below.
  if (entries_.size() != g_hash_table_size(sent->table)) return false;
  std::size_t i = 0;
  return key_value_set_all_entries(sent, [&](const NameSpaceKeyPair *pair, const ValueElement *) {
    return entries_[i++].is(pair);
  });
}

void SentValues::assign(const WYEventKeyValueSet *sent) {
  if (!same_keys(sent)) entries_.resize(g_hash_table_size(sent->table));
  std::size_t i = 0;
  key_value_set_for_each_entry(sent, [&](const NameSpaceKeyPair *pair, const ValueElement *e) {
    entries_[i++].assign(pair, e);
  });
}

void SentValues::put(ServiceEvent *event) const {
  for (const Entry &e : entries_) {
    gconstpointer value;
    switch (e.type) {
      case WY_VALUE_TYPE_INT: value = &e.scalar.int_value; break;
      case WY_VALUE_TYPE_BOOL: value = &e.scalar.bool_value; break;
      case WY_VALUE_TYPE_DOUBLE: value = &e.scalar.double_value; break;
      default: value = e.has_text ? e.text.c_str() : nullptr;
    }
    if (value) event_set_value(event, e.key.c_str(), value, e.type);
  }
}

// A plain string with the same spelling answers false, as the type must match too.
bool SentValues::holds_element_text(const NameSpaceKeyPair *pair, const gchar *text) const {
  for (const Entry &e : entries_)
    if (e.is(pair)) return e.type == WY_VALUE_TYPE_ELEMENT && e.has_text && e.text == text;
  return false;
}

StateInstances::StateInstances(const WYEventKeyValueSet *declared) : declared_(declared) {
  // sources_ borrows the declared set's own pairs, and their order here fixes the order of the
  // values in an instance's text.
  key_value_set_for_each_entry(declared, [this](const NameSpaceKeyPair *pair, ValueElement *e) {
    if (value_element_is_source(e)) sources_.push_back(pair);
  });
  std::string first = instance_of(nullptr);
  seen_.emplace_back(first, Instance{nullptr, next_change_});
  by_text_.emplace(std::move(first), seen_.begin());
  by_change_.emplace(next_change_++, seen_.begin());
}

std::string StateInstances::instance_of(const WYEventKeyValueSet *sent) const {
  std::string text;
  for (const NameSpaceKeyPair *pair : sources_) {
    const auto *e =
        sent ? static_cast<const ValueElement *>(g_hash_table_lookup(sent->table, pair)) : nullptr;
    if (!e) e = static_cast<const ValueElement *>(g_hash_table_lookup(declared_->table, pair));
    if (e) append_text(text, e);
    // The terminator marks where each value ends: ab then c differs from a then bc, though both
    // join to abc.
    text += '\0';
  }
  return text;
}

bool StateInstances::commit(std::string instance, const WYEventKeyValueSet *sent) {
  auto found = by_text_.find(instance);
  if (found != by_text_.end()) {
    Instance &i = found->second->second;
    // A map key cannot change in place, so the entry leaves under its old number and returns under
    // the new one.
    by_change_.erase(i.changed);
    i.changed = next_change_++;
    by_change_.emplace(i.changed, found->second);
    if (!i.state) i.state = std::make_unique<SentValues>();
    i.state->assign(sent);
    return false;
  }
  auto state = std::make_unique<SentValues>();
  state->assign(sent);
  seen_.emplace_back(instance, Instance{std::move(state), next_change_});
  by_text_.emplace(std::move(instance), std::prev(seen_.end()));
  by_change_.emplace(next_change_++, std::prev(seen_.end()));
  if (seen_.size() <= WY_EVENT_MAX_STATE_INSTANCES) return false;
  // The lowest number was changed longest ago: with the declared instance at 0, A at 1 and B at 2,
  // another send to the declared one moves it to 3, and A is the next to go.
  auto oldest = by_change_.begin();
  Seen::iterator gone = oldest->second;
  by_change_.erase(oldest);
  // The list node owns the text looked up here, so it is erased last.
  by_text_.erase(gone->first);
  seen_.erase(gone);
  return true;
}

}  // namespace wy
