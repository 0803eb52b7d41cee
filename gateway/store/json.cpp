#include "store/json.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace gateway {

namespace {

using Json = nlohmann::ordered_json;  // members stay in the order they came

constexpr int kMostDepth = 64;

// What nlohmann's parser lets through: nesting without a bound (the tree here is built and freed
// by recursion), and the bytes after a NUL, which its lexer reads as the end of the input, so
// that "{}\0x" would pass. JSON has no place for a raw NUL. Brackets count outside strings; up to
// the parser's first error this reads strings as the parser does, so nothing the parser accepts
// nests deeper than it finds.
Status checkBeforeParsing(std::string_view text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (const char c : text) {
    if (c == '\0') return Error{"JSON: a NUL byte"};
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if ((c == '[' || c == '{') && ++depth > kMostDepth) {
      return Error{"JSON: nested deeper than " + std::to_string(kMostDepth)};
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

// The parser's tree as the client's; recurses no deeper than kMostDepth.
JsonValue converted(Json& json) {
  JsonValue out;
  switch (json.type()) {
    case Json::value_t::boolean:
      out.kind = JsonValue::Kind::kBool;
      out.boolean = json.get<bool>();
      break;
    case Json::value_t::number_integer:
      out.kind = JsonValue::Kind::kNumber;
      out.text = std::to_string(json.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out.kind = JsonValue::Kind::kNumber;
      out.text = std::to_string(json.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      out.kind = JsonValue::Kind::kNumber;
      out.text = json.dump();  // a number has no text that could make dump() throw
      break;
    case Json::value_t::string:
      out.kind = JsonValue::Kind::kString;
      out.text = std::move(json.get_ref<std::string&>());
      break;
    case Json::value_t::array:
      out.kind = JsonValue::Kind::kArray;
      for (Json& item : json) out.items.push_back(converted(item));
      break;
    case Json::value_t::object:
      out.kind = JsonValue::Kind::kObject;
      for (auto it = json.begin(); it != json.end(); ++it)
        out.members.emplace_back(it.key(), converted(it.value()));
      break;
    default:  // null; binary and discarded never come out of a parse that worked
      break;
  }
  return out;
}

}  // namespace

JsonValue::JsonValue() = default;

const JsonValue* JsonValue::find(std::string_view key) const {
  for (const auto& [name, value] : members) {
    if (name == key) return &value;
  }
  return nullptr;
}

std::string JsonValue::textAt(std::string_view key) const {
  const JsonValue* member = find(key);
  if (!member || (member->kind != Kind::kString && member->kind != Kind::kNumber)) return "";
  return member->text;
}

int64_t JsonValue::integerAt(std::string_view key) const {
  const std::string digits = textAt(key);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

bool JsonValue::boolAt(std::string_view key) const {
  const JsonValue* member = find(key);
  return member && member->kind == Kind::kBool && member->boolean;
}

Result<JsonValue> parseJson(std::string_view text) {
  if (Status refused = checkBeforeParsing(text)) return *refused;
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return Error{"JSON: not a well-formed document"};
  return converted(parsed);
}

Status JsonObjectSplitter::feed(std::string_view bytes, std::vector<std::string>& objects) {
  for (const char c : bytes) {
    if (depth_ == 0) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c != '{') return Error{"JSON stream: something other than an object"};
    }
    current_ += c;
    if (current_.size() > most_)
      return Error{"JSON stream: an object larger than " + std::to_string(most_) + " bytes"};
    if (inString_) {
      if (escaped_) escaped_ = false;
      else if (c == '\\') escaped_ = true;
      else if (c == '"') inString_ = false;
      continue;
    }
    if (c == '"') inString_ = true;
    else if (c == '{' || c == '[') ++depth_;
    else if (c == '}' || c == ']') --depth_;
    if (depth_ == 0) {
      objects.push_back(std::move(current_));
      current_.clear();
    }
  }
  return std::nullopt;
}

}  // namespace gateway
