/*
 * Turns error codes into text, with a fixed wording for end of stream that isEndOfStream compares
 * against.
 */
#include "common/error.h"

#include <asio/error.hpp>

Error errorFrom(const std::error_code& ec) {
  if (ec == asio::error::eof) return Error{kEndOfStream};
  return Error{ec.message()};
}

Error errorFrom(const std::string& what, const std::error_code& ec) {
  return Error{what + ": " + errorFrom(ec).text};
}
