// The accepted tokens and reserved names, read from their files at start and on a reload: a
// file that does not load changes nothing, and the tunnels a reload ends are the ones whose
// token went or whose name is another token's now, waiting ones and tokenless ones included.
#include <fstream>

#include "gateway/gateway_fixture.h"
#include "tunnels/credentials.h"
#include "tunnels/registry.h"

using namespace gateway;

namespace {

// The paths carry the process id, so test processes running at once do not share them, but tests
// within one process get the same paths. The destructor therefore clears both files, and removing
// one that was not written does no harm. folder is just a path prefix and must stay declared
// before the two members built from it.
struct Files {
  std::string folder = testing::TempDir() + "credentials-" + std::to_string(::getpid());
  std::string tokens = folder + "-tokens", names = folder + "-names";
  ~Files() {
    std::remove(tokens.c_str());
    std::remove(names.c_str());
  }
  static void write(const std::string& path, const std::string& text) {
    // The temporary stream is flushed and closed when this statement ends, so a load right after
    // it reads the whole text. Binary mode keeps the byte counts and the \r\n as the tests spell
    // them.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
};

TEST(LoadCredentials, AFileThatDoesNotLoadLeavesWhatWasThere) {
  Files files;
  const CredentialSources sources{{"tok-flag"}, files.tokens, files.names};
  struct Case {
    const char* what;
    std::optional<std::string> tokens, names;  // nothing: the file is missing
    std::string error;
  };
  // An empty string here writes an empty file, unlike a missing one. The oversized texts come to
  // 1048577 bytes: 1048571 + 6 for the tokens, 12 + 1048565 for the names.
  const Case cases[] = {
      {"no tokens file", std::nullopt, "", "cannot read the tokens file " + files.tokens},
      {"no names file", "tok-a\n", std::nullopt,
       "cannot read the reserved names file " + files.names},
      {"a name without its token", "tok-a\n", "tok-b b-app\n",
       "-reserved-names " + files.names + ": the token of \"b-app\" is not in -tokens or "
       "-tokens-file"},
      {"a bad line", "tok-a\n", "tok-a\n",
       "-reserved-names " + files.names + ", line 1: a token needs at least one name after it"},
      {"a tokens file a byte over", std::string(1024 * 1024 - 5, 'x') + "\ntok-a", "",
       "the tokens file " + files.tokens + " holds more than 1024 KiB"},
      {"a names file a byte over", "tok-a\n", "tok-a a-app\n" + std::string(1024 * 1024 - 11, '#'),
       "the reserved names file " + files.names + " holds more than 1024 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with neither file there; otherwise "no names file" would find the empty one
    // that the case before it wrote.
    std::remove(files.tokens.c_str());
    std::remove(files.names.c_str());
    if (c.tokens) Files::write(files.tokens, *c.tokens);
    if (c.names) Files::write(files.names, *c.names);
    // These values appear in no source, so a load that failed halfway but had already replaced one
    // of the two lists would show.
    Credentials held{{"tok-old"}, {{"old-app", "tok-old"}}};
    Status loaded = loadCredentials(sources, held);
    // A set Status carries the error and an empty one means success, so this has to hold before
    // the text is read.
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->text, c.error);
    EXPECT_EQ(held.tokens, std::vector<std::string>{"tok-old"});
    EXPECT_EQ(held.reservedNames, (ReservedNames{{"old-app", "tok-old"}}));
  }
}

TEST(LoadCredentials, TakesTheFlagsTokensThenTheFilesAtTheBound) {
  Files files;
  // The text before the padding is 9 + 1 + 7 = 17 bytes, which makes the file exactly 1048576, the
  // largest that loads. Blanks around a token, empty lines and the unended last line of spaces add
  // no tokens.
  Files::write(files.tokens, " tok-a \r\n\n\ttok-b\n" + std::string(1024 * 1024 - 17, ' '));
  // B-Docs comes out in lower case, and what follows the # is dropped, so tok-c needs no entry
  // among the tokens.
  Files::write(files.names, "tok-b b-app B-Docs # tok-c c-app\n");
  Credentials held;
  ASSERT_FALSE(loadCredentials(CredentialSources{{"tok-flag"}, files.tokens, files.names}, held));
  EXPECT_EQ(held.tokens, (std::vector<std::string>{"tok-flag", "tok-a", "tok-b"}));
  EXPECT_EQ(held.reservedNames, (ReservedNames{{"b-app", "tok-b"}, {"b-docs", "tok-b"}}));
}

TEST(CredentialCopyWarning, NamesOnlySystemdsCopies) {
  EXPECT_EQ(credentialCopyWarning({{}, "/etc/ombrelian-gateway/tokens", ""}), "");
  // The warning names just the tokens path, as the names file is read from its original place.
  EXPECT_EQ(credentialCopyWarning({{}, "/run/credentials/ombrelian-gateway.service/tokens",
                                   "/etc/ombrelian-gateway/names"}),
            "/run/credentials/ombrelian-gateway.service/tokens is a copy that systemd made when "
            "the gateway started: a reload reads the copy again, never a change to the "
            "original; name the file in /etc/ombrelian-gateway instead (README: Run your own "
            "gateway)");
}

TEST_F(GatewayTest, AReloadEndsTheTunnelsOfRemovedTokensAndOfNamesReservedForAnother) {
  Files files;
  Files::write(files.tokens, "tok-gone\ntok-stays\ntok-owner\n");
  Files::write(files.names, "");
  options.browserAuthorization = true;
  // This is the list that the flag and the file give together, so the reload finds tok-gone as the
  // one token that changed.
  options.tokens = {"tok-flag", "tok-gone", "tok-stays", "tok-owner"};
  options.credentialSources = CredentialSources{{"tok-flag"}, files.tokens, files.names};
  start();
  testing::internal::CaptureStderr();
  // The coroutine reaches its captures through the lambda object, which lives until this whole run
  // statement ends. Checks inside are EXPECT, because ASSERT expands to a plain return, which a
  // coroutine cannot contain.
  run([&]() -> asio::awaitable<void> {
    struct Case {
      std::string name, options;
      bool ends;
    };
    const Case cases[] = {
        {"gone-app", " token=tok-gone", true},
        {"stays-app", " token=tok-stays", false},
        {"flag-app", " token=tok-flag", false},      // -tokens is not a file's
        {"owned-app", "", true},                     // waits for the browser on a name
        {"stays-owned", " token=tok-stays", true},   // now reserved for tok-owner
        {"free-app", "", false},                     // waits, on a name nobody reserves
    };
    std::vector<Registered> clients;
    for (const Case& c : cases)
      clients.push_back(co_await registerWith(control(), "REGISTER " + c.name + c.options + "\n"));
    Files::write(files.tokens, "tok-stays\ntok-owner\n");
    Files::write(files.names, "tok-owner owned-app stays-owned\n");
    // The three tokens are tok-flag from the flag and two from the file; the three tunnels are
    // gone-app, owned-app and stays-owned.
    EXPECT_EQ(gateway->reloadCredentials(),
              "SIGHUP: reloaded the tokens and reserved names: tokens now 3, reserved names now "
              "2, tunnels ended 3");
    for (size_t i = 0; i < clients.size(); ++i) {
      // A tunnel that survives keeps its connection open, so reading it to the end would wait
      // here.
      if (!cases[i].ends) continue;
      SCOPED_TRACE(cases[i].name);
      EXPECT_EQ(co_await readToEnd(clients[i].control), "");  // nothing after SUCCESS or PENDING
    }
    // Nothing is kept for the removed token, nor for the token whose name went to another.
    Registered owner = co_await registerWith(control(), "REGISTER stays-owned token=tok-owner\n");
    EXPECT_EQ(owner.answer, "SUCCESS stays-owned\n");
    Registered taker = co_await registerWith(control(), "REGISTER gone-app token=tok-stays\n");
    EXPECT_EQ(taker.answer, "SUCCESS gone-app\n");
    for (size_t i = 0; i < clients.size(); ++i) {
      if (cases[i].ends) continue;
      SCOPED_TRACE(cases[i].name);
      // free-app is still waiting for its authorization, yet it has to be found by name like the
      // registered ones.
      const std::shared_ptr<Tunnel> now = gateway->registry().tunnelNamed(cases[i].name);
      EXPECT_TRUE(now && !now->closed && now->control.is_open());
    }
  }());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOf(log, "tunnel gone-app closed: its token was removed from the tokens file"), 1u)
      << log;
  EXPECT_EQ(countOf(log, "tunnel owned-app closed: its name is now reserved for another token"), 1u)
      << log;
  EXPECT_EQ(countOf(log, "tunnel stays-owned closed: its name is now reserved for another token"),
            1u) << log;
  // Every token in this test starts with "tok-", so one count covers them; the "-tokens" in the
  // file path does not match it.
  EXPECT_EQ(countOf(log, "tok-"), 0u) << "a token in the log";
}

}  // namespace
