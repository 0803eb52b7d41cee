/*
 * Builds the screen as one string and hands it to standard output in a single call. Each coloured
 * piece ends with its own reset, so no colour runs on into the text after it or into the rows
 * printed later. The subdomain comes from the gateway, so it goes through displaySafe on its way
 * in.
 */
#include "control/status_screen.h"

#include "common/colours.h"
#include "common/display_text.h"
#include "common/platform.h"
#include "control/web_hosts.h"

std::string statusScreen(const TunnelConfig& config, const std::string& subdomain) {
  std::string s = kClearScreen;
  s += std::string(kMagenta) + "┌────────────────────────────────────────────────────────┐" +
       kReset + "\n";
  s += std::string(kMagenta) + "│              OMBRELIAN DEVELOPER TUNNEL                │" +
       kReset + "\n";
  s += std::string(kMagenta) + "└────────────────────────────────────────────────────────┘" +
       kReset + "\n";
  s += std::string(kCyan) + "Status" + kReset + ":       " + kGreen + "Online" + kReset + "\n";
  s += std::string(kCyan) + "Forwarding" + kReset + ":   " + kYellow + "http://" +
       displaySafe(subdomain) + "." + forwardingHost(config.gatewayAddress) + kReset + " -> " +
       kGreen + "http://" + displaySafe(config.localAddress) + kReset + "\n";
  s += std::string(kCyan) + "Web Inspect" + kReset +
       ":  http://127.0.0.1:4040 (not implemented)\n";
  s += std::string(kGrey) + std::string(58, '-') + kReset + "\n";
  s += std::string(kBrightWhite) + "HTTP Requests:" + kReset + "\n";
  // The widths 7 and 40 must match those in formatRow: with one space after each, Path starts in
  // column 9 and Status in column 50.
  s += std::string(kGrey) + padRight("Method", 7) + " " + padRight("Path", 40) + " " + "Status" +
       kReset + "\n";
  return s;
}

void showStatusScreen(const TunnelConfig& config, const std::string& subdomain) {
  writeStdout(statusScreen(config, subdomain));
}
