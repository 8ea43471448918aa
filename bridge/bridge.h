// The bridge between the event service and one MQTT broker.
//
// Threads. Three take part, and only the main thread owns the bridge's state:
// - the service's callback thread hands declarations, their ends and events
//   in through declared(), ended() and event(); a stateless event it
//   publishes itself while nothing waits in the queue and the broker keeps
//   up, which spares the main thread's wake-up;
// - the MQTT thread runs mosquitto_loop, connects and reconnects with backoff,
//   and runs libmosquitto's callbacks; they publish the status and subscribe
//   (as a reconnect needs), and hand everything else in the same way;
// - the main thread (the GMainContext given) maps events to topics and
//   payloads, publishes, keeps the retained state, and sends inbound messages
//   to the service.
// The hand-over queue's lock and the connection's (link_mu) are held for a
// push, a swap or a look and never while calling the service or libmosquitto,
// so neither library is ever called with a lock the other's callbacks take.
#pragma once

#include <glib.h>

#include <atomic>
#include <memory>
#include <string>

#include "config.h"
#include "mapping.h"

namespace wymqtt {

// Errors of the bridge itself (the MQTT client, the service), code 0.
#define WYMQTT_ERROR (wymqtt::error_quark())
GQuark error_quark();

// The producer name of the bridge's own declarations: it never publishes them.
inline constexpr const gchar kInboundProducerName[] = "wyevent-mqtt inbound";

struct Counters {
  std::atomic<guint64> published{0};          // publishes handed to libmosquitto
  std::atomic<guint64> stateless_dropped{0};  // while disconnected or backed up
  std::atomic<guint64> malformed{0};          // inbound messages that were not events
  std::atomic<guint64> inbound{0};            // inbound messages sent as events
  std::atomic<guint64> inbound_dropped{0};    // inbound messages that found the queue full
  std::atomic<guint64> connects{0};           // accepted connections to the broker
  std::atomic<guint64> refused{0};        // messages MQTT cannot carry (topic or packet too large)
  std::atomic<guint64> cleared_stale{0};  // retained topics cleared that no instance owned
};

class Bridge {
 public:
  // Nothing runs until start(). context: where the bridge's state lives (NULL: the
  // default one).
  Bridge(const Config &config, GMainContext *context);
  ~Bridge();
  Bridge(const Bridge &) = delete;
  Bridge &operator=(const Bridge &) = delete;

  // Sets up the MQTT client and starts the MQTT thread, which connects; FALSE
  // with an error when the settings are refused.
  bool start(GError **error);
  // Publishes "offline", disconnects and joins the MQTT thread; then nothing
  // more is published. Main thread.
  void stop();

  // Any thread. The declaration's events may follow at once.
  void declared(Declaration declaration);
  void ended(guint declaration_id);
  // Takes event. matched: whether it passed the filter (a stateful event that
  // did not takes its instance off the broker).
  void event(guint declaration_id, ServiceEvent *event, bool matched = true);
  // Any thread: what follows begin_snapshot() up to end_snapshot() is every
  // live declaration of the service; the ones from before that are not
  // declared again have ended. Once a snapshot is complete and the broker
  // connected, retained topics that no live instance owns are cleared.
  void begin_snapshot();
  void end_snapshot();
  // Any thread: whether the service is reachable; PREFIX/status says
  // "offline" while it is not.
  void service_reachable(bool reachable);

  const Counters &counters() const;
  // Main thread: whether the bridge holds a live connection, as far as it knows.
  bool connected() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace wymqtt
