// What an exchange copies of the bytes it passes, for the traffic inspector: the first bytes of
// each side, up to a bound each, and when the answer's first and last bytes went out. Copying
// never waits and never changes what is relayed. Shared by the exchange and the inspector's
// entry that shows it; used on the gateway's io_context thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gateway {

struct ExchangeTap {
  using Clock = std::chrono::system_clock;
  ExchangeTap(size_t mostRequest, size_t mostAnswer)
      : requestRoom(mostRequest), answerRoom(mostAnswer) {}
  size_t requestRoom;  // the most bytes of each side kept
  size_t answerRoom;
  std::string request;  // its first bytes as sent: the head, then the body as on the wire
  std::string answer;
  uint64_t requestSeen = 0;  // every byte passed, kept or not
  uint64_t answerSeen = 0;
  std::optional<Clock::time_point> firstAnswerByte, lastAnswerByte;

  // How many more bytes of each side this tap keeps: a copy loop that reads through the splice
  // copy instead reads through memory while this is not zero.
  size_t requestWanted() const { return requestRoom - request.size(); }
  size_t answerWanted() const { return answerRoom - answer.size(); }

  void copyRequest(std::string_view bytes) {
    requestSeen += bytes.size();
    request.append(bytes.substr(0, requestWanted()));
  }
  void copyAnswer(std::string_view bytes) {
    if (bytes.empty()) return;
    const Clock::time_point now = Clock::now();
    if (!firstAnswerByte) firstAnswerByte = now;
    lastAnswerByte = now;
    answerSeen += bytes.size();
    answer.append(bytes.substr(0, answerWanted()));
  }
  // Bytes that passed without being looked at (the splice copy past the bound).
  void countRequest(uint64_t n) { requestSeen += n; }
  void countAnswer(uint64_t n) {
    if (n == 0) return;
    lastAnswerByte = Clock::now();
    answerSeen += n;
  }
};

}  // namespace gateway
