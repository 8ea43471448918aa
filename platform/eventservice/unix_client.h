// The daemon's client back-end (WYEVENT_SERVICE=unix:PATH). One connection
// per process carries every handle; a reader thread turns the daemon's frames
// into jobs for the dispatcher. While the dispatcher thread has nothing to
// do, the reader runs the jobs of a burst itself and the dispatcher thread
// reads meanwhile (Dispatcher::lead): a callback that waits for the daemon,
// or takes long, never stops the reading. Ids are this process's own, from 1: the daemon maps them,
// and after a reconnect they are declared and subscribed again unchanged.
//
// unix_client.cpp holds the calls of the back-end, unix_connection.cpp the
// connection (dialling, the reader thread, reconnecting and replaying what
// is live), unix_frames.cpp what each frame from the daemon does.
// Never installed.
#pragma once

#include <glib.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backend.h"
#include "core.h"
#include "dispatcher.h"
#include "wire.h"

namespace evs {

constexpr gint64 kRequestWait = G_USEC_PER_SEC;
constexpr gint64 kBackoffFirst = 10 * 1000;
constexpr gint64 kBackoffLast = G_USEC_PER_SEC;
constexpr int kStateAttempts = 16;  // readings of a state racing its producer's sends
// A daemon that hangs fails a call within these two: the connection, then
// its welcome.
constexpr gint64 kConnectWait = G_USEC_PER_SEC;
constexpr int kWelcomeWaitMs = 1000;
// The user the package runs the daemon as.
constexpr const gchar *kDaemonUser = "wyevent";
// After a reconnect, how long live producers have to replay their state: each
// reconnects within its longest backoff of the daemon's return, and is asked
// for its state at once.
constexpr gint64 kReplayWait = kBackoffLast + kRequestWait;

// A reply the caller waits for.
struct Pending {
  bool done = false;
  bool ok = false;
  std::string why;
  GVariant *body = nullptr;                           // owned
  std::vector<std::shared_ptr<ServiceEvent>> states;  // of a read
};

struct LocalWatch {
  guint serial = 0;
  bool filtered = false;
  std::vector<SubscribeExpression::Entry> entries;
  EventWatchDeclaredFunc declared;
  EventWatchEndedFunc ended;
  EventWatchEventFunc event;
  bool with_state = false;
  EventWatchReplayFunc replay = nullptr;
  // Under mu_: its replay's frames are coming, whose events are the states
  // of instances (the daemon hands them over in one go, with no live events
  // among them).
  bool replaying = false;
  gpointer user_data;
};

// Writes all of data on the blocking socket fd; a frame cut short shuts the
// socket down, so that the reader reconnects.
bool write_all(int fd, const std::string &data);

class UnixClient final : public Backend {
 public:
  explicit UnixClient(std::string path) : path_(std::move(path)) {
    instance() = this;
    dispatcher();
    pthread_atfork([] { instance()->mu_.lock(); }, [] { instance()->mu_.unlock(); },
                   [] { instance()->after_fork_in_child(); });
  }

  static UnixClient *&instance() {
    static UnixClient *i = nullptr;
    return i;
  }

  const gchar *name() const noexcept override { return "unix"; }
  const gchar *address() const noexcept override { return path_.c_str(); }
  EventProducer *open_producer(const gchar *name) override { return open<EventProducer>(name); }
  void close(EventProducer *p) override { close_handle(p); }
  EventConsumer *open_consumer(const gchar *name) override { return open<EventConsumer>(name); }
  void close(EventConsumer *c) override { close_handle(c); }

  guint declare(EventProducer *producer, const EventDeclaration &declaration,
                EventDeclarationCompleteFunc callback, gpointer user_data) override;
  guint register_from_template(EventProducer *producer, const gchar *name,
                               EventDeclarationCompleteFunc callback, gpointer user_data,
                               GList *values) override;
  gboolean undeclare(EventProducer *producer, guint id, EventDoneFunc callback,
                     gpointer user_data) override;
  ServiceEvent *prepare(EventProducer *producer, guint id) override;
  gboolean send(EventProducer *producer, const ServiceEvent &event, GError **error) override;
  guint subscribe(EventConsumer *consumer, const SubscribeExpression &expression, guint flags,
                  EventDeliveryFunc callback, gpointer user_data) override;
  gboolean unsubscribe(EventConsumer *consumer, guint id, EventDoneFunc callback,
                       gpointer user_data) override;
  gboolean read_state(EventConsumer *consumer, const SubscribeExpression &filter, gint64 timeout_us,
                      GPtrArray *events, GError **error) override;
  gboolean register_template(const gchar *name, const EventDeclaration &declaration) override;
  void clear_templates() override;
  void counts(EventServiceCounts *c) override;
  gboolean wait_idle(gint64 timeout_us) override;
  gboolean query_status(EventServiceStatus *status, GError **error) override;
  EventWatch *watch_new(const SubscribeExpression *filter, EventWatchDeclaredFunc declared,
                        EventWatchEndedFunc ended, EventWatchEventFunc event, bool with_state,
                        EventWatchReplayFunc replay, gpointer user_data, GError **error) override;
  void watch_free(EventWatch *watch) override;

 private:
  // Sink of a scratch core that only reads templates.
  class NullSink final : public Sink {
    void deliver(const Subscription &, const ServiceEvent &, guint) override {}
    void deliver_deleted(const Declared &, const std::vector<const Subscription *> &,
                         const ServiceEvent &) override {}
    void request_state(const std::shared_ptr<const Declared> &,
                       const std::shared_ptr<const Subscription> &) override {}
    void watch_declared(const Watch &, const Declared &) override {}
    void watch_ended(const Watch &, guint, EventWatchEndReason) override {}
    void watch_event(const Watch &, guint, const ServiceEvent &, guint) override {}
    void watch_replayed(const Watch &) override {}
  };

  // A declaration's completion, owed once the daemon has the declaration.
  struct Completion {
    guint serial, id;
    EventDeclarationCompleteFunc callback;
    gpointer user_data;
  };

  // An instance delivered to a subscription that wants to hear of its end.
  struct Delivered {
    std::shared_ptr<Schema> schema;
    std::vector<Value> values;  // its instance keys only
    bool seen = true;           // since the last reconnect
  };

  // Declared before a call takes mu_: what it queued with write() is
  // written on its way out, once it has let mu_ go.
  struct Flushed {
    UnixClient &client;
    ~Flushed() { client.flush(); }
  };

  // The back-end's own helpers (unix_client.cpp).
  template <class Handle>
  Handle *open(const gchar *name);
  template <class Handle>
  void close_handle(Handle *handle);
  GError *unreachable(const std::string &why) const;
  guint refuse_unreachable();
  bool write_awaited(guint32 kind, guint id, const std::string &frame);
  bool accepted(guint32 kind, guint id, guint64 connection, bool *answered = nullptr);

  // The connection: dialling, writing, requests and their answers, the
  // reader, reconnecting and replaying (unix_connection.cpp).
  void drop_handle(guint serial);
  void disconnect_if_unused();
  bool connect_locked();
  int dial(std::string *why);
  bool write(const std::string &frame);
  void flush();
  std::string take_outbox();
  void after_reply(guint32 kind, guint id, std::function<void()> done);
  void after_ping(std::function<void()> done);
  void on_answer(guint request, const std::string &frame, std::function<void()> done);
  // TRUE once the ping is done; answered: the daemon answered it.
  bool ping(gint64 deadline, bool *answered = nullptr);
  Pending wait(guint request, gint64 timeout_us);
  void fail_pending();
  void read_loop(guint64 gen, int fd);
  void replay(int fd);
  std::function<void()> on_declared(Completion c);
  // Under mu_: a ping behind the declaration; its answer completes it. A
  // connection lost first leaves it owed until the replay has it back.
  void complete_when_declared(Completion c) { after_ping(on_declared(c)); }
  void confirm_replayed(int fd);
  void await_replayed_instances();
  void sweep_when_due(int fd);  // fd -1: a frame is buffered, so the reader does not wait
  void deliver_unseen();
  guint64 sent_of(guint declaration);
  void forget_sent(guint declaration);
  void after_fork_in_child();

  // Frames to the daemon, and what each of the daemon's does
  // (unix_frames.cpp).
  std::string declare_frame(const Declared &d);
  std::string subscribe_frame(const Subscription &s);
  std::string watch_frame(guint request, guint id, const LocalWatch &lw);
  // Under mu_, before the watch's frame goes: its replay begins.
  void begin_replay(LocalWatch &lw);
  bool live_subscription(guint id) const;
  static std::shared_ptr<const Origin> origin_of(const Schema &schema, GVariant *name, guint pid,
                                                 guint declaration, GVariant *instance);
  static std::string instance_name(guint pid, guint declaration,
                                   const std::vector<std::size_t> &instance_keys,
                                   const ServiceEvent &event, std::vector<Value> *values);
  bool note_delivered(const Subscription &s, const ServiceEvent &event);
  bool note_delivered(const Subscription &s, const ServiceEvent &event, guint pid,
                      guint declaration, const std::vector<std::size_t> &instance_keys);
  std::unique_ptr<ServiceEvent> event_of(guint schema_id, gint64 seconds, gint64 microseconds,
                                         std::string_view values);
  // FALSE and *why when the frame breaks the stream.
  bool handle(std::string_view body, std::string *why);
  void handle(guint32 kind, GVariant *body);
  void handle_schema(GVariant *body);
  void handle_schema_ended(GVariant *body);
  bool handle_deliver(std::string_view body);
  void handle_state_request(GVariant *body);
  bool handle_state_is(std::string_view body);
  void handle_refused(GVariant *body);
  void handle_reply(guint32 kind, GVariant *body);
  void handle_watch_declared(GVariant *body);
  void handle_watch_ended(GVariant *body);
  bool handle_watch_event(std::string_view body);
  void handle_watch_replayed(GVariant *body);
  void answer_state_request(const Declared &d, const Subscription *s, guint request, guint64 taken);

  const std::string path_;
  std::mutex mu_;   // everything below but the socket's writing and what omu_ holds
  std::mutex wmu_;  // one write at a time; taken after mu_, never held while taking mu_
  std::mutex omu_;  // outbox_ and sent_; nothing is taken under it
  std::condition_variable replied_;
  int fd_ = -1;             // for writers, once the connection is ready; set under mu_ and wmu_
  guint64 connection_ = 0;  // fd_'s connection, numbered from 1; set with fd_
  // The latest connection that lost queued frames unwritten (a write that
  // failed, or the loss seen first); 0 for none.
  std::atomic<guint64> unwritten_{0};
  int reader_fd_ = -1;  // the reader's
  std::thread reader_;
  guint64 generation_ = 0;  // of the latest connection
  guint64 stopped_ = 0;     // connections up to this one are let go
  std::string last_failure_;
  std::string reconnect_failure_;
  std::atomic<guint64> written_{0};          // frames of work sent
  std::unordered_map<guint, guint64> sent_;  // under omu_: events sent, by declaration
  std::string outbox_;                       // under omu_: frames queued by write(), in order

  LiveHandles live_;
  std::unordered_set<guint> handles_;  // producers, consumers and watches
  guint next_serial_ = 0;
  guint next_declaration_ = 0;
  guint next_subscription_ = 0;
  guint next_watch_ = 0;
  guint next_request_ = 0;
  std::map<guint, std::shared_ptr<Declared>> declarations_;
  std::map<guint, std::shared_ptr<Subscription>> subscriptions_;
  std::map<guint, std::shared_ptr<LocalWatch>> watches_;
  std::unordered_map<guint, std::shared_ptr<Schema>> schemas_;
  std::map<guint, Pending> pending_;
  std::map<guint, std::function<void()>> on_reply_;  // by request
  std::unordered_set<guint> ending_;                 // subscriptions being ended
  // Declarations and subscriptions whose callers wait to hear whether the
  // daemon took them: the reason, once refused.
  std::map<std::pair<guint32, guint>, std::optional<std::string>> awaited_;
  // By subscription, of those that asked for Deleted: the instances they have.
  static constexpr std::size_t kDeliveredMax = 16 * EVENT_MAX_INSTANCES;
  std::unordered_map<guint, std::map<std::string, Delivered>> delivered_;
  gint64 sweep_at_ = 0;                  // when to deliver the Deleted owed, 0 for none
  std::vector<Completion> unconfirmed_;  // completions the replay owes
  bool answered_ = false;                // in on_reply_: the daemon answered
  NullSink null_sink_;
};

}  // namespace evs
