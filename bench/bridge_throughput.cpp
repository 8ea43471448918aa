// Throughput of events through wyevent-mqtt to an MQTT subscriber, beside a
// plain libmosquitto publisher sending the same topic and payload to the same
// subscriber through the same mosquitto (mosquitto_pub to mosquitto_sub,
// without the processes). The events go the whole way: a producer of the
// embedded service sends them, the service's watch hands them to the bridge.
// Both at QoS 0, with at most kWindow messages on their way (a sender waits
// for the subscriber beyond that), so that the figure is what each carries
// steadily rather than how much it can queue; each figure the median of the
// runs, from the first send to the last arrival. Then the latency: both send
// kPacedRate events a second, each stamped with its time of sending (the
// event's own time stamp, which the bridge writes as UtcTime), and the
// subscriber's arrival time less that stamp is the latency; the figure is
// the median over the runs' events.
//   bridge_throughput [EVENTS [RUNS [WYEVENTD]]]   (20000 events, 5 runs)
// With WYEVENTD the events go through a wyeventd started for the run (the
// producer and the bridge are its clients), else through the embedded service.
#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bridge.h"
#include "mosquitto_fixture.h"
#include "service_events.h"
#include "watch.h"

namespace {

using namespace wymqtt_test;
using Clock = std::chrono::steady_clock;

constexpr gint kWindow = 1000;
constexpr gint kPacedRate = 10000;

// Sends at kPacedRate instead of as fast as the window allows.
struct Pace {
  bool on;
  Clock::time_point start;
  void wait(Client &subscriber, gint i, const wymqtt::Counters *counters);
};

// The microseconds from each message's UtcTime to its arrival.
void latencies(const std::vector<Received> &messages, std::vector<double> *out) {
  g_autoptr(GTimeZone) utc = g_time_zone_new_utc();
  for (const Received &r : messages) {
    const gsize at = r.payload.find("\"UtcTime\":\"");
    if (at == std::string::npos) continue;
    const gsize from = at + 11, to = r.payload.find('"', from);
    const std::string text = r.payload.substr(from, to - from);
    g_autoptr(GDateTime) time = g_date_time_new_from_iso8601(text.c_str(), utc);
    if (!time) continue;
    const gint64 sent =
        g_date_time_to_unix(time) * G_USEC_PER_SEC + g_date_time_get_microsecond(time);
    out->push_back(static_cast<double>(r.arrived_us - sent));
  }
}

// Waits until fewer than kWindow of the sent messages are on their way.
void wait_window(Client &subscriber, gint sent, const wymqtt::Counters *counters = nullptr) {
  auto done = [&] {
    return subscriber.count() + (counters ? counters->stateless_dropped.load() : 0);
  };
  while (sent - static_cast<gint>(done()) >= kWindow) std::this_thread::sleep_for(20us);
}

void Pace::wait(Client &subscriber, gint i, const wymqtt::Counters *counters) {
  if (!on) return wait_window(subscriber, i, counters);
  std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000LL / kPacedRate));
}

// Four keys, as a typical stateless event has them.
ServiceEventPtr sample_event(gint i) {
  const std::string port = std::to_string(i % 8);
  return build({{"tns1", "Port", EVENT_TYPE_INT, kSource, port.c_str()},
                {"tt", "Token", EVENT_TYPE_STRING, kSource, "vs1"},
                {"tns1", "Active", EVENT_TYPE_BOOL, kData, "1"},
                {"tns1", "Level", EVENT_TYPE_DOUBLE, kData, "0.25"}});
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Events per second from the first send to the last arrival.
double rate(gint n, Clock::time_point start) {
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

struct Run {
  double rate;
  guint64 dropped;
};

Run plain_publisher(Broker &broker, Client &subscriber, gint n,
                    const wymqtt::Declaration &declaration, bool paced,
                    std::vector<double> *latency) {
  mosquitto *pub = mosquitto_new(nullptr, true, nullptr);
  mosquitto_int_option(pub, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(pub, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect(pub, "127.0.0.1", broker.port(), 60);
  mosquitto_loop_start(pub);
  ServiceEventPtr event = sample_event(1);
  const std::string topic = wymqtt::event_topic("bench", declaration, event.get());
  std::string payload = wymqtt::event_payload(declaration, event.get());
  subscriber.clear();
  const auto start = Clock::now();
  Pace pace{paced, start};
  for (gint i = 0; i < n; i++) {
    pace.wait(subscriber, i, nullptr);
    // Stamped at sending, as an event is when it is prepared.
    if (paced) payload = wymqtt::event_payload(declaration, event.get(), g_get_real_time());
    while (mosquitto_publish_v5(pub, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                payload.data(), 0, false, nullptr) == MOSQ_ERR_NOMEM)
      std::this_thread::yield();
  }
  subscriber.wait_for([n](const std::vector<Received> &m) { return m.size() >= size_t(n); },
                      std::chrono::seconds(120));
  const double r = rate(n, start);
  if (latency) latencies(subscriber.messages(), latency);
  mosquitto_disconnect(pub);
  mosquitto_loop_stop(pub, false);
  mosquitto_destroy(pub);
  return {r, 0};
}

// The same four keys, declared by a producer of the service.
guint declare_sample(EventProducer *producer) {
  EventDeclaration *d = event_declaration_new(0);
  const struct {
    const gchar *name_space, *key;
    guint type;
    const gchar *tag;
  } keys[] = {{"tns1", "Port", EVENT_TYPE_INT, "onvif-source"},
              {"tt", "Token", EVENT_TYPE_STRING, "onvif-source"},
              {"tns1", "Active", EVENT_TYPE_BOOL, "onvif-data"},
              {"tns1", "Level", EVENT_TYPE_DOUBLE, "onvif-data"}};
  for (const auto &k : keys) {
    event_declaration_add_key(d, k.key, k.type);
    event_declaration_set_name_space(d, k.key, k.name_space);
    event_declaration_add_key_tag(d, k.key, k.tag);
  }
  const guint id = event_producer_declare_and_notify(producer, d, nullptr, nullptr);
  event_declaration_free(d);
  return id;
}

void send_sample(EventProducer *producer, guint id, gint i) {
  ServiceEventPtr event(event_producer_prepare_event(producer, id));
  const gint32 port = i % 8;
  const gboolean active = TRUE;
  const gdouble level = 0.25;
  event_set_value(event.get(), "Port", &port, 0);
  event_set_value(event.get(), "Token", "vs1", 3);
  event_set_value(event.get(), "Active", &active, 1);
  event_set_value(event.get(), "Level", &level, 2);
  event_producer_send_event(producer, event.get(), nullptr);
}

Run through_bridge(Broker &broker, Client &subscriber, gint n, bool paced,
                   std::vector<double> *latency) {
  wymqtt::Config config;
  config.host = "127.0.0.1";
  config.port = broker.port();
  config.topic_prefix = "bench";
  config.client_id = "bench-bridge";
  GMainContext *context = g_main_context_new();
  GMainLoop *loop = g_main_loop_new(context, FALSE);
  Run run{};
  {
    wymqtt::Bridge bridge(config, context);
    bridge.start(nullptr);
    std::thread main_thread([loop] { g_main_loop_run(loop); });
    while (bridge.counters().connects.load() == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // the main thread learns of the connection
    auto watch = wymqtt::Watch::start(bridge, config, nullptr);
    EventProducer *producer = event_producer_new("bench Producer");
    const guint id = declare_sample(producer);
    subscriber.clear();
    const auto start = Clock::now();
    const wymqtt::Counters &c = bridge.counters();
    Pace pace{paced, start};
    for (gint i = 0; i < n; i++) {
      pace.wait(subscriber, i, &c);
      send_sample(producer, id, i);
    }
    subscriber.wait_for(
        [&](const std::vector<Received> &m) {
          return m.size() + c.stateless_dropped.load() >= size_t(n);
        },
        std::chrono::seconds(120));
    run.rate = rate(static_cast<gint>(subscriber.messages().size()), start);
    run.dropped = c.stateless_dropped.load();
    if (latency) latencies(subscriber.messages(), latency);
    event_producer_free(producer);
    watch.reset();
    g_main_loop_quit(loop);
    main_thread.join();
    bridge.stop();
  }
  g_main_loop_unref(loop);
  g_main_context_unref(context);
  return run;
}

}  // namespace

int main(int argc, char **argv) {
  const gint n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const gint runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const gchar *wyeventd = argc > 3 ? argv[3] : nullptr;
  Broker broker;
  wytest::Daemon daemon;
  std::string path = "the embedded service";
  if (wyeventd) {
    const std::string socket = broker.dir().file("wyevent.socket");
    if (!daemon.start(wyeventd, socket, broker.dir().file("wyeventd.log"))) {
      std::fprintf(stderr, "cannot start %s\n", wyeventd);
      return 1;
    }
    // Read once, at the first producer or consumer.
    g_setenv("WYEVENT_SERVICE", ("unix:" + socket).c_str(), TRUE);
    path = "wyeventd";
  }
  mosquitto_lib_init();
  g_log_set_handler(
      "wyevent-mqtt", G_LOG_LEVEL_MESSAGE,
      [](const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr);
  if (!broker.start()) {
    std::fprintf(stderr, "cannot start mosquitto\n");
    return 1;
  }
  const wymqtt::Declaration declaration =
      declare({{"tns1", "Port", EVENT_TYPE_INT, kSource, "1"},
               {"tt", "Token", EVENT_TYPE_STRING, kSource, "vs1"},
               {"tns1", "Active", EVENT_TYPE_BOOL, kData, nullptr},
               {"tns1", "Level", EVENT_TYPE_DOUBLE, kData, nullptr}},
              1, false);
  std::vector<double> bridged, plain, ratios, bridged_latency, plain_latency;
  guint64 dropped = 0;
  {
    Client subscriber(broker.port());
    subscriber.connect();
    subscriber.subscribe("bench/#", 0);
    for (gint r = 0; r < runs; r++) {
      plain.push_back(plain_publisher(broker, subscriber, n, declaration, false, nullptr).rate);
      const Run b = through_bridge(broker, subscriber, n, false, nullptr);
      bridged.push_back(b.rate);
      ratios.push_back(b.rate / plain.back());
      dropped += b.dropped;
    }
    for (gint r = 0; r < runs; r++) {
      plain_publisher(broker, subscriber, n, declaration, true, &plain_latency);
      dropped += through_bridge(broker, subscriber, n, true, &bridged_latency).dropped;
    }
  }
  // The ratio is the median of each run's own, the two measured back to back.
  const double b = median(bridged), p = median(plain), ratio = median(ratios);
  std::printf("| what | wyevent-mqtt | yardstick | ratio |\n|---|---|---|---|\n");
  std::printf(
      "| events through %s and the bridge to an MQTT subscriber, QoS 0, %d events | %.1f k/s "
      "| %.1f k/s (libmosquitto publisher to the same subscriber) | %.2fx |\n",
      path.c_str(), n, b / 1000, p / 1000, ratio);
  const double bl = median(bridged_latency), pl = median(plain_latency);
  std::printf(
      "| median latency through %s and the bridge at %d events/s, QoS 0 | %.2f ms | %.2f ms "
      "(libmosquitto publisher, TCP_NODELAY) | %.2fx |\n",
      path.c_str(), kPacedRate, bl / 1000, pl / 1000, bl / pl);
  std::printf("stateless events dropped over %d runs: %" G_GUINT64_FORMAT "\n", 2 * runs, dropped);
  mosquitto_lib_cleanup();
  return 0;
}
