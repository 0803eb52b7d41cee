// The inspector's live feed: each event stream that a page holds open is a subscriber with a
// bounded queue of events it may see. A subscriber whose queue would pass its bound (a reader
// slower than the traffic) is dropped, not buffered; the number of subscribers is bounded in
// all and per session. Used on the gateway's io_context thread only.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace gateway {

struct EventSubscriber {
  explicit EventSubscriber(const asio::any_io_executor& executor) : wake(executor) {}
  std::function<bool(const std::string& owner)> sees;
  std::string queued;     // whole events, not yet written
  bool dropped = false;   // fell behind: its stream ends
  asio::steady_timer wake;  // cancelled when there is something to do
};

class InspectEvents {
 public:
  InspectEvents(size_t mostSubscribers, size_t mostQueuedBytes)
      : most_(mostSubscribers), mostQueued_(mostQueuedBytes) {}
  // A new subscriber, or null when there are as many as the bound. It stays one until it is
  // let go of (unsubscribe).
  std::shared_ptr<EventSubscriber> subscribe(const asio::any_io_executor& executor,
                                             std::function<bool(const std::string&)> sees);
  void unsubscribe(const std::shared_ptr<EventSubscriber>& subscriber);
  // Queues `event` (a whole "event: ...\n\n" text) for each subscriber that sees `owner`.
  void publish(const std::string& owner, const std::string& event);
  size_t count() const { return subscribers_.size(); }

 private:
  size_t most_;
  size_t mostQueued_;
  std::list<std::shared_ptr<EventSubscriber>> subscribers_;
};

}  // namespace gateway
