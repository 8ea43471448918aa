// wyevent-mqtt: publishes the event service's events to an MQTT broker.
#include <glib-unix.h>
#include <mosquitto.h>
#include <time.h>

#include <algorithm>
#include <memory>

#include "bridge.h"
#include "config.h"
#include "event_service_watch.h"
#include "watch.h"
#include "wyevent_guards.h"

namespace {

using LoopPtr = std::unique_ptr<GMainLoop, wy::Deleter<g_main_loop_unref>>;

gboolean quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop *>(loop));
  return G_SOURCE_CONTINUE;
}

// Usage errors exit 2, everything else 1.
int failure(GError *error) {
  g_printerr("wyevent-mqtt: %s\n", error->message);
  const int status = error->domain == G_OPTION_ERROR ? 2 : 1;
  g_error_free(error);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  // The C library reads the time zone once, here, rather than on whichever
  // thread first formats a time (the log's and the payloads' are two).
  tzset();
  wymqtt::Config config;
  bool done = false;
  GError *error = nullptr;
  if (!wymqtt::config_parse(argc, argv, &config, &done, &error)) return failure(error);
  if (done) return 0;

  if (g_strcmp0(event_service_backend_name(), "embedded") == 0)
    g_warning(
        "the event service is this process's own: set WYEVENT_SERVICE=unix:PATH to "
        "bridge the events of wyeventd");
  mosquitto_lib_init();
  int status = 0;
  {
    LoopPtr loop(g_main_loop_new(nullptr, FALSE));
    wymqtt::Bridge bridge(config, nullptr);
    // The bridge has its own copy, which it wipes once libmosquitto has it.
    std::fill(config.password.begin(), config.password.end(), '\0');
    std::fill(config.key_password.begin(), config.key_password.end(), '\0');
    std::unique_ptr<wymqtt::Watch> watch;
    // The watch first: a service that refuses it ends the bridge before it
    // connects; what it hands over waits in the bridge's queue meanwhile.
    if (!(watch = wymqtt::Watch::start(bridge, config, &error)) || !bridge.start(&error)) {
      status = failure(error);
    } else {
      const guint term = g_unix_signal_add(SIGTERM, quit, loop.get());
      const guint interrupt = g_unix_signal_add(SIGINT, quit, loop.get());
      g_main_loop_run(loop.get());
      g_source_remove(term);
      g_source_remove(interrupt);
    }
    watch.reset();  // nothing more comes from the service
    bridge.stop();
    const wymqtt::Counters &c = bridge.counters();
    g_message("published %" G_GUINT64_FORMAT ", dropped %" G_GUINT64_FORMAT
              " stateless events, %" G_GUINT64_FORMAT " inbound events, %" G_GUINT64_FORMAT
              " malformed inbound messages, %" G_GUINT64_FORMAT " inbound messages dropped",
              c.published.load(), c.stateless_dropped.load(), c.inbound.load(), c.malformed.load(),
              c.inbound_dropped.load());
  }
  mosquitto_lib_cleanup();
  return status;
}
