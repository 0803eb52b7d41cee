// The gateway's HTTP framing, fed a fuzzed byte stream as requests or as answers: whole, dripped
// a byte at a time, and in fuzzed pieces. However the stream is cut, the verdict is the same, and
// so are the messages and where each ends, and what is left after them. The stream is fed from
// memory, so that each run is quick and the fuzzer gets far.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "support/carried_messages.h"

using namespace gateway;

namespace {

void expectSame(const Carried& whole, const Carried& cut, const char* how) {
  // Error texts may name what was seen first; that there is an error, and what came before it,
  // may not differ.
  const bool same = whole.messages == cut.messages && whole.error.has_value() == cut.error.has_value() &&
                    (whole.error || (whole.rest == cut.rest && whole.endOk == cut.endOk));
  if (same) return;
  std::fprintf(stderr, "%s: %zu messages and %s, whole: %zu messages and %s\n", how,
               cut.messages.size(), cut.error ? cut.error->c_str() : "no error",
               whole.messages.size(), whole.error ? whole.error->c_str() : "no error");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fuzzed(data, size);
  const bool requests = fuzzed.ConsumeBool();
  const AnswerTo answerTo = fuzzed.PickValueInArray({AnswerTo::kOther, AnswerTo::kHead, AnswerTo::kConnect});
  // The plan of pieces comes first, so the rest is the stream as a peer would send it.
  std::vector<size_t> pieceSizes(fuzzed.ConsumeIntegralInRange<size_t>(0, 16));
  for (size_t& piece : pieceSizes) piece = fuzzed.ConsumeIntegralInRange<size_t>(1, 300);
  const std::string input = fuzzed.ConsumeRemainingBytesAsString();

  const Carried whole = carryMessages(input, {}, requests, answerTo);
  Cuts drip;
  for (size_t at = 1; at < input.size(); ++at) drip.push_back(at);
  expectSame(whole, carryMessages(input, drip, requests, answerTo), "dripped");
  if (!pieceSizes.empty()) {
    Cuts pieces;
    for (size_t at = 0, i = 0;; ++i) {
      at += pieceSizes[i % pieceSizes.size()];
      if (at >= input.size()) break;
      pieces.push_back(at);
    }
    expectSame(whole, carryMessages(input, pieces, requests, answerTo), "in pieces");
  }
  return 0;
}
