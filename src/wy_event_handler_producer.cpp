// The producer side of a handler: declarations, the state they answer with,
// and sends, kept in order per stateful declaration.
#include <string>
#include <type_traits>
#include <utility>

#include "value_type.h"
#include "wy_event_handler_private.h"
#include "wy_event_key_value_set_private.h"

namespace wy::handler {

namespace {

using ListPtr = std::unique_ptr<GList, Deleter<g_list_free>>;

constexpr const gchar kUnsetValues[] = "One or more keys have unset values";

// The service's state request: every instance, in the order first seen. May
// run on any thread (a read of the state) besides the service's.
void answer_state(EventStateAnswer *answer, gpointer details) noexcept {
  InServiceCallback in_callback;
  auto *d = static_cast<DeclarationDetails *>(details);
  Declaration *record = declaration_of(d);
  DeclarationRef held;
  {
    HandlerLock guard(&d->handler->lock);
    if (ended(record)) return;
    held.reset(add_reference(record));
  }
  // The sends the service had taken when it asked become the state first, so
  // that no one who came after one of them is handed the state from before
  // it. They are past the service, so this is short.
  {
    const guint64 taken = event_state_answer_get_taken(answer);
    WaitLock turn(&record->send_mutex);
    const gint64 deadline = g_get_monotonic_time() + kConfirmationWait;
    while (record->sends_taken < taken && turn.wait_until(&record->send_cond, deadline)) {
    }
  }
  HandlerLock guard(&d->handler->lock);
  if (ended(record)) return;
  record->instances->for_each([&](const SentValues *state) {
    if (ServiceEvent *event = event_state_answer_add(answer))
      fill_state(event, d->key_value_set, state);
  });
}

// Tells the service which keys tell the instances apart and that the record's
// instances answer its state requests.
gboolean declare_instances(EventDeclaration *declaration, Declaration *record, GError **error) {
  const WYEventKeyValueSet *set = record->details.key_value_set;
  if (!key_value_set_all_entries(set, [&](const NameSpaceKeyPair *pair, const ValueElement *e) {
        return !value_element_is_source(e) ||
               called("event_declaration_set_instance_key", pair->key,
                      event_declaration_set_instance_key(declaration, pair->key));
      }))
    return fail(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
                "Source keys not accepted as instance keys");
  if (!called("event_declaration_set_state_callback", 0u,
              event_declaration_set_state_callback(declaration, answer_state, &record->details)))
    return fail(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "State not accepted");
  record->instances = std::make_unique<StateInstances>(set).release();
  return TRUE;
}

// Whether every key of set has a value. One left without (updated with NULL)
// would go out as its type's default, or be refused for another reason.
bool all_values_set(const WYEventKeyValueSet *set) {
  return key_value_set_all_entries(
      set, [](const NameSpaceKeyPair *, const ValueElement *e) { return e->defined != FALSE; });
}

// Runs send once the sends that took an earlier ticket on the record have
// returned; without a record, at once. The wait is as long as those sends
// take at the service. One that waits there for room made by the service's
// callbacks holds up a send from inside such a callback until the service
// gives up on it (its own bound), as the callback cannot make the room.
template <class F>
gboolean send_in_turn(Declaration *record, guint64 ticket, F &&send) {
  static_assert(std::is_invocable_r_v<gboolean, F>);
  if (!record) return send();
  {
    WaitLock turn(&record->send_mutex);
    while (record->send_turn != ticket) turn.wait_until(&record->send_cond, G_MAXINT64);
  }
  const gboolean sent = send();
  WaitLock turn(&record->send_mutex);
  record->send_turn++;
  if (sent) record->sends_taken++;
  g_cond_broadcast(&record->send_cond);
  return sent;
}

// A send the service took: it is its instance's state now.
void commit_state(WYEventHandler *h, guint id, Declaration *record, std::string instance,
                  const WYEventKeyValueSet *sent) {
  bool forgot;
  {
    HandlerLock guard(&h->lock);
    if (ended(record)) return;
    forgot = record->instances->commit(std::move(instance), sent) && !record->warned_forgotten;
    if (forgot) record->warned_forgotten = TRUE;
  }
  if (forgot)
    g_warning(
        "Declaration %u has more than %d instances: the one changed longest ago is "
        "forgotten, and so will others be",
        id, WY_EVENT_MAX_STATE_INSTANCES);
}

}  // namespace

gboolean declare(WYEventHandler *h, const WYEventKeyValueSet *set, gboolean stateless,
                 guint *declaration_id, WYDeclarationCompleteCallback callback, gpointer user_data,
                 GError **error) {
  DeclarationPtr declaration(event_declaration_new(0));
  if (!key_value_set_all_entries(set, [&](const NameSpaceKeyPair *pair, const ValueElement *e) {
        return declare_key(declaration.get(), pair, e, stateless, error) != FALSE;
      }))
    return FALSE;

  // Held from opening the producer to entering the declaration, so that the
  // last confirmation of another declaration cannot close it in between.
  HandlerLock guard(&h->lock);
  open_side<DeclarationSide>(h);
  DeclarationRef record(new_declaration(h, set, TRUE, callback, user_data));
  DeclarationDetails *details = &record->details;

  bool has_state = false;
  if (!stateless &&
      !key_value_set_all_entries(set, [&](const NameSpaceKeyPair *pair, const ValueElement *e) {
        if (!value_element_is_data(e)) return true;
        if (called(
                "event_declaration_set_property", pair->key,
                event_declaration_set_property(declaration.get(), pair->key,
                                               wy_event_handler_declaration_callback, details))) {
          has_state = true;
          return true;
        }
        failf(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "Key not accepted as state: %s", pair->key);
        return false;
      }))
    return FALSE;
  if (has_state && !declare_instances(declaration.get(), record.get(), error)) return FALSE;

  const guint id = called(
      "event_producer_declare_and_notify", 0u,
      event_producer_declare_and_notify(h->producer, declaration.get(),
                                        wy_event_handler_declaration_complete_callback, details));
  if (id == 0) return unavailable_or(error, WY_EVENT_ERROR_GENERAL, "Failed to declare event");
  add_record<DeclarationSide>(h, id, record.release());
  *declaration_id = id;
  return TRUE;
}

gboolean declare_from_template(WYEventHandler *h, const gchar *template_name,
                               const WYEventKeyValueSet *set, guint *declaration_id,
                               WYDeclarationCompleteCallback callback, gpointer user_data,
                               GError **error) {
  // (key, value, type code) for every key; the strings and values stay the set's.
  ListPtr values;
  auto append = [&values](gpointer item) { values.reset(g_list_prepend(values.release(), item)); };
  if (!key_value_set_all_entries(set, [&](const NameSpaceKeyPair *pair, const ValueElement *e) {
        if (!e->defined) {
          failf(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "The value for key: %s is undefined",
                pair->key);
          return false;
        }
        const ValueTypeInfo *type = value_type_info(value_type_number(e->value_type));
        if (!type) {
          failf(error, WY_EVENT_ERROR_GENERAL, "Internal error, unrecognized value_type: %d",
                value_type_number(e->value_type));
          return false;
        }
        append(pair->key);
        append(const_cast<gpointer>(value_element_service_value(e)));
        append(GUINT_TO_POINTER(type->service_code));
        return true;
      }))
    return FALSE;
  values.reset(g_list_reverse(values.release()));

  HandlerLock guard(&h->lock);  // as in declare
  open_side<DeclarationSide>(h);
  DeclarationRef record(new_declaration(h, nullptr, FALSE, callback, user_data));
  const guint id =
      called("event_producer_register_and_notify_list", template_name,
             event_producer_register_and_notify_list(h->producer, template_name,
                                                     wy_event_handler_declaration_complete_callback,
                                                     &record->details, values.get()));
  *declaration_id = id;
  if (id == 0)
    return unavailable_or(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
                          "The supplied KeyValueSet does not match the template values");
  add_record<DeclarationSide>(h, id, record.release());
  return TRUE;
}

void complete_declaration(guint declaration_id, const DeclarationDetails *d) {
  const Declaration *record = declaration_of(d);
  if (record->in_handler) {
    // The declaring thread writes the caller's id under `lock` after the
    // service has the declaration: wait for that call to return, so that the
    // callback sees the id stored and does not race with the store.
    HandlerLock guard(&d->handler->lock);
    if (ended(record)) {
      WY_DEBUG("completion of ended declaration %u dropped", declaration_id);
      return;
    }
  }
  if (d->callback) d->callback(declaration_id, d->user_data);
}

void fill_latest_state(ServiceEvent *event, const DeclarationDetails *d) {
  if (!d->key_value_set) return;
  const Declaration *record = declaration_of(d);
  // The instance changed last, as a declaration with one state would have it.
  auto fill = [event, d, record] {
    fill_state(event, d->key_value_set, record->instances ? record->instances->latest() : nullptr);
  };
  // A record of its own has no handler whose sends write its set.
  if (!record->in_handler) return fill();
  // A send on another thread may be writing the stored set; an undeclare
  // ends the record under the same lock.
  HandlerLock guard(&d->handler->lock);
  if (ended(record)) {
    WY_DEBUG("state request of an ended declaration dropped");
    return;
  }
  fill();
}

gboolean send_event(WYEventHandler *h, guint declaration_id, const WYEvent *event, GError **error) {
  ServiceEventPtr prepared;
  EventProducer *producer;
  DeclarationRef ordered;  // a stateful declaration, whose sends keep their order
  guint64 ticket = 0;
  std::string instance;  // whose state the send changes
  {
    // Held while the record is used: a confirmation on the service's thread
    // could otherwise free it, and a state request could read the stored set
    // while it is being written.
    HandlerLock guard(&h->lock);
    producer = h->producer;
    if (!producer) return fail(error, WY_EVENT_ERROR_SEND, "No events have been declared");
    // An undeclared id whose confirmation is still to come is no longer ours
    // to send.
    Declaration *record = find_record<DeclarationSide>(h, declaration_id);
    if (!record || ended(record))
      return fail(error, WY_EVENT_ERROR_SEND, "No such event declaration");
    DeclarationDetails *details = &record->details;
    if (!all_values_set(event->key_value_set))
      return fail(error, WY_EVENT_ERROR_SEND, kUnsetValues);

    prepared.reset(called("event_producer_prepare_event", declaration_id,
                          event_producer_prepare_event(producer, declaration_id)));
    if (!prepared) return fail(error, WY_EVENT_ERROR_GENERAL, "Failed to send event");
    // What the instance's last send left, whose element texts were checked.
    const SentValues *known = nullptr;
    if (details->keeps_state && record->instances) {
      instance = record->instances->instance_of(event->key_value_set);
      known = record->instances->state_of(instance);
    }
    const gboolean filled =
        details->keeps_state
            ? put_declared_values(event->key_value_set, prepared.get(), details, error, known)
            : put_values(event->key_value_set, prepared.get(), error);
    if (!filled) return FALSE;
    event_set_timestamp(prepared.get(), event->time_stamp.tv_sec, event->time_stamp.tv_usec);
    handler_of(h)->sends_in_flight++;
    if (details->keeps_state) {
      ticket = record->send_ticket++;
      ordered.reset(add_reference(record));
    }
  }

  // Without `lock`: the service may wait here for room in its queue, and the
  // callbacks that make it may need `lock`.
  GError *service_error = nullptr;
  const gboolean sent = send_in_turn(ordered.get(), ticket, [&]() -> gboolean {
    // The service takes the prepared event over, so that it needs no copy
    // of its own to deliver.
    const gboolean taken =
        called("event_producer_send_event", declaration_id,
               event_producer_send_event_take(producer, prepared.release(), &service_error));
    // In turn, so that states are left in the order the service took them.
    if (taken && ordered && ordered->instances)
      commit_state(h, declaration_id, ordered.get(), std::move(instance), event->key_value_set);
    return taken;
  });
  end_send(h);
  ErrorPtr service_error_guard(service_error);
  if (sent) return TRUE;
  WY_DEBUG("send refused: %s", service_error ? service_error->message : "no reason given");
  if (g_error_matches(service_error, EVENT_ERROR, EVENT_ERROR_UNSET_VALUES))
    return fail(error, WY_EVENT_ERROR_SEND, kUnsetValues);
  if (g_error_matches(service_error, EVENT_ERROR, EVENT_ERROR_UNREACHABLE))
    return fail(error, WY_EVENT_ERROR_UNAVAILABLE, service_error->message);
  return fail(error, WY_EVENT_ERROR_SEND, "Failed to send event");
}

}  // namespace wy::handler
