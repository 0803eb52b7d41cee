// The last stage of a run: waits on the control connection for stream announcements and starts
// one relay per OPEN line, never waiting for one.
#pragma once

#include <asio/awaitable.hpp>

#include "common/tunnel_config.h"
#include "common/error.h"
#include "common/line_reader.h"

// Reads lines until a read fails and returns that failure ("EOF" for a clean close). Every
// line beginning with "OPEN " starts handleProxyRequest on a task of its own; other lines are
// ignored. The caller closes the control connection.
asio::awaitable<Error> runControlLoop(const TunnelConfig& config, LineReader& control);
