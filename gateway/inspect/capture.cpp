/*
 * Keeps captured requests in memory and evicts the oldest when a bound is passed. begin files an
 * entry in three maps: by serial, by id, and in its tunnel's history; drop takes it out of all
 * three. finish trims the buffers once the exchange ends and counts the entry anew. `used_` is the
 * sum of `charged` over the entries still held, so each change of what is held must go through
 * charge or drop.
 */
#include "inspect/capture.h"

namespace gateway {

namespace {

// The record's own strings and bookkeeping, so that a flood of empty requests is bounded too.
constexpr size_t kEntryOverhead = 512;

size_t sizeOf(const CapturedRequest& entry) {
  // Buffers count by capacity, the memory they really hold, not by the bytes filled in.
  size_t size = kEntryOverhead + entry.id.size() + entry.tunnel.size() + entry.owner.size() +
                entry.method.size() + entry.target.size() + entry.visitor.size();
  if (entry.tap) size += entry.tap->request.capacity() + entry.tap->answer.capacity();
  return size;
}

}  // namespace

std::shared_ptr<CapturedRequest> Capture::begin(RequestOpening opening) {
  auto entry = std::make_shared<CapturedRequest>();
  // Serials only grow, so the order of `entries_` is the order of age, which dropOldest and
  // newestFirst rely on.
  entry->serial = next_++;
  entry->id = "r" + std::to_string(entry->serial);
  entry->tunnel = std::move(opening.tunnel);
  entry->owner = std::move(opening.owner);
  entry->method = std::move(opening.method);
  entry->target = std::move(opening.target);
  entry->visitor = std::move(opening.visitor);
  entry->https = opening.https;
  entry->replayOf = std::move(opening.replayOf);
  entry->requestHeadSize = opening.headSize;
  entry->bodyBound = limits_.bodyBytes;
  entry->startedAt = ExchangeTap::Clock::now();
  entry->tap = std::make_shared<ExchangeTap>(opening.headSize + limits_.bodyBytes,
                                             kCapturedHeadRoom + limits_.bodyBytes);
  if (const auto known = tunnels_.find(entry->tunnel);
      known != tunnels_.end() && known->second.owner != entry->owner) {
    // A copy, because drop pops from the original deque and erases the tunnel's record with its
    // last serial.
    const std::deque<uint64_t> serials = known->second.serials;
    for (const uint64_t serial : serials) drop(serial);  // the last one forgets the history
  }
  // Taken after the drops above, which may have erased this tunnel's record; operator[] then makes
  // a fresh one.
  TunnelHistory& history = tunnels_[entry->tunnel];
  history.owner = entry->owner;
  history.serials.push_back(entry->serial);
  entries_.emplace(entry->serial, entry);
  byId_.emplace(entry->id, entry->serial);
  charge(*entry);
  while (history.serials.size() > limits_.perTunnel) drop(history.serials.front());
  dropOldest();
  // Called once the bounds are applied, so a listener finds the store settled.
  if (changed) changed(*entry);
  return entry;
}

void Capture::finish(const std::shared_ptr<CapturedRequest>& entry, int status, bool whole) {
  entry->status = status;
  entry->state = whole ? CaptureState::kDone : CaptureState::kCut;
  if (entry->tap) {
    // The answer's tap had room for the largest head: past this answer's own head, only the
    // body's bound is kept.
    ExchangeTap& tap = *entry->tap;
    const size_t head = tap.answer.find("\r\n\r\n");
    // Without the end of a head the whole buffer is kept. With one at offset 120 and the default
    // bound, 120 + 4 + 262144 = 262268 bytes stay.
    const size_t keep = head == std::string::npos ? tap.answer.size()
                                                  : head + 4 + limits_.bodyBytes;
    if (tap.answer.size() > keep) tap.answer.resize(keep);
    // Shrinking must come before charge, which counts capacity: resize alone would free nothing.
    tap.answer.shrink_to_fit();
    tap.request.shrink_to_fit();
  }
  // The entry may have been dropped while its exchange ran. Charging it then would add bytes to
  // `used_` that no later drop takes off again.
  if (entries_.count(entry->serial)) {
    charge(*entry);
    dropOldest();
  }
  if (changed) changed(*entry);
}

void Capture::finishRelay(const std::shared_ptr<CapturedRequest>& entry, uint64_t toLocal,
                          uint64_t toVisitor) {
  entry->relayed = true;
  entry->relayToLocal = toLocal;
  entry->relayToVisitor = toVisitor;
  if (changed) changed(*entry);
}

// Replaces the entry's earlier charge, so it can be called again whenever the size changes; the
// first time, the earlier charge is 0.
void Capture::charge(CapturedRequest& entry) {
  used_ -= entry.charged;
  entry.charged = sizeOf(entry);
  used_ += entry.charged;
}

void Capture::dropOldest() {
  // The newest entry stays even alone past the bound: it is what the owner looks for.
  while (used_ > limits_.memory && entries_.size() > 1) drop(entries_.begin()->first);
}

void Capture::drop(uint64_t serial) {
  const auto found = entries_.find(serial);
  if (found == entries_.end()) return;
  // This copy keeps the entry alive past its erasure from the map, since its tunnel is still
  // needed below.
  const std::shared_ptr<CapturedRequest> entry = found->second;
  used_ -= entry->charged;
  byId_.erase(entry->id);
  entries_.erase(found);
  const auto history = tunnels_.find(entry->tunnel);
  if (history == tunnels_.end()) return;
  std::deque<uint64_t>& serials = history->second.serials;
  // The oldest of all is the oldest of its tunnel; a tunnel's own bound drops its oldest too.
  if (!serials.empty() && serials.front() == serial) serials.pop_front();
  if (serials.empty()) tunnels_.erase(history);
}

// The returned pointers share the entries, so one dropped later stays readable for whoever holds
// the list.
std::vector<std::shared_ptr<const CapturedRequest>> Capture::newestFirst(
    const std::function<bool(const std::string& owner)>& sees) const {
  std::vector<std::shared_ptr<const CapturedRequest>> out;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (sees(it->second->owner)) out.push_back(it->second);
  return out;
}

std::shared_ptr<const CapturedRequest> Capture::find(const std::string& id) const {
  const auto serial = byId_.find(id);
  if (serial == byId_.end()) return nullptr;
  // `at` finds the serial because begin and drop change both maps together.
  return entries_.at(serial->second);
}

}  // namespace gateway
