// Test support for wyevent-mqtt: a mosquitto broker on a free loopback port, and an MQTT
// client on the other side. Everything started is stopped by the destructors.
#pragma once

#include <glib.h>
#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "processes.h"

namespace wymqtt_test {

using namespace std::chrono_literals;
// Generous: the suite also runs under sanitizers and valgrind on two cores.
constexpr auto kWait = 30s;

using wytest::Process;
using wytest::TempDir;

gint free_port();
// Polls until the loopback port accepts a connection.
bool wait_for_port(gint port, std::chrono::milliseconds timeout = kWait);

// mosquitto on a free loopback port, without persistence; stop() and
// start() again keep the port. listener: the options of its listener.
class Broker {
 public:
  explicit Broker(const std::string &listener = "allow_anonymous true\n");
  bool start();
  // Adds options to the configuration, for the next start.
  void configure(const std::string &options);
  void stop(int signal = SIGTERM) { process_.stop(signal); }
  gint port() const { return port_; }
  const TempDir &dir() const { return dir_; }

 private:
  TempDir dir_;
  gint port_;
  std::string conf_;
  Process process_;
};

struct Received {
  std::string topic;
  std::string payload;
  bool retain = false;
  gint qos = 0;
  std::string content_type;
  gint expiry = -1;       // message expiry interval, -1 when none
  gint64 arrived_us = 0;  // g_get_real_time() when it arrived
};

// An MQTT 5 client on its own libmosquitto thread.
class Client {
 public:
  explicit Client(gint port);
  ~Client();
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  // A client connected and subscribed to filter; NULL when either failed.
  static std::unique_ptr<Client> subscribed(gint port, const std::string &filter);

  // Each waits for the broker's answer.
  bool connect();
  bool subscribe(const std::string &filter, gint qos = 1);
  bool publish(const std::string &topic, const std::string &payload, bool retain = false,
               gint qos = 1);
  // Returns once everything the broker sent before has arrived.
  bool sync();

  bool wait_for(const std::function<bool(const std::vector<Received> &)> &done,
                std::chrono::milliseconds timeout = kWait);
  std::vector<Received> messages();
  size_t count();
  std::vector<Received> on(const std::string &topic);
  void clear();

 private:
  static void on_connect(mosquitto *, void *, int, int, const mosquitto_property *);
  static void on_subscribe(mosquitto *, void *, int, int, const int *, const mosquitto_property *);
  static void on_publish(mosquitto *, void *, int, int, const mosquitto_property *);
  static void on_message(mosquitto *, void *, const mosquitto_message *,
                         const mosquitto_property *);
  bool wait_flag(int *counter, int before);

  gint port_;
  mosquitto *mosq_;
  std::string ping_;
  std::mutex mu_;
  std::condition_variable cv_;
  int connects_ = 0, subscribes_ = 0, publishes_ = 0, pings_ = 0;
  std::vector<Received> messages_;
};

// What the bridge logs, kept for a test to read.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text();

 private:
  static void keep(const gchar *, GLogLevelFlags, const gchar *message, gpointer self);
  guint id_;
  std::mutex mu_;
  std::string text_;
};

// The topics the broker retains a message on under filter, as a new
// subscriber sees them.
std::vector<std::string> retained_topics(gint port, const std::string &filter);

// Runs a program to its end; true when it exits 0.
bool run(const std::vector<std::string> &argv);

// A CA and a certificate it signed for names (localhost and 127.0.0.1), in dir:
// ca.crt, server.crt, server.key. False without openssl.
bool make_certificates(const TempDir &dir, const std::string &names = "DNS:localhost,IP:127.0.0.1");
// A client certificate the same CA signed, in dir: client.crt, and
// client.key encrypted with pass_phrase. False without openssl.
bool make_client_certificate(const TempDir &dir, const std::string &pass_phrase);

// Runs a GMainContext's sources until done() or the timeout.
bool iterate_until(GMainContext *context, const std::function<bool()> &done,
                   std::chrono::milliseconds timeout = kWait);

}  // namespace wymqtt_test
