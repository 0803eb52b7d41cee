/*
 * Undoes a body's content encoding, writing no more than the caller's limit. decodeBody picks the
 * decoder by name; each decoder grows its output a chunk at a time and stops at the end of the
 * data, at the limit (`cut`) or at an error. Bytes decoded before an error are kept beside its
 * text, so a damaged body can still be shown in part.
 */
#include "inspect/decode.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace gateway {

namespace {

// Output grows by this step, so memory follows what the data really yields and not the limit, and
// a small body that expands hugely stops at `mostOut`.
constexpr size_t kOutChunk = 64 * 1024;

std::string lowered(std::string_view text) {
  std::string out(text);
  // The cast is needed because tolower is undefined for negative values, which a plain char may
  // hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// zlib's windowBits: 16 + 15 reads gzip; 15 a zlib stream; -15 raw deflate, which some servers
// send as "deflate".
Decoded inflateWith(std::string_view body, size_t mostOut, int windowBits) {
  Decoded out;
  z_stream z{};
  if (inflateInit2(&z, windowBits) != Z_OK) {
    out.error = "cannot start the decoder";
    return out;
  }
  // zlib declares its input pointer non-const by default, but inflate only reads from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  int result = Z_OK;
  while (result == Z_OK) {
    // Reaching the limit is no error: the result stays Z_OK and only `cut` is set.
    if (out.bytes.size() >= mostOut) {
      out.cut = true;
      break;
    }
    // With a limit of 100000 the first round has room for 65536 bytes and the second for 34464.
    const size_t room = std::min(kOutChunk, mostOut - out.bytes.size());
    const size_t had = out.bytes.size();
    out.bytes.resize(had + room);
    z.next_out = reinterpret_cast<Bytef*>(out.bytes.data() + had);
    z.avail_out = static_cast<uInt>(room);
    result = inflate(&z, Z_NO_FLUSH);
    // Cuts off the part of the chunk that inflate left unfilled, so `bytes` holds decoded data
    // only.
    out.bytes.resize(had + room - z.avail_out);
    // gzip members may follow one another: go on with the next.
    if (result == Z_STREAM_END && z.avail_in > 0 && windowBits > 16) result = inflateReset(&z);
    // Z_BUF_ERROR means no progress was possible. With output room left the input must be missing,
    // and the data is reported as ending early; otherwise the next round brings more room.
    if (result == Z_BUF_ERROR && z.avail_out > 0) break;  // the input ran out
    if (result == Z_BUF_ERROR) result = Z_OK;
  }
  if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
    out.error = z.msg ? z.msg : "invalid compressed data";
  else if (!out.cut && result != Z_STREAM_END)
    out.error = "the compressed data ends early";
  inflateEnd(&z);
  return out;
}

Decoded inflateDeflate(std::string_view body, size_t mostOut) {
  Decoded wrapped = inflateWith(body, mostOut, 15);
  // A raw stream normally fails the zlib header check before any output. Once bytes have come out,
  // the wrapper was right and the error is a real one, so it isn't tried again as raw.
  if (wrapped.error.empty() || !wrapped.bytes.empty()) return wrapped;
  return inflateWith(body, mostOut, -15);
}

Decoded unbrotli(std::string_view body, size_t mostOut) {
  Decoded out;
  // The deleter frees the state on each of the returns below.
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) {
    out.error = "cannot start the decoder";
    return out;
  }
  const uint8_t* in = reinterpret_cast<const uint8_t*>(body.data());
  size_t inLeft = body.size();
  for (;;) {
    if (out.bytes.size() >= mostOut) {
      out.cut = true;
      return out;
    }
    const size_t room = std::min(kOutChunk, mostOut - out.bytes.size());
    const size_t had = out.bytes.size();
    out.bytes.resize(had + room);
    uint8_t* next = reinterpret_cast<uint8_t*>(out.bytes.data() + had);
    size_t outLeft = room;
    // The decoder moves `in` and `inLeft` forward itself, so the next round goes on where this one
    // stopped. The one result not handled below asks for more output, which the loop gives.
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &inLeft, &in, &outLeft, &next, nullptr);
    out.bytes.resize(had + room - outLeft);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      out.error = "the compressed data ends early";
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_ERROR) {
      out.error = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()));
      return out;
    }
  }
}

}  // namespace

std::optional<Decoded> decodeBody(std::string_view encoding, std::string_view body,
                                  size_t mostOut) {
  // "GZIP" matches like "gzip", but a list such as "gzip, br" matches no name and gives nullopt,
  // which tells the caller that nothing was decoded.
  const std::string name = lowered(encoding);
  if (name == "gzip" || name == "x-gzip") return inflateWith(body, mostOut, 16 + 15);
  if (name == "deflate") return inflateDeflate(body, mostOut);
  if (name == "br") return unbrotli(body, mostOut);
  return std::nullopt;
}

}  // namespace gateway
