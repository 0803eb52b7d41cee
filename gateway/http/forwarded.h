// The forwarded fields the gateway gives a request it passes to a tunnel: how the visitor came
// (http or https), the Host it asked for and its address, as X-Forwarded-Proto, -Host and -For,
// X-Real-IP and Forwarded, so that the app behind the tunnel builds right redirects and secure
// cookies. No field of that family that the visitor sent is ever passed on: applications trust
// them, and a visitor would pick the host, scheme, address or path they see.
#pragma once

#include <string>
#include <string_view>

#include "http/request_reader.h"

namespace gateway {

struct ForwardedFacts {
  bool overTls = false;  // over the gateway's own TLS, or a trusted front's that ended it
  std::string host;      // the request's Host field as sent; none: no X-Forwarded-Host, no host=
  std::string visitor;   // the visitor's address, as text (IPv6 without brackets)
};

// `head` (a whole request head that the framing accepted, blank line included) without any
// field of the forwarded family, and with the gateway's own.
std::string withForwardedFields(std::string_view head, const ForwardedFacts& facts);

// The same on a request read whole: its head in `bytes` and `headSize` replaced so.
void setForwardedFields(RequestStart& start, const ForwardedFacts& facts);

}  // namespace gateway
