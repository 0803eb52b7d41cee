// Name lookups that hold nothing else up. The platform's lookup cannot be cancelled and may
// block for many seconds (a resolver that never answers), so each one runs on a thread of its
// own that the caller may abandon at any time; the process never waits for such a thread.
// Used by common/net, which owns resolving for the whole program.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct LookupAnswer {
  asio::error_code error;  // set when the name did not resolve
  std::vector<asio::ip::tcp::endpoint> endpoints;  // in the resolver's order
};

class NameLookup {
 public:
  using Deliver = std::function<void(LookupAnswer)>;

  // Starts resolving `host` and `service` (a port number or a service name). `deliver` runs
  // once on `executor` with the answer, unless abandon() was called first.
  NameLookup(asio::any_io_executor executor, std::string host, std::string service,
             Deliver deliver);
  // Abandons a lookup still running: its answer is dropped.
  ~NameLookup();
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

  // After this, `deliver` is never called; what it holds is released here, on the caller's
  // thread. The lookup's thread itself runs on until the platform returns, then ends.
  void abandon();

 private:
  struct Shared;  // all that the lookup's thread refers to
  std::shared_ptr<Shared> shared_;
};
