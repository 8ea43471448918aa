// Helpers for tests that run the handler against the in-process service.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_service_control.h"
#include "private.h"
#include "value_type.h"
#include "wy_event_key_value_set_private.h"
#include "wyevent.h"

namespace wytest {

using wy::EventPtr;
using wy::SetPtr;

inline SetPtr new_set() {
  return SetPtr(wy_event_key_value_set_new());
}

// Events delivered to a subscription callback, kept until the test reads them.
class Inbox {
 public:
  static void deliver(guint id, WYEvent *event, gpointer self) {
    auto *inbox = static_cast<Inbox *>(self);
    std::lock_guard<std::mutex> lock(inbox->mutex_);
    inbox->ids_.push_back(id);
    inbox->events_.emplace_back(event);
    inbox->changed_.notify_all();
  }

  // Waits until at least n events are in; false after the timeout.
  bool wait_for(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }
  const WYEventKeyValueSet *set(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return wy_event_get_key_value_set(events_.at(i).get());
  }
  const WYEvent *event(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.at(i).get();
  }
  guint id(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_.at(i);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<guint> ids_;
  std::vector<EventPtr> events_;
};

// Lets every queued callback run.
inline void settle() {
  ASSERT_TRUE(event_service_wait_idle(5 * G_USEC_PER_SEC));
}

inline EventServiceCounts counts() {
  EventServiceCounts c{};
  event_service_get_counts(&c);
  return c;
}

// Nothing is left open in the service: no producer, consumer, declaration
// or subscription.
inline void expect_service_empty() {
  EventServiceCounts c = counts();
  EXPECT_EQ(c.producers, 0u);
  EXPECT_EQ(c.consumers, 0u);
  EXPECT_EQ(c.declarations, 0u);
  EXPECT_EQ(c.subscriptions, 0u);
}

// Checks domain, code and message of an error, then clears it.
inline void expect_error(GError *&error, int code, const std::string &message) {
  ASSERT_NE(error, nullptr) << "expected: " << message;
  EXPECT_EQ(error->domain, WY_EVENT_ERROR);
  EXPECT_EQ(error->code, code);
  EXPECT_EQ(message, error->message);
  g_clear_error(&error);
}

// How long f takes, on the steady clock.
template <class F>
std::chrono::steady_clock::duration timed(F &&f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::steady_clock::now() - start;
}

// Iterates context on this thread until done() or five seconds passed.
template <class F>
bool iterate_until(GMainContext *context, F &&done) {
  const gint64 end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < end)
    if (!g_main_context_iteration(context, FALSE)) g_usleep(200);
  return done();
}

// A context run by a thread of its own until stopped.
class LoopThread {
 public:
  LoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    id_ = thread_.get_id();
  }
  ~LoopThread() {
    g_main_loop_quit(loop_);
    g_main_context_wakeup(context_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  GMainContext *context() const { return context_; }
  std::thread::id id() const { return id_; }

 private:
  GMainContext *context_;
  GMainLoop *loop_;
  std::thread thread_;
  std::thread::id id_;
};

}  // namespace wytest
