// The bridge's filter, in the `wyevent monitor` syntax. The bridge watches
// every event and applies the filter itself, so that a state that leaves the
// filter is seen and its topic cleared.
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <vector>

#include "event_service.h"

namespace wymqtt {

class Filter {
 public:
  // Every event passes an empty filter.
  Filter() = default;
  // FALSE with an error naming the offending word.
  static bool parse(const std::vector<std::string> &words, Filter *filter, GError **error);

  // The service's rule: every entry finds a key of its name (in its namespace
  // when it has one) whose value, when the entry has a text, has that text:
  // integers in decimal, booleans "1" or "0", doubles with six decimals,
  // strings as they are.
  bool matches(const ServiceEvent *event) const;
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::string key;
    std::optional<std::string> name_space;  // unset: any; "": none
    std::optional<std::string> text;
  };
  std::vector<Entry> entries_;
};

}  // namespace wymqtt
