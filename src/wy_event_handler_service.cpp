// Key-value sets into the event service's terms: declarations, event values,
// states and filter expressions.
#include "declared_set.h"
#include "value_type.h"
#include "wy_event_element_item_private.h"
#include "wy_event_handler_private.h"
#include "wy_event_key_value_set_private.h"

namespace wy::handler {

namespace {

// Translates one key of a filter set into the subscribe expression.
gboolean add_filter_key(SubscribeExpression *expression, const NameSpaceKeyPair *pair,
                        const ValueElement *element, GError **error) {
  // Three cases: an undefined element asks for the key alone, a defined plain value for the key
  // with that value, and a defined element tree is refused. So a key of type WY_VALUE_TYPE_ELEMENT
  // can be filtered on while it has no value.
  gboolean added;
  if (!element->defined) {
    added = called("subscribe_expression_add_key", pair->key,
                   subscribe_expression_add_key(expression, pair->key));
  } else if (value_type_number(element->value_type) == WY_VALUE_TYPE_ELEMENT) {
    return fail(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
                "Cannot subscribe to specific element items");
  } else {
    // The value goes over as text, with no type code beside it, unlike in declare_key. The text is
    // freed at the end of this branch, after the call has returned.
    GCharPtr text(value_element_to_string(element));
    added = called("subscribe_expression_add_key_value", pair->key,
                   subscribe_expression_add_key_value(expression, pair->key, text.get()));
  }
  if (!added)
    return failf(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "Could not add key: %s to subscription",
                 pair->key);
  // Comes after the add, since it refers to the key by name within the expression.
  called("subscribe_expression_set_name_space", pair->key,
         subscribe_expression_set_name_space(expression, pair->key, pair->name_space));
  return TRUE;
}

}  // namespace

// For use right after a failed service call: the caller's code and message stand unless the
// service reports itself unreachable. The declare functions return its result directly as their
// own failure.
gboolean unavailable_or(GError **error, WYEventErrorCode code, const gchar *message) noexcept {
  ErrorPtr why(event_service_take_error());
  // g_error_matches answers FALSE for NULL, so with no error recorded the caller's code and
  // message are used.
  if (g_error_matches(why.get(), EVENT_ERROR, EVENT_ERROR_UNREACHABLE))
    return fail(error, WY_EVENT_ERROR_UNAVAILABLE, why->message);
  return fail(error, code, message);
}

// Checks the element first, then adds the key, its name space, tags and nice names. A failure part
// way leaves the key half described in the declaration, so the caller must discard the
// declaration, as declare does.
gboolean declare_key(EventDeclaration *declaration, const NameSpaceKeyPair *pair,
                     const ValueElement *element, gboolean stateless, GError **error) {
  const gchar *key = pair->key;
  if (!element->defined && !stateless)
    return failf(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
                 "The value associated with key: %s is undefined. Events that aren't declared "
                 "stateless must not contain undefined values.",
                 key);
  // Looked up before the add because the service wants the type's service_code, with or without a
  // value.
  const ValueTypeInfo *type = value_type_info(value_type_number(element->value_type));
  if (!type)
    return failf(error, WY_EVENT_ERROR_GENERAL, "Internal error, unrecognized value type: %d",
                 value_type_number(element->value_type));
  if (!element_item_check_value(element->element_value, element->element_xml, key, error))
    return FALSE;

  // Data keys are declared without a value: their state comes from the
  // state requests.
  const gboolean added =
      element->defined && !element->is_data
          ? called("event_declaration_add_key_value", key,
                   event_declaration_add_key_value(
                       declaration, key, value_element_service_value(element), type->service_code))
          : called("event_declaration_add_key", key,
                   event_declaration_add_key(declaration, key, type->service_code));
  // Stop here: the name space, tags and nice names below are all attached to the key by name.
  if (!added)
    return failf(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "Declaration failed for key: %s", key);
  if (!called("event_declaration_set_name_space", key,
              event_declaration_set_name_space(declaration, key, pair->name_space)))
    return failf(error, WY_EVENT_ERROR_INVALID_ARGUMENT, "Invalid namespace: %s for key: %s",
                 pair->name_space, key);
  // Sets the error itself, so the callers below need just return FALSE.
  auto apply = [&](const gchar *tag) {
    return called("event_declaration_add_key_tag", tag,
                  event_declaration_add_key_tag(declaration, key, tag))
               ? TRUE
               : failf(error, WY_EVENT_ERROR_TAG, "Could not apply the tag %s to the key %s", tag,
                       key);
  };
  for (const GList *l = element->tags; l; l = l->next)
    if (!apply(static_cast<const gchar *>(l->data))) return FALSE;
  // Receivers know an element key by its tag, which an element declared
  // without a value does not carry.
  if (value_type_number(element->value_type) == WY_VALUE_TYPE_ELEMENT &&
      !value_element_has_tag(element, kTagElement) && !apply(kTagElement))
    return FALSE;
  // Either name may be NULL here. The result is dropped: a key counts as declared even if its nice
  // names are not taken.
  if (element->key_nice_name || element->value_nice_name)
    called("event_declaration_set_nice_names", key,
           event_declaration_set_nice_names(declaration, key, element->key_nice_name,
                                            element->value_nice_name));
  return TRUE;
}

gboolean set_event_value(ServiceEvent *event, const NameSpaceKeyPair *pair,
                         const ValueElement *element, GError **error, const SentValues *known,
                         bool check_tree) noexcept {
  const gchar *key = pair->key;
  if (!value_type_info(value_type_number(element->value_type)))
    return failf(error, WY_EVENT_ERROR_GENERAL, "Internal error, unrecognized value type: %d",
                 value_type_number(element->value_type));
  // The tree check is skipped when the caller vouches for the set (check_tree false) or when known
  // already holds this same text for the key. With check_tree true and known NULL, checked is
  // false and the check below runs.
  const bool checked = !check_tree || (known && element->element_value && element->element_xml &&
                                       known->holds_element_text(pair, element->element_xml));
  if (!checked &&
      !element_item_check_value(element->element_value, element->element_xml, key, error))
    return FALSE;
  if (!called("event_set_value", key,
              event_set_value(event, key, value_element_service_value(element),
                              value_type_number(element->value_type))))
    return fail(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
                "The supplied key does not exist, has not been assigned a value or has already "
                "been assigned a value");
  return TRUE;
}

// One refused value fails the whole put, and event may by then hold values of other keys. It must
// not be sent after that; send_event returns early and lets its prepared event go.
gboolean put_values(const WYEventKeyValueSet *set, ServiceEvent *event, GError **error,
                    const SentValues *known) {
  // Asked once for the whole set: if its trees were never doubted, check_trees is false and known
  // is not consulted.
  const bool check_trees = !key_value_set_trees_checked(set);
  return key_value_set_all_entries(
      set, [&](const NameSpaceKeyPair *pair, const ValueElement *element) {
        return set_event_value(event, pair, element, error, known, check_trees) != FALSE;
      });
}

gboolean put_declared_values(const WYEventKeyValueSet *set, ServiceEvent *event,
                             const DeclarationDetails *details, GError **error,
                             const SentValues *known) {
  // One lookup of each sent key serves the subset test and the update.
  DeclaredEntries declared(details->key_value_set, set);
  // A send may carry fewer keys than declared, but each must be declared with the same value type.
  // With a:int and b:string declared, {a:int} passes while {a:string} and {c:int} fail. Tested
  // before event receives a value.
  if (!declared.subset())
    return fail(error, WY_EVENT_ERROR_INVALID_ARGUMENT,
                "The supplied WYKeyvalueSet does not match the declared WYEventKeyValueSet");
  // The declared set stays as declared: what a send leaves becomes its
  // instance's state once the service has taken it.
  return put_values(set, event, error, known);
}

// Builds a state in two layers: the declared source and data values, then what the instance's last
// send left. With sent NULL the state is the declared values alone.
void fill_state(ServiceEvent *event, const WYEventKeyValueSet *declared, const SentValues *sent) {
  key_value_set_for_each_entry(declared, [event](NameSpaceKeyPair *pair, ValueElement *e) {
    // Other keys are left out of this layer. Errors are not reported, so a value that is refused
    // does not keep the remaining keys from being filled.
    if (value_element_is_source(e) || value_element_is_data(e))
      set_event_value(event, pair, e, nullptr);
  });
  if (sent) sent->put(event);
}

// Gives the caller ownership of the finished expression, or NULL with error set by add_filter_key.
// On failure the partly built expression is released here.
ExpressionPtr filter_expression(const WYEventKeyValueSet *key_value_set, GError **error) {
  ExpressionPtr expression(subscribe_expression_new());
  if (!key_value_set_all_entries(key_value_set,
                                 [&](const NameSpaceKeyPair *pair, const ValueElement *e) {
                                   return add_filter_key(expression.get(), pair, e, error) != FALSE;
                                 }))
    return nullptr;
  return expression;
}

}  // namespace wy::handler
