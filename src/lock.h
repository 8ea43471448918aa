// Scoped locks over GLib's mutexes. GMutex and GRecMutex are built on futexes
// that ThreadSanitizer cannot see; in a ThreadSanitizer build the guard tells
// it about every lock, unlock and condition wait through its mutex
// annotations, so races are reported against the locks we really hold.
#pragma once

#include <glib.h>

#include <type_traits>

#if defined(WYEVENT_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace wy {

struct MutexTraits {
  static void lock(GMutex *m) noexcept { g_mutex_lock(m); }
  static void unlock(GMutex *m) noexcept { g_mutex_unlock(m); }
  static constexpr unsigned kCreateFlags = 0;
};

struct RecMutexTraits {
  static void lock(GRecMutex *m) noexcept { g_rec_mutex_lock(m); }
  static void unlock(GRecMutex *m) noexcept { g_rec_mutex_unlock(m); }
#if defined(WYEVENT_TSAN)
  static constexpr unsigned kCreateFlags = __tsan_mutex_write_reentrant;
#else
  static constexpr unsigned kCreateFlags = 0;
#endif
};

template <class M>
struct LockTraits;
template <>
struct LockTraits<GMutex> : MutexTraits {};
template <>
struct LockTraits<GRecMutex> : RecMutexTraits {};

// Announces a mutex after g_*_init and before g_*_clear.
template <class M>
inline void annotate_created(M *m) noexcept {
#if defined(WYEVENT_TSAN)
  __tsan_mutex_create(m, LockTraits<M>::kCreateFlags);
#else
  (void)m;
#endif
}
template <class M>
inline void annotate_destroyed(M *m) noexcept {
#if defined(WYEVENT_TSAN)
  __tsan_mutex_destroy(m, 0);
#else
  (void)m;
#endif
}

template <class M>
class Lock {
 public:
  explicit Lock(M *m) noexcept : m_(m) { acquire(); }
  ~Lock() {
    if (held_) release();
  }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

  void unlock() noexcept {
    if (held_) release();
  }

  // Waits on cond, which must be used with this (non-recursive) mutex, until
  // signalled or end_time (monotonic microseconds). FALSE once end_time passed.
  gboolean wait_until(GCond *cond, gint64 end_time) noexcept requires std::is_same_v<M, GMutex> {
#if defined(WYEVENT_TSAN)
    __tsan_mutex_pre_unlock(m_, 0);
    __tsan_mutex_post_unlock(m_, 0);
    __tsan_mutex_pre_lock(m_, 0);
#endif
    gboolean signalled = g_cond_wait_until(cond, m_, end_time);
#if defined(WYEVENT_TSAN)
    __tsan_mutex_post_lock(m_, 0, 0);
#endif
    return signalled;
  }

 private:
  void acquire() noexcept {
#if defined(WYEVENT_TSAN)
    __tsan_mutex_pre_lock(m_, 0);
#endif
    LockTraits<M>::lock(m_);
#if defined(WYEVENT_TSAN)
    __tsan_mutex_post_lock(m_, 0, 0);
#endif
    held_ = true;
  }
  void release() noexcept {
#if defined(WYEVENT_TSAN)
    __tsan_mutex_pre_unlock(m_, 0);
#endif
    LockTraits<M>::unlock(m_);
#if defined(WYEVENT_TSAN)
    __tsan_mutex_post_unlock(m_, 0);
#endif
    held_ = false;
  }

  M *m_;
  bool held_ = false;
};

}  // namespace wy
