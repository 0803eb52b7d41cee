#include "inspect/events.h"

#include <algorithm>

namespace gateway {

std::shared_ptr<EventSubscriber> InspectEvents::subscribe(
    const asio::any_io_executor& executor, std::function<bool(const std::string&)> sees) {
  if (subscribers_.size() >= most_) return nullptr;
  auto subscriber = std::make_shared<EventSubscriber>(executor);
  subscriber->sees = std::move(sees);
  subscriber->wake.expires_at(asio::steady_timer::time_point::max());
  subscribers_.push_back(subscriber);
  return subscriber;
}

void InspectEvents::unsubscribe(const std::shared_ptr<EventSubscriber>& subscriber) {
  subscribers_.remove(subscriber);
}

void InspectEvents::publish(const std::string& owner, const std::string& event) {
  for (const std::shared_ptr<EventSubscriber>& subscriber : subscribers_) {
    if (subscriber->dropped || !subscriber->sees(owner)) continue;
    if (subscriber->queued.size() + event.size() > mostQueued_) {
      subscriber->dropped = true;
      subscriber->queued.clear();
      subscriber->queued.shrink_to_fit();
    } else {
      subscriber->queued += event;
    }
    subscriber->wake.cancel();
  }
}

}  // namespace gateway
