#include "cluster/node_auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/trim.h"

namespace gateway {

namespace {

constexpr std::string_view kGreetingKeyword = "NODE ";
constexpr std::string_view kOkKeyword = "OK ";

std::string commandMessage(const std::string& listenerNonce, const NodeCommand& c) {
  return "dial\n" + listenerNonce + "\n" + c.nonce + "\n" + c.command;
}
std::string acceptanceMessage(const std::string& listenerNonce, const std::string& command,
                              const std::string& nonce) {
  return "listen\n" + listenerNonce + "\n" + nonce + "\n" + command;
}

}  // namespace

std::string hmacHex(const std::string& secret, const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &size);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

bool sameText(std::string_view a, std::string_view b) {
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : '\0'));
  return diff == 0;
}

std::string composeNodeGreeting(const std::string& nonce) {
  return std::string(kGreetingKeyword) + nonce + "\n";
}

std::optional<std::string> nodeGreetingNonce(std::string_view line) {
  const std::string_view text = trimLine(line);
  if (text.substr(0, kGreetingKeyword.size()) != kGreetingKeyword) return std::nullopt;
  std::string nonce(text.substr(kGreetingKeyword.size()));
  if (nonce.empty() || nonce.find(' ') != std::string::npos) return std::nullopt;
  return nonce;
}

std::string composeNodeCommand(const std::string& secret, const std::string& listenerNonce,
                               const std::string& command, const std::string& nonce) {
  const NodeCommand c{command, nonce, ""};
  return command + " " + nonce + " " + hmacHex(secret, commandMessage(listenerNonce, c)) + "\n";
}

std::optional<NodeCommand> parseNodeCommand(std::string_view line) {
  const std::string_view text = trimLine(line);
  const size_t proofAt = text.rfind(' ');
  if (proofAt == std::string_view::npos || proofAt == 0) return std::nullopt;
  const size_t nonceAt = text.rfind(' ', proofAt - 1);
  if (nonceAt == std::string_view::npos || nonceAt == 0) return std::nullopt;
  NodeCommand c{std::string(text.substr(0, nonceAt)),
                std::string(text.substr(nonceAt + 1, proofAt - nonceAt - 1)),
                std::string(text.substr(proofAt + 1))};
  if (c.nonce.empty() || c.proof.empty()) return std::nullopt;
  return c;
}

bool provenCommand(const std::string& secret, const std::string& listenerNonce,
                   const NodeCommand& command) {
  return sameText(command.proof, hmacHex(secret, commandMessage(listenerNonce, command)));
}

std::string composeNodeAcceptance(const std::string& secret, const std::string& listenerNonce,
                                  const NodeCommand& command) {
  return std::string(kOkKeyword) +
         hmacHex(secret, acceptanceMessage(listenerNonce, command.command, command.nonce)) + "\n";
}

bool provenAcceptance(const std::string& secret, const std::string& listenerNonce,
                      const std::string& command, const std::string& nonce,
                      std::string_view line) {
  const std::string_view text = trimLine(line);
  if (text.substr(0, kOkKeyword.size()) != kOkKeyword) return false;
  return sameText(text.substr(kOkKeyword.size()),
                  hmacHex(secret, acceptanceMessage(listenerNonce, command, nonce)));
}

}  // namespace gateway
