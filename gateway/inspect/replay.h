// Replay: a captured request sent again through its tunnel to the local server, on a stream of
// its own, as it was or edited; its answer is captured as a new entry that says which it
// replays. The request is composed anew (counted body, "Connection: close"), every part checked
// so that an edit cannot smuggle a second request. Used on the gateway's io_context thread only.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "inspect/capture.h"
#include "inspect/message_view.h"
#include "tunnels/registry.h"
#include "tunnels/stream_opening.h"

namespace gateway {

struct ReplayRequest {
  std::string method, target;
  HeaderFields headers;
  std::string body;
};

// The request as captured, or an error when its body was not kept whole.
Result<ReplayRequest> capturedRequest(const CapturedRequest& entry);

// The bytes to send: the head with the fields given (less the framing and hop-by-hop ones,
// which are composed anew) and the body. An error naming the part that cannot go on the wire.
Result<std::string> composeReplay(const ReplayRequest& request);

struct ReplayServices {
  std::shared_ptr<Registry> registry;
  std::shared_ptr<StreamOpener> opener;
  std::shared_ptr<Capture> capture;
  std::chrono::milliseconds answerWait{60000};  // the most a replay waits for each answer byte
  size_t mostAtOnce = 8;                        // replays under way at once
  std::shared_ptr<size_t> underWay = std::make_shared<size_t>(0);
};

// Starts the replay of `original` with `bytes` (composeReplay's) and returns its new entry at
// once; the replay runs on. Null when the tunnel is no longer here or too many replays run.
std::shared_ptr<CapturedRequest> startReplay(const ReplayServices& services,
                                             const CapturedRequest& original,
                                             const ReplayRequest& request, std::string bytes);

}  // namespace gateway
