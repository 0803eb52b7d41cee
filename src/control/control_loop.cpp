/*
 * Each OPEN line becomes a detached coroutine that is not awaited, so reading goes straight on to
 * the next line.
 */
#include "control/control_loop.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "protocol/messages.h"
#include "relay/stream.h"

asio::awaitable<Error> runControlLoop(const TunnelConfig& config, LineReader& control) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    Result<std::string> line = co_await control.readLine();
    if (!line.ok()) co_return line.error();
    if (std::optional<std::string> streamId = openStreamId(line.value())) {
      // The id is copied into the coroutine's parameter, because streamId dies with this
      // iteration.
      asio::co_spawn(executor,
                     handleProxyRequest(config.gatewayAddress, config.localAddress, *streamId),
                     asio::detached);
    }
  }
}
