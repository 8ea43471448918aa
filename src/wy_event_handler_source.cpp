// Deliveries through a main context: the service's thread queues the events
// of a subscription made with one, and a source of that context hands them
// to the callback on the context's thread; once the subscription has ended,
// it drops the rest, runs the notify and goes.
#include <utility>

#include "wy_event_handler_private.h"

namespace wy::handler {

namespace {

// Events one dispatch hands over before it lets the context's other sources
// run.
constexpr int kDispatchBatch = 64;

struct DeliverySource {
  GSource source;
  Subscription *subscription;
};

void finish_delivery(Subscription *s) noexcept {
  GQueue left = G_QUEUE_INIT;
  {
    WaitLock queue(&s->queue_mutex);
    std::swap(left, s->queue);
  }
  g_queue_clear_full(&left, [](gpointer e) { wy_event_free(static_cast<WYEvent *>(e)); });
  if (s->notify) s->notify(s->details.user_data);
  drop_reference(s);  // the delivery's own reference
}

gboolean dispatch_delivery(GSource *source, GSourceFunc, gpointer) noexcept {
  Subscription *s = reinterpret_cast<DeliverySource *>(source)->subscription;
  for (int n = 0; n < kDispatchBatch; n++) {
    WYEvent *event;
    {
      WaitLock queue(&s->queue_mutex);
      if (n > 0) {
        s->running = nullptr;
        if (s->idle_waiters) g_cond_broadcast(&s->idle_cond);
      }
      if (ended(s)) {
        queue.unlock();
        finish_delivery(s);
        return G_SOURCE_REMOVE;
      }
      event = static_cast<WYEvent *>(g_queue_pop_head(&s->queue));
      // Under the mutex, so that a delivery's wake-up is never lost.
      if (!event) {
        g_source_set_ready_time(source, -1);
        return G_SOURCE_CONTINUE;
      }
      // Marked under the same mutex as `ended` is tested, so that an ender
      // on another thread either stops this callback or waits for it.
      s->running = g_thread_self();
    }
    const guint id = g_atomic_int_get(&s->details.subscription_id);
    delivery_depth++;
    if (s->details.callback)
      s->details.callback(id, event, s->details.user_data);
    else
      wy_event_free(event);
    delivery_depth--;
  }
  WaitLock queue(&s->queue_mutex);
  s->running = nullptr;
  if (s->idle_waiters) g_cond_broadcast(&s->idle_cond);
  return G_SOURCE_CONTINUE;
}

GSourceFuncs delivery_funcs = {nullptr, nullptr, dispatch_delivery, nullptr, nullptr, nullptr};

}  // namespace

GSource *new_delivery_source(Subscription *s) noexcept {
  GSource *source = g_source_new(&delivery_funcs, sizeof(DeliverySource));
  reinterpret_cast<DeliverySource *>(source)->subscription = add_reference(s);
  g_source_set_name(source, "wyevent delivery");
  return source;
}

bool queue_delivery(Subscription *s, WYEvent *event) noexcept {
  WaitLock queue(&s->queue_mutex);
  if (ended(s)) return false;
  g_queue_push_tail(&s->queue, event);
  g_source_set_ready_time(s->source, 0);
  return true;
}

void wait_idle(Subscription *s, gint64 deadline) noexcept {
  if (!s->source) return;
  WaitLock queue(&s->queue_mutex);
  if (s->running == g_thread_self()) return;
  s->idle_waiters++;
  while ((s->running || (!ended(s) && !g_queue_is_empty(&s->queue))) &&
         queue.wait_until(&s->idle_cond, deadline)) {
  }
  s->idle_waiters--;
}

}  // namespace wy::handler
