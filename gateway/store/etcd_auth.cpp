#include "store/etcd_auth.h"

#include <nlohmann/json.hpp>

#include "store/json.h"

namespace gateway {

const char kEtcdAuthenticatePath[] = "/v3/auth/authenticate";

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

Status checkEtcdCredentials(const EtcdCredentials& credentials) {
  // nlohmann's dump throws on bad UTF-8, the one text of the store's bodies that is neither
  // base64 nor a fixed word; found here, at start-up, it never can in a call.
  try {
    (void)Json{{"name", credentials.user}, {"password", credentials.password}}.dump();
  } catch (const Json::exception&) {
    return Error{"the etcd user and password must be UTF-8 text"};
  }
  return std::nullopt;
}

std::string composeAuthenticate(const EtcdCredentials& credentials) {
  return Json{{"name", credentials.user}, {"password", credentials.password}}.dump();
}

Result<std::string> tokenOfAuthenticate(const std::string& answer) {
  Result<JsonValue> parsed = parseJson(answer);
  if (!parsed.ok()) return parsed.error();
  const JsonValue* token = parsed.value().find("token");
  if (!token || token->kind != JsonValue::Kind::kString || token->text.empty())
    return Error{"etcd authenticate: no token in the answer"};
  // The token goes into a header line as it stands: nothing that could end or split it.
  for (char c : token->text) {
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E)
      return Error{"etcd authenticate: a token that is no header text"};
  }
  return token->text;
}

}  // namespace gateway
