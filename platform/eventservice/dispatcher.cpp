#include "dispatcher.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace evs {

Dispatcher::Dispatcher() {
  // No thread of ours is left running at exit; calls after this one still
  // work, but their callbacks never run.
  std::atexit([] { dispatcher().stop(); });
  // Registered before any back-end's: its lock is taken last and its child
  // handler runs first.
  pthread_atfork([] { dispatcher().mu_.lock(); }, [] { dispatcher().mu_.unlock(); },
                 [] {
                   dispatcher().after_fork_in_child();
                   dispatcher().mu_.unlock();
                 });
}

Dispatcher &dispatcher() {
  static NoDestructor<Dispatcher> d;
  return d.value;
}

void Dispatcher::open() {
  std::lock_guard lock(mu_);
  ++handles_;
  start();
}

void Dispatcher::drop(guint serial) {
  std::deque<Job> dropped;
  std::lock_guard lock(mu_);
  auto kept = std::stable_partition(queue_.begin(), queue_.end(),
                                    [serial](const Job &j) { return !j.owners.include(serial); });
  for (auto it = kept; it != queue_.end(); ++it)
    if (it->delivery()) --deliveries_;
  std::move(kept, queue_.end(), std::back_inserter(dropped));
  queue_.erase(kept, queue_.end());
  room_cv_.notify_all();
}

void Dispatcher::release(guint serial) {
  std::unique_lock lock(mu_);
  if (handles_) --handles_;
  if (!on_dispatcher())
    idle_cv_.wait(lock, [&] { return !running_ || !running_->include(serial); });
  work_cv_.notify_all();  // the dispatcher may be done now
  idle_cv_.notify_all();
}

void Dispatcher::push(Job job) {
  {
    std::lock_guard lock(mu_);
    if (job.delivery()) ++deliveries_;
    queue_.push_back(std::move(job));
    if (holder_ == std::this_thread::get_id()) {
      wake_held_ = true;
      return;
    }
  }
  work_cv_.notify_all();  // the dispatcher thread or a leader
}

void Dispatcher::hold_wakes() {
  std::lock_guard lock(mu_);
  holder_ = std::this_thread::get_id();
}

void Dispatcher::wake() {
  {
    std::lock_guard lock(mu_);
    if (holder_ != std::this_thread::get_id()) return;
    holder_.reset();
    if (!std::exchange(wake_held_, false)) return;
  }
  work_cv_.notify_all();
}

bool Dispatcher::lead(const std::function<bool()> &read) {
  std::unique_lock lock(mu_);
  const std::thread::id me = std::this_thread::get_id();
  if (holder_ != me) return true;
  holder_.reset();
  if (!std::exchange(wake_held_, false)) return true;  // nothing to run
  if (!dispatching_ || !waiting_ || running_ || paused_ || stopping_ || read_) {
    lock.unlock();
    work_cv_.notify_all();
    return true;
  }
  read_ = &read;
  leader_ = me;
  work_cv_.notify_all();  // the dispatcher thread wakes to read beside the callbacks
  while (read_) {
    if (!paused_ && !stopping_ && !queue_.empty()) {
      run_front(lock);
      continue;
    }
    leader_waiting_ = true;
    work_cv_.wait(lock);
    leader_waiting_ = false;
  }
  if (leader_) {
    leader_.reset();
    work_cv_.notify_all();  // the dispatcher thread waits for this job to end
  }
  return !std::exchange(read_broke_, false);
}

void Dispatcher::push(std::vector<Job> &jobs) {
  if (jobs.empty()) return;
  bool held;
  {
    std::lock_guard lock(mu_);
    for (Job &job : jobs) {
      if (job.delivery()) ++deliveries_;
      queue_.push_back(std::move(job));
    }
    held = holder_ == std::this_thread::get_id();
    wake_held_ |= held;
  }
  jobs.clear();
  if (!held) work_cv_.notify_all();
}

bool Dispatcher::wait_for_room() {
  std::unique_lock lock(mu_);
  if (deliveries_ < limit_) return true;
  if (on_dispatcher()) return false;  // it cannot make room while it waits
  if (holder_ == std::this_thread::get_id() && std::exchange(wake_held_, false))
    work_cv_.notify_all();
  return room_cv_.wait_for(lock, std::chrono::microseconds(wait_us_),
                           [&] { return deliveries_ < limit_ || stopping_; });
}

void Dispatcher::set_limit(guint deliveries, gint64 wait_us) {
  std::lock_guard lock(mu_);
  limit_ = deliveries ? deliveries : kDefaultLimit;
  wait_us_ = wait_us > 0 ? wait_us : kDefaultWait;
  room_cv_.notify_all();
}

void Dispatcher::set_paused(bool paused) {
  {
    std::lock_guard lock(mu_);
    paused_ = paused;
  }
  work_cv_.notify_all();
}

guint Dispatcher::queued() {
  std::lock_guard lock(mu_);
  return static_cast<guint>(queue_.size() + (running_ ? 1 : 0));
}

bool Dispatcher::running() {
  std::lock_guard lock(mu_);
  return dispatching_;
}

// The dispatcher thread reading for a leader is not: it waits for room as
// a reader does.
bool Dispatcher::on_dispatcher() {
  const std::thread::id me = std::this_thread::get_id();
  return leader_ == me || (dispatching_ && me == dispatcher_id_ && !read_);
}

bool Dispatcher::wait_idle(gint64 timeout_us) {
  std::unique_lock lock(mu_);
  if (on_dispatcher()) return false;
  return idle_cv_.wait_for(lock, std::chrono::microseconds(std::max<gint64>(timeout_us, 0)),
                           [&] { return queue_.empty() && !running_; });
}

void Dispatcher::stop() {
  std::thread t;
  bool reading;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    t = std::move(thread_);
    // A leader's callback ends before exit goes on; the dispatcher thread
    // reading for it may wait for the daemon as long as the reader would.
    reading = read_ != nullptr;
    if (reading && !on_dispatcher()) idle_cv_.wait(lock, [&] { return !running_; });
  }
  work_cv_.notify_all();
  room_cv_.notify_all();
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id() || reading)
      t.detach();  // exit() called from a callback, or the thread reads
    else
      t.join();
  }
}

void Dispatcher::after_fork_in_child() {
  // The parent's thread does not exist here: its handle is kept for good
  // without a join or detach, which would touch a thread of another process.
  // The cvs may count the parent's waiters, so they are made anew.
  static NoDestructor<std::vector<std::thread>> parents;
  parents.value.push_back(std::move(thread_));
  std::deque<Job>().swap(queue_);
  deliveries_ = 0;
  dispatching_ = false;
  running_.reset();
  holder_.reset();
  wake_held_ = false;
  waiting_ = false;
  read_ = nullptr;
  leader_.reset();
  leader_waiting_ = false;
  read_broke_ = false;
  handles_ = 0;
  new (&work_cv_) std::condition_variable;
  new (&idle_cv_) std::condition_variable;
  new (&room_cv_) std::condition_variable;
}

// Under mu_. A dispatcher that has ended is joined here or at exit: it may
// end from inside one of its own jobs, where it cannot join itself.
void Dispatcher::start() {
  if (dispatching_ || stopping_) return;
  if (thread_.joinable()) thread_.join();  // it has ended and takes mu_ no more
  dispatching_ = true;
  thread_ = std::thread([this] { dispatch(); });
  dispatcher_id_ = thread_.get_id();
}

void Dispatcher::dispatch() {
  std::unique_lock lock(mu_);
  for (;;) {
    waiting_ = true;
    work_cv_.wait(lock, [&] {
      return read_ || stopping_ ||
             (!leader_ && ((!paused_ && !queue_.empty()) || (queue_.empty() && handles_ == 0)));
    });
    waiting_ = false;
    if (read_) {
      read_for_leader(lock);
      continue;
    }
    if (stopping_ || queue_.empty()) break;
    run_front(lock);
  }
  dispatching_ = false;
  idle_cv_.notify_all();
}

void Dispatcher::run_front(std::unique_lock<std::mutex> &lock) {
  {
    Job job = std::move(queue_.front());
    queue_.pop_front();
    if (job.delivery() && deliveries_-- >= limit_) room_cv_.notify_all();
    running_ = job.owners;
    lock.unlock();
    run(job);
  }  // what the callback left is freed without the lock
  lock.lock();
  running_.reset();
  idle_cv_.notify_all();
}

// A burst at a time; the reading goes back when a burst ends with the leader
// waiting and something to run, which then runs here, when the connection
// breaks, or when stopping.
void Dispatcher::read_for_leader(std::unique_lock<std::mutex> &lock) {
  const std::function<bool()> &read = *read_;
  const std::thread::id me = std::this_thread::get_id();
  lock.unlock();
  const bool ok = read();  // holds its wakes once it has a frame
  lock.lock();
  if (holder_ == me) holder_.reset();
  const bool pushed = std::exchange(wake_held_, false);
  if (ok && !stopping_ && !(pushed && leader_waiting_ && !running_ && !paused_)) {
    if (pushed) work_cv_.notify_all();  // for the leader to run
    return;
  }
  read_broke_ = !ok;
  read_ = nullptr;
  // A leader that waits runs nothing more; one in a callback is waited for.
  if (leader_waiting_ && !running_) leader_.reset();
  work_cv_.notify_all();
}

void Dispatcher::run(Job &job) {
  std::visit(
      []<class W>(W &w) {
        if constexpr (std::is_same_v<W, DeclarationComplete>) {
          w.callback(w.id, w.user_data);
        } else if constexpr (std::is_same_v<W, Confirmation>) {
          w.callback(w.id, w.user_data, nullptr);
        } else if constexpr (std::is_same_v<W, Delivery>) {
          w.callback(w.event.release(), w.user_data);
        } else if constexpr (std::is_same_v<W, WatchDelivery>) {
          w.callback(w.declaration, w.event.release(), w.user_data);
        } else {
          w.run();
        }
      },
      job.work);
}

}  // namespace evs
