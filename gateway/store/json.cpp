#include "store/json.h"

#include <charconv>

namespace gateway {

namespace {

constexpr int kMostDepth = 64;

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<JsonValue> document() {
    JsonValue value;
    if (Status failed = parseValue(value, 0)) return *failed;
    skipBlanks();
    if (i_ != s_.size()) return fail("bytes after the document");
    return value;
  }

 private:
  Error fail(const std::string& what) const {
    return Error{"JSON: " + what + " at byte " + std::to_string(i_)};
  }
  void skipBlanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool take(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  Status parseValue(JsonValue& out, int depth) {
    if (depth > kMostDepth) return fail("nesting too deep");
    skipBlanks();
    if (i_ >= s_.size()) return fail("a value missing");
    const char c = s_[i_];
    if (c == '{') return parseObject(out, depth);
    if (c == '[') return parseArray(out, depth);
    if (c == '"') {
      out.kind = JsonValue::Kind::kString;
      return parseString(out.text);
    }
    if (take("true") || take("false")) {
      out.kind = JsonValue::Kind::kBool;
      out.boolean = s_[i_ - 1] == 'e' && s_[i_ - 2] == 'u';
      return std::nullopt;
    }
    if (take("null")) return std::nullopt;
    const size_t start = i_;
    while (i_ < s_.size() && (std::string_view("+-.eE0123456789").find(s_[i_]) != std::string_view::npos))
      ++i_;
    if (i_ == start) return fail("no value");
    out.kind = JsonValue::Kind::kNumber;
    out.text = std::string(s_.substr(start, i_ - start));
    return std::nullopt;
  }

  Status parseObject(JsonValue& out, int depth) {
    out.kind = JsonValue::Kind::kObject;
    ++i_;
    skipBlanks();
    if (take("}")) return std::nullopt;
    for (;;) {
      skipBlanks();
      if (i_ >= s_.size() || s_[i_] != '"') return fail("a member name missing");
      std::string key;
      if (Status failed = parseString(key)) return failed;
      skipBlanks();
      if (!take(":")) return fail("a colon missing");
      JsonValue value;
      if (Status failed = parseValue(value, depth + 1)) return failed;
      out.members.emplace_back(std::move(key), std::move(value));
      skipBlanks();
      if (take("}")) return std::nullopt;
      if (!take(",")) return fail("a comma missing");
    }
  }

  Status parseArray(JsonValue& out, int depth) {
    out.kind = JsonValue::Kind::kArray;
    ++i_;
    skipBlanks();
    if (take("]")) return std::nullopt;
    for (;;) {
      JsonValue value;
      if (Status failed = parseValue(value, depth + 1)) return failed;
      out.items.push_back(std::move(value));
      skipBlanks();
      if (take("]")) return std::nullopt;
      if (!take(",")) return fail("a comma missing");
    }
  }

  static void appendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  Status hex4(uint32_t& code) {
    if (i_ + 4 > s_.size()) return fail("a short \\u escape");
    code = 0;
    const auto [end, ec] = std::from_chars(s_.data() + i_, s_.data() + i_ + 4, code, 16);
    if (ec != std::errc() || end != s_.data() + i_ + 4) return fail("a bad \\u escape");
    i_ += 4;
    return std::nullopt;
  }

  Status parseString(std::string& out) {
    ++i_;  // the opening quote
    for (;;) {
      if (i_ >= s_.size()) return fail("a string not closed");
      const char c = s_[i_++];
      if (c == '"') return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return fail("a string not closed");
      const char e = s_[i_++];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t code = 0;
          if (Status failed = hex4(code)) return failed;
          if (code >= 0xD800 && code < 0xDC00 && take("\\u")) {
            uint32_t low = 0;
            if (Status failed = hex4(low)) return failed;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, code);
          break;
        }
        default: return fail("an unknown escape");
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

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

Result<JsonValue> parseJson(std::string_view text) { return Parser(text).document(); }

std::string jsonQuoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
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
