/*
 * Declares the gateway's flags and turns their parsed values into GatewayOptions. The two
 * functions are tied by flag name: optionsFrom looks up each value with at(), which throws for a
 * name that gatewayFlags does not define. Checks run in order and the first failure is returned,
 * so a bad domain is reported before a bad authorization mode or an unreadable tokens file.
 */
#include "options.h"

#include <fstream>
#include <sstream>

#include "common/trim.h"
#include "http_head.h"

namespace {

// Splits "a,b,,c" into its non-empty, trimmed parts.
void addTokens(std::string_view list, char separator, std::vector<std::string>& into) {
  // For "a,b,,c" the pieces start at 0, 2, 4 and 5; the one at 4 is empty and dropped, and start
  // then becomes 7, past the size of 6, which ends the loop.
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(separator, start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view token = trimLine(list.substr(start, end - start));
    if (!token.empty()) into.emplace_back(token);
    start = end + 1;
  }
}

}  // namespace

// These defaults win over the initializers in GatewayOptions, because optionsFrom overwrites those
// fields with the parsed values.
FlagSet gatewayFlags() {
  FlagSet flags;
  flags.define("listen", "127.0.0.1:8081",
               "Address for the tunnel clients' control and data connections (host:port; "
               "0.0.0.0:P or [::]:P for every address)");
  flags.define("public", "127.0.0.1:8080",
               "Address of the public HTTP side; tunnels are reached as "
               "http://<subdomain>.<domain>:<port>/, the authorization page as "
               "http://<domain>:<port>/developer-tunnels/auth");
  flags.define("web", "127.0.0.1:3000",
               "Address of the browser authorization page for clients that use a gateway on "
               "their own machine");
  flags.define("domain", "localhost",
               "Domain of the public side: Host <subdomain>.<domain> reaches a tunnel, Host "
               "<domain> the authorization page; point <domain> and *.<domain> at this host");
  flags.define("authorize", "never",
               "never: every tunnel registers at once; browser: tunnels without an accepted token "
               "wait for the Authorize button");
  flags.define("tokens", "", "Comma-separated tokens that skip the browser authorization");
  flags.define("tokens-file", "", "File with one accepted token per line");
  return flags;
}

Result<GatewayOptions> optionsFrom(const ParsedFlags& parsed) {
  GatewayOptions options;
  options.controlAddress = parsed.values.at("listen");
  options.publicAddress = parsed.values.at("public");
  options.webAddress = parsed.values.at("web");
  const std::string& domain = parsed.values.at("domain");
  std::optional<std::string> normalized = normalizedDomain(domain);
  if (!normalized) return Error{"-domain must be a DNS name such as tunnel.example, not \"" + domain + "\""};
  options.domain = std::move(*normalized);
  const std::string& mode = parsed.values.at("authorize");
  if (mode == "browser") {
    options.browserAuthorization = true;
  } else if (mode != "never") {
    return Error{"-authorize must be never or browser, not \"" + mode + "\""};
  }
  // Tokens from the flag and from the file add up in one list; neither replaces the other.
  addTokens(parsed.values.at("tokens"), ',', options.tokens);
  if (const std::string& path = parsed.values.at("tokens-file"); !path.empty()) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return Error{"cannot read the tokens file " + path};
    std::ostringstream text;
    text << file.rdbuf();
    // The temporary string lives until the call returns, and addTokens copies each token out of
    // it.
    addTokens(text.str(), '\n', options.tokens);
  }
  return options;
}
