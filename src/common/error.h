// Failures travel as values: every operation that can fail returns a Status or a Result
// carrying the text the user sees. Only the entry points decide what a failure means.
#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

struct Error {
  std::string text;  // shown as is; a clean end of stream reads "EOF"
};

using Status = std::optional<Error>;  // std::nullopt means it worked

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// The text of a clean end of stream.
inline constexpr char kEndOfStream[] = "EOF";
inline bool isEndOfStream(const Error& e) { return e.text == kEndOfStream; }

// The one place where a platform error code becomes text: end of stream reads "EOF".
Error errorFrom(const std::error_code& ec);
// The same, naming what failed first: "connect 127.0.0.1:3000: Connection refused".
Error errorFrom(const std::string& what, const std::error_code& ec);
