// The service's declaration watch, feeding the bridge. Its callbacks run on
// the service's callback thread and only hand over to the bridge.
//
// The watch is unfiltered: the filter is applied here, so that a state
// that leaves it is seen. When the daemon comes back after a restart, the
// service replays the watch with every live declaration under new ids and
// says nothing of the ones that died meanwhile; the bridge's own sentinel
// declaration, handed over a second time, tells that it happened, and a
// fresh watch then gives a complete snapshot.
#include "watch.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// The watch does not mark the end of the declarations it reports first: the
// bridge waits for the service to be idle instead (event_service_wait_idle).
#include "event_service_testing.h"
#include "event_service_watch.h"
#include "filter.h"
#include "wyevent_guards.h"

namespace wymqtt {
namespace {

using DeclarationPtr = std::unique_ptr<EventDeclaration, wy::Deleter<event_declaration_free>>;

constexpr const gchar kSentinelName[] = "wyevent-mqtt sentinel";
constexpr gint64 kIdleWait = 5 * G_USEC_PER_SEC;
constexpr auto kPoll = std::chrono::seconds(1);
// After the daemon came back, how long the snapshot stays open: the other
// clients reconnect within a second (their backoff stops at one), and a
// declaration they replay meanwhile is the one that was live before, not a
// new one.
constexpr auto kReplayGrace = std::chrono::seconds(2);

// The program a process runs, from its command line; "" when unknown.
std::string program_of(guint pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  gchar *contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return {};
  wy::GCharPtr owned(contents);
  if (!length) return {};
  wy::GCharPtr base(g_path_get_basename(contents));  // argv[0] ends at its NUL
  return base.get();
}

}  // namespace

struct Watch::Impl {
  Bridge *bridge;
  Filter filter;
  EventWatch *watch = nullptr;
  EventProducer *sentinel = nullptr;
  std::atomic<int> sentinel_seen{0};
  // The daemon counts its ids up from 1: an id not above the highest seen
  // is the replay of a daemon that started again. What the old watch hands
  // over from then on waits for the fresh one.
  std::atomic<guint> highest{0};
  std::atomic<bool> replaying{false};
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool renew = false;

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
    if (watch) event_service_watch_free(watch);
    if (sentinel) event_producer_free(sentinel);
  }

  static void declared(const EventWatchDeclaration *d, gpointer self) {
    auto *impl = static_cast<Impl *>(self);
    if (impl->replaying) return;
    const std::string_view producer = wy::view(d->producer_name);
    const bool sentinel =
        producer == kSentinelName && d->producer_pid == static_cast<guint>(getpid());
    if ((sentinel && impl->sentinel_seen++ > 0) || d->declaration_id <= impl->highest) {
      impl->replaying = true;
      impl->ask_renew();
      return;
    }
    impl->highest = d->declaration_id;
    if (sentinel) return;
    const std::string program =
        producer.starts_with("External application:") ? program_of(d->producer_pid) : std::string();
    Declaration declaration = declaration_from_keys(d->declaration_id, producer, d->producer_pid,
                                                    d->stateful, d->keys, program);
    if (d->stateful && impl->filter.matches(d->keys))
      set_declared_state(declaration, d->keys, g_get_real_time());
    impl->bridge->declared(std::move(declaration));
  }
  static void ended(guint id, EventWatchEndReason, gpointer self) {
    auto *impl = static_cast<Impl *>(self);
    if (!impl->replaying) impl->bridge->ended(id);
  }
  static void event(guint id, ServiceEvent *event, gpointer self) {
    auto *impl = static_cast<Impl *>(self);
    if (impl->replaying) {
      event_free(event);
      return;
    }
    impl->bridge->event(id, event, impl->filter.matches(event));
  }

  void ask_renew() {
    {
      std::lock_guard lock(mu);
      renew = true;
    }
    cv.notify_all();
  }

  // A declaration of the bridge's own that lives as long as it does.
  bool declare_sentinel() {
    sentinel = event_producer_new(kSentinelName);
    if (!sentinel) return false;
    DeclarationPtr declaration(event_declaration_new(0));
    return declaration &&
           event_declaration_add_key_value(declaration.get(), "Bridge", "wyevent-mqtt",
                                           EVENT_TYPE_STRING) &&
           event_producer_declare_and_notify(sentinel, declaration.get(), nullptr, nullptr) != 0;
  }

  // Replaces the watch with a fresh one, whose first declarations are every
  // live one, in a snapshot for the bridge.
  bool renew_watch(bool after_restart, GError **error) {
    if (watch) event_service_watch_free(watch);
    watch = nullptr;
    sentinel_seen = 0;
    highest = 0;
    replaying = false;
    bridge->begin_snapshot();
    watch = event_service_watch_new(nullptr, declared, ended, event, this, error);
    if (!watch) return false;
    if (after_restart) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, kReplayGrace, [this] { return stopping; });
    }
    event_service_wait_idle(kIdleWait);
    bridge->end_snapshot();
    return true;
  }

  // Polls whether the service is reachable, and renews the watch when asked.
  void run() {
    std::unique_lock lock(mu);
    while (!stopping) {
      cv.wait_for(lock, kPoll, [this] { return stopping || renew; });
      if (stopping) break;
      const bool renewing = renew;
      renew = false;
      lock.unlock();
      EventServiceStatus status;
      const bool reachable = event_service_query_status(&status, nullptr);
      bridge->service_reachable(reachable);
      if (renewing && reachable) {
        g_autoptr(GError) error = nullptr;
        if (!renew_watch(true, &error)) {
          g_warning("cannot watch the event service again: %s", error->message);
          std::lock_guard again(mu);
          renew = true;
        }
      }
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
  if (!impl->declare_sentinel()) {
    g_set_error(error, WYMQTT_ERROR, 0,
                "cannot watch the event service: it refused the bridge's own declaration");
    return nullptr;
  }
  if (!impl->renew_watch(false, error)) {
    g_prefix_error(error, "cannot watch the event service: ");
    return nullptr;
  }
  Impl *raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::make_unique<Watch>(std::move(impl));
}

}  // namespace wymqtt
