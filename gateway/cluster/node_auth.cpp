/*
 * Builds and checks the three lines of the node-to-node handshake: greeting, command and
 * acceptance. The greeting's nonce goes into the command's digest, and both nonces go into the
 * acceptance's, so each side has to keep the nonces and the command until its last check. Parsing
 * only splits a line; a parsed command proves nothing until provenCommand holds.
 */
#include "cluster/node_auth.h"

#include "common/trim.h"
#include "core/secrets.h"

namespace gateway {

namespace {

constexpr std::string_view kGreetingKeyword = "NODE ";
constexpr std::string_view kOkKeyword = "OK ";

// The first word differs from the one in acceptanceMessage, so a command's own proof cannot be
// sent back as its acceptance. Both ends must build the same bytes in the same order, or no proof
// matches.
std::string commandMessage(const std::string& listenerNonce, const NodeCommand& c) {
  return "dial\n" + listenerNonce + "\n" + c.nonce + "\n" + c.command;
}
std::string acceptanceMessage(const std::string& listenerNonce, const std::string& command,
                              const std::string& nonce) {
  return "listen\n" + listenerNonce + "\n" + nonce + "\n" + command;
}

}  // namespace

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
  return command + " " + nonce + " " + keyedDigest(secret, commandMessage(listenerNonce, c)) + "\n";
}

// Splits from the right, since the command has a space of its own: "OPEN demo n1 ab" has its last
// spaces at 12 and 9, which gives "OPEN demo", "n1" and "ab".
std::optional<NodeCommand> parseNodeCommand(std::string_view line) {
  const std::string_view text = trimLine(line);
  const size_t proofAt = text.rfind(' ');
  // A space at 0 leaves no room for a command and a nonce, and proofAt - 1 would wrap around and
  // search the whole line again.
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
  return sameSecret(command.proof, keyedDigest(secret, commandMessage(listenerNonce, command)));
}

std::string composeNodeAcceptance(const std::string& secret, const std::string& listenerNonce,
                                  const NodeCommand& command) {
  return std::string(kOkKeyword) +
         keyedDigest(secret, acceptanceMessage(listenerNonce, command.command, command.nonce)) +
         "\n";
}

bool provenAcceptance(const std::string& secret, const std::string& listenerNonce,
                      const std::string& command, const std::string& nonce,
                      std::string_view line) {
  const std::string_view text = trimLine(line);
  if (text.substr(0, kOkKeyword.size()) != kOkKeyword) return false;
  return sameSecret(text.substr(kOkKeyword.size()),
                  keyedDigest(secret, acceptanceMessage(listenerNonce, command, nonce)));
}

}  // namespace gateway
