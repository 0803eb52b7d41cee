// The development gateway as a whole: the three listeners (tunnel clients, public HTTP, the
// authorization page) and the tasks behind them, on one io_context run by the caller.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "auth_page.h"
#include "common/error.h"
#include "gateway_state.h"
#include "options.h"

class Gateway {
 public:
  Gateway(asio::io_context& context, GatewayOptions options);
  ~Gateway();

  // Binds all three listeners and starts serving; the error names the listener that failed.
  // With -authorize never, a taken port for the authorization page is only logged.
  [[nodiscard]] Status start();
  // Closes the listeners and stops the authorization page; tunnels and running streams go on.
  void stop();

  unsigned short controlPort() const { return controlEndpoint_.port(); }
  unsigned short publicPort() const { return publicEndpoint_.port(); }
  int webPort() const { return webPort_; }  // -1 when the page is not served
  // "listening: control 127.0.0.1:P1 public 127.0.0.1:P2 web 127.0.0.1:P3 domain localhost":
  // the addresses actually bound ("web off" when the page's port was taken and no tunnel needs
  // it)
  std::string listeningLine() const;

  GatewayState& state() { return *state_; }

 private:
  asio::io_context& context_;
  std::shared_ptr<GatewayState> state_;
  std::shared_ptr<asio::ip::tcp::acceptor> control_, public_;
  asio::ip::tcp::endpoint controlEndpoint_, publicEndpoint_;
  AuthPage web_;
  std::string webHost_;
  int webPort_ = 0;
};
