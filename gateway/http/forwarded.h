// The X-Forwarded fields the gateway gives a request it passes to a tunnel: how the visitor
// came (http or https), the Host it asked for and its address, so that the app behind the
// tunnel builds right redirects and secure cookies. What the visitor sent in those fields is
// never passed on.
#pragma once

#include <string>
#include <string_view>

#include "http/request_reader.h"

namespace gateway {

struct ForwardedFacts {
  bool overTls = false;
  std::string host;     // the request's Host field as sent; none: no X-Forwarded-Host
  std::string visitor;  // the visitor's address, as text
};

// `head` (a whole request head that the framing accepted, blank line included) without its
// X-Forwarded-Proto, X-Forwarded-Host and X-Forwarded-For fields, and with the gateway's own.
std::string withForwardedFields(std::string_view head, const ForwardedFacts& facts);

// The same on a request read whole: its head in `bytes` and `headSize` replaced so.
void setForwardedFields(RequestStart& start, const ForwardedFacts& facts);

}  // namespace gateway
