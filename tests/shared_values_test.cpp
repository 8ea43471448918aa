// The event service's shared value lists: copies of an event share one list
// until one of them is written to, and a write never reaches another copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_private.h"

namespace {

using evs::SharedValues;
using evs::Value;

TEST(SharedValues, CopiesShareUntilOneIsWritten) {
  SharedValues original;
  original = std::vector<Value>{gint32{1}, std::string("<a/>"), Value()};
  const SharedValues copy = original;
  const SharedValues other = original;
  EXPECT_EQ(&copy[1], &original[1]);  // read through the copies: nothing copied

  original.set(0, gint32{2});
  EXPECT_NE(&copy[1], &original[1]);
  EXPECT_EQ(&copy[1], &other[1]);
  EXPECT_EQ(std::get<gint32>(original[0]), 2);
  EXPECT_EQ(std::get<gint32>(copy[0]), 1);
  EXPECT_EQ(std::get<std::string>(copy[1]), "<a/>");

  SharedValues grown = copy;
  grown.push_back(std::string("more"));
  EXPECT_EQ(grown.size(), 4u);
  EXPECT_EQ(copy.size(), 3u);

  SharedValues cleared = copy;
  cleared.clear();
  EXPECT_EQ(cleared.size(), 0u);
  EXPECT_EQ(cleared.begin(), cleared.end());
  EXPECT_EQ(copy.size(), 3u);
  cleared.push_back(gdouble{0.5});
  EXPECT_EQ(std::get<gdouble>(cleared[0]), 0.5);
}

}  // namespace
