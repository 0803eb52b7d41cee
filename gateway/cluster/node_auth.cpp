/*
 * Builds and checks the lines of the node-to-node handshake as plain text and keeps no state: the
 * caller holds both nonces and passes them to each step. The dialler takes the listener's nonce
 * from the greeting and composes a command. The listener parses that, checks its proof and
 * composes an acceptance or a refusal, whose proof the dialler recomputes from its own copy of the
 * command and nonces.
 */
#include "cluster/node_auth.h"

#include "common/trim.h"
#include "core/secrets.h"

namespace gateway {

namespace {

constexpr std::string_view kGreetingKeyword = "NODE ";
constexpr std::string_view kOkKeyword = "OK ";
constexpr std::string_view kNoKeyword = "NO ";

// Each of the three messages starts with a word of its own, so that a digest made for one does not
// stand for another: a command's proof sent back does not pass as an acceptance. Both ends must
// build the same bytes, so a change of word or field order needs every node to change with it.
std::string commandMessage(const std::string& listenerNonce, const NodeCommand& c) {
  return "dial\n" + listenerNonce + "\n" + c.nonce + "\n" + c.command;
}
std::string acceptanceMessage(const std::string& listenerNonce, const std::string& command,
                              const std::string& nonce) {
  return "listen\n" + listenerNonce + "\n" + nonce + "\n" + command;
}
std::string refusalMessage(const std::string& listenerNonce, const std::string& command,
                           const std::string& nonce) {
  return "refuse\n" + listenerNonce + "\n" + nonce + "\n" + command;
}

}  // namespace

std::string composeNodeGreeting(const std::string& nonce) {
  return std::string(kGreetingKeyword) + nonce + "\n";
}

std::optional<std::string> nodeGreetingNonce(std::string_view line) {
  const std::string_view text = trimLine(line);
  // On a line shorter than the keyword substr gives what there is, so the comparison fails and
  // nothing throws.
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

std::optional<NodeCommand> parseNodeCommand(std::string_view line) {
  const std::string_view text = trimLine(line);
  // Split from the right, because the command may hold a space itself: in "OPEN blog n1 ab" the
  // last space is at 12 and the one before it at 9, which leaves "OPEN blog" as the command.
  const size_t proofAt = text.rfind(' ');
  // A space at 0 leaves no room for a command and a nonce, and proofAt - 1 would wrap round to a
  // search of the whole text.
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

std::string composeNodeRefusal(const std::string& secret, const std::string& listenerNonce,
                               const NodeCommand& command, int status, const std::string& reason) {
  return std::string(kNoKeyword) +
         keyedDigest(secret, refusalMessage(listenerNonce, command.command, command.nonce)) + "\n" +
         std::to_string(status) + " " + reason + "\n";
}

NodeVerdict provenVerdict(const std::string& secret, const std::string& listenerNonce,
                          const std::string& command, const std::string& nonce,
                          std::string_view line) {
  const std::string_view text = trimLine(line);
  // An OK whose proof fails goes on to the refusal check, fails its keyword and ends as unproven.
  if (text.substr(0, kOkKeyword.size()) == kOkKeyword &&
      sameSecret(text.substr(kOkKeyword.size()),
                 keyedDigest(secret, acceptanceMessage(listenerNonce, command, nonce))))
    return NodeVerdict::kAccepted;
  if (text.substr(0, kNoKeyword.size()) == kNoKeyword &&
      sameSecret(text.substr(kNoKeyword.size()),
                 keyedDigest(secret, refusalMessage(listenerNonce, command, nonce))))
    return NodeVerdict::kRefused;
  return NodeVerdict::kUnproven;
}

bool provenAcceptance(const std::string& secret, const std::string& listenerNonce,
                      const std::string& command, const std::string& nonce,
                      std::string_view line) {
  return provenVerdict(secret, listenerNonce, command, nonce, line) == NodeVerdict::kAccepted;
}

}  // namespace gateway
