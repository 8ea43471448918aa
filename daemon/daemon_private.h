// What the daemon's files share: a client's connection and the daemon
// that serves them all. daemon.cpp listens and runs the loop; connections.cpp
// reads, writes and paces; frames.cpp handles each frame kind a client sends;
// deliveries.cpp carries out the core's decisions; held_off.cpp keeps hostile
// or careless clients within their bounds. Never installed.
#pragma once

#include <glib.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core.h"
#include "daemon.h"
#include "frame_codec.h"
#include "policy.h"
#include "quotas.h"
#include "wire.h"

#undef G_LOG_DOMAIN
#define G_LOG_DOMAIN "wyeventd"

namespace wyd {

using evs::Core;
using evs::Declared;
using evs::Owner;
using evs::Subscription;
using evs::Watch;
namespace wire = evs::wire;

class Daemon;

// One client: its socket, the bytes read and those to write, its ids and
// the core's, its pacing and what it holds. Its serial is its Owner in the
// core.
struct Connection {
  Daemon *daemon = nullptr;
  guint64 serial = 0;
  int fd = -1;
  guint read_source = 0;
  guint write_source = 0;
  uid_t uid = 0;
  pid_t pid = 0;
  bool privileged = false;  // the daemon's uid or root
  bool welcomed = false;
  std::string in;
  std::size_t in_at = 0;  // handled so far of in
  std::string out;
  std::size_t out_at = 0;  // written so far of out
  // The client's own ids and the core's.
  std::unordered_map<guint, guint> declarations;   // client's -> core's
  std::unordered_map<guint, guint> subscriptions;  // client's -> core's
  std::unordered_map<guint, guint> watches;        // client's -> core's
  std::set<guint> schemas_sent;                    // core declaration ids
  std::string program;                             // as it may be logged
  std::string program_said;                        // as the hello gave it, for watches
  bool dirty = false;  // frames to write once the frames being read are handled
  bool cut = false;    // let go: nothing more is written to it
  // Flow control (docs/protocol.md, "Slow consumers").
  bool congested = false;       // past the high-water mark, not yet back to the low one
  gint64 progress = 0;          // while congested: when it was last seen reading
  int socket_unread = 0;        // while congested: the socket's unread bytes when last seen
  guint stall_source = 0;       // cuts it when nothing was taken for kStall
  std::set<guint64> holds;      // connections not read until it drains
  std::set<guint64> waits_for;  // congested connections its frames wait for
  // Held off: what it holds, when it came, what it may see.
  Credentials credentials;
  gint64 connected_at = 0;
  gint64 frame_started = 0;    // first byte of the frame still arriving, or 0
  std::size_t unfinished = 0;  // bytes of it, counted for the uid
  std::size_t held = 0;        // bytes of schemas and filters, counted for the uid
  bool refusal_logged = false;
  std::unordered_map<guint, bool> receivable;  // by the policy, per core declaration

  std::size_t buffered() const { return out.size() - out_at; }
};

// A congested connection that takes nothing for this long is let go.
constexpr gint64 kStall = 250 * G_TIME_SPAN_MILLISECOND;

// A state request sent to a producer, until it answers or either side ends.
struct PendingState {
  guint declaration;   // core's
  guint subscription;  // core's; 0 for a read
  guint read = 0;      // the read it answers, or 0
};

// A client's reading of the state: who asked, and who is still to answer.
struct Read {
  Owner owner = 0;
  guint request = 0;  // the client's
  std::vector<SubscribeExpression::Entry> entries;
  std::set<guint> waiting;  // pending state requests
  guint timeout = 0;
  // A watch with state whose replay ends when the read does: the answers go
  // to it as states, then its replay mark.
  guint watch = 0;  // core's
};

class Daemon final : private evs::Sink {
 public:
  explicit Daemon(Options options) : options_(std::move(options)) {}
  ~Daemon() override {
    for (guint source : {closing_source_, resume_source_, deadline_source_, reaper_source_,
                         listen_source_, trim_source_})
      if (source) g_source_remove(source);
    if (reserve_fd_ >= 0) ::close(reserve_fd_);
  }

  int run();
  void adopt(int fd, const ucred &cred);
  void shutdown();

 private:
  // Sink.
  void deliver(const Subscription &s, const ServiceEvent &, guint) override {
    // A closed client's subscriptions may still be being removed.
    if (connections_.contains(s.owner)) batch_[s.owner].push_back(local_subscription_[s.id]);
  }
  void deliver_deleted(const Declared &d, const std::vector<const Subscription *> &subs,
                       const ServiceEvent &event) override {
    for (const Subscription *s : subs) {
      auto local = local_subscription_.find(s->id);
      if (local != local_subscription_.end()) batch_[s->owner].push_back(local->second);
    }
    send_batch(d, event, EVENT_OPERATION_DELETED);
  }
  void request_state(const std::shared_ptr<const Declared> &d,
                     const std::shared_ptr<const Subscription> &s) override;
  void watch_declared(const Watch &w, const Declared &d) override;
  void watch_ended(const Watch &w, guint id, EventWatchEndReason reason) override;
  void watch_event(const Watch &w, guint id, const ServiceEvent &event, guint) override;
  void watch_replayed(const Watch &w) override;

  // Listening, accepting, the templates file (daemon.cpp).
  bool listen_socket();
  static gboolean on_accept(gint fd, GIOCondition, gpointer self);
  static gboolean on_signal(gpointer self);
  void accept_one();
  bool allowed(uid_t uid, gid_t gid, int fd) const;
  bool load_templates();

  // Reading, writing and pacing connections, closing them (connections.cpp).
  static gboolean on_readable(gint fd, GIOCondition, gpointer conn);
  static gboolean on_writable(gint fd, GIOCondition, gpointer conn);
  static gboolean on_stall(gpointer conn);
  static gboolean on_resume(gpointer self);
  void read_from(Connection &c);
  bool handle_frames(Connection &c, std::size_t budget = SIZE_MAX);
  void send(Connection &c, guint32 kind, GVariant *body);
  void send(Connection &c, const std::string &frame);  // header and body
  void queued(Connection &c);
  void congest(Connection &c);
  bool waits(const Connection &c, guint64 serial);
  void arm_stall(Connection &c, gint64 after);
  void release_waiters(Connection &c);
  void cut(Connection &c, const std::string &why);
  void flush(Connection &c);
  void flush_dirty();
  void close(Connection &c, const gchar *why, bool dropped);
  void close_soon(Connection &c);
  bool bad_frame(Connection &c, const std::string &why);  // FALSE: c is closed
  Connection *connection(Owner owner);

  // One handler per frame kind a client sends (frames.cpp); each returns
  // FALSE when it closed c.
  bool handle(Connection &c, std::string_view body);
  bool handle(Connection &c, guint32 kind, GVariant *body);
  bool handle_hello(Connection &c, GVariant *body);
  bool handle_declare(Connection &c, GVariant *body);
  bool handle_undeclare(Connection &c, GVariant *body);
  bool handle_send(Connection &c, std::string_view body);
  bool handle_send(Connection &c, GVariant *body);
  bool send_event(Connection &c, guint local, const Declared &d, ServiceEvent &event,
                  std::string_view values);
  bool handle_subscribe(Connection &c, GVariant *body);
  bool handle_unsubscribe(Connection &c, GVariant *body);
  bool handle_state_answer(Connection &c, GVariant *body);
  bool handle_template(Connection &c, GVariant *body);
  bool handle_clear_templates(Connection &c);
  bool may_change_templates(const Connection &c);
  bool handle_get_template(Connection &c, GVariant *body);
  bool handle_status(Connection &c, GVariant *body);
  bool handle_watch(Connection &c, GVariant *body);
  bool handle_unwatch(Connection &c, GVariant *body);
  bool handle_ping(Connection &c, GVariant *body);
  bool handle_read_state(Connection &c, GVariant *body);
  void reply(Connection &c, guint request, bool ok, std::string_view why);
  void read_state(Connection &c, guint request, std::vector<SubscribeExpression::Entry> entries,
                  guint watch = 0);
  void answered(guint read, guint state_request);
  void end_read(guint read, bool timed_out);
  guint new_request_id();

  // What the core decided, written to clients (deliveries.cpp).
  void ensure_schema(Connection &c, const Declared &d);
  void send_batch(const Declared &d, const ServiceEvent &event, guint operation,
                  std::optional<std::string_view> received = std::nullopt);

  // Held off (held_off.cpp, with quotas.h and policy.h).
  bool refused(Connection &c, guint32 kind, guint id, const std::string &why);
  std::string over_quota(const Connection &c, guint32 kind, std::size_t bytes) const;
  void charge(Connection &c, std::size_t bytes);
  void refund(Connection &c, std::size_t bytes);
  bool receivable(Connection &c, const Declared &d);
  void forget_declaration(guint id);
  void end_owner(Connection &c);
  // FALSE when it closed c.
  bool count_unfinished(Connection &c, bool frame_done);
  void watch_deadlines();
  void out_of_descriptors();
  void trim(std::size_t freed);
  bool reap();

  Options options_;
  Core core_{*this};
  GMainLoop *loop_ = nullptr;
  int listen_fd_ = -1;
  bool socket_file_ = false;      // ours to remove
  bool listener_paused_ = false;  // out of descriptors
  guint64 next_serial_ = 0;
  std::map<guint64, std::unique_ptr<Connection>> connections_;
  std::unordered_map<guint, guint> local_subscription_;  // core's -> client's
  std::unordered_map<guint, guint> local_declaration_;   // core's -> client's
  std::unordered_map<guint, guint> local_watch_;         // core's -> client's
  std::unordered_map<Owner, std::vector<guint>> batch_;  // deliveries of the send under way
  std::unordered_map<guint, PendingState> pending_state_;
  std::map<guint, Read> reads_;
  guint next_read_ = 0;
  guint64 drops_ = 0;
  std::vector<Connection *> closing_;  // closed once the current frame is handled
  guint closing_source_ = 0;
  Connection *reading_ = nullptr;  // whose frames are being handled
  std::vector<guint64> dirty_;     // connections with frames to write
  std::vector<guint64> resuming_;  // connections to read again
  guint resume_source_ = 0;
  // Held off.
  Ledger ledger_;
  Policy policy_;
  guint64 refusals_ = 0;
  guint listen_source_ = 0;
  int reserve_fd_ = -1;  // closed to accept and turn away a client when out of descriptors
  bool out_of_fds_ = false;
  guint deadline_source_ = 0;
  std::unordered_map<guint, std::set<Owner>> schema_holders_;  // declaration -> consumers
  struct Reaping {
    Owner owner;
    std::vector<guint> declarations;                   // core's, in order
    std::size_t next = 0;                              // of declarations, the next to end
    std::unordered_map<guint, guint> declaration_ids;  // client's -> core's
    std::unordered_map<guint, guint> subscriptions;    // client's -> core's
  };
  std::deque<Reaping> reaping_;  // what closed clients held, ended in slices
  guint reaper_source_ = 0;
  guint trim_source_ = 0;
  std::size_t reaped_ = 0;  // records ended since the allocator last gave back
  static constexpr std::size_t kTrimEvery = 20000;
};

// How c is named in the log.
std::string peer(const Connection &c);

bool set_nonblocking(int fd);

}  // namespace wyd
