// The gateway's own HTTP answers: small pages for its refusals and whole HTML documents for the
// authorization page, with the escaping that keeps outside text out of their markup. No sockets.
#pragma once

#include <string>
#include <string_view>

namespace gateway {

// A complete HTTP/1.1 answer with a small HTML page; it asks the browser to close.
std::string answerPage(int status, std::string_view reason, std::string_view message);

// A complete HTTP/1.1 answer around an HTML document, not to be cached or framed by other
// sites; it asks the browser to close.
std::string htmlAnswer(int status, std::string_view reason, std::string_view html);

// The text with &, <, >, " and ' replaced by HTML entities.
std::string htmlEscape(std::string_view text);

}  // namespace gateway
