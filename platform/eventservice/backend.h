// What the client interface asks of a back-end: in-process (embedded.cpp) or
// the daemon's client (unix_client.cpp). Chosen once per process, by
// WYEVENT_SERVICE or a default socket's daemon, as the first handle opens. Never installed.
#pragma once

#include <unordered_set>

#include "core.h"
#include "service_private.h"

struct EventProducer {
  guint serial = 0;
  std::string name;
};

struct EventConsumer {
  guint serial = 0;
  std::string name;
};

struct EventWatch {
  guint serial = 0;
  guint id = 0;  // the back-end's
};

namespace evs {

// A back-end's live producers and consumers, by serial.
struct LiveHandles {
  std::unordered_set<guint> producers;
  std::unordered_set<guint> consumers;

  template <class Handle>
  std::unordered_set<guint> &of() {
    if constexpr (std::is_same_v<Handle, EventProducer>)
      return producers;
    else
      return consumers;
  }
};

// A producer or consumer named name (NULL: ""), its serial still to give.
template <class Handle>
std::unique_ptr<Handle> new_handle(const gchar *name) {
  auto handle = std::make_unique<Handle>();
  handle->name = name ? name : "";
  return handle;
}

// A subscription of consumer's, its id still to give.
inline std::shared_ptr<Subscription> new_subscription(const EventConsumer &consumer,
                                                      const SubscribeExpression &expression,
                                                      guint flags, EventDeliveryFunc callback,
                                                      gpointer user_data) {
  auto s = std::make_shared<Subscription>();
  s->owner = consumer.serial;
  s->flags = flags;
  s->callback = callback;
  s->user_data = user_data;
  s->entries = expression.entries;
  return s;
}

class Backend {
 public:
  virtual ~Backend() = default;
  virtual const gchar *name() const noexcept = 0;
  virtual const gchar *address() const noexcept = 0;

  virtual EventProducer *open_producer(const gchar *name) = 0;
  virtual void close(EventProducer *producer) = 0;
  virtual EventConsumer *open_consumer(const gchar *name) = 0;
  virtual void close(EventConsumer *consumer) = 0;

  virtual guint declare(EventProducer *producer, const EventDeclaration &declaration,
                        EventDeclarationCompleteFunc callback, gpointer user_data) = 0;
  virtual guint register_from_template(EventProducer *producer, const gchar *name,
                                       EventDeclarationCompleteFunc callback, gpointer user_data,
                                       GList *values) = 0;
  virtual gboolean undeclare(EventProducer *producer, guint id, EventDoneFunc callback,
                             gpointer user_data) = 0;
  virtual ServiceEvent *prepare(EventProducer *producer, guint id) = 0;
  virtual gboolean send(EventProducer *producer, const ServiceEvent &event, GError **error) = 0;
  // As send, with the event the back-end's: one that hands events on may pass
  // it instead of a copy.
  virtual gboolean send_taken(EventProducer *producer, std::unique_ptr<ServiceEvent> event,
                              GError **error) {
    return send(producer, *event, error);
  }
  virtual guint subscribe(EventConsumer *consumer, const SubscribeExpression &expression,
                          guint flags, EventDeliveryFunc callback, gpointer user_data) = 0;
  // Appends the matching states to events (which owns them).
  virtual gboolean read_state(EventConsumer *consumer, const SubscribeExpression &filter,
                              gint64 timeout_us, GPtrArray *events, GError **error) = 0;
  virtual gboolean unsubscribe(EventConsumer *consumer, guint id, EventDoneFunc callback,
                               gpointer user_data) = 0;

  virtual gboolean register_template(const gchar *name, const EventDeclaration &declaration) = 0;
  virtual void clear_templates() = 0;
  virtual void counts(EventServiceCounts *counts) = 0;
  virtual gboolean wait_idle(gint64 timeout_us) = 0;
  virtual gboolean query_status(EventServiceStatus *status, GError **error) = 0;
  // with_state: the replays carry state and are marked to replay (which may be NULL).
  virtual EventWatch *watch_new(const SubscribeExpression *filter, EventWatchDeclaredFunc declared,
                                EventWatchEndedFunc ended, EventWatchEventFunc event,
                                bool with_state, EventWatchReplayFunc replay, gpointer user_data,
                                GError **error) = 0;
  virtual void watch_free(EventWatch *watch) = 0;
};

// The states of declarations of this process, each read on the dispatcher
// as a state request is (at once when the caller is the dispatcher, so that
// a callback may read), in the given order; a declaration not read by
// deadline (monotonic) is left out with a debug message.
std::vector<std::pair<std::shared_ptr<const Declared>, std::unique_ptr<ServiceEvent>>> read_answers(
    const std::vector<std::pair<std::shared_ptr<const Declared>, guint64>> &declarations,
    guint consumer, gint64 deadline);

// This process's program as it names itself to the service: its executable's
// path, "" when unknown.
const std::string &own_program();

// The process's back-end, chosen on the first call.
Backend &backend();

// The back-ends (defined beside them).
Backend &embedded_backend();
Backend &unix_backend(const gchar *path);

// Connects to the socket at path within a bound and checks who listens: the
// connection, or -1 with why (unix_connection.cpp).
int connect_listener(const std::string &path, std::string *why);

// The reason for a refusal of this thread's current call, which
// event_service_take_error hands out (owned); forgotten as the next begins.
void set_call_error(GError *error) noexcept;
void forget_call_error() noexcept;

}  // namespace evs
