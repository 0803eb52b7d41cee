// The public connections that wait for their next request, so that a gateway that handed its
// work to the next process can close them: a visitor whose kept-alive connection closes before
// any byte of an answer sends its next request again on a new connection. Used on the
// io_context thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace gateway {

class IdleVisitors : public std::enable_shared_from_this<IdleVisitors> {
 public:
  // Counts the connection as waiting until the returned place is released; `close` ends it.
  // While draining, the place is nothing and the caller ends the connection itself.
  std::shared_ptr<void> enter(std::function<void()> close);
  // Closes every waiting connection; until resume() none waits, each ends after its answer.
  void drain();
  void resume() { draining_ = false; }
  bool draining() const { return draining_; }

 private:
  std::map<uint64_t, std::function<void()>> waiting_;
  uint64_t next_ = 0;
  bool draining_ = false;
};

}  // namespace gateway
