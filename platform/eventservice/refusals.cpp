// Refusals on demand: the control header makes the next calls of a named
// operation fail as bad input would, so that every refusal a client must
// handle can be reached on the real service.
#include <atomic>
#include <mutex>

#include "service_private.h"

namespace evs {
namespace {

class Refusals {
 public:
  void set(std::string_view operation, guint count) {
    std::lock_guard lock(mu_);
    if (count)
      pending_.insert_or_assign(std::string(operation), count);
    else if (auto it = pending_.find(operation); it != pending_.end())
      pending_.erase(it);
    any_.store(!pending_.empty(), std::memory_order_release);
  }

  void clear() {
    std::lock_guard lock(mu_);
    pending_.clear();
    any_.store(false, std::memory_order_release);
  }

  // Counts one refusal down; the common case, none pending, takes no lock.
  bool take(std::string_view operation) {
    if (!any_.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(mu_);
    auto it = pending_.find(operation);
    if (it == pending_.end()) return false;
    if (--it->second == 0) pending_.erase(it);
    any_.store(!pending_.empty(), std::memory_order_release);
    return true;
  }

 private:
  std::mutex mu_;
  StringMap<guint> pending_;
  std::atomic<bool> any_{false};
};

Refusals &refusals() {
  static NoDestructor<Refusals> r;
  return r.value;
}

}  // namespace

bool refused(std::string_view operation) noexcept {
  return refusals().take(operation);
}

}  // namespace evs

extern "C" void event_service_refuse_next(const gchar *operation, guint count) noexcept {
  if (operation) evs::refusals().set(operation, count);
}

extern "C" void event_service_reset_refusals(void) noexcept {
  evs::refusals().clear();
}
