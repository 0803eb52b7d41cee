// The gateway's own HTTP answers: small pages for its refusals (a head that did not come whole
// among them) and whole HTML documents for the authorization page, with the escaping that keeps
// outside text out of their markup. No sockets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/refusal_log.h"
#include "http/request_reader.h"

namespace gateway {

// A complete HTTP/1.1 answer with a small HTML page; it asks the browser to close.
std::string answerPage(int status, std::string_view reason, std::string_view message);

// A complete HTTP/1.1 answer around an HTML document, not to be cached or framed by other
// sites; it asks the browser to close.
std::string htmlAnswer(int status, std::string_view reason, std::string_view html);

// The page that answers a head that did not come whole, if any: none when the connection just
// ended, or sat idle between two requests until the deadline. A refused framing is noted.
std::optional<std::string> pageForIncompleteHead(RefusalLog& refusals, const RequestStart& start,
                                                 bool idleBetweenRequests);

// The text with &, <, >, " and ' replaced by HTML entities.
std::string htmlEscape(std::string_view text);

}  // namespace gateway
