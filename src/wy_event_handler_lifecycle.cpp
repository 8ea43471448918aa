// The handler record and the lifecycle of its two sides: opening a side's
// handle and table, removing ids and waiting for their confirmations, and
// releasing the record once nothing is left to come.
#include <sys/types.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "wy_event_handler_private.h"
#include "wypackage.h"

namespace wy::handler {

namespace {

// Under `lock` (which a confirmation holds too): the record's id is confirmed.
template <class Side>
void mark_confirmed(WYEventHandler *h, typename Side::Record *r, bool drop_ours = false) {
  WaitLock wait(&Side::mutex(h));
  r->confirmed = TRUE;
  if (Side::waiters(h)) g_cond_broadcast(&Side::cond(h));
  // Under the waiters' mutex: a waiter holds a reference of its own until it
  // wakes, so the last one, and with it the record's context, goes on the
  // waiter's thread before its call returns.
  if (drop_ours) drop_reference(r);
}

// A side taken out of the record, to be closed once `lock` is released:
// closing may wait for a callback of that handle, and a callback may wait for
// `lock`. The table goes after the handle, when nothing can use its records.
template <class Side>
struct Detached {
  typename Side::Handle *handle = nullptr;
  GHashTable *table = nullptr;

  void close() {
    if (handle) Side::close(std::exchange(handle, nullptr));
    if (table) g_hash_table_destroy(std::exchange(table, nullptr));
  }
};

// Caller holds `lock`. Records still in the table (their ids counted out by
// confirmations of other ids) end with the handle.
template <class Side>
Detached<Side> detach_side(WYEventHandler *h) {
  Detached<Side> side{Side::unless_in_use(h, std::exchange(Side::handle(h), nullptr)),
                      std::exchange(Side::table(h), nullptr)};
  if (side.table) {
    GHashTableIter it;
    gpointer r;
    g_hash_table_iter_init(&it, side.table);
    while (g_hash_table_iter_next(&it, nullptr, &r)) {
      mark_ended(static_cast<typename Side::Record *>(r));
      mark_confirmed<Side>(h, static_cast<typename Side::Record *>(r));
    }
  }
  return side;
}

// Waits until every record is confirmed or the deadline has passed.
template <class Side>
void wait_confirmed(WYEventHandler *h, typename Side::Record *const *records, size_t n,
                    gint64 deadline) {
  WaitLock wait(&Side::mutex(h));
  Side::waiters(h)++;
  bool in_time = true;
  for (size_t i = 0; in_time && i < n; i++)
    while (in_time && !records[i]->confirmed) in_time = wait.wait_until(&Side::cond(h), deadline);
  Side::waiters(h)--;
}

// Under `lock`: TRUE for the one caller that is to release the record.
bool claim_release(WYEventHandler *h) {
  if (!h->free_requested || h->released || handler_of(h)->sends_in_flight != 0) return false;
  if (h->declaration_count + h->subscription_count != 0) return false;
  h->released = TRUE;
  return true;
}

void destroy_handler(WYEventHandler *h) {
  // Sides left open without entries, after a declaration or subscription
  // that the service refused.
  Detached<DeclarationSide> producer;
  Detached<SubscriptionSide> consumer;
  {
    HandlerLock guard(&h->lock);
    producer = detach_side<DeclarationSide>(h);
    consumer = detach_side<SubscriptionSide>(h);
  }
  producer.close();
  consumer.close();
  annotate_destroyed(&h->lock);
  annotate_destroyed(&h->undeclare_mutex);
  annotate_destroyed(&h->unsubscribe_mutex);
  g_rec_mutex_clear(&h->lock);
  g_mutex_clear(&h->undeclare_mutex);
  g_mutex_clear(&h->unsubscribe_mutex);
  g_cond_clear(&h->undeclare_cond);
  g_cond_clear(&h->unsubscribe_cond);
  g_free(h->app_name);
  g_slice_free(Handler, handler_of(h));
}

// Ends every id of the side: asks the service to remove those not yet ended
// and takes a reference on every record, pending removals included, for the
// caller to wait on. Ids the service no longer knows are confirmed here, as
// nothing else will. Caller holds `lock`.
template <class Side>
void end_all(WYEventHandler *h, std::vector<typename Side::Record *> &records,
             std::vector<guint> &unknown) {
  if (!Side::table(h)) return;
  GHashTableIter it;
  gpointer key, r;
  g_hash_table_iter_init(&it, Side::table(h));
  while (g_hash_table_iter_next(&it, &key, &r)) {
    auto *record = static_cast<typename Side::Record *>(r);
    const guint id = GPOINTER_TO_UINT(key);
    if (!asked(record) && !(Side::handle(h) && Side::request_removal(Side::handle(h), id, h)))
      unknown.push_back(id);
    begin_end(record);
    records.push_back(add_reference(record));
  }
}

template <class Side>
void confirm_unknown(WYEventHandler *h, const std::vector<guint> &ids) {
  for (guint id : ids) confirm_removal<Side>(id, h, nullptr);
}

template <class Side>
void wait_and_drop(WYEventHandler *h, std::vector<typename Side::Record *> &records,
                   gint64 deadline) {
  if (may_wait()) {
    wait_confirmed<Side>(h, records.data(), records.size(), deadline);
    for (auto *r : records) wait_idle(r, deadline);
  }
  for (auto *r : records) {
    mark_ended(r);
    drop_reference(r);
  }
  records.clear();
}

}  // namespace

WYEventHandler *new_handler() noexcept {
  auto *record = g_slice_new0(Handler);
  WYEventHandler *h = &record->handler;
  const gchar *name = nullptr;
  h->app_name = wy_package_get("APPNAME", &name) && name
                    ? g_strdup(name)
                    : g_strdup_printf("External application: %d", static_cast<int>(getpid()));
  g_rec_mutex_init(&h->lock);
  g_mutex_init(&h->undeclare_mutex);
  g_mutex_init(&h->unsubscribe_mutex);
  g_cond_init(&h->undeclare_cond);
  g_cond_init(&h->unsubscribe_cond);
  annotate_created(&h->lock);
  annotate_created(&h->undeclare_mutex);
  annotate_created(&h->unsubscribe_mutex);
  return h;
}

void free_handler(WYEventHandler *h) noexcept {
  std::vector<Declaration *> declarations;
  std::vector<Subscription *> subscriptions;
  std::vector<guint> unknown_declarations, unknown_subscriptions;
  {
    HandlerLock guard(&h->lock);
    end_all<DeclarationSide>(h, declarations, unknown_declarations);
    end_all<SubscriptionSide>(h, subscriptions, unknown_subscriptions);
  }
  confirm_unknown<DeclarationSide>(h, unknown_declarations);
  confirm_unknown<SubscriptionSide>(h, unknown_subscriptions);
  // One bound for the whole free, removals already pending included.
  const gint64 deadline = g_get_monotonic_time() + kConfirmationWait;
  wait_and_drop<DeclarationSide>(h, declarations, deadline);
  wait_and_drop<SubscriptionSide>(h, subscriptions, deadline);
  // Set and tested together: from here on the last confirmation may release
  // the record, and this call must not touch it after unlocking.
  bool ready;
  {
    HandlerLock guard(&h->lock);
    h->free_requested = TRUE;
    ready = claim_release(h);
  }
  if (ready) destroy_handler(h);
}

void destroy_if_ready(WYEventHandler *h) noexcept {
  bool ready;
  {
    HandlerLock guard(&h->lock);
    ready = claim_release(h);
  }
  if (ready) destroy_handler(h);
}

template <class Side>
void open_side(WYEventHandler *h) {
  HandlerLock guard(&h->lock);
  if (!Side::handle(h)) {
    GCharPtr name(g_strdup_printf(Side::kNameFormat, h->app_name));
    Side::handle(h) = Side::open(name.get());
    if (Side::handle(h)) watch_exit();
  }
  if (!Side::table(h))
    Side::table(h) = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, [](gpointer r) {
      drop_reference(static_cast<typename Side::Record *>(r));
    });
}

template <class Side>
typename Side::Record *find_record(WYEventHandler *h, guint id) {
  return Side::table(h) ? static_cast<typename Side::Record *>(
                              g_hash_table_lookup(Side::table(h), GUINT_TO_POINTER(id)))
                        : nullptr;
}

template <class Side>
void add_record(WYEventHandler *h, guint id, typename Side::Record *record) {
  g_hash_table_insert(Side::table(h), GUINT_TO_POINTER(id), record);
  Side::count(h)++;
}

template <class Side>
gboolean remove_and_wait(WYEventHandler *h, guint id, GError **error) {
  HandlerLock guard(&h->lock);
  auto *handle = Side::handle(h);
  if (!handle) {
    WY_DEBUG("%s(%u): %s", Side::kRemoval, id, Side::kNoHandle);
    return fail(error, Side::kCode, Side::kNoHandle);
  }
  if (!Side::request_removal(handle, id, h)) return fail(error, Side::kCode, Side::kRefused);
  typename Side::Record *found = find_record<Side>(h, id);
  if (!found) return TRUE;
  begin_end(found);
  std::unique_ptr<typename Side::Record, DropReference<typename Side::Record>> record(
      add_reference(found));
  // The confirmation needs `lock`; from here on only the wait mutex is held.
  guard.unlock();
  if (may_wait()) {
    const gint64 deadline = g_get_monotonic_time() + kConfirmationWait;
    wait_confirmed<Side>(h, &found, 1, deadline);
    wait_idle(found, deadline);
  }
  mark_ended(found);
  return TRUE;
}

template <class Side>
void confirm_removal(guint id, WYEventHandler *h, GError *error) {
  if (error) g_error_free(error);
  bool last;
  Detached<Side> closing;
  gpointer stolen = nullptr;
  {
    HandlerLock guard(&h->lock);
    if (Side::table(h))
      g_hash_table_steal_extended(Side::table(h), GUINT_TO_POINTER(id), nullptr, &stolen);
    guint &count = Side::count(h);
    if (count > 0) count--;
    if (count == 0) closing = detach_side<Side>(h);
    // Last, so that the waiter finds the handler as this confirmation leaves it.
    if (stolen) {
      auto *r = static_cast<typename Side::Record *>(stolen);
      // A draining record is ended by its waiter, once its context has run.
      if (!draining(r)) mark_ended(r);
      mark_confirmed<Side>(h, r, true);
    }
    last = claim_release(h);
  }
  closing.close();
  if (last) destroy_handler(h);
}

template <class Side>
void teardown(WYEventHandler *h) {
  std::vector<typename Side::Record *> records;
  std::vector<guint> unknown;
  {
    HandlerLock guard(&h->lock);
    end_all<Side>(h, records, unknown);
  }
  confirm_unknown<Side>(h, unknown);
  wait_and_drop<Side>(h, records, g_get_monotonic_time() + kConfirmationWait);
}

void end_send(WYEventHandler *h) {
  GSList *closing = nullptr;
  bool last;
  {
    HandlerLock guard(&h->lock);
    Handler *record = handler_of(h);
    if (--record->sends_in_flight == 0) closing = std::exchange(record->closing_producers, nullptr);
    last = claim_release(h);
  }
  for (GSList *l = closing; l; l = l->next)
    DeclarationSide::close(static_cast<EventProducer *>(l->data));
  g_slist_free(closing);
  if (last) destroy_handler(h);
}

// Both sides of each.
#define WY_HANDLER_SIDE(Side)                                                  \
  template void open_side<Side>(WYEventHandler *);                             \
  template Side::Record *find_record<Side>(WYEventHandler *, guint);           \
  template void add_record<Side>(WYEventHandler *, guint, Side::Record *);     \
  template gboolean remove_and_wait<Side>(WYEventHandler *, guint, GError **); \
  template void confirm_removal<Side>(guint, WYEventHandler *, GError *);      \
  template void teardown<Side>(WYEventHandler *);
WY_HANDLER_SIDE(DeclarationSide)
WY_HANDLER_SIDE(SubscriptionSide)
#undef WY_HANDLER_SIDE

}  // namespace wy::handler
