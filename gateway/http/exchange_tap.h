// What an exchange copies of the bytes it passes, for the traffic inspector: the first bytes of
// each side, up to a bound each, and when the answer's first and last bytes went out. Copying
// never waits and never changes what is relayed. Shared by the exchange and the inspector's
// entry that shows it; used on the gateway's io_context thread only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gateway {

// The bytes every tap holds together, against one bound: a tap copies nothing past it, so that
// requests in flight cannot take the gateway past its memory bound before their entries end.
struct TapBudget {
  size_t most = 0;
  size_t used = 0;
  size_t left() const { return used < most ? most - used : 0; }
};

struct ExchangeTap {
  using Clock = std::chrono::system_clock;
  ExchangeTap(size_t mostRequest, size_t mostAnswer)
      : requestRoom(mostRequest), answerRoom(mostAnswer) {}
  ExchangeTap(size_t mostRequest, size_t mostAnswer, std::shared_ptr<TapBudget> shared)
      : requestRoom(mostRequest), answerRoom(mostAnswer), budget(std::move(shared)) {}
  ~ExchangeTap() {
    if (budget) budget->used -= request.size() + answer.size();
  }
  ExchangeTap(const ExchangeTap&) = delete;
  ExchangeTap& operator=(const ExchangeTap&) = delete;
  size_t requestRoom;  // the most bytes of each side kept
  size_t answerRoom;
  std::string request;  // its first bytes as sent: the head, then the body as on the wire
  std::string answer;
  uint64_t requestSeen = 0;  // every byte passed, kept or not
  uint64_t answerSeen = 0;
  std::optional<Clock::time_point> firstAnswerByte, lastAnswerByte;
  std::shared_ptr<TapBudget> budget;  // null: bounded by the rooms alone

  // How many more bytes of each side this tap keeps: a copy loop that reads through the splice
  // copy instead reads through memory while this is not zero.
  size_t requestWanted() const { return withinBudget(requestRoom - request.size()); }
  size_t answerWanted() const { return withinBudget(answerRoom - answer.size()); }

  void copyRequest(std::string_view bytes) {
    requestSeen += bytes.size();
    keep(request, bytes.substr(0, requestWanted()));
  }
  void copyAnswer(std::string_view bytes) {
    if (bytes.empty()) return;
    const Clock::time_point now = Clock::now();
    if (!firstAnswerByte) firstAnswerByte = now;
    lastAnswerByte = now;
    answerSeen += bytes.size();
    keep(answer, bytes.substr(0, answerWanted()));
  }
  // Keeps only the first `size` bytes of the answer (its body's bound past its own head).
  void trimAnswer(size_t size) {
    if (answer.size() <= size) return;
    if (budget) budget->used -= answer.size() - size;
    answer.resize(size);
  }
  // Bytes that passed without being looked at (the splice copy past the bound).
  void countRequest(uint64_t n) { requestSeen += n; }
  void countAnswer(uint64_t n) {
    if (n == 0) return;
    lastAnswerByte = Clock::now();
    answerSeen += n;
  }

 private:
  size_t withinBudget(size_t wanted) const {
    return budget ? std::min(wanted, budget->left()) : wanted;
  }
  void keep(std::string& into, std::string_view bytes) {
    into.append(bytes);
    if (budget) budget->used += bytes.size();
  }
};

}  // namespace gateway
