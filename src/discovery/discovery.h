// The discovery source: which relay front to connect to and which key its
// certificate must carry. It fetches the signed discovery document from the
// portal with the player's relay token, keeps the fronts of the last good
// document in weight order and hands them out one at a time.
//
// A portal that is slow, silent or hostile must never hold up a Join or the
// control panel: every reader answers at once from the last good document
// (nothing before the first, and the tunnel then uses its built-in front)
// and merely asks for a refresh, which runs in the background, one at a
// time, with a growing pause after each failure.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/refresher.h"
#include "proto/document.h"
#include "tunnel/source.h"

namespace tarn::discovery {

// The portal answered 401. Callers recognise it by its kind,
// ErrKind::unauthorized.
Error errUnauthorized();

// The whole exchange of one fetch, body included, and the most of the body
// that is read.
inline constexpr std::chrono::seconds kFetchLimit{8};
inline constexpr std::size_t kMaxDocument = 1 << 20;
// A good document is used this long before the next call fetches it again.
inline constexpr std::chrono::seconds kFreshFor{600};
// The pause after a failed fetch: the first, doubled after each further
// failure in a row, up to the most.
inline constexpr Refresher::Backoff kRetry{.first = std::chrono::seconds{5},
                                           .most = std::chrono::seconds{300}};

using TokenFunc = std::function<std::string()>;
using RejectFunc = std::function<void(const std::string& token)>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// What a good document yields: its fronts sorted by weight, highest first
// (equal weights keep their document order), and its minimum client version.
struct Fetched {
  std::vector<proto::Front> fronts;
  std::string minClient;
};

// fetch reads the discovery document at url, with bearer (when not empty) as
// the Authorization credential, and checks it against the 32-byte key pub.
// limit bounds the whole exchange; stop ends it early.
Result<Fetched> fetch(const std::string& url, const std::string& bearer, const std::vector<uint8_t>& pub,
                      std::chrono::milliseconds limit = kFetchLimit, std::stop_token stop = {});

class Source final : public tunnel::FrontSource, public tunnel::PinSource {
 public:
  // Fails with "discovery: bad public key" unless pubB64 is standard base64
  // of 32 bytes. Makes no request.
  static Result<std::unique_ptr<Source>> NewAuthed(std::string authURL, std::string_view pubB64,
                                                   TokenFunc tok);

  // fn is called, on the source's refresh thread and without any lock held,
  // with each token the portal rejects.
  void OnUnauthorized(RejectFunc fn);

  // None of these waits for the portal: they answer from the last good
  // document and ask for a refresh when there is none or it is older than
  // kFreshFor.
  // The current front as "host:port" (an IPv6 host in brackets) and its pin;
  // two empty texts when no front is known.
  std::pair<std::string, std::string> CurrentWithPin() override;
  std::string Current() override;
  // Moves to the next front; past the last one, back to the first and asks
  // for a fresh document.
  void Rotate() override;
  // The lowest launcher version the community accepts; empty for none.
  std::string MinClient();

  // Waits until no refresh is asked for or under way.
  void Settle();

  // Test seams: the clock that ages documents and paces retries, and the
  // limit of each fetch.
  void SetClock(Clock now);
  void SetFetchLimit(std::chrono::milliseconds limit);

 private:
  Source(std::string authURL, std::vector<uint8_t> pub, TokenFunc tok);

  // One fetch, then the document installed; runs without mu_ held.
  Status refresh(std::stop_token stop = {});
  // Whether the held document calls for a refresh; needs mu_ held.
  bool stale() const;
  // Asks for a refresh; past the back-off when the token is no longer the
  // one the last failed refresh used (the player signed in or out since).
  void askRefresh();

  const std::string authURL_;
  const TokenFunc token_;
  const std::vector<uint8_t> pub_;

  // mu_ guards the fields below and is held only to read or replace them,
  // never during a fetch: callers see one consistent front list at once.
  mutable std::mutex mu_;
  RejectFunc onUnauthorized_;
  Clock now_;
  std::chrono::milliseconds fetchLimit_ = kFetchLimit;
  std::vector<proto::Front> fronts_;
  std::size_t idx_ = 0;
  std::chrono::steady_clock::time_point fetched_{};
  std::string minClient_;
  std::string failedToken_;  // the token of the last failed refresh
  bool failed_ = false;

  // Last: it ends (and waits for) a fetch under way before the fields it
  // writes go away.
  Refresher refresher_;

  friend struct SourceProbe;  // tests reach refresh's reasons through it
};

}  // namespace tarn::discovery
