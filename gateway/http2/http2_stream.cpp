#include "http2/http2_stream.h"

#include <algorithm>
#include <cstring>

namespace gateway {

std::vector<nghttp2_nv> nameValues(const HeaderFields& fields) {
  std::vector<nghttp2_nv> out;
  out.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    out.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return out;
}

ssize_t readAnswerBody(nghttp2_session* session, int32_t id, uint8_t* into, size_t length,
                       uint32_t* flags, nghttp2_data_source* source, void*) {
  Http2Stream& s = *static_cast<Http2Stream*>(source->ptr);
  if (s.answerBody.empty() && !s.answerEnded) {
    s.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  const size_t n = std::min(length, s.answerBody.size());
  std::memcpy(into, s.answerBody.data(), n);
  s.answerBody.erase(0, n);
  s.answerTaken += n;
  notify(s.answerRoom);
  if (s.answerBody.empty() && s.answerEnded) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!s.trailers.empty()) {
      const std::vector<nghttp2_nv> nv = nameValues(s.trailers);
      if (nghttp2_submit_trailer(session, id, nv.data(), nv.size()) == 0)
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    }
  }
  return static_cast<ssize_t>(n);
}

}  // namespace gateway
