// The store's JSON as the cluster reads it, fed fuzzed bytes: the parser takes any bytes without
// a crash, however deep; the stream splitter finds the same objects and the same verdict whole,
// dripped and in fuzzed pieces; and a document the parser takes as an object, sent twice in a
// row, comes out of the splitter as those two objects exactly, each of which parses.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "store/json.h"

using namespace gateway;

namespace {

struct Split {
  std::vector<std::string> objects;
  bool failed = false;
};

// Feeds `stream` to a splitter in pieces ending at `cuts` (ascending), stopping at a refusal as
// the watch does.
Split splitAt(std::string_view stream, const std::vector<size_t>& cuts, size_t mostPerObject) {
  JsonObjectSplitter splitter(mostPerObject);
  Split out;
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size() && !out.failed; ++i) {
    const size_t to = i < cuts.size() ? cuts[i] : stream.size();
    out.failed = splitter.feed(stream.substr(from, to - from), out.objects).has_value();
    from = to;
  }
  return out;
}

void fail(const char* what, const Split& got) {
  std::fprintf(stderr, "%s: %zu objects, %s\n", what, got.objects.size(),
               got.failed ? "refused" : "not refused");
  std::abort();
}

void expectSame(const Split& whole, const Split& cut, const char* how) {
  if (whole.objects != cut.objects || whole.failed != cut.failed) fail(how, cut);
}

std::vector<size_t> everyByte(size_t size) {
  std::vector<size_t> cuts;
  for (size_t at = 1; at < size; ++at) cuts.push_back(at);
  return cuts;
}

std::vector<size_t> inPieces(size_t size, const std::vector<size_t>& pieceSizes) {
  std::vector<size_t> cuts;
  if (pieceSizes.empty()) return cuts;
  for (size_t at = 0, i = 0;; ++i) {
    at += pieceSizes[i % pieceSizes.size()];
    if (at >= size) break;
    cuts.push_back(at);
  }
  return cuts;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fuzzed(data, size);
  // The plan of pieces comes from the end, so the input's front is the stream as the store
  // would send it.
  std::vector<size_t> pieceSizes(fuzzed.ConsumeIntegralInRange<size_t>(0, 16));
  for (size_t& piece : pieceSizes) piece = fuzzed.ConsumeIntegralInRange<size_t>(1, 300);
  const std::string input = fuzzed.ConsumeRemainingBytesAsString();

  const Result<JsonValue> parsed = parseJson(input);

  const size_t most = 1 << 16;
  const Split whole = splitAt(input, {}, most);
  expectSame(whole, splitAt(input, everyByte(input.size()), most), "dripped");
  expectSame(whole, splitAt(input, inPieces(input.size(), pieceSizes), most), "in pieces");

  if (!parsed.ok() || parsed.value().kind != JsonValue::Kind::kObject) return 0;
  size_t begin = 0, end = input.size();
  while (begin < end && isBlank(input[begin])) ++begin;
  while (end > begin && isBlank(input[end - 1])) --end;
  // A leading byte order mark is taken by the parser, never sent by the store.
  if (begin == end || input[begin] != '{') return 0;
  const std::string object = input.substr(begin, end - begin);
  const std::string twice = input + input;
  // The bound is the object's own size: an object exactly at the bound is whole.
  for (const Split& got : {splitAt(twice, {}, object.size()),
                           splitAt(twice, everyByte(twice.size()), object.size()),
                           splitAt(twice, inPieces(twice.size(), pieceSizes), object.size())}) {
    if (got.failed || got.objects.size() != 2 || got.objects[0] != object ||
        got.objects[1] != object)
      fail("an object sent twice", got);
    if (!parseJson(got.objects[0]).ok()) fail("an object cut out that does not parse", got);
  }
  return 0;
}
