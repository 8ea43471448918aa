/*
 * Runs a real mosquitto broker and MQTT clients for the tests, and turns libmosquitto's
 * asynchronous answers into blocking calls. A client's callbacks run on the library's thread,
 * where they raise a counter or store a message under mu_ and notify cv_; the calling test thread
 * waits on that same pair. mosquitto_lib_init() has to come before the first Client, and the
 * broker must be listening before a client connects. Around this sit helpers that capture GLib
 * logs, make certificates with openssl and drive a main context.
 */
#include "mosquitto_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace wymqtt_test {
namespace {

// Only the TCP handshake counts: no MQTT is spoken, and the broker just sees a connection open and
// close.
bool loopback_connects(gint port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace

// sin_port stays 0, so bind() lets the kernel choose a port and getsockname() reads it back. The
// socket is closed so that the broker can bind the same number. Returns 0 when either call fails.
gint free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  gint port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

// The first attempt comes before any look at the clock, so a port that is already open succeeds
// even with a timeout of 0.
bool wait_for_port(gint port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!loopback_connects(port)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

Broker::Broker(const std::string &listener) : port_(free_port()) {
  // Started as root, mosquitto would become another user, who cannot read
  // the test's directory.
  conf_ = std::string("user ") + g_get_user_name() + "\npersistence false\nlog_dest file " +
          dir_.file("mosquitto.log") + "\nlistener " + std::to_string(port_) + " 127.0.0.1\n" +
          listener;
  dir_.write("mosquitto.conf", conf_);
}

// The text is appended as it is, so options must end in a newline or the next call would continue
// its last line.
void Broker::configure(const std::string &options) {
  conf_ += options;
  dir_.write("mosquitto.conf", conf_);
}

// A spawned process is not listening yet, hence the wait for the port; a failed spawn returns at
// once without it.
bool Broker::start() {
  return process_.start({MOSQUITTO_BROKER, "-c", dir_.file("mosquitto.conf")},
                        dir_.file("mosquitto.out")) &&
         wait_for_port(port_);
}

Client::Client(gint port) : port_(port) {
  static std::atomic<int> serial{0};
  // A broker drops an older connection when its client id is used again, so process id and serial
  // keep ids apart: process 4242 makes "wyevent-mqtt-test-4242-0", then "-1". The ping topic
  // contains the id, so clients do not see each other's pings.
  const std::string id =
      "wyevent-mqtt-test-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  ping_ = "test-ping/" + id;
  mosq_ = mosquitto_new(id.c_str(), true, this);
  // Has to be set before connecting, since the version is part of the CONNECT packet.
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_connect_v5_callback_set(mosq_, on_connect);
  mosquitto_subscribe_v5_callback_set(mosq_, on_subscribe);
  mosquitto_publish_v5_callback_set(mosq_, on_publish);
  mosquitto_message_v5_callback_set(mosq_, on_message);
  mosquitto_loop_start(mosq_);
}

// The order matters: disconnecting lets the network thread end, loop_stop() without force joins
// it, and only then can the handle and the members its callbacks use go away.
Client::~Client() {
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

// Comparing with an earlier count also catches an answer that came before the wait began: with
// before 2 and the counter already at 3, it returns at once. False after kWait.
bool Client::wait_flag(int *counter, int before) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kWait, [&] { return *counter > before; });
}

std::unique_ptr<Client> Client::subscribed(gint port, const std::string &filter) {
  auto client = std::make_unique<Client>(port);
  if (!client->connect() || !client->subscribe(filter)) return nullptr;
  return client;
}

bool Client::connect() {
  int before;
  {
    std::lock_guard lock(mu_);
    // Read before the request goes out; read afterwards, it could already include the answer, and
    // the wait would time out. The lock is dropped again because the callback and wait_flag() both
    // take it.
    before = connects_;
  }
  if (mosquitto_connect_async(mosq_, "127.0.0.1", port_, 60) != MOSQ_ERR_SUCCESS) return false;
  // on_connect() counts accepted connections only, so a refusal ends here as a timeout.
  return wait_flag(&connects_, before);
}

bool Client::subscribe(const std::string &filter, gint qos) {
  int before;
  {
    std::lock_guard lock(mu_);
    before = subscribes_;
  }
  return mosquitto_subscribe_v5(mosq_, nullptr, filter.c_str(), qos, 0, nullptr) ==
             MOSQ_ERR_SUCCESS &&
         wait_flag(&subscribes_, before);
}

// What is waited for depends on qos: at 0 the message has been sent, at 1 or 2 the broker has
// completed the handshake. An empty payload with retain clears the topic's retained message.
bool Client::publish(const std::string &topic, const std::string &payload, bool retain, gint qos) {
  int before;
  {
    std::lock_guard lock(mu_);
    before = publishes_;
  }
  return mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), qos, retain, nullptr) == MOSQ_ERR_SUCCESS &&
         wait_flag(&publishes_, before);
}

// The client sends itself a message through the broker. It queues behind what the broker already
// had for this client, so its return shows that the earlier messages have arrived.
bool Client::sync() {
  if (!subscribe(ping_, 1)) return false;
  int before;
  {
    std::lock_guard lock(mu_);
    before = pings_;
  }
  return mosquitto_publish_v5(mosq_, nullptr, ping_.c_str(), 4, "ping", 1, false, nullptr) ==
             MOSQ_ERR_SUCCESS &&
         wait_flag(&pings_, before);
}

std::vector<std::string> retained_topics(gint port, const std::string &filter) {
  auto client = Client::subscribed(port, filter);
  std::vector<std::string> topics;
  // The failure is returned as a topic, so that a test expecting an empty list does not pass when
  // the broker is gone.
  if (!client || !client->sync()) return {"(no answer from the broker)"};
  for (const Received &r : client->messages())
    if (r.retain && !r.payload.empty()) topics.push_back(r.topic);
  std::sort(topics.begin(), topics.end());
  return topics;
}

// done runs with mu_ held, so it must not call messages(), count() or other locking methods. It is
// tried at once, then after each notification, and so sees earlier messages too.
bool Client::wait_for(const std::function<bool(const std::vector<Received> &)> &done,
                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return done(messages_); });
}

std::vector<Received> Client::messages() {
  std::lock_guard lock(mu_);
  return messages_;
}

size_t Client::count() {
  std::lock_guard lock(mu_);
  return messages_.size();
}

std::vector<Received> Client::on(const std::string &topic) {
  std::vector<Received> found;
  // messages() returns a copy, so moving out of it leaves the stored messages intact.
  for (Received &r : messages())
    if (r.topic == topic) found.push_back(std::move(r));
  return found;
}

void Client::clear() {
  std::lock_guard lock(mu_);
  messages_.clear();
}

void Client::on_connect(mosquitto *, void *obj, int rc, int, const mosquitto_property *) {
  auto *c = static_cast<Client *>(obj);
  if (rc != 0) return;
  std::lock_guard lock(c->mu_);
  c->connects_++;
  c->cv_.notify_all();
}

void Client::on_subscribe(mosquitto *, void *obj, int, int, const int *,
                          const mosquitto_property *) {
  auto *c = static_cast<Client *>(obj);
  std::lock_guard lock(c->mu_);
  c->subscribes_++;
  c->cv_.notify_all();
}

void Client::on_publish(mosquitto *, void *obj, int, int, const mosquitto_property *) {
  auto *c = static_cast<Client *>(obj);
  std::lock_guard lock(c->mu_);
  c->publishes_++;
  c->cv_.notify_all();
}

void Client::on_message(mosquitto *, void *obj, const mosquitto_message *message,
                        const mosquitto_property *properties) {
  auto *c = static_cast<Client *>(obj);
  std::lock_guard lock(c->mu_);
  // Pings are counted but not stored, so sync() leaves no trace in messages().
  if (message->topic == c->ping_) {
    c->pings_++;
    c->cv_.notify_all();
    return;
  }
  Received r;
  r.arrived_us = g_get_real_time();
  r.topic = message->topic;
  // An empty message can come with a null payload, which is then read with length 0.
  r.payload.assign(static_cast<const char *>(message->payload),
                   message->payload ? message->payloadlen : 0);
  r.retain = message->retain;
  r.qos = message->qos;
  char *type = nullptr;
  // The library allocates the string, so it is freed here; without the property content_type stays
  // empty.
  if (mosquitto_property_read_string(properties, MQTT_PROP_CONTENT_TYPE, &type, false)) {
    r.content_type = type;
    free(type);
  }
  uint32_t expiry;
  if (mosquitto_property_read_int32(properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry, false))
    r.expiry = static_cast<gint>(expiry);
  c->messages_.push_back(std::move(r));
  c->cv_.notify_all();
}

LogCapture::LogCapture() {
  id_ =
      g_log_set_handler("wyevent-mqtt", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK), keep, this);
}

// Removed before the members go, since keep() writes to them through the pointer it was registered
// with.
LogCapture::~LogCapture() {
  g_log_remove_handler("wyevent-mqtt", id_);
}

std::string LogCapture::text() {
  std::lock_guard lock(mu_);
  return text_;
}

void LogCapture::keep(const gchar *, GLogLevelFlags, const gchar *message, gpointer self) {
  auto *c = static_cast<LogCapture *>(self);
  std::lock_guard lock(c->mu_);
  c->text_.append(message).append("\n");
}

bool run(const std::vector<std::string> &argv) {
  std::vector<gchar *> args;
  for (const std::string &a : argv) args.push_back(const_cast<gchar *>(a.c_str()));
  args.push_back(nullptr);
  // This is a raw wait status, not an exit code; g_spawn_check_wait_status() decodes it and also
  // fails on death by a signal.
  gint status = -1;
  return g_spawn_sync(nullptr, args.data(), nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                               G_SPAWN_STDERR_TO_DEV_NULL),
                      nullptr, nullptr, nullptr, nullptr, &status, nullptr) &&
         g_spawn_check_wait_status(status, nullptr);
}

bool make_certificates(const TempDir &dir, const std::string &names) {
  const std::string ca = dir.file("ca"), server = dir.file("server");
  dir.write("san.ext", "subjectAltName=" + names + "\n");
  const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                        "-nodes"};
  std::vector<std::string> make_ca = {
      "openssl", "req",       "-x509", "-days",    "1", "-subj", "/CN=wyevent-mqtt test CA",
      "-keyout", ca + ".key", "-out",  ca + ".crt"};
  std::vector<std::string> request = {"openssl", "req",           "-subj", "/CN=localhost",
                                      "-keyout", server + ".key", "-out",  server + ".csr"};
  // Index 2 is just after "openssl req", so the key options land before the rest. "-nodes" leaves
  // the keys unencrypted, and the broker can load its own without a pass phrase.
  make_ca.insert(make_ca.begin() + 2, key.begin(), key.end());
  request.insert(request.begin() + 2, key.begin(), key.end());
  return run(make_ca) && run(request) &&
         run({"openssl", "x509", "-req", "-days", "1", "-in", server + ".csr", "-CA", ca + ".crt",
              "-CAkey", ca + ".key", "-CAcreateserial", "-extfile", dir.file("san.ext"), "-out",
              server + ".crt"});
}

// Needs ca.crt and ca.key, so make_certificates() must have run on the same dir.
bool make_client_certificate(const TempDir &dir, const std::string &pass_phrase) {
  const std::string client = dir.file("client");
  return run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-passout", "pass:" + pass_phrase, "-subj", "/CN=wyevent-mqtt test client", "-keyout",
              client + ".key", "-out", client + ".csr"}) &&
         run({"openssl", "x509", "-req", "-days", "1", "-in", client + ".csr", "-CA",
              dir.file("ca.crt"), "-CAkey", dir.file("ca.key"), "-CAcreateserial", "-out",
              client + ".crt"});
}

bool iterate_until(GMainContext *context, const std::function<bool()> &done,
                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Iterating without blocking keeps the deadline in reach when no source is ready; the sleep
    // only happens when nothing was dispatched.
    if (!g_main_context_iteration(context, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace wymqtt_test
