/*
 * Turns a session from the authorization link into an HTML answer, first to show the request and
 * then to carry out a button press. Both entry points look the session up among the registry's
 * waiting tunnels, so a session that is no longer waiting gets the same 404 from either. The shown
 * page carries the tunnel's form token in a hidden field, and a press must bring that token back
 * before the registry is asked to change anything.
 */
#include "auth/decisions.h"

#include "common/log.h"
#include "http/pages.h"
#include "core/durations.h"
#include "core/secrets.h"

namespace gateway {

namespace {

// Escapes the title in both places but inserts the body as it is, so callers must escape every
// value they put into the body.
std::string page(const std::string& title, const std::string& body) {
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
         "</title>\n<style>body{font-family:sans-serif;max-width:36em;margin:3em auto}"
         "button{font-size:1.2em;padding:.4em 1.2em;margin-right:1em}</style></head>\n<body>\n<h1>" +
         htmlEscape(title) + "</h1>\n" + body + "</body></html>\n";
}

PageAnswer unknownSession() {
  return {404, "Not Found",
          page("Unknown authorization link",
               "<p>No tunnel waits for this link. It may have been used already, it may have "
               "expired, or its client has gone.</p>\n")};
}

}  // namespace

// Showing the page changes nothing in the registry, so it can be opened or reloaded while the
// tunnel waits.
PageAnswer authorizationPage(const Authorizations& auth, const std::string& session) {
  std::shared_ptr<Tunnel> tunnel = auth.registry.waitingTunnel(session);
  if (!tunnel) return unknownSession();
  // The session and the form token travel as hidden fields because authorizationDecision needs
  // both: one finds the tunnel, the other shows that the press came from this page.
  const std::string form = std::string("<form method=\"post\" action=\"") + kAuthPath + "\">\n" +
                           "<input type=\"hidden\" name=\"session\" value=\"" +
                           htmlEscape(session) + "\">\n<input type=\"hidden\" name=\"form\" value=\"" +
                           htmlEscape(tunnel->formToken) + "\">\n";
  // The expiry sentence gives the whole browser wait, counted from the client's request, not the
  // time left: with a wait of five minutes, a page opened in the fourth still says five.
  return {200, "OK",
          page("Authorize tunnel",
               "<p>A tunnel client at <strong id=\"peer\">" + htmlEscape(tunnel->peer) +
                   "</strong> asks for the subdomain <strong id=\"subdomain\">" +
                   htmlEscape(tunnel->subdomain) +
                   "</strong>.</p>\n<p>Authorize it only if you started that client.</p>\n"
                   "<p id=\"expiry\">This link stays valid for " +
                   durationText(auth.browserWait) +
                   " after the client asked for it; then the client is refused and must be "
                   "started again.</p>\n" +
                   form +
                   "<button type=\"submit\" name=\"action\" value=\"authorize\" "
                   "id=\"authorize\">Authorize</button>\n"
                   "<button type=\"submit\" name=\"action\" value=\"deny\" id=\"deny\">Deny"
                   "</button>\n</form>\n")};
}

PageAnswer authorizationDecision(const Authorizations& auth, const std::string& session,
                                 const std::string& formToken, const std::string& action) {
  // Looked up anew for each press, since the tunnel may have stopped waiting after the page was
  // shown.
  std::shared_ptr<Tunnel> tunnel = auth.registry.waitingTunnel(session);
  if (!tunnel) return unknownSession();
  // Checked before the action is looked at, so a press with another token neither authorizes nor
  // denies and the tunnel goes on waiting.
  if (!tokenAccepted(formToken, {tunnel->formToken})) {
    auth.refusals.note(Refusal::kFormToken, "authorization of tunnel " + tunnel->subdomain +
                                            " refused: the form did not come from its page");
    return {403, "Forbidden",
            page("Form not accepted",
                 "<p>This button did not come from the tunnel's authorization page. Open the "
                 "authorization link again.</p>\n")};
  }
  const std::string subdomain = tunnel->subdomain;
  // The action is compared first, so the registry is called just for the matching button; success
  // is logged and shown after the registry has agreed.
  if (action == "authorize" && auth.registry.authorize(session)) {
    logLine("tunnel " + subdomain + " authorized in the browser");
    return {200, "OK",
            page("Tunnel authorized", "<p id=\"done\">The tunnel <strong>" + htmlEscape(subdomain) +
                                          "</strong> is registered. You can close this page.</p>\n")};
  }
  if (action == "deny" && auth.registry.deny(session)) {
    logLine("tunnel " + subdomain + " denied in the browser");
    return {200, "OK",
            page("Tunnel denied", "<p id=\"denied\">The tunnel <strong>" + htmlEscape(subdomain) +
                                      "</strong> was refused. You can close this page.</p>\n")};
  }
  // Reached for any other action, and also when the registry returned false for the one asked.
  return {400, "Bad Request", page("Unknown action", "<p>Use the Authorize or Deny button.</p>\n")};
}

}  // namespace gateway
