// One registered (or registering) tunnel: its control connection and the lines waiting to be
// written on it. The control connection's task owns the record and closes the connection.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include "tunnels/open_window.h"
#include "tunnels/pending_stream.h"

namespace gateway {

// The streams announced for a tunnel ahead of demand (tunnels/ready_streams.h keeps them).
struct ReadyStream {
  std::shared_ptr<PendingStream> stream;  // its data connection may not be there yet
  std::chrono::steady_clock::time_point announced;
};
struct ReadyPool {
  explicit ReadyPool(const asio::any_io_executor& executor) : sweep(executor) {}
  std::deque<ReadyStream> streams;  // oldest first
  size_t target = 0;                // how many it keeps while its tunnel is in use
  OpenWindow window;                // how many of the tunnel's streams may be on their way
  // Its client opened the data connection of the last stream that ended waiting: one that
  // cannot reach its local server opens none, and logs each OPEN line it gets.
  bool clientAnswers = true;
  asio::steady_timer sweep;         // paces the retiring of the unused ones
  bool sweeping = false;
};

// A public request past the tunnel's bound of requests waiting for a data connection, queued for
// its turn (tunnels/stream_opening.h gives the turns).
struct QueuedRequest {
  explicit QueuedRequest(const asio::any_io_executor& executor) : turn(executor) {}
  asio::steady_timer turn;  // runs out at the request's wait, cancelled when its turn comes
  bool given = false;       // its turn came: a waiting request of the tunnel stopped waiting
};

struct Tunnel {
  explicit Tunnel(asio::ip::tcp::socket s)
      : control(std::move(s)), browserWait(control.get_executor()), ready(control.get_executor()) {}
  asio::ip::tcp::socket control;
  std::string subdomain;  // reserved in the registry while the record is there
  std::string sessionId;  // while it waits for the browser; empty otherwise
  asio::steady_timer browserWait;  // ends the session when nobody answers it in time
  std::string formToken;  // what the authorization page's buttons must send back; never logged
  bool active = false;    // SUCCESS sent: public requests are routed here
  bool closed = false;
  std::unordered_set<std::string> pendingStreams;  // announced, not yet paired (ready ones too)
  ReadyPool ready;
  std::deque<std::shared_ptr<QueuedRequest>> queuedRequests;  // oldest first
  std::string peer;       // the client's address, for the log and the authorization page
  std::string source;     // what the bound of tunnels per address counts (countedSource)
  std::string token;      // the listed token it registered with, else empty; never logged
  // Whose inspector session may see its traffic when it has no token: the browser session that
  // pressed Authorize for it (inspect/sessions.h's browserOwner); empty: none.
  std::string inspectOwner;
  std::string outbox;     // lines not yet handed to the socket
  bool writing = false;   // a writer task is draining the outbox
  size_t queuedLines = 0;  // in the outbox or being written
  size_t maxQueuedLines = 256;
  bool overflowed = false;  // the queue reached its bound: the connection was closed
  bool closeWhenSent = false;  // the connection ends once the queued lines are written
  std::string closingReason;   // with closeWhenSent: why, for the log
  // Being handed to the process that takes over: lines wait in the outbox, none is written, so
  // that the next process starts on a line boundary.
  bool paused = false;
  bool handedOver = false;  // the next process serves it: this one forgets it without a word
  // Set once handed over: the next process writes this one's OPEN lines on the control
  // connection it holds now, and passes the data connections back here.
  std::function<void(const std::string& id)> announceThroughNext;
};

// Gives their turn to up to `count` of the tunnel's queued requests, oldest first.
void giveTurns(Tunnel& tunnel, size_t count);

// Queues a protocol line on the control connection. Lines go out in order, one writer at a
// time; a failed write closes the connection, which ends the tunnel through its reader, and so
// does a queue that reaches maxQueuedLines (the client stopped reading).
void sendControlLine(const std::shared_ptr<Tunnel>& tunnel, std::string line);

// Stops writing the tunnel's lines once the one being written is out (tunnel->writing turns
// false); resumeControlLines writes those that queued meanwhile.
void pauseControlLines(Tunnel& tunnel);
void resumeControlLines(const std::shared_ptr<Tunnel>& tunnel);

}  // namespace gateway
