// How two gateway nodes know each other: a secret shared by every node of the cluster, and a
// challenge on each node-to-node connection. The listening node opens with a fresh nonce; the
// dialling node sends its command with a nonce of its own and an HMAC-SHA256 over both nonces
// and the command; the listener answers with its own HMAC over the same. Nothing replays: each
// connection's nonces are new, and each proof binds the command it came with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gateway {

// The first line of a node-to-node connection, from the listener.
std::string composeNodeGreeting(const std::string& nonce);
std::optional<std::string> nodeGreetingNonce(std::string_view line);

struct NodeCommand {
  std::string command;  // "OPEN <subdomain>" or "DATA <stream id>"
  std::string nonce;    // the dialler's
  std::string proof;    // hex HMAC
};

// "<command> <nonce> <proof>\n", proven with `secret` against the listener's nonce.
std::string composeNodeCommand(const std::string& secret, const std::string& listenerNonce,
                               const std::string& command, const std::string& nonce);
// The command line's parts, when it has them; whether its proof holds is provenCommand's.
std::optional<NodeCommand> parseNodeCommand(std::string_view line);
bool provenCommand(const std::string& secret, const std::string& listenerNonce,
                   const NodeCommand& command);

// The listener's answer: "OK <proof>\n", or when it cannot do what was asked "NO <proof>\n"
// and then "<status> <reason>\n". The proof comes first and covers the verdict, so that the
// dialler reads a reason only from a listener that proved itself.
std::string composeNodeAcceptance(const std::string& secret, const std::string& listenerNonce,
                                  const NodeCommand& command);
std::string composeNodeRefusal(const std::string& secret, const std::string& listenerNonce,
                               const NodeCommand& command, int status, const std::string& reason);

// What the listener's first answer line says: kUnproven for any line without the proof of the
// listener's secret for this connection's nonces and command.
enum class NodeVerdict { kAccepted, kRefused, kUnproven };
NodeVerdict provenVerdict(const std::string& secret, const std::string& listenerNonce,
                          const std::string& command, const std::string& nonce,
                          std::string_view line);
// True when `line` is the listener's OK with a proof that holds.
bool provenAcceptance(const std::string& secret, const std::string& listenerNonce,
                      const std::string& command, const std::string& nonce, std::string_view line);

}  // namespace gateway
