// The relay of one public stream: a connection to the local server, a data connection to the
// gateway bound with the DATA line, and the bytes copied both ways until either side ends.
#pragma once

#include <asio/awaitable.hpp>
#include <string>

// Carries one stream from start to end. Every failure ends only this stream, quietly or with a
// log line. The texts are copies: the task may outlive whoever started it.
asio::awaitable<void> handleProxyRequest(std::string gatewayAddress, std::string localAddress,
                                         std::string streamId);
