/*
 * Declares the client's options and holds its usage text. Each option has a default, so main can
 * read it from the parsed values with at(), which would throw on a missing key.
 */
#include "app/options.h"

#include "app/startup.h"

FlagSet clientFlags() {
  FlagSet flags;
  flags.define("gateway", defaultGatewayAddress, "Tunnel gateway TCP address");
  flags.define("subdomain", "random",
               "Requested subdomain prefix (use 'random' for a generated URI)");
  flags.define("token", "", "Your Ombrelian developer tunnel authtoken");
  return flags;
}

std::string usageLines() {
  return "Ombrelian Developer Tunnel Client\n"
         "Usage: ombrelian-tunnel [options] <local_port>\n"
         "Example:\n"
         "  ombrelian-tunnel 3000                         (Random URL)\n"
         "  ombrelian-tunnel -subdomain test-app 8080    (Custom URL)\n"
         "  ombrelian-tunnel -token YOURTOKEN 3000       (Exposed via token)\n";
}
