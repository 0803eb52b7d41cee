#include "options.h"

#include <fstream>
#include <sstream>

#include "common/trim.h"

namespace {

// Splits "a,b,,c" into its non-empty, trimmed parts.
void addTokens(std::string_view list, char separator, std::vector<std::string>& into) {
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

FlagSet gatewayFlags() {
  FlagSet flags;
  flags.define("listen", "127.0.0.1:8081", "Address for the tunnel clients' control and data connections");
  flags.define("public", "127.0.0.1:8080",
               "Address of the public HTTP side; tunnels are reached as http://<subdomain>.localhost:<port>/");
  flags.define("web", "127.0.0.1:3000", "Address of the browser authorization page");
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
  const std::string& mode = parsed.values.at("authorize");
  if (mode == "browser") {
    options.browserAuthorization = true;
  } else if (mode != "never") {
    return Error{"-authorize must be never or browser, not \"" + mode + "\""};
  }
  addTokens(parsed.values.at("tokens"), ',', options.tokens);
  if (const std::string& path = parsed.values.at("tokens-file"); !path.empty()) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return Error{"cannot read the tokens file " + path};
    std::ostringstream text;
    text << file.rdbuf();
    addTokens(text.str(), '\n', options.tokens);
  }
  return options;
}
