// The service's declaration watch, feeding the bridge. Its callbacks run on
// the service's callback thread and only hand over to the bridge.
//
// The watch is unfiltered: the filter is applied here, so that a state
// that leaves it is seen. Each replay of the watch (at start, and when the
// daemon came back after a restart) is a snapshot for the bridge: every live
// declaration with the state of its instances, between two marks. Within a
// replay a declaration is held until its states have come, so that a
// declared state they replace never reaches the broker.
#include "watch.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "event_service_watch.h"
#include "filter.h"
#include "wyevent_guards.h"

namespace wymqtt {
namespace {

constexpr auto kPoll = std::chrono::seconds(1);
// After the daemon came back, how long the snapshot stays open: the other
// clients reconnect within a second (their backoff stops at one), and a
// declaration they replay meanwhile is the one that was live before, not a
// new one.
constexpr auto kReplayGrace = std::chrono::seconds(2);

}  // namespace

struct Watch::Impl {
  Bridge *bridge;
  Filter filter;
  EventWatch *watch = nullptr;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  int replays = 0;  // BEGIN marks seen
  // Callback thread only: within a replay, the declaration last reported
  // and the states that came after it.
  bool replaying = false;
  std::optional<Declaration> held;
  std::vector<ServiceEvent *> held_states;
  // When the snapshot of a replay after the daemon came back closes.
  std::optional<std::chrono::steady_clock::time_point> closing;

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
    if (watch) event_service_watch_free(watch);
    for (ServiceEvent *e : held_states) event_free(e);
  }

  // Hands the held declaration over, then its states.
  void release_held() {
    if (!held) return;
    const guint id = held->id;
    bridge->declared(std::move(*held));
    held.reset();
    for (ServiceEvent *e : held_states) bridge->event(id, e, filter.matches(e));
    held_states.clear();
  }

  static void declared(const EventWatchDeclaration *d, gpointer self) {
    auto *impl = static_cast<Impl *>(self);
    impl->release_held();
    wy::GCharPtr program(g_path_get_basename(d->program && *d->program ? d->program : "."));
    const std::string_view name = wy::view(program.get());
    Declaration declaration =
        declaration_from_keys(d->declaration_id, wy::view(d->producer_name), d->producer_pid,
                              d->stateful, d->keys, name == "." ? std::string_view() : name);
    if (!declaration.named)
      set_unnamed_path(declaration, d->producer_declaration_id);
    else
      declaration.own_id = d->producer_declaration_id;
    if (d->stateful && impl->filter.matches(d->keys))
      set_declared_state(declaration, d->keys, g_get_real_time());
    if (impl->replaying)
      impl->held = std::move(declaration);
    else
      impl->bridge->declared(std::move(declaration));
  }
  static void ended(guint id, EventWatchEndReason, gpointer self) {
    auto *impl = static_cast<Impl *>(self);
    impl->release_held();
    impl->bridge->ended(id);
  }
  static void event(guint id, ServiceEvent *event, gpointer self) {
    auto *impl = static_cast<Impl *>(self);
    if (impl->held && impl->held->id == id &&
        event_get_operation(event) == EVENT_OPERATION_INITIALIZED) {
      // The instance's state, which its declared values no longer are.
      Declaration &d = *impl->held;
      if (d.has_declared_state && source_suffix(d, event) == d.declared_suffix)
        d.has_declared_state = false;
      impl->held_states.push_back(event);
      return;
    }
    impl->release_held();
    impl->bridge->event(id, event, impl->filter.matches(event));
  }
  static void replay(EventWatchReplay mark, gpointer self) {
    auto *impl = static_cast<Impl *>(self);
    impl->release_held();
    impl->replaying = mark == EVENT_WATCH_REPLAY_BEGIN;
    std::lock_guard lock(impl->mu);
    if (mark == EVENT_WATCH_REPLAY_BEGIN) {
      // A replay that begins while another one's snapshot is open joins it.
      if (!impl->closing) impl->bridge->begin_snapshot();
      impl->closing.reset();
      impl->replays++;
      return;
    }
    if (impl->replays == 1) {
      impl->bridge->end_snapshot();
      return;
    }
    impl->closing = std::chrono::steady_clock::now() + kReplayGrace;
    impl->cv.notify_all();
  }

  // Polls whether the service is reachable, and closes a snapshot once its
  // grace has passed.
  void run() {
    std::unique_lock lock(mu);
    while (!stopping) {
      auto until = std::chrono::steady_clock::now() + kPoll;
      if (closing && *closing < until) until = *closing;
      cv.wait_until(lock, until);
      if (stopping) break;
      if (closing && *closing <= std::chrono::steady_clock::now()) {
        closing.reset();
        bridge->end_snapshot();
      }
      lock.unlock();
      EventServiceStatus status;
      bridge->service_reachable(event_service_query_status(&status, nullptr));
      lock.lock();
    }
  }
};

Watch::Watch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Watch::~Watch() = default;

std::unique_ptr<Watch> Watch::start(Bridge &bridge, const Config &config, GError **error) {
  auto impl = std::make_unique<Impl>();
  impl->bridge = &bridge;
  if (!Filter::parse(config.filter_words, &impl->filter, error)) return nullptr;
  impl->watch = event_service_watch_new_full(nullptr, Impl::declared, Impl::ended, Impl::event,
                                             Impl::replay, impl.get(), error);
  if (!impl->watch) {
    g_prefix_error(error, "cannot watch the event service: ");
    return nullptr;
  }
  Impl *raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::make_unique<Watch>(std::move(impl));
}

}  // namespace wymqtt
