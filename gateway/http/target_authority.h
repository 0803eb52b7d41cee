// Which host a request is for when its target names one: the authority of an absolute-form
// target ("http://a.localhost:8080/x"), which a Host header must agree with. No sockets here.
#pragma once

#include <optional>
#include <string_view>

namespace gateway {

// The authority of an absolute-form target ("scheme://authority/path?query"), as received;
// none for any other form ("/path", "*", "host:port" of a CONNECT, a URI without "//").
std::optional<std::string_view> authorityOfTarget(std::string_view target);

// True when `host` names what the absolute-form `target`'s authority names: the same text but
// for ASCII case and the scheme's default port (80 for http, 443 for https), written or not.
bool hostAgreesWithTarget(std::string_view host, std::string_view target);

}  // namespace gateway
