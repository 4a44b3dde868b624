#include "discovery/discovery.h"

#include <algorithm>

#include "httpc/httpc.h"
#include "proto/base64.h"

namespace tarn::discovery {

Error errUnauthorized() { return Error{"discovery: unauthorized", ErrKind::unauthorized}; }

Result<Fetched> fetch(const std::string& url, const std::string& bearer, const std::vector<uint8_t>& pub,
                      std::chrono::milliseconds limit) {
  httpc::Request req{.url = url, .timeout = limit, .maxBody = kMaxDocument};
  if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
  auto resp = httpc::get(req);
  if (!resp) return fail(resp.error());
  if (resp->status == 401) return fail(errUnauthorized());
  if (resp->status != 200) return fail("discovery: HTTP " + resp->statusText);

  auto doc = proto::ReadDiscovery(resp->body);
  if (!doc) return fail(doc.error());
  // The signature covers the fronts in the order received, so it is checked
  // before they are sorted.
  if (!doc->Verify(pub)) return fail("discovery: signature verification failed");
  if (!doc->Fronts || doc->Fronts->empty()) return fail("discovery: no fronts in document");

  Fetched out;
  out.fronts = *doc->Fronts;
  std::stable_sort(out.fronts.begin(), out.fronts.end(),
                   [](const proto::Front& a, const proto::Front& b) { return a.Weight > b.Weight; });
  out.minClient = doc->MinClient;
  return out;
}

Result<std::unique_ptr<Source>> Source::NewAuthed(std::string authURL, std::string_view pubB64,
                                                  TokenFunc tok) {
  auto pub = proto::DecodeStdBase64(pubB64);
  if (!pub || pub->size() != 32) return fail("discovery: bad public key");
  return std::unique_ptr<Source>(new Source(std::move(authURL), std::move(*pub), std::move(tok)));
}

Source::Source(std::string authURL, std::vector<uint8_t> pub, TokenFunc tok)
    : authURL_(std::move(authURL)),
      token_(std::move(tok)),
      pub_(std::move(pub)),
      now_([] { return std::chrono::steady_clock::now(); }) {}

void Source::OnUnauthorized(RejectFunc fn) {
  std::lock_guard lock(mu_);
  onUnauthorized_ = std::move(fn);
}

void Source::SetClock(Clock now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

void Source::SetFetchLimit(std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  fetchLimit_ = limit;
}

void Source::keepFresh() {
  if (fronts_.empty() || now_() - fetched_ > kFreshFor) {
    (void)refresh();  // on failure the held fronts, if any, stay in use
  }
}

Status Source::refresh() {
  std::string tok = token_ ? token_() : std::string();
  if (tok.empty()) return fail("discovery: signed out (no relay token stored)");
  auto got = fetch(authURL_, tok, pub_, fetchLimit_);
  if (!got) {
    if (got.error().is(ErrKind::unauthorized) && onUnauthorized_) onUnauthorized_(tok);
    return fail(got.error());
  }
  fronts_ = std::move(got->fronts);
  idx_ = 0;
  fetched_ = now_();
  minClient_ = std::move(got->minClient);
  return {};
}

std::pair<std::string, std::string> Source::CurrentWithPin() {
  std::lock_guard lock(mu_);
  keepFresh();
  if (fronts_.empty()) return {};
  const proto::Front& f = fronts_[idx_ % fronts_.size()];
  std::string port = std::to_string(f.Port);
  std::string addr = f.Host.find(':') != std::string::npos ? "[" + f.Host + "]:" + port : f.Host + ":" + port;
  return {std::move(addr), f.SPKIPin};
}

std::string Source::Current() { return CurrentWithPin().first; }

void Source::Rotate() {
  std::lock_guard lock(mu_);
  if (fronts_.empty()) {
    (void)refresh();
    return;
  }
  if (++idx_ >= fronts_.size()) {
    idx_ = 0;
    (void)refresh();
  }
}

std::string Source::MinClient() {
  std::lock_guard lock(mu_);
  keepFresh();
  return minClient_;
}

}  // namespace tarn::discovery
