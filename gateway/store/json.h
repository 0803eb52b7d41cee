// The little JSON the cluster's store speaks, as the client reads it: whole documents parsed
// strictly (nlohmann's parser, bounded in depth) into a small tree the caller owns, and a
// splitter that finds where the objects of a stream end as bytes arrive. The client writes its
// bodies with nlohmann::json itself. No sockets here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace gateway {

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  // Defaulted in json.cpp: clang with libstdc++ cannot tell, while this class is incomplete,
  // whether a pair holding it is default constructible.
  JsonValue();
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a string's contents, or a number in decimal (a fraction in shortest form)
  std::vector<JsonValue> items;                             // an array's
  std::vector<std::pair<std::string, JsonValue>> members;  // an object's, in order

  // The member named `key` of an object, else nullptr (also for any other kind).
  const JsonValue* find(std::string_view key) const;
  // A member's text (string or number), or "" when it is missing: the store leaves out fields
  // that hold their default.
  std::string textAt(std::string_view key) const;
  // A member as a whole number, given as a number or as a string of digits; 0 when missing or
  // no number.
  int64_t integerAt(std::string_view key) const;
  // A member's truth; false when missing or no boolean.
  bool boolAt(std::string_view key) const;
};

// Parses one JSON document (RFC 8259, nothing after it but blanks); an error for anything else,
// and for more than 64 arrays and objects open at once.
Result<JsonValue> parseJson(std::string_view text);

// Cuts a stream of JSON objects written one after another (with any blanks between) into whole
// objects, however the bytes are split into feeds, looking at each byte once.
class JsonObjectSplitter {
 public:
  explicit JsonObjectSplitter(size_t mostPerObject) : most_(mostPerObject) {}
  // Appends the objects completed by `bytes` to `objects`; an error when something other than
  // an object starts, or an object grows past the bound.
  [[nodiscard]] Status feed(std::string_view bytes, std::vector<std::string>& objects);

 private:
  size_t most_;
  std::string current_;
  int depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
};

}  // namespace gateway
