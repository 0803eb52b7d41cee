// Cuts a byte stream into HTTP messages with the gateway's framing, handing it over in pieces
// and keeping what the framing did not take for the next feed, as the public side and the data
// side do. Shared by the framing's tests and its fuzz target, which compare the messages of one
// input however it is cut.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/framing.h"

namespace gateway {

struct Carried {
  std::vector<std::string> messages;  // each exactly as it came, head and body
  std::optional<std::string> error;
  std::string rest;    // bytes not (yet) part of a complete message
  bool endOk = false;  // without an error: the end of the stream after `rest` ends it cleanly

  friend bool operator==(const Carried&, const Carried&) = default;
};

// Where the input is cut into the pieces that arrive one by one: the offsets where pieces start,
// in increasing order.
using Cuts = std::vector<size_t>;

// Requests when `requests`, else answers to requests like `answerTo`.
inline Carried carryMessages(std::string_view input, const Cuts& cuts, bool requests,
                             AnswerTo answerTo = AnswerTo::kOther) {
  auto fresh = [&] { return requests ? MessageFraming::request() : MessageFraming::answer(answerTo); };
  Carried out;
  MessageFraming framing = fresh();
  std::string pending, current;
  size_t given = 0, nextCut = 0;
  for (;;) {
    const bool more = given < input.size();
    if (more) {
      const size_t until = nextCut < cuts.size() ? cuts[nextCut++] : input.size();
      pending.append(input.substr(given, until - given));
      given = until;
    }
    Result<size_t> taken = framing.feed(pending);
    if (!taken.ok()) {
      out.error = taken.error().text;
      return out;
    }
    current.append(pending, 0, taken.value());
    pending.erase(0, taken.value());
    if (framing.done()) {
      out.messages.push_back(std::move(current));
      current.clear();
      framing = fresh();
      continue;
    }
    if (!more) break;
  }
  out.rest = current + pending;
  out.endOk = !framing.finishAtEnd().has_value();
  return out;
}

}  // namespace gateway
