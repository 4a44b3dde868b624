#include "discovery/discovery.h"

#include <algorithm>

#include "base/log.h"
#include "httpc/httpc.h"
#include "proto/base64.h"

namespace tarn::discovery {
namespace {

constexpr std::string_view kSignedOut = "discovery: signed out (no relay token stored)";

}  // namespace

Error errUnauthorized() { return Error{"discovery: unauthorized", ErrKind::unauthorized}; }

Result<Fetched> fetch(const std::string& url, const std::string& bearer, const std::vector<uint8_t>& pub,
                      std::chrono::milliseconds limit, std::stop_token stop) {
  httpc::Request req{.url = url, .timeout = limit, .maxBody = kMaxDocument, .stop = std::move(stop)};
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
      now_([] { return std::chrono::steady_clock::now(); }),
      refresher_(
          [this](std::stop_token stop) -> Status {
            Status st = refresh(stop);
            // Signed out is no portal failure: nothing to pause for, and the
            // next reader after a sign-in fetches at once.
            if (!st && st.error().text == kSignedOut) return {};
            return st;
          },
          [](const Error& err, std::chrono::seconds retryIn) {
            logf("discovery: no fresh document ({}) - trying again in {} s", err.text, retryIn.count());
          },
          kRetry) {}

void Source::OnUnauthorized(RejectFunc fn) {
  std::lock_guard lock(mu_);
  onUnauthorized_ = std::move(fn);
}

void Source::SetClock(Clock now) {
  refresher_.SetClock(now);
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

void Source::SetFetchLimit(std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  fetchLimit_ = limit;
}

void Source::Settle() { refresher_.settle(); }

bool Source::stale() const { return fronts_.empty() || now_() - fetched_ > kFreshFor; }

void Source::askRefresh() {
  std::string tok = token_ ? token_() : std::string();
  bool tokenChanged;
  {
    std::lock_guard lock(mu_);
    tokenChanged = failed_ && tok != failedToken_;
  }
  if (tokenChanged) {
    refresher_.requestNow();
  } else {
    refresher_.request();
  }
}

Status Source::refresh(std::stop_token stop) {
  std::string tok = token_ ? token_() : std::string();
  auto failedWith = [&](Error err) -> Status {
    std::lock_guard lock(mu_);
    failed_ = true;
    failedToken_ = tok;
    return fail(std::move(err));
  };
  if (tok.empty()) return failedWith(Error{std::string(kSignedOut)});
  std::chrono::milliseconds limit;
  {
    std::lock_guard lock(mu_);
    limit = fetchLimit_;
  }
  auto got = fetch(authURL_, tok, pub_, limit, stop);
  if (!got) {
    if (got.error().is(ErrKind::unauthorized)) {
      RejectFunc hook;
      {
        std::lock_guard lock(mu_);
        hook = onUnauthorized_;
      }
      if (hook) hook(tok);
    }
    return failedWith(got.error());
  }
  std::lock_guard lock(mu_);
  failed_ = false;
  fronts_ = std::move(got->fronts);
  idx_ = 0;
  fetched_ = now_();
  minClient_ = std::move(got->minClient);
  return {};
}

std::pair<std::string, std::string> Source::CurrentWithPin() {
  std::pair<std::string, std::string> out;
  bool ask;
  {
    std::lock_guard lock(mu_);
    ask = stale();
    if (!fronts_.empty()) {
      const proto::Front& f = fronts_[idx_ % fronts_.size()];
      std::string port = std::to_string(f.Port);
      out.first = f.Host.find(':') != std::string::npos ? "[" + f.Host + "]:" + port : f.Host + ":" + port;
      out.second = f.SPKIPin;
    }
  }
  if (ask) askRefresh();
  return out;
}

std::string Source::Current() { return CurrentWithPin().first; }

void Source::Rotate() {
  bool ask;
  {
    std::lock_guard lock(mu_);
    ask = fronts_.empty() || ++idx_ >= fronts_.size();
    if (ask) idx_ = 0;
  }
  // Past the last front: whatever its age, the document may be out of date.
  if (ask) askRefresh();
}

std::string Source::MinClient() {
  std::string out;
  bool ask;
  {
    std::lock_guard lock(mu_);
    ask = stale();
    out = minClient_;
  }
  if (ask) askRefresh();
  return out;
}

}  // namespace tarn::discovery
