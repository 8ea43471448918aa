// The client interface: each call goes to the back-end this process uses,
// chosen once, by WYEVENT_SERVICE, as the first handle opens.
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "backend.h"
#include "core.h"
#include "dispatcher.h"

namespace evs {
namespace {

// Tried after the socket under XDG_RUNTIME_DIR, so a daemon of the user's own session wins over
// the system one.
constexpr const gchar *kSystemSocket = "/run/wyevent/socket";

// A back-end and the reason it was picked. The back-end is only pointed at, not owned. The reason
// goes into the debug log and is what event_service_backend_reason returns.
struct Choice {
  Backend *backend;
  std::string why;
};

// WYEVENT_SERVICE unset: the first default socket with a listener we trust,
// else this process's own service. Only sockets that exist are tried.
Choice by_default() {
  // In the order they are tried. With XDG_RUNTIME_DIR=/run/user/1000 that is
  // /run/user/1000/wyevent/socket, then /run/wyevent/socket; with it unset, only the second.
  std::vector<std::string> paths;
  const gchar *runtime = g_getenv("XDG_RUNTIME_DIR");
  // An empty value counts as unset: g_build_filename skips empty parts, so it would give the
  // relative path wyevent/socket, looked up in whatever the working directory is.
  if (runtime && *runtime) {
    g_autofree gchar *path = g_build_filename(runtime, "wyevent", "socket", nullptr);
    paths.emplace_back(path);
  }
  paths.emplace_back(kSystemSocket);
  std::string tried;
  for (const std::string &path : paths) {
    std::string why;
    struct stat st;
    // stat follows symbolic links, so a link to a socket passes as a socket. Its errno text
    // becomes this path's entry in tried.
    if (stat(path.c_str(), &st) != 0) {
      why = g_strerror(errno);
    } else if (!S_ISSOCK(st.st_mode)) {
      why = "not a socket";
    } else if (int fd = connect_listener(path, &why); fd >= 0) {
      ::close(fd);
      // The connection was only a probe and is closed by now; the back-end is given the path, not
      // the descriptor.
      return {&unix_backend(path.c_str()),
              "WYEVENT_SERVICE is unset and a trusted daemon listens at " + path};
    }
    // One "path: reason" for each socket passed over, joined by "; ", so the final reason tells
    // why neither default served.
    tried += (tried.empty() ? "" : "; ") + path + ": " + why;
  }
  return {&embedded_backend(),
          "WYEVENT_SERVICE is unset and no daemon is usable at a default "
          "socket (" +
              tried + ")"};
}

// Unset and empty differ: an unset variable leads to by_default, while an empty one matches
// neither form and ends in the refusing back-end. "unix:" alone is 5 characters long and is
// refused too; "unix:/tmp/s" gives the path "/tmp/s".
Choice choose() {
  const gchar *service = g_getenv("WYEVENT_SERVICE");
  if (!service) return by_default();
  std::string_view s = service;
  if (s == "embedded") return {&embedded_backend(), "WYEVENT_SERVICE=embedded"};
  if (s.starts_with("unix:") && s.size() > 5)
    return {&unix_backend(service + 5), std::string("WYEVENT_SERVICE=") + service};
  g_warning(
      "WYEVENT_SERVICE=\"%s\" is none of the accepted forms \"embedded\" and \"unix:PATH\" (or "
      "unset, for a daemon at a default socket or else the in-process service): the event "
      "service refuses every handle",
      service);
  // A malformed value does not fall back to the in-process service: events would then stay in this
  // process without the user noticing the typing error.
  return {&unix_backend(nullptr),
          std::string("WYEVENT_SERVICE=\"") + service + "\" is malformed: every handle is refused"};
}

// The first caller runs choose while other threads wait for it, and the result holds for the life
// of the process: changing WYEVENT_SERVICE afterwards has no effect.
const Choice &chosen() {
  static const NoDestructor<Choice> choice([] {
    Choice c = choose();
    // The address tells three cases apart: text is a daemon's socket, an empty string means no
    // daemon at all, and null means the in-process service.
    if (const gchar *address = c.backend->address(); address && *address)
      g_debug("Event service: the daemon at %s, as %s", address, c.why.c_str());
    else if (address)
      g_debug("Event service: none, as %s", c.why.c_str());
    else
      g_debug("Event service: in-process, as %s", c.why.c_str());
    return c;
  }());
  return choice.value;
}

// Why the latest refused call of this thread was refused, where the
// back-end said.
struct CallError {
  // Owned here until event_service_take_error hands it to the caller.
  GError *error = nullptr;
  ~CallError() { reset(nullptr); }
  // Takes over e, which may be null, and frees the error held before. Passing the error already
  // held would leave a freed pointer here.
  void reset(GError *e) {
    if (error) g_error_free(error);
    error = e;
  }
};
// One for each thread, so a refusal in one thread neither shows up in another nor needs a lock.
thread_local CallError call_error;

}  // namespace

// Whichever call gets here first makes the choice, be it an open or a plain question such as
// event_service_backend_name.
Backend &backend() {
  return *chosen().backend;
}

// Takes ownership of error; the caller must not free it or use it afterwards.
void set_call_error(GError *error) noexcept {
  call_error.reset(error);
}

void forget_call_error() noexcept {
  call_error.reset(nullptr);
}

// Reads the link once and keeps the answer. The result is empty if the link cannot be read, so
// callers must be ready for an empty path.
const std::string &own_program() {
  static const std::string program = [] {
    g_autofree gchar *path = g_file_read_link("/proc/self/exe", nullptr);
    return std::string(path ? path : "");
  }();
  return program;
}

}  // namespace evs

using evs::backend;
using evs::refused;

// Forgets the thread's old error before anything can fail, so that an error taken after this call
// belongs to this call. A refused open returns before the back-end is reached.
extern "C" EventProducer *event_producer_new(const gchar *name) noexcept {
  evs::forget_call_error();
  if (refused(__func__)) return nullptr;
  return backend().open_producer(name);
}

extern "C" void event_producer_free(EventProducer *producer) noexcept {
  if (producer) backend().close(producer);
}

extern "C" EventConsumer *event_consumer_new(const gchar *name) noexcept {
  evs::forget_call_error();
  if (refused(__func__)) return nullptr;
  return backend().open_consumer(name);
}

extern "C" void event_consumer_free(EventConsumer *consumer) noexcept {
  if (consumer) backend().close(consumer);
}

extern "C" guint event_producer_declare_and_notify(EventProducer *producer,
                                                   EventDeclaration *declaration,
                                                   EventDeclarationCompleteFunc callback,
                                                   gpointer user_data) noexcept {
  // Refused for want of a producer, it keeps the reason the producer's open gave.
  if (producer) evs::forget_call_error();
  // The null checks come before *declaration is formed. 0 stands for failure.
  if (refused(__func__) || !producer || !declaration) return 0;
  return backend().declare(producer, *declaration, callback, user_data);
}

extern "C" guint event_producer_register_and_notify_list(EventProducer *producer,
                                                         const gchar *template_name,
                                                         EventDeclarationCompleteFunc callback,
                                                         gpointer user_data,
                                                         GList *values) noexcept {
  // As in event_producer_declare_and_notify, a null producer leaves the error of its failed open
  // in place. The values are a flat list of key, value and type code, the form Core::from_template
  // reads.
  if (producer) evs::forget_call_error();
  if (refused(__func__) || !producer || !template_name) return 0;
  return backend().register_from_template(producer, template_name, callback, user_data, values);
}

extern "C" gboolean event_producer_undeclare_and_notify(EventProducer *producer,
                                                        guint declaration_id,
                                                        EventDoneFunc callback,
                                                        gpointer user_data) noexcept {
  // Leaves the thread's call error alone, so the reason for an earlier refusal can still be taken
  // after this call.
  if (refused(__func__) || !producer) return FALSE;
  return backend().undeclare(producer, declaration_id, callback, user_data);
}

extern "C" ServiceEvent *event_producer_prepare_event(EventProducer *producer,
                                                      guint declaration_id) noexcept {
  if (refused(__func__) || !producer) return nullptr;
  return backend().prepare(producer, declaration_id);
}

extern "C" gboolean event_producer_send_event(EventProducer *producer, ServiceEvent *event,
                                              GError **error) noexcept {
  // The error is set here because the back-end, which otherwise reports it, is not reached. A
  // caller that passes a null error just gets FALSE.
  if (refused(__func__) || !producer || !event) {
    evs::set_error(error, EVENT_ERROR_FAILED, "The event was refused");
    return FALSE;
  }
  return backend().send(producer, *event, error);
}

extern "C" gboolean event_producer_send_event_take(EventProducer *producer, ServiceEvent *event,
                                                   GError **error) noexcept {
  // Takes the event before any check, so a refused call frees it as well. Whatever the result, the
  // caller must not touch the event again.
  std::unique_ptr<ServiceEvent> owned(event);
  // Refused as the send it stands for.
  if (refused("event_producer_send_event") || !producer || !event) {
    evs::set_error(error, EVENT_ERROR_FAILED, "The event was refused");
    return FALSE;
  }
  return backend().send_taken(producer, std::move(owned), error);
}

extern "C" guint event_consumer_subscribe(EventConsumer *consumer, SubscribeExpression *expression,
                                          EventDeliveryFunc callback, gpointer user_data) noexcept {
  if (consumer) evs::forget_call_error();
  if (refused(__func__) || !consumer || !expression || !callback) return 0;
  // Flags of 0 ask for the defaults: with EVENT_SUBSCRIBE_NO_INITIAL_STATE clear, the core
  // requests the present state of stateful declarations, and without EVENT_SUBSCRIBE_DELETED it
  // reports no deletions.
  return backend().subscribe(consumer, *expression, 0, callback, user_data);
}

extern "C" guint event_consumer_subscribe_full(EventConsumer *consumer,
                                               SubscribeExpression *expression, guint flags,
                                               EventDeliveryFunc callback,
                                               gpointer user_data) noexcept {
  if (refused(__func__) || !consumer || !expression || !callback) return 0;
  return backend().subscribe(consumer, *expression, flags, callback, user_data);
}

extern "C" gboolean event_consumer_read_state(EventConsumer *consumer,
                                              const SubscribeExpression *filter, gint64 timeout_us,
                                              GPtrArray **events, GError **error) noexcept {
  // On this path *events is left as the caller had it; only past it is an array made.
  if (refused(__func__) || !consumer || !events) {
    evs::set_error(error, EVENT_ERROR_FAILED, "The state cannot be read");
    return FALSE;
  }
  // Stands in for a null filter: an expression without entries, built once and shared by the
  // calls, so it must stay unchanged.
  static const SubscribeExpression kAll;
  *events = g_ptr_array_new_with_free_func(
      [](gpointer e) { event_free(static_cast<ServiceEvent *>(e)); });
  // A negative timeout is raised to 0, so -5 acts as 0. The array handed over frees its events
  // through event_free.
  return backend().read_state(consumer, filter ? *filter : kAll, std::max<gint64>(timeout_us, 0),
                              *events, error);
}

extern "C" gboolean event_consumer_unsubscribe_and_notify(EventConsumer *consumer,
                                                          guint subscription_id,
                                                          EventDoneFunc callback,
                                                          gpointer user_data,
                                                          gpointer reserved) noexcept {
  (void)reserved;
  if (refused(__func__) || !consumer) return FALSE;
  return backend().unsubscribe(consumer, subscription_id, callback, user_data);
}

// Controls.

extern "C" gboolean event_service_register_template(const gchar *name,
                                                    const EventDeclaration *declaration) noexcept {
  // An empty name is turned down like a null one, before the back-end is asked.
  if (!name || !*name || !declaration) return FALSE;
  return backend().register_template(name, *declaration);
}

extern "C" void event_service_clear_templates(void) noexcept {
  backend().clear_templates();
}

// Pausing acts on this process's dispatcher and not on the back-end, so this call, resume and the
// queue limit do not bring about the choice of a back-end.
extern "C" void event_service_pause(void) noexcept {
  evs::dispatcher().set_paused(true);
}

extern "C" void event_service_resume(void) noexcept {
  evs::dispatcher().set_paused(false);
}

extern "C" void event_service_get_counts(EventServiceCounts *counts) noexcept {
  if (counts) backend().counts(counts);
}

extern "C" gboolean event_service_wait_idle(gint64 timeout_us) noexcept {
  return backend().wait_idle(timeout_us);
}

extern "C" void event_service_set_queue_limit(guint callbacks, gint64 wait_us) noexcept {
  evs::dispatcher().set_limit(callbacks, wait_us);
}

extern "C" const gchar *event_service_backend_name(void) noexcept {
  return backend().name();
}

extern "C" const gchar *event_service_backend_address(void) noexcept {
  return backend().address();
}

extern "C" gboolean event_service_query_status(EventServiceStatus *status,
                                               GError **error) noexcept {
  // Gives the back-end somewhere to write when the caller only wants to know whether the query
  // succeeds.
  EventServiceStatus ignored;
  return backend().query_status(status ? status : &ignored, error);
}

extern "C" EventWatch *event_service_watch_new(const SubscribeExpression *filter,
                                               EventWatchDeclaredFunc declared,
                                               EventWatchEndedFunc ended, EventWatchEventFunc event,
                                               gpointer user_data, GError **error) noexcept {
  // The false and the null replay callback are what set this apart from
  // event_service_watch_new_full.
  return backend().watch_new(filter, declared, ended, event, false, nullptr, user_data, error);
}

extern "C" EventWatch *event_service_watch_new_full(const SubscribeExpression *filter,
                                                    EventWatchDeclaredFunc declared,
                                                    EventWatchEndedFunc ended,
                                                    EventWatchEventFunc event,
                                                    EventWatchReplayFunc replay, gpointer user_data,
                                                    GError **error) noexcept {
  // Passes true even if replay is null: the flag, not the callback, tells the back-end which of
  // the two calls was made.
  return backend().watch_new(filter, declared, ended, event, true, replay, user_data, error);
}

extern "C" void event_service_watch_free(EventWatch *watch) noexcept {
  if (watch) backend().watch_free(watch);
}

extern "C" const gchar *event_service_backend_reason(void) noexcept {
  // Points into the choice kept for the whole process: the caller may hold on to it but must not
  // free it.
  return evs::chosen().why.c_str();
}

extern "C" GError *event_service_take_error(void) noexcept {
  // Ownership passes to the caller, who frees it with g_error_free. A second call without a new
  // refusal in between gives null.
  return std::exchange(evs::call_error.error, nullptr);
}
