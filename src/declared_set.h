// A send's test against a declaration's stored set. Internal to the library.
#pragma once

#include "wyevent.h"

namespace wy {

// Whether the keys of a sent set are all in a stored set with their types:
// the test a send on a stateful declaration must pass.
class DeclaredEntries {
 public:
  DeclaredEntries(const WYEventKeyValueSet *stored, const WYEventKeyValueSet *sent) noexcept;

  // What wy_event_key_value_set_is_subset(stored, sent) gives.
  bool subset() const noexcept { return subset_; }

 private:
  bool subset_;
};

}  // namespace wy
