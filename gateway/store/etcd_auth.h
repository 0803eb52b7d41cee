// Who the gateway is to a store that has authentication on: its etcd user and password, the
// JSON gateway's authenticate call that trades them for a token, and the token's answer read.
// The password never reaches a log. No sockets here.
#pragma once

#include <string>

#include "common/error.h"

namespace gateway {

struct EtcdCredentials {
  std::string user;      // empty: the store is asked without a token
  std::string password;  // never logged

  bool any() const { return !user.empty(); }
};

// The endpoint that trades credentials for a token.
extern const char kEtcdAuthenticatePath[];

// An error when the user or password cannot travel in the store's JSON (not UTF-8 text).
Status checkEtcdCredentials(const EtcdCredentials& credentials);
// The body of the authenticate call; the credentials must have passed checkEtcdCredentials.
std::string composeAuthenticate(const EtcdCredentials& credentials);
// The token in the authenticate call's answer; an error when it holds none.
Result<std::string> tokenOfAuthenticate(const std::string& answer);

}  // namespace gateway
