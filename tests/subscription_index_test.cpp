// The broker core's subscription index: which subscriptions an event is
// tested against, beside what a test of every subscription would find.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>

#include "core.h"

namespace {

using evs::Subscription;
using evs::SubscriptionIndex;
using Entry = SubscribeExpression::Entry;

// One key of a test event with its value; make_schema leaves text unread, make_event turns it into
// the value.
struct Key {
  const char *name;
  const char *name_space;  // nullptr: none
  std::string text;
};

std::shared_ptr<evs::Schema> make_schema(const std::vector<Key> &keys) {
  auto schema = std::make_shared<evs::Schema>();
  for (const Key &k : keys) {
    evs::KeySpec shape;
    shape.set_name(k.name);
    shape.set_name_space(k.name_space);
    shape.type = EVENT_TYPE_STRING;
    schema->keys.push_back(shape);
  }
  // Runs once the keys are complete, since the names are indexed from the list as it stands.
  schema->index_names();
  return schema;
}

ServiceEvent make_event(const std::vector<Key> &keys) {
  ServiceEvent event;
  event.schema = make_schema(keys);
  // Values are matched to keys by position: values[i] belongs to schema->keys[i], so both loops
  // must follow the same order.
  for (const Key &k : keys) event.values.emplace_back(k.text);
  return event;
}

// What the index proposes for the event, before the filters themselves are tested. With keys, what
// was found for the schema is carried from one call to the next; the same object must then stay
// with the same schema.
std::vector<const Subscription *> candidates(const SubscriptionIndex &index,
                                             const ServiceEvent &event,
                                             SubscriptionIndex::SchemaKeys *keys = nullptr) {
  evs::EventTexts texts(event);
  std::vector<const Subscription *> out;
  index.candidates(event, texts, out, keys);
  return out;
}

// A filter on two texts: Source is "camera" in all of them, Label is the caller's. The order of
// the two entries varies so that the index can't pass by relying on the first one.
std::unique_ptr<Subscription> labelled(guint id, const std::string &label, bool source_first) {
  auto s = std::make_unique<Subscription>();
  s->id = id;
  Entry source{"Source", std::nullopt, std::string("camera")};
  Entry name{"Label", std::nullopt, label};
  s->entries = source_first ? std::vector<Entry>{source, name} : std::vector<Entry>{name, source};
  return s;
}

// Filters sharing a value are tested only by events with one of their other
// values, however early they came: also after most of them went and others
// came, and whichever entry they list first.
TEST(SubscriptionIndex, FiltersSharingAValueAreTestedOnlyByTheirRareValue) {
  SubscriptionIndex index;
  std::vector<std::unique_ptr<Subscription>> subs;
  auto add = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      // Ids divisible by 3 list Label first, the others Source: 6 starts with Label, 7 with
      // Source.
      subs.push_back(labelled(static_cast<guint>(i), "cam-" + std::to_string(i), i % 3 != 0));
      index.add(subs.back().get());
    }
  };
  const ServiceEvent front =
      make_event({{"Source", nullptr, "camera"}, {"Label", nullptr, "Front"}});
  const ServiceEvent cam7 =
      make_event({{"Label", nullptr, "cam-7"}, {"Source", nullptr, "camera"}});
  add(0, 1000);
  // All 1000 filters share "camera" with this event, yet none may be proposed, because no filter
  // has the label "Front".
  EXPECT_TRUE(candidates(index, front).empty());
  ASSERT_EQ(candidates(index, cam7).size(), 1u);
  EXPECT_EQ(candidates(index, cam7)[0]->id, 7u);
  // Removed from the index before resize destroys them, as the index was given plain pointers. Ids
  // 0 to 7 stay, so cam-7 must still be found among the 100 newcomers.
  for (std::size_t i = 8; i < subs.size(); ++i) index.remove(subs[i].get());
  subs.resize(8);
  add(1000, 1100);
  EXPECT_TRUE(candidates(index, front).empty());
  ASSERT_EQ(candidates(index, cam7).size(), 1u);
  for (auto &s : subs) index.remove(s.get());
  EXPECT_TRUE(candidates(index, cam7).empty());
}

// The full test of one filter, used both on the proposed subscriptions and, as the reference, on
// all live ones.
bool matches(const Subscription &s, const ServiceEvent &event) {
  evs::EventTexts texts(event);
  return evs::matches(s.entries, event, texts);
}

// Random subscriptions over a few keys, namespaces and texts come and go,
// now and then all of them; every event is tested against each matching one
// exactly once, also through the keys its schema found in earlier sends.
TEST(SubscriptionIndex, FindsEveryMatchOnceWhileSubscriptionsComeAndGo) {
  const char *names[] = {"a", "b", "c", "d"};
  const char *spaces[] = {nullptr, "n"};
  // A fixed seed repeats the same sequence, so a failing step number can be reached again.
  std::mt19937 random(7);
  // A number from 0 to n - 1; n must not be 0.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  auto text = [&] { return std::to_string(pick(3)); };
  // The schema and the keys found for it live together across sends, so later steps use them after
  // the index has changed.
  struct Sender {
    std::shared_ptr<evs::Schema> schema;
    SubscriptionIndex::SchemaKeys keys;
  };
  std::vector<Sender> senders;
  for (int i = 0; i < 6; ++i) {
    std::vector<Key> keys;
    for (const char *name : names)
      if (pick(3)) keys.push_back({name, spaces[pick(2)], ""});
    std::shuffle(keys.begin(), keys.end(), random);
    senders.push_back({make_schema(keys), {}});
  }
  SubscriptionIndex index;
  std::vector<std::unique_ptr<Subscription>> live;
  guint next = 0;
  for (int step = 0; step < 30000; ++step) {
    // Steps 2999, 5999 and so on empty the index. 5999 is also a multiple of 7, so that step sends
    // an event with no subscription left.
    if (step % 3000 == 2999) {
      for (auto &s : live) index.remove(s.get());
      live.clear();
    } else if (live.empty() || pick(5) < 3) {
      auto s = std::make_unique<Subscription>();
      s->id = ++next;
      // Zero to three entries; with none the filter has no condition. Names may repeat within one
      // filter.
      for (int e = pick(4); e > 0; --e) {
        Entry entry{names[pick(4)], std::nullopt, std::nullopt};
        // Three in four entries ask for a text, and one in three names a namespace, either "n" or
        // the empty one; the rest leave it open.
        if (pick(4)) entry.text = text();
        if (!pick(3)) entry.name_space = pick(2) ? "n" : "";
        s->entries.push_back(entry);
      }
      index.add(s.get());
      live.push_back(std::move(s));
    } else {
      // Swapping a random one to the back lets pop_back drop it. The index lets go of it first,
      // while the object still exists.
      std::swap(live[static_cast<std::size_t>(pick(static_cast<int>(live.size())))], live.back());
      index.remove(live.back().get());
      live.pop_back();
    }
    if (step % 7) continue;
    Sender &sender = senders[static_cast<std::size_t>(pick(static_cast<int>(senders.size())))];
    ServiceEvent event;
    event.schema = sender.schema;
    for (std::size_t k = 0; k < sender.schema->keys.size(); ++k) event.values.emplace_back(text());
    std::vector<const Subscription *> found = candidates(index, event, &sender.keys);
    std::set<const Subscription *> distinct(found.begin(), found.end());
    // A subscription proposed twice would make the set smaller than the list.
    ASSERT_EQ(distinct.size(), found.size()) << "at step " << step;
    std::set<guint> tested, expected;
    for (const Subscription *s : found)
      if (matches(*s, event)) tested.insert(s->id);
    for (const auto &s : live)
      if (matches(*s, event)) expected.insert(s->id);
    // Proposals that don't match are allowed and were filtered out above; a missing match is not.
    // Ids come from ++next, so equal id sets mean equal subscriptions.
    ASSERT_EQ(tested, expected) << "at step " << step;
  }
}

}  // namespace
