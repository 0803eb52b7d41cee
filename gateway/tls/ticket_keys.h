// The keys that seal TLS session tickets, so that a returning visitor resumes without a full
// handshake. They live in memory only and are replaced every hour; a ticket sealed by the key
// before is still taken, and renewed, so a ticket lasts at most two hours. Owned by the TLS side;
// installed on the one context that new connections start from. Used from the handshake
// threads, under a lock of its own.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

namespace gateway {

class TicketKeys {
 public:
  TicketKeys();
  // `context` must not outlive this object.
  void installOn(SSL_CTX* context);

  // The keys as the process that takes over from this one is given them: the current and the
  // previous key and the current one's age, so that tickets sealed here open there too.
  std::string exported();
  // Takes keys that exported() made; false, and nothing changes, when they are not such keys.
  bool adopt(std::string_view keys);

 private:
  struct Key {
    std::array<unsigned char, 16> name{};
    std::array<unsigned char, 32> cipher{};
    std::array<unsigned char, 32> mac{};
  };
  static int sealOrOpen(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                        EVP_MAC_CTX* mac, int encrypt);
  void rotateWhenDue();
  static Key freshKey();

  std::mutex lock_;  // the handshake threads seal and open tickets at once
  Key current_, previous_;
  std::chrono::steady_clock::time_point madeAt_;
};

}  // namespace gateway
