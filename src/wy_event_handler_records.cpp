// Declaration and subscription records: made, referenced, ended, finalized.
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>

#include "wy_event_handler_private.h"

namespace wy::handler {

namespace {

gint exiting = 0;

void fill_declaration(DeclarationDetails *d, const WYEventKeyValueSet *set, gboolean keeps_state,
                      WYDeclarationCompleteCallback callback, gpointer user_data) noexcept {
  d->keeps_state = keeps_state;
  d->key_value_set = set ? wy_event_key_value_set_copy(set) : nullptr;
  d->callback = callback;
  d->user_data = user_data;
}

// Whether the caller is the thread that runs context's callbacks: the one
// iterating it now, the one whose thread-default context it is, or, for the
// global default context, the main thread.
bool on_context_thread(GMainContext *context) noexcept {
  if (g_main_context_is_owner(context)) return true;
  if (GMainContext *own = g_main_context_get_thread_default()) return own == context;
  return context == g_main_context_default() && gettid() == getpid();
}

}  // namespace

// Registered once, right after the first handle is opened: the service sets
// up its own exit hook on first use, and hooks run in reverse order, so ours
// runs before the service stops its thread. Hooks that run after ours (those
// registered before the first handle) find `exiting` set.
void watch_exit() noexcept {
  static gsize registered = 0;
  if (g_once_init_enter(&registered)) {
    std::atexit([] { g_atomic_int_set(&exiting, 1); });
    g_once_init_leave(&registered, 1);
  }
}

bool may_wait() noexcept {
  return callback_depth == 0 && !g_atomic_int_get(&exiting);
}

Declaration *new_declaration(WYEventHandler *h, const WYEventKeyValueSet *set, gboolean keeps_state,
                             WYDeclarationCompleteCallback callback, gpointer user_data) noexcept {
  auto *d = g_slice_new0(Declaration);
  fill_declaration(&d->details, set, keeps_state, callback, user_data);
  if (!h) return d;
  d->details.handler = h;
  d->in_handler = TRUE;
  g_mutex_init(&d->send_mutex);
  g_cond_init(&d->send_cond);
  annotate_created(&d->send_mutex);
  return d;
}

Subscription *new_subscription(WYEventHandler *h, WYSubscriptionCallback callback,
                               gpointer user_data, GMainContext *context,
                               GDestroyNotify notify) noexcept {
  auto *s = g_slice_new0(Subscription);
  s->details.callback = callback;
  s->details.user_data = user_data;
  if (!h) return s;
  s->details.handler = h;
  s->in_handler = TRUE;
  if (context) {
    s->context = g_main_context_ref(context);
    s->notify = notify;
    g_mutex_init(&s->queue_mutex);
    g_cond_init(&s->idle_cond);
    annotate_created(&s->queue_mutex);
    s->source = new_delivery_source(s);
  }
  return s;
}

void finalize(Declaration *d) noexcept {
  std::unique_ptr<StateInstances> instances(d->instances);
  if (d->in_handler) {
    annotate_destroyed(&d->send_mutex);
    g_mutex_clear(&d->send_mutex);
    g_cond_clear(&d->send_cond);
  }
  wy_event_key_value_set_free(d->details.key_value_set);
  g_slice_free(Declaration, d);
}

void finalize(Subscription *s) noexcept {
  if (s->source) {
    g_source_destroy(s->source);
    g_source_unref(s->source);
    g_main_context_unref(s->context);
    g_queue_clear_full(&s->queue, [](gpointer e) { wy_event_free(static_cast<WYEvent *>(e)); });
    annotate_destroyed(&s->queue_mutex);
    g_mutex_clear(&s->queue_mutex);
    g_cond_clear(&s->idle_cond);
  }
  g_slice_free(Subscription, s);
}

bool mark_ended(Declaration *d) noexcept {
  return g_atomic_int_compare_and_exchange(&d->ended, 0, 1);
}

bool mark_ended(Subscription *s) noexcept {
  if (!s->source) return g_atomic_int_compare_and_exchange(&s->ended, 0, 1);
  WaitLock queue(&s->queue_mutex);
  if (!g_atomic_int_compare_and_exchange(&s->ended, 0, 1)) return false;
  g_source_set_ready_time(s->source, 0);
  return true;
}

bool drains(const Subscription *s) noexcept {
  return may_wait() && delivery_depth == 0 && (!s->source || !on_context_thread(s->context));
}

void begin_end(Declaration *d) noexcept {
  g_atomic_int_set(&d->asked, 1);
  mark_ended(d);
}

void begin_end(Subscription *s) noexcept {
  g_atomic_int_set(&s->asked, 1);
  if (drains(s))
    g_atomic_int_set(&s->draining, 1);
  else
    mark_ended(s);
}

}  // namespace wy::handler
