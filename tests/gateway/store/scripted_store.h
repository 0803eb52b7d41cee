// A store scripted for tests on loopback: it answers the unary calls of each connection by a
// function of path and body, and its watches by fixed objects and then silence, as a member cut
// off from a node does. The test owns the acceptor; the store keeps every connection it took.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/no_throw.h"
#include "store/base64.h"

namespace gateway {

inline std::string answerOf(const std::string& json) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(json.size()) + "\r\n\r\n" + json;
}

// A range's answer holding the one key, as the store gives it when asked for exactly that key.
inline std::string oneKeyAnswer(const std::string& key, const std::string& value, int64_t lease) {
  return "{\"header\":{\"revision\":\"12\"},\"kvs\":[{\"key\":\"" + base64Encode(key) +
         "\",\"value\":\"" + base64Encode(value) + "\",\"lease\":\"" + std::to_string(lease) +
         "\",\"mod_revision\":\"11\"}]}";
}

inline std::string chunk(const std::string& piece) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", piece.size());
  return std::string(size) + "\r\n" + piece + "\r\n";
}

// A store that answers each request of each connection it accepts: unary calls by `answer`
// (path, body → JSON, or a whole HTTP answer when it starts with "HTTP/", or nothing ever when
// it is empty), and the n-th watch
// (from 0) by writing watches[n] as chunks and then saying nothing more while the connection
// stays open. Every connection is kept in `open`.
struct ScriptedStore {
  explicit ScriptedStore(asio::ip::tcp::acceptor& a) : acceptor(a) {}
  asio::ip::tcp::acceptor& acceptor;
  std::function<std::string(const std::string&, const std::string&)> answer;
  std::vector<std::vector<std::string>> watches;
  std::vector<std::string> watchBodies;  // what each watch asked
  std::vector<std::string> heads;        // each request's head, in the order they came
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> open;
  size_t calls = 0;

  void closeAll() {
    for (auto& s : open) {
      asio::error_code ignored;
      s->close(ignored);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<asio::ip::tcp::socket> socket) {
    std::string in;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(*socket, asio::dynamic_buffer(in), "\r\n\r\n",
                                                     kNoThrow);
      if (ec) co_return;
      const std::string head = in.substr(0, n);
      in.erase(0, n);
      heads.push_back(head);
      size_t length = 0;
      if (size_t at = head.find("Content-Length: "); at != std::string::npos)
        length = std::stoul(head.substr(at + 16));
      if (in.size() < length) {
        auto [bec, m] = co_await asio::async_read(
            *socket, asio::dynamic_buffer(in), asio::transfer_exactly(length - in.size()), kNoThrow);
        if (bec) co_return;
      }
      const std::string body = in.substr(0, length);
      in.erase(0, length);
      const std::string path = head.substr(5, head.find(' ', 5) - 5);
      ++calls;
      if (path == "/v3/watch") {
        const size_t number = watchBodies.size();
        watchBodies.push_back(body);
        std::string stream = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (const std::string& object : number < watches.size() ? watches[number] : watches.back())
          stream += chunk(object);
        (void)co_await asio::async_write(*socket, asio::buffer(stream), kNoThrow);
        // Silent from here on, as a member cut off from the node, until the node lets go.
        char byte;
        (void)co_await socket->async_read_some(asio::buffer(&byte, 1), kNoThrow);
        co_return;
      }
      const std::string said = answer(path, body);
      if (said.empty()) {
        // Silent, as a member that took the call and never answers, until the node lets go.
        char byte;
        (void)co_await socket->async_read_some(asio::buffer(&byte, 1), kNoThrow);
        co_return;
      }
      const std::string out = said.rfind("HTTP/", 0) == 0 ? said : answerOf(said);
      auto [wec, w] = co_await asio::async_write(*socket, asio::buffer(out), kNoThrow);
      if (wec) co_return;
    }
  }

  asio::awaitable<void> run() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      if (ec) co_return;
      auto kept = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
      open.push_back(kept);
      asio::co_spawn(acceptor.get_executor(), serve(kept), asio::detached);
    }
  }
};

}  // namespace gateway
