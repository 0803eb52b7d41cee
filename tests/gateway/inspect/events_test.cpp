/*
 * Publishes events to subscribers and inspects their queues directly. Each subscriber brings a
 * filter on the owner, and publish() appends the event to the queue of those whose filter accepts
 * it. The io_context is never run, so nothing is written out and queued holds exactly what would
 * be waiting.
 */
#include "inspect/events.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

namespace gateway {
namespace {

TEST(InspectEvents, EachSubscriberGetsWhatItSeesInOrder) {
  asio::io_context context;
  InspectEvents events(8, 1024);
  auto alpha = events.subscribe(context.get_executor(),
                                [](const std::string& owner) { return owner == "token:a"; });
  auto everyone = events.subscribe(context.get_executor(), [](const std::string&) { return true; });
  events.publish("token:a", "one\n\n");
  events.publish("token:b", "two\n\n");
  events.publish("token:a", "three\n\n");
  EXPECT_EQ(alpha->queued, "one\n\nthree\n\n");
  EXPECT_EQ(everyone->queued, "one\n\ntwo\n\nthree\n\n");
}

TEST(InspectEvents, ASlowSubscriberIsDroppedNotBuffered) {
  asio::io_context context;
  // At most 8 subscribers, with 100 bytes waiting for each. Events of 40 bytes bring the slow one
  // to 40, then 80, and the third would make 120.
  InspectEvents events(8, 100);
  auto slow = events.subscribe(context.get_executor(), [](const std::string&) { return true; });
  auto quick = events.subscribe(context.get_executor(), [](const std::string&) { return true; });
  const std::string event(40, 'e');
  events.publish("o", event);
  quick->queued.clear();  // written out
  events.publish("o", event);
  quick->queued.clear();
  EXPECT_FALSE(slow->dropped);
  events.publish("o", event);  // 120 bytes would wait for the slow one
  EXPECT_TRUE(slow->dropped);
  // Dropping also frees what was waiting, so a stalled subscriber holds no memory.
  EXPECT_TRUE(slow->queued.empty());
  EXPECT_FALSE(quick->dropped);
  EXPECT_EQ(quick->queued, event);
  events.publish("o", event);  // a dropped one gets nothing more
  EXPECT_TRUE(slow->queued.empty());
}

TEST(InspectEvents, SubscribersAreBounded) {
  asio::io_context context;
  InspectEvents events(2, 100);
  auto see = [](const std::string&) { return true; };
  auto first = events.subscribe(context.get_executor(), see);
  auto second = events.subscribe(context.get_executor(), see);
  EXPECT_EQ(events.subscribe(context.get_executor(), see), nullptr);
  events.unsubscribe(first);
  EXPECT_NE(events.subscribe(context.get_executor(), see), nullptr);
  // The pointer from the last subscribe() was not kept, yet it still counts: a place is given back
  // by unsubscribe(), not by letting go of the pointer.
  EXPECT_EQ(events.count(), 2u);
}

}  // namespace
}  // namespace gateway
