// The frames between wyeventd and its clients (docs/protocol.md): a 4-byte
// little-endian length, then a GVariant "(uv)" in normal form: the kind and
// its body, whose type the kind fixes. Shared by the client back-end and the
// daemon. Never installed.
#pragma once

#include <string>
#include <string_view>

#include "service_private.h"

namespace evs::wire {

constexpr guint32 kVersion = 2;
constexpr std::size_t kMaxFrame = 1 << 20;  // body bytes
constexpr std::size_t kHeader = 4;

enum Kind : guint32 {
  // Client to daemon.
  kHello = 1,           // (uuay) version, pid, program name
  kDeclare = 2,         // (uuayba(ayayuaay)avau) id, producer, its name, stateful, keys, values,
                        // instance keys
  kUndeclare = 3,       // (uu) request, declaration; answered by a reply
  kSend = 4,            // (uxxav) declaration, seconds, microseconds, values
  kSubscribe = 5,       // (uua(aymaymay)) subscription, flags, entries
  kUnsubscribe = 6,     // (uu) request, subscription; answered by a reply
  kStateAnswer = 7,     // (uaav) request, each instance's values
  kTemplate = 8,        // (aya(ayayuaay)av) name, keys, values
  kClearTemplates = 9,  // ()
  kGetTemplate = 10,    // (uay) request, name
  kStatus = 11,         // (u) request
  kWatch = 12,          // (uuba(aymaymay)b) request, watch, filtered, entries, with state
  kUnwatch = 13,        // (u) watch
  kPing = 14,           // (u) request
  kReadState = 15,      // (ua(aymaymay)) request, entries; STATE_IS frames, then a reply
  // Daemon to client.
  kWelcome = 101,        // (ubay) version, accepted, why not
  kSchema = 102,         // (ua(ayayuaay)ayuuau) schema id, keys, producer name, pid,
                         // producer's declaration id, instance key positions
  kDeliver = 103,        // (uauuxxav) schema, subscriptions, operation, seconds, us, values
  kStateRequest = 104,   // (uuut) request, declaration, local subscription or 0, events taken
  kReply = 105,          // (ubay) request, accepted, why not
  kTemplateIs = 106,     // (uba(ayayuaay)av) request, found, keys, values
  kStatusIs = 107,       // (uuuuttt) request, clients, declarations, subscriptions, events, drops,
                         // refusals
  kWatchDeclared = 108,  // (uuayubuavay) watch, id, producer, pid, stateful, schema, values,
                         // program
  kWatchEnded = 109,     // (uuu) watch, id, reason
  kWatchEvent = 110,     // (uuxxav) watch, id (its schema), seconds, microseconds, values
  kBye = 111,            // () the daemon is ending
  kStateIs = 112,        // (uuxxav) read request, schema, seconds, microseconds, values
  kSchemaEnded = 113,    // (u) schema id: its declaration ended, no frame names it again
  kRefused = 114,        // (uuay) the kind refused (declare, subscribe), the client's id, why
  kWatchReplayed = 115,  // (u) watch: every live declaration was handed to it
};

// The body type each kind carries; NULL for an unknown kind.
const gchar *body_type(guint32 kind) noexcept;

// A frame ready to write: header and body.
std::string frame(guint32 kind, GVariant *body);

// Checks a received body (without the header): its size, that it is a
// "(uv)" in normal form and that the body has its kind's type. On success
// returns the kind and sets *body (owned by the caller); on failure returns 0
// and sets *why.
guint32 parse(const guint8 *data, std::size_t size, GVariant **body, std::string *why);

// Keys and values by position.
GVariant *keys(const Schema &schema);                // a(ayayuaay)
GVariant *values(const std::vector<Value> &values);  // av
// A schema from its keys; NULL and *why when a key is not one a declaration may hold.
std::shared_ptr<Schema> schema_of(GVariant *keys, std::string *why);
// Values fitting schema (unset values "()"); FALSE and *why when they do not fit.
bool values_of(GVariant *values, const Schema &schema, std::vector<Value> *out, std::string *why);

GVariant *entries(const std::vector<SubscribeExpression::Entry> &entries);  // a(aymaymay)
std::vector<SubscribeExpression::Entry> entries_of(GVariant *entries);

GVariant *bytes(std::string_view s);  // ay, nul-terminated
std::string text_of(GVariant *ay);

}  // namespace evs::wire
