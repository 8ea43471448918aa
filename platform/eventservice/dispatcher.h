// The thread of a client process that runs every callback of the service,
// one at a time, in the order queued; a leader (see lead) may stand in for
// it. Both back-ends queue their callbacks here; what decides the order (the
// in-process broker, or the frames read from the daemon) queues under its own
// lock, so that a confirmation lands behind everything already queued for its
// id. Never installed.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "service_private.h"

namespace evs {

// Serials of the handles a job belongs to; 0 for none.
struct Owners {
  guint producer = 0;
  guint consumer = 0;
  bool include(guint serial) const { return producer == serial || consumer == serial; }
};

struct DeclarationComplete {
  EventDeclarationCompleteFunc callback;
  gpointer user_data;
  guint id;
};
struct Confirmation {
  EventDoneFunc callback;
  gpointer user_data;
  guint id;
};
struct Delivery {
  EventDeliveryFunc callback;
  gpointer user_data;
  std::unique_ptr<ServiceEvent> event;
};
struct WatchDelivery {
  EventWatchEventFunc callback;
  gpointer user_data;
  guint declaration;
  std::unique_ptr<ServiceEvent> event;
};
// Anything else: state requests, watch notices.
struct Call {
  std::function<void()> run;
};

struct Job {
  template <class W>
  Job(Owners o, W w) : owners(o), work(std::in_place_type<W>, std::move(w)) {}

  Owners owners;
  std::variant<DeclarationComplete, Confirmation, Delivery, WatchDelivery, Call> work;
  // Deliveries count against the queue's limit; nothing else waits for room.
  bool delivery() const {
    return std::holds_alternative<Delivery>(work) || std::holds_alternative<WatchDelivery>(work);
  }
};

class Dispatcher {
 public:
  Dispatcher();

  // A handle is opened: the thread runs from the first until the last is
  // released and nothing is queued.
  void open();
  // Drops every job queued for serial (destroyed once the lock is let go).
  void drop(guint serial);
  // The handle is gone: from another thread than the dispatcher, waits for a
  // running job of serial to return.
  void release(guint serial);

  void push(Job job);
  void push(std::vector<Job> &jobs);
  // For the reader of a burst of frames: what this thread pushes from now on
  // wakes the dispatcher once, at wake() (or when it waits for room), rather
  // than at each push.
  void hold_wakes();
  void wake();
  // For the reader of a connection, at the end of a burst read with its
  // wakes held, in place of wake(): when the dispatcher thread waits with
  // nothing running, this thread runs the callbacks itself, so that none
  // waits for that thread to wake, and the dispatcher thread reads
  // meanwhile, calling read() for a burst at a time. The reading comes back
  // once a burst of it ends while this thread waits (its callbacks then run
  // there), or once read() returns FALSE: the connection is broken, and so
  // is the return.
  bool lead(const std::function<bool()> &read);

  // Waits, up to the queue's wait, until a delivery may be queued; FALSE when
  // the queue stayed full. On the dispatcher it does not wait.
  bool wait_for_room();
  void set_limit(guint deliveries, gint64 wait_us);

  void set_paused(bool paused);
  guint queued();
  bool running();
  bool on_dispatcher();  // under mu_
  // The caller runs on the dispatcher (in a callback).
  bool in_callback() {
    std::lock_guard lock(mu_);
    return on_dispatcher();
  }
  // Waits until nothing is queued or running; FALSE after timeout_us or on
  // the dispatcher.
  bool wait_idle(gint64 timeout_us);
  // Ends the thread for good (exit).
  void stop();

 private:
  // In a child after fork(): forget the parent's thread, queue and handles.
  void after_fork_in_child();

  static constexpr guint kDefaultLimit = 65536;
  static constexpr gint64 kDefaultWait = G_USEC_PER_SEC;

  void start();
  void dispatch();
  // Under lock: the front job runs, without the lock.
  void run_front(std::unique_lock<std::mutex> &lock);
  // On the dispatcher thread, while a leader runs the callbacks.
  void read_for_leader(std::unique_lock<std::mutex> &lock);
  static void run(Job &job);

  std::mutex mu_;
  std::condition_variable work_cv_;  // jobs queued, resumed, handles gone, stopping
  std::condition_variable idle_cv_;  // a job finished, the dispatcher ended
  std::condition_variable room_cv_;  // deliveries left the queue
  std::thread thread_;
  std::thread::id dispatcher_id_;  // kept when stop() takes thread_
  bool dispatching_ = false;
  bool stopping_ = false;
  bool paused_ = false;
  guint handles_ = 0;
  std::deque<Job> queue_;
  std::size_t deliveries_ = 0;  // queued
  guint limit_ = kDefaultLimit;
  gint64 wait_us_ = kDefaultWait;
  std::optional<Owners> running_;          // of the job running now
  std::optional<std::thread::id> holder_;  // holds the wakes of its pushes
  bool wake_held_ = false;                 // a push's wake is held
  bool waiting_ = false;                   // the dispatcher thread waits for work
  // While a leader runs the callbacks: what the dispatcher thread reads with.
  const std::function<bool()> *read_ = nullptr;
  std::optional<std::thread::id> leader_;
  bool leader_waiting_ = false;  // for work, or its reading back
  bool read_broke_ = false;      // the reading came back with the connection broken
};

// The process's dispatcher.
Dispatcher &dispatcher();

}  // namespace evs
