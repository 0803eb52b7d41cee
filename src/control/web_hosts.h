// Where the service's web pages live for a given gateway: on this machine for a local gateway,
// else under the public web domain (a build setting).
#pragma once

#include <string>

// The service's public web domain (a build setting).
extern const char* const publicWebDomain;

// True when the gateway runs on this machine: its address contains "localhost" or "127.0.0.1".
bool isLocalGateway(const std::string& gatewayAddress);

// The host of the browser authorization page.
std::string authorizationWebHost(const std::string& gatewayAddress);
// The host that public tunnel URLs live under.
std::string forwardingHost(const std::string& gatewayAddress);
