// The node-to-node proofs: only a dialler with the secret, answering this connection's nonce
// for this very command, is believed, and only a listener with the secret can accept.
#include <gtest/gtest.h>

#include "cluster/node_auth.h"

namespace gateway {
namespace {

// Exactly 32 characters, like the wrong secret used below, so a proof that fails there fails on
// the secret's content and not on its length.
constexpr char kSecret[] = "a secret of the cluster, 32 byte";

// The parsed command carries the dialler's nonce and proof but not the listener's nonce, which the
// checking side has to supply from its own connection.
TEST(NodeAuth, AProvenCommandHoldsOnlyForItsSecretNonceAndCommand) {
  const std::string line = composeNodeCommand(kSecret, "n-listen", "OPEN demo", "n-dial");
  std::optional<NodeCommand> parsed = parseNodeCommand(line);
  // Must end the test on failure, because the lines below dereference the optional.
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->command, "OPEN demo");
  EXPECT_EQ(parsed->nonce, "n-dial");
  EXPECT_TRUE(provenCommand(kSecret, "n-listen", *parsed));

  struct Case { const char* what; std::string secret, listenerNonce; NodeCommand command; };
  // Each row changes one input and keeps the rest of the proven command, so a row that is wrongly
  // believed names the input the proof does not cover. The last row keeps a leading part of the
  // proof, which a comparison of the shared prefix alone would accept.
  const Case cases[] = {
      {"another secret", "another secret of 32 bytes......", "n-listen", *parsed},
      {"another connection's nonce (a replay)", kSecret, "n-other", *parsed},
      {"another command under the same proof", kSecret, "n-listen",
       NodeCommand{"DATA x.1", parsed->nonce, parsed->proof}},
      {"another dialler nonce", kSecret, "n-listen",
       NodeCommand{parsed->command, "n-dial2", parsed->proof}},
      {"a proof cut short", kSecret, "n-listen",
       NodeCommand{parsed->command, parsed->nonce, parsed->proof.substr(0, 63)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(provenCommand(c.secret, c.listenerNonce, c.command));
  }
}

TEST(NodeAuth, TheAcceptanceProvesTheListener) {
  // The proof stays empty because the check of an acceptance takes only the command and the
  // dialler's nonce from the dialler's side.
  const NodeCommand command{"DATA gw1.00ff", "n-dial", ""};
  const std::string ok = composeNodeAcceptance(kSecret, "n-listen", command);
  EXPECT_TRUE(provenAcceptance(kSecret, "n-listen", "DATA gw1.00ff", "n-dial", ok));
  EXPECT_FALSE(provenAcceptance("another secret of 32 bytes......", "n-listen", "DATA gw1.00ff",
                                "n-dial", ok));
  EXPECT_FALSE(provenAcceptance(kSecret, "n-listen", "DATA gw1.00fe", "n-dial", ok));
  EXPECT_FALSE(provenAcceptance(kSecret, "n-listen", "DATA gw1.00ff", "n-dial", "NO 404 x\n"));
}

TEST(NodeAuth, ARefusalOpensWithTheListenersProofOfItsVerdict) {
  const NodeCommand command{"DATA gw1.00ff", "n-dial", ""};
  const std::string lines = composeNodeRefusal(kSecret, "n-listen", command, 404, "no such stream");
  // Keeps the newline with the proof line. If there were none, npos + 1 wraps to 0, the proof is
  // empty and the next check fails on the whole text.
  const std::string proof = lines.substr(0, lines.find('\n') + 1);
  EXPECT_EQ(lines.substr(proof.size()), "404 no such stream\n");
  const std::string ok = composeNodeAcceptance(kSecret, "n-listen", command);
  struct Case {
    const char* what;
    std::string secret, listenerNonce, command, line;
    NodeVerdict verdict;
  };
  // Two rows swap the three leading characters, "OK " and "NO ", over an otherwise genuine proof:
  // the verdict is part of what is proven, so the result is kUnproven and not the opposite
  // verdict.
  const Case cases[] = {
      {"the refusal", kSecret, "n-listen", "DATA gw1.00ff", proof, NodeVerdict::kRefused},
      {"the acceptance", kSecret, "n-listen", "DATA gw1.00ff", ok, NodeVerdict::kAccepted},
      {"another secret", "another secret of 32 bytes......", "n-listen", "DATA gw1.00ff", proof,
       NodeVerdict::kUnproven},
      {"another connection's refusal", kSecret, "n-other", "DATA gw1.00ff", proof,
       NodeVerdict::kUnproven},
      {"another command's refusal", kSecret, "n-listen", "DATA gw1.00fe", proof,
       NodeVerdict::kUnproven},
      {"the acceptance's proof under NO", kSecret, "n-listen", "DATA gw1.00ff",
       "NO " + ok.substr(3), NodeVerdict::kUnproven},
      {"the refusal's proof under OK", kSecret, "n-listen", "DATA gw1.00ff",
       "OK " + proof.substr(3), NodeVerdict::kUnproven},
      {"a bare refusal", kSecret, "n-listen", "DATA gw1.00ff", "NO 404 no such stream\n",
       NodeVerdict::kUnproven},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(provenVerdict(c.secret, c.listenerNonce, c.command, "n-dial", c.line), c.verdict);
  }
}

TEST(NodeAuth, LinesWithoutTheirPartsAreNoCommandOrGreeting) {
  // In turn: nothing, one part, two parts, an empty command before the first blank, and an empty
  // nonce between two blanks.
  for (const char* line : {"", "OPEN\n", "OPEN demo\n", " a b\n", "OPEN demo  p\n"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(parseNodeCommand(line).has_value());
  }
  // The carriage return is stripped along with the newline and does not end up in the nonce.
  EXPECT_EQ(nodeGreetingNonce("NODE abc\r\n"), "abc");
  EXPECT_FALSE(nodeGreetingNonce("NODE \n").has_value());
  EXPECT_FALSE(nodeGreetingNonce("NODE a b\n").has_value());
  EXPECT_FALSE(nodeGreetingNonce("HELLO a\n").has_value());
}

}  // namespace
}  // namespace gateway
