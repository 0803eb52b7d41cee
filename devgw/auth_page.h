// The browser authorization page on its own port (-web), for clients that use a gateway on their
// own machine: served by an HTTP library on threads of its own; every look at the registry is
// posted to the gateway's io_context thread, where auth_flow decides.
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"
#include "gateway_state.h"

namespace httplib {
class Server;
}

class AuthPage {
 public:
  AuthPage(asio::any_io_executor executor, std::shared_ptr<GatewayState> gateway);
  ~AuthPage();  // stops the server and waits for its threads
  AuthPage(const AuthPage&) = delete;
  AuthPage& operator=(const AuthPage&) = delete;

  // Binds host:port (port 0: one the system picks); returns the bound port.
  Result<int> bind(const std::string& host, int port);
  // Serves on a thread of its own until stop().
  void start();
  void stop();

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<GatewayState> gateway_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};
