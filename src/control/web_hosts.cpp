#include "control/web_hosts.h"

const char* const publicWebDomain = TUNNEL_PUBLIC_WEB_DOMAIN;

bool isLocalGateway(const std::string& gatewayAddress) {
  return gatewayAddress.find("localhost") != std::string::npos ||
         gatewayAddress.find("127.0.0.1") != std::string::npos;
}

std::string authorizationWebHost(const std::string& gatewayAddress) {
  return isLocalGateway(gatewayAddress) ? "localhost:3000" : publicWebDomain;
}

std::string forwardingHost(const std::string& gatewayAddress) {
  return isLocalGateway(gatewayAddress) ? "localhost:8080" : publicWebDomain;
}
