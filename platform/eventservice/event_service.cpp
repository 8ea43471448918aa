// Declarations, subscribe expressions and service events: the objects a client
// builds and reads on its own thread. The broker that carries them between
// producers and consumers is in broker.cpp.
#include <langinfo.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "service_private.h"

namespace evs {

// p points at the value itself, and for a string at its characters, not at a pointer to them; it
// must not be null. A boolean is read as a gint32. A code without a case of its own is taken as 8
// raw bytes, copied with memcpy so that p need not be aligned for them.
Value read_value(guint type_code, gconstpointer p) {
  switch (type_code) {
    case EVENT_TYPE_INT:
    case EVENT_TYPE_BOOL: return *static_cast<const gint32 *>(p);
    case EVENT_TYPE_DOUBLE: return *static_cast<const gdouble *>(p);
    case EVENT_TYPE_STRING: return std::string(static_cast<const gchar *>(p));
  }
  std::uint64_t raw;
  std::memcpy(&raw, p, sizeof raw);
  return raw;
}

// out must have room for 8 bytes whatever the type. Zeroing them first means that a gint32 leaves
// no stray bytes behind it and a missing value reads as 0 or a NULL string. A string is written as
// a pointer into value, so it is good only until that value is changed or freed.
void write_value(const Value &value, gpointer out) noexcept {
  std::memset(out, 0, 8);
  std::visit(
      [out]<class T>(const T &v) {
        if constexpr (std::is_same_v<T, std::string>) {
          const gchar *s = v.c_str();
          std::memcpy(out, &s, sizeof s);
        } else if constexpr (!std::is_same_v<T, std::monostate>) {
          static_assert(sizeof(T) <= 8);
          std::memcpy(out, &v, sizeof v);
        }
      },
      value);
}

void now(glong *seconds, glong *microseconds) noexcept {
  gint64 t = g_get_real_time();
  *seconds = static_cast<glong>(t / G_USEC_PER_SEC);
  *microseconds = static_cast<glong>(t % G_USEC_PER_SEC);
}

namespace {

// "%lf" without printf: six decimals, and the locale's radix character where
// printf would put its own.
std::string double_text(gdouble d) {
  std::string_view radix = nl_langinfo(RADIXCHAR);
  if (radix.empty() || radix.size() > 8) radix = ".";
  std::array<char, 512> buf;  // the largest double takes 316
  char *const last = buf.data() + buf.size();
  // When d * 1e6 rounds to an integer below 2^51, the exact product lies
  // within a quarter of it, so that integer is what six decimals show. Most
  // values take this road; the others are converted exactly.
  gdouble scaled = d * 1e6;
  // 2.5 gives 2500000 and takes this path; 0.1234567 gives about 123456.7, which is no integer,
  // and goes to the exact conversion. So do infinities and NaN, which fail the first comparison.
  if (std::fabs(scaled) < 0x1p51 && scaled == std::trunc(scaled)) {
    // The digits go to the end of buf, then the radix moves in before the last six.
    std::array<char, 24> digits;
    char *end = std::to_chars(digits.data(), digits.data() + digits.size(),
                              static_cast<std::uint64_t>(std::fabs(scaled)))
                    .ptr;
    std::string_view n(digits.data(), static_cast<std::size_t>(end - digits.data()));
    char *p = buf.data();
    // signbit() rather than d < 0, so that negative zero comes out as -0.000000, like printf.
    if (std::signbit(d)) *p++ = '-';
    // The number of digits before the radix. 2500000 has 7 digits, so 1 is whole: 2, radix,
    // 500000. 50000 (from 0.05) has 5, so none is: a 0 goes in front of the radix and one more
    // fills the decimals up to six, giving 0.050000.
    std::size_t whole = n.size() > 6 ? n.size() - 6 : 0;
    p = whole ? std::copy_n(n.data(), whole, p) : (*p = '0', p + 1);
    p = std::copy(radix.begin(), radix.end(), p);
    p = std::fill_n(p, 6 - (n.size() - whole), '0');
    p = std::copy(n.begin() + static_cast<std::ptrdiff_t>(whole), n.end(), p);
    return std::string(buf.data(), p);
  }
  char *end = std::to_chars(buf.data(), last, d, std::chars_format::fixed, 6).ptr;
  std::string text(buf.data(), end);
  if (radix != ".") {
    if (auto dot = text.find('.'); dot != std::string::npos) text.replace(dot, 1, radix);
  }
  return text;
}

std::string integer_text(gint32 i) {
  std::array<char, 16> buf;
  return std::string(buf.data(), std::to_chars(buf.data(), buf.data() + buf.size(), i).ptr);
}

}  // namespace

// Gives the text that an entry's value is compared with. A string is viewed in place; a number is
// formatted on first use and kept in slot(index), so that further entries asking for it do not
// format it again. The view is good while the event and this object stand unchanged. A missing
// value, or a raw one of another type, has no text.
std::optional<std::string_view> EventTexts::at(std::size_t index) {
  const Value &value = event_.values[index];
  if (const auto *s = std::get_if<std::string>(&value)) return *s;
  if (!std::holds_alternative<gint32>(value) && !std::holds_alternative<gdouble>(value))
    return std::nullopt;
  std::optional<std::string> &text = slot(index);
  if (!text) {
    // Integers and booleans are both held as gint32, so the schema's type tells them apart: a held
    // 5 reads 5 as an integer but 1 as a boolean.
    if (const auto *d = std::get_if<gdouble>(&value))
      text = double_text(*d);
    else if (event_.schema->keys[index].type == EVENT_TYPE_BOOL)
      text = std::get<gint32>(value) ? "1" : "0";
    else
      text = integer_text(std::get<gint32>(value));
  }
  return *text;
}

// True when each entry finds a key of the event that fits it; without entries any event matches.
// An entry without a text asks only that the key be there, even if it has no value.
bool matches(const std::vector<SubscribeExpression::Entry> &entries, const ServiceEvent &event,
             EventTexts &texts) {
  const Schema &schema = *event.schema;
  const auto &keys = schema.keys;
  auto fits = [&](const SubscribeExpression::Entry &e, std::size_t i) {
    // The text comes last, as it may have to be formatted. A value without text compares as
    // nullopt, which differs from every string, the empty one included.
    return (!e.name_space || name_space_view(keys[i]) == *e.name_space) &&
           (!e.text || texts.at(i) == std::string_view(*e.text));
  };
  if (!schema.positions.empty()) {
    // Names are distinct: each entry has at most one key to try.
    return std::all_of(entries.begin(), entries.end(), [&](const SubscribeExpression::Entry &e) {
      auto it = schema.positions.find(e.key);
      return it != schema.positions.end() && fits(e, it->second);
    });
  }
  return std::all_of(entries.begin(), entries.end(), [&](const SubscribeExpression::Entry &e) {
    // An event built up from event_service_event_new() has no positions and may repeat a name, so
    // a mismatch moves on to the next key. With id=1 and id=2 in the event, an entry asking for
    // id=2 fails on the first and fits the second.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].name != e.key) continue;
      if (e.name_space && name_space_view(keys[i]) != *e.name_space) continue;
      if (e.text && texts.at(i) != std::string_view(*e.text)) continue;
      return true;
    }
    return false;
  });
}

namespace {

template <class T>
T *make_handle() {
  return std::make_unique<T>().release();
}
template <class T>
void free_handle(T *p) noexcept {
  std::unique_ptr<T> owned(p);
}

// The declaration's key named key, or NULL when the declaration or the key is
// missing.
EventDeclaration::Key *declared_key(EventDeclaration *declaration, const gchar *key) noexcept {
  return declaration && key ? declaration->find(key) : nullptr;
}

gboolean add_key(EventDeclaration *declaration, const gchar *key, guint type_code,
                 gconstpointer value) {
  // The type code is checked before read_value() uses it to decide how value is read. A name
  // already declared is refused and the first key left as it is, which keeps names distinct for
  // positions. A null value declares the key without one.
  if (!declaration || !key || !*key || !evs::known_type_code(type_code) || declaration->find(key))
    return FALSE;
  EventDeclaration::Key k;
  k.shape.set_name(key);
  k.shape.type = type_code;
  if (value) k.value = read_value(type_code, value);
  declaration->add(std::move(k));
  return TRUE;
}

// The shared bounds check of the getters by index. event_get_typed_value_at() relies on it for
// values as well, so keys and values must have the same length.
const KeySpec *key_at(const ServiceEvent *event, guint index) noexcept {
  return event && index < event->schema->keys.size() ? &event->schema->keys[index] : nullptr;
}

const gchar *c_str(const std::optional<std::string> &s) noexcept {
  return s ? s->c_str() : nullptr;
}

}  // namespace
}  // namespace evs

using evs::refused;

// The pointer goes into keys and may be lost at the next add(), which can move the vector's
// elements.
EventDeclaration::Key *EventDeclaration::find(std::string_view name) noexcept {
  auto it = positions.find(name);
  return it == positions.end() ? nullptr : &keys[it->second];
}

void EventDeclaration::add(Key key) {
  // The index is the size before the push, and the name is read before key is moved. The caller
  // must have made sure that the name is new: emplace() keeps an existing entry, so find() would
  // not reach a second key of that name.
  positions.emplace(*key.shape.name, keys.size());
  keys.push_back(std::move(key));
}

// The values are copied, so a receiver may change or free its event without touching another's,
// while the schema is shared. The producer and the declaration are left out, so the copy does not
// pass for an event of that producer.
std::unique_ptr<ServiceEvent> ServiceEvent::delivered_copy(guint op) const {
  auto copy = std::make_unique<ServiceEvent>();
  copy->schema = schema;
  copy->values = values;
  copy->seconds = seconds;
  copy->microseconds = microseconds;
  copy->operation = op;
  return copy;
}

extern "C" GQuark event_error_quark(void) noexcept {
  return g_quark_from_static_string("event-error-quark");
}

// Declarations.

extern "C" EventDeclaration *event_declaration_new(guint flags) noexcept {
  (void)flags;  // no flag changes anything in this service
  if (refused(__func__)) return nullptr;
  // noexcept here and on the other C functions means that a failed allocation ends the process
  // instead of throwing into a C caller.
  return evs::make_handle<EventDeclaration>();
}

extern "C" void event_declaration_free(EventDeclaration *declaration) noexcept {
  evs::free_handle(declaration);
}

extern "C" gboolean event_declaration_add_key(EventDeclaration *declaration, const gchar *key,
                                              guint type_code) noexcept {
  if (refused(__func__)) return FALSE;
  return evs::add_key(declaration, key, type_code, nullptr);
}

extern "C" gboolean event_declaration_add_key_value(EventDeclaration *declaration, const gchar *key,
                                                    gconstpointer value, guint type_code) noexcept {
  // A null value is refused here because add_key() would take it to mean a key without one.
  if (refused(__func__) || !value) return FALSE;
  return evs::add_key(declaration, key, type_code, value);
}

extern "C" gboolean event_declaration_set_name_space(EventDeclaration *declaration,
                                                     const gchar *key,
                                                     const gchar *name_space) noexcept {
  if (refused(__func__)) return FALSE;
  EventDeclaration::Key *k = evs::declared_key(declaration, key);
  if (!k) return FALSE;
  k->shape.set_name_space(name_space);
  return TRUE;
}

extern "C" gboolean event_declaration_add_key_tag(EventDeclaration *declaration, const gchar *key,
                                                  const gchar *tag) noexcept {
  if (refused(__func__)) return FALSE;
  EventDeclaration::Key *k = evs::declared_key(declaration, key);
  if (!k || !tag) return FALSE;
  auto &tags = k->shape.tags;
  if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.emplace_back(tag);
  return TRUE;
}

extern "C" gboolean event_declaration_set_nice_names(EventDeclaration *declaration,
                                                     const gchar *key, const gchar *key_nice_name,
                                                     const gchar *value_nice_name) noexcept {
  if (refused(__func__)) return FALSE;
  EventDeclaration::Key *k = evs::declared_key(declaration, key);
  if (!k) return FALSE;
  // Both names are replaced on each call, so passing NULL for one clears what an earlier call set.
  auto optional = [](const gchar *s) { return s ? std::optional<std::string>(s) : std::nullopt; };
  k->shape.key_nice_name = optional(key_nice_name);
  k->shape.value_nice_name = optional(value_nice_name);
  return TRUE;
}

extern "C" gboolean event_declaration_set_property(EventDeclaration *declaration, const gchar *key,
                                                   EventPropertyFunc callback,
                                                   gpointer user_data) noexcept {
  if (refused(__func__)) return FALSE;
  EventDeclaration::Key *k = evs::declared_key(declaration, key);
  if (!k || !callback) return FALSE;
  k->property = evs::Property{callback, user_data};
  return TRUE;
}

extern "C" gboolean event_declaration_set_instance_key(EventDeclaration *declaration,
                                                       const gchar *key) noexcept {
  if (refused(__func__)) return FALSE;
  EventDeclaration::Key *k = evs::declared_key(declaration, key);
  if (!k) return FALSE;
  k->instance = true;
  return TRUE;
}

extern "C" gboolean event_declaration_set_state_callback(EventDeclaration *declaration,
                                                         EventStateFunc callback,
                                                         gpointer user_data) noexcept {
  if (refused(__func__) || !declaration || !callback) return FALSE;
  declaration->state = {callback, user_data};
  return TRUE;
}

extern "C" guint64 event_state_answer_get_taken(const EventStateAnswer *answer) noexcept {
  return answer ? answer->taken : 0;
}

extern "C" ServiceEvent *event_state_answer_add(EventStateAnswer *answer) noexcept {
  if (!answer || !answer->prepare) return nullptr;
  // The answer owns the event; the caller fills it through the returned pointer and must not free
  // it. The pointer stays good over later additions, as the vector holds pointers, not the events.
  answer->events.push_back(answer->prepare());
  return answer->events.back().get();
}

// Service events.

extern "C" gboolean event_set_value(ServiceEvent *event, const gchar *key, gconstpointer value,
                                    gint value_type) noexcept {
  if (refused(__func__) || !event || !key || !value) return FALSE;
  const evs::Schema &schema = *event->schema;
  const std::size_t at = schema.position(key);
  if (at == schema.keys.size()) return FALSE;
  const evs::KeySpec &k = schema.keys[at];
  // The type must fit exactly, with no conversion: read_value() reads the memory behind value as
  // the key's type, so an integer passed for a double key would be read at the wrong size.
  if (k.type != evs::service_code_of_value_type(value_type)) return FALSE;
  // A string over a string keeps its room, which a prepared event's declared
  // value of the key often has enough of.
  auto *held = std::get_if<std::string>(&event->values[at]);
  if (held && k.type == EVENT_TYPE_STRING)
    held->assign(static_cast<const gchar *>(value));
  else
    event->values[at] = evs::read_value(k.type, value);
  return TRUE;
}

extern "C" void event_set_timestamp(ServiceEvent *event, glong seconds,
                                    glong microseconds) noexcept {
  if (!event) return;
  event->seconds = seconds;
  event->microseconds = microseconds;
}

extern "C" void event_free(ServiceEvent *event) noexcept {
  evs::free_handle(event);
}

extern "C" guint event_get_key_count(const ServiceEvent *event) noexcept {
  return event ? static_cast<guint>(event->schema->keys.size()) : 0;
}

extern "C" const gchar *event_get_key_at(const ServiceEvent *event, guint index) noexcept {
  const evs::KeySpec *k = evs::key_at(event, index);
  return k ? evs::c_str(k->name) : nullptr;
}

extern "C" const gchar *event_get_name_space_at(const ServiceEvent *event, guint index) noexcept {
  const evs::KeySpec *k = evs::key_at(event, index);
  return k ? evs::c_str(k->name_space) : nullptr;
}

extern "C" guint event_get_type_at(const ServiceEvent *event, guint index) noexcept {
  const evs::KeySpec *k = evs::key_at(event, index);
  return k ? k->type : 0;
}

extern "C" gboolean event_has_tag_at(const ServiceEvent *event, guint index,
                                     const gchar *tag) noexcept {
  const evs::KeySpec *k = evs::key_at(event, index);
  return k && tag && std::find(k->tags.begin(), k->tags.end(), tag) != k->tags.end();
}

extern "C" gboolean event_get_typed_value_at(const ServiceEvent *event, guint index,
                                             gpointer value) noexcept {
  // A key without a value still returns TRUE, with 8 zero bytes written. The buffer needs 8 bytes
  // even for an integer, and a string comes back as a pointer to characters the event still owns.
  if (!evs::key_at(event, index) || !value) return FALSE;
  evs::write_value(event->values[index], value);
  return TRUE;
}

extern "C" guint event_get_operation(const ServiceEvent *event) noexcept {
  return event ? event->operation : guint{EVENT_OPERATION_NONE};
}

extern "C" const gchar *event_get_producer_name(const ServiceEvent *event) noexcept {
  return event && event->schema->origin ? event->schema->origin->name.c_str() : nullptr;
}

extern "C" guint event_get_producer_pid(const ServiceEvent *event) noexcept {
  return event && event->schema->origin ? event->schema->origin->pid : 0;
}

// GLib has deprecated GTimeVal, which this function has to return, so the warnings are turned off
// around it alone.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
extern "C" GTimeVal event_get_timestamp(const ServiceEvent *event) noexcept {
  GTimeVal t = {0, 0};
  if (event) {
    t.tv_sec = event->seconds;
    t.tv_usec = event->microseconds;
  }
  return t;
}
G_GNUC_END_IGNORE_DEPRECATIONS

// Subscribe expressions.

extern "C" SubscribeExpression *subscribe_expression_new(void) noexcept {
  if (refused(__func__)) return nullptr;
  return evs::make_handle<SubscribeExpression>();
}

extern "C" void subscribe_expression_free(SubscribeExpression *expression) noexcept {
  evs::free_handle(expression);
}

extern "C" gboolean subscribe_expression_add_key(SubscribeExpression *expression,
                                                 const gchar *key) noexcept {
  if (refused(__func__) || !expression || !key || !*key) return FALSE;
  // Repeated keys are accepted, and each entry has to be met. The two empty fields accept any
  // namespace and any value.
  expression->entries.push_back({key, std::nullopt, std::nullopt});
  return TRUE;
}

extern "C" gboolean subscribe_expression_add_key_value(SubscribeExpression *expression,
                                                       const gchar *key,
                                                       const gchar *value) noexcept {
  if (refused(__func__) || !expression || !key || !*key || !value) return FALSE;
  // The value is compared as text, in the form EventTexts::at() gives: a double of 2.5 needs
  // 2.500000 with the locale's radix character, a true boolean needs 1.
  expression->entries.push_back({key, std::nullopt, std::string(value)});
  return TRUE;
}

// Applies to the latest entry of that key, so that one key name may be asked
// for under two namespaces.
extern "C" gboolean subscribe_expression_set_name_space(SubscribeExpression *expression,
                                                        const gchar *key,
                                                        const gchar *name_space) noexcept {
  if (refused(__func__) || !expression || !key) return FALSE;
  auto &entries = expression->entries;
  // Searched from the back. Adding id, setting namespace a, adding id again and setting b
  // therefore gives one entry for each; setting both after the two additions would change the
  // second entry twice.
  auto it = std::find_if(entries.rbegin(), entries.rend(),
                         [key](const SubscribeExpression::Entry &e) { return e.key == key; });
  if (it == entries.rend()) return FALSE;
  it->name_space = name_space ? std::optional<std::string>(name_space) : std::nullopt;
  return TRUE;
}

extern "C" gboolean subscribe_expression_matches(const SubscribeExpression *expression,
                                                 const ServiceEvent *event) noexcept {
  if (!expression || !event) return FALSE;
  evs::EventTexts texts(*event);
  return evs::matches(expression->entries, *event, texts);
}

// Events built directly, for tests and fuzzing.

extern "C" ServiceEvent *event_service_event_new(glong seconds, glong microseconds) noexcept {
  ServiceEvent *event = evs::make_handle<ServiceEvent>();
  // The getters use schema without a null check, so even an event without keys needs one.
  event->schema = std::make_shared<evs::Schema>();
  event_set_timestamp(event, seconds, microseconds);
  return event;
}

extern "C" void event_service_event_append(ServiceEvent *event, const gchar *name_space,
                                           const gchar *key, guint type_code, gconstpointer value,
                                           const gchar *const *tags) noexcept {
  if (!event) return;
  // A schema shared with a declaration or another event is never changed.
  if (event->schema.use_count() != 1) event->schema = std::make_shared<evs::Schema>(*event->schema);
  evs::KeySpec k;
  k.set_name(key);
  k.set_name_space(name_space);
  k.type = type_code;
  for (const gchar *const *t = tags; t && *t; ++t) k.tags.emplace_back(*t);
  // Keys and values grow together, one index serving both. Unlike in add_key(), a repeated name is
  // accepted. A null value is stored as empty and later reads as 8 zero bytes.
  event->schema->keys.push_back(std::move(k));
  event->values.push_back(value ? evs::read_value(type_code, value) : evs::Value());
}
