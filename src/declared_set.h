// A send's update of a declaration's stored set. Internal to the library.
#pragma once

#include <array>
#include <memory>

#include "wyevent.h"

namespace wy {

// The entries of a stored set that the keys of a sent set name, each looked
// up once for both the subset test and the update.
class DeclaredEntries {
 public:
  DeclaredEntries(WYEventKeyValueSet *stored, const WYEventKeyValueSet *sent) noexcept;

  // What wy_event_key_value_set_is_subset(stored, sent) gives.
  bool subset() const noexcept { return subset_; }

  // Gives every stored entry found what wy_event_key_value_set_raw_replace
  // would, touching only what differs: an equal string or tree is not
  // copied again; a doubt of sent's trees goes over to stored's. Only after
  // subset() holds.
  void record() noexcept;

 private:
  struct Match {
    ValueElement *stored;
    const ValueElement *sent;
  };
  static constexpr gsize kInline = 16;
  std::array<Match, kInline> inline_;
  std::unique_ptr<Match[]> more_;
  Match *matches_;
  WYEventKeyValueSet *stored_ = nullptr;
  bool sent_trees_checked_ = true;
  gsize count_ = 0;
  bool subset_ = true;
};

}  // namespace wy
