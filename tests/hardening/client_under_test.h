// The built client run against the fakes, with the counts scaled down under sanitizers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hardening/tunnel_fakes.h"
#include "support/running_process.h"

using namespace std::chrono_literals;

inline const std::string kClient = CLIENT_BINARY;
// Sanitized builds run the client several times slower: they get a fraction of the work.
inline constexpr size_t kScale = HARDENING_SANITIZED ? 4 : 1;

struct Tunnel {
  TunnelFakes fakes;
  std::unique_ptr<RunningProcess> client;

  explicit Tunnel(std::string registrationAnswer = "SUCCESS demo\n")
      : fakes(std::move(registrationAnswer)) {}

  // Starts the client and waits for its registration.
  testing::AssertionResult start(RunningProcess::Options options = {}) {
    client = std::make_unique<RunningProcess>(
        std::vector<std::string>{kClient, "-gateway", fakes.gatewayAddress(), fakes.localPort()},
        options);
    if (!client->started()) return testing::AssertionFailure() << "the client did not start";
    if (!fakes.waitForRegistration(20s)) {
      return testing::AssertionFailure() << "no registration; stderr: " << client->err();
    }
    return testing::AssertionSuccess();
  }

  size_t failureLines() const { return countOf(client->err(), "Failed to connect to "); }
};

// Polls the condition every 20 ms until it holds or the limit passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// "<prefix><first>", "<prefix><first + 1>", ...
inline std::vector<std::string> idsOf(const std::string& prefix, size_t first, size_t count) {
  std::vector<std::string> ids;
  for (size_t i = first; i < first + count; ++i) ids.push_back(prefix + std::to_string(i));
  return ids;
}
