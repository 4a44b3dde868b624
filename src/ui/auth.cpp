#include "base/common.h"

#include <chrono>

#include "build_settings.h"
#include "token/access.h"
#include "token/token.h"
#include "ui/query.h"
#include "ui/respond.h"
#include "ui/server.h"
#include "ui/store.h"

namespace tarn::ui {

asio::awaitable<Response> Server::authLogin(Request& req) {
  if (req.method != "POST") co_return textError(405, postOnly);
  // Waiting before the browser opens: the portal can only answer after that.
  auto started = pending_.start(clock_());
  if (!started) co_return textError(500, "cannot start a sign-in: no random source");
  // The callback names the panel exactly as the page reached it (the Host
  // header was already checked to be the panel's own loopback address) and
  // carries the sign-in's value; the portal appends its own "&t=" and
  // "&name=".
  std::string cb = "http://" + std::string(req.header("Host")) + "/auth/token?" + std::string(loginStateKey) +
                   "=" + started->state;
  std::string url = "https://" + std::string(build::PortalHost) + "/launcher/login?cb=" + queryEscape(cb);
  Status st = co_await offload(*req.pools.actions, [this, &url] { return start_.Browser(url); });
  if (!st) {
    pending_.cancel(started->id);
    co_return textError(500, st.error().text);
  }
  co_return empty();
}

namespace {

Response resultPage(std::string_view title, std::string_view msg) {
  Response r = htmlOK(authPage(title, msg));
  r.headers.emplace_back("Content-Security-Policy", authPagePolicy());
  return r;
}

}  // namespace

Response Server::signInFailed() const {
  return resultPage(
      "Sign-in failed",
      "The sign-in token could not be verified. Close this tab and try again from the launcher.");
}

Status Server::storeToken(const std::string& token, const std::string& display) const {
  if (auto st = makePrivateDirs(dirOf(meta_.signIn.TokenFile)); !st) return st;
  if (auto st = writePrivateFile(meta_.signIn.TokenFile, token); !st) return st;
  (void)writePrivateFile(nameFile(meta_.signIn.TokenFile), display);  // the name is a nicety
  return {};
}

asio::awaitable<Response> Server::authToken(Request& req) {
  if (!pub_ || meta_.signIn.TokenFile.empty())
    co_return textError(500, "this launcher build cannot verify sign-in tokens");
  // A callback nobody asked for (a page of any site can send the browser
  // here with a token of its own) changes nothing, and leaves the pending
  // sign-in open for the portal's real callback.
  std::string state = queryValue(req.query, loginStateKey);
  if (!pending_.matches(clock_(), state)) co_return signInFailed();
  std::string tok(token::TrimSpace(queryValue(req.query, "t")));
  auto claims = token::Verify(*pub_, tok, std::chrono::system_clock::now());
  if (!claims) co_return signInFailed();
  // The first verified callback uses the wait up; a second one, replayed or
  // racing, fails.
  if (!pending_.take(clock_(), state)) co_return signInFailed();
  std::string name = sanitizeName(queryValue(req.query, "name"));
  std::string display = name.empty() ? claims->SID : name;
  Status st =
      co_await offload(*req.pools.actions, [this, &tok, &display] { return storeToken(tok, display); });
  if (!st) co_return textError(500, st.error().text);
  login_.set(claims->SID, display);
  // The token vouches for the sid only; the name is whatever the portal
  // sent, so the sid stands beside it.
  std::string who = htmlEscape(display);
  if (display != claims->SID) who += " (" + htmlEscape(claims->SID) + ")";
  co_return resultPage("Signed in",
                       "Signed in as " + who + ". You can close this tab and return to the launcher.");
}

Response Server::authLogout(const Request& req) {
  if (req.method != "POST") return textError(405, postOnly);
  if (!meta_.signIn.TokenFile.empty()) {
    // A token file that stays would sign the player in again for the relay
    // and at the next start: say so instead of pretending.
    Status tok = removeFile(meta_.signIn.TokenFile);
    Status name = removeFile(nameFile(meta_.signIn.TokenFile));
    if (!tok) return textError(500, tok.error().text);
    login_.set("", "");
    if (!name) return textError(500, name.error().text);
    return empty(204);
  }
  login_.set("", "");
  return empty(204);
}

}  // namespace tarn::ui
