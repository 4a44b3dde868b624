// The discovery source: which relay front to connect to and which key its
// certificate must carry. It fetches the signed discovery document from the
// portal with the player's relay token, keeps the fronts of the last good
// document in weight order and hands them out one at a time.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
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
// limit bounds the whole exchange.
Result<Fetched> fetch(const std::string& url, const std::string& bearer, const std::vector<uint8_t>& pub,
                      std::chrono::milliseconds limit = kFetchLimit);

class Source final : public tunnel::FrontSource, public tunnel::PinSource {
 public:
  // Fails with "discovery: bad public key" unless pubB64 is standard base64
  // of 32 bytes. Makes no request.
  static Result<std::unique_ptr<Source>> NewAuthed(std::string authURL, std::string_view pubB64,
                                                   TokenFunc tok);

  // fn is called, with the lock held, with each token the portal rejects.
  // It must not call back into the source.
  void OnUnauthorized(RejectFunc fn);

  // The current front as "host:port" (an IPv6 host in brackets) and its pin;
  // two empty texts when no front is known. May fetch the document first.
  std::pair<std::string, std::string> CurrentWithPin() override;
  std::string Current() override;
  // Moves to the next front; past the last one, back to the first with a
  // fresh document.
  void Rotate() override;
  // The lowest launcher version the community accepts; empty for none.
  std::string MinClient();

  // Test seams: the clock that ages documents and the limit of each fetch.
  void SetClock(Clock now);
  void SetFetchLimit(std::chrono::milliseconds limit);

 private:
  Source(std::string authURL, std::vector<uint8_t> pub, TokenFunc tok);

  // Both need mu_ held.
  void keepFresh();
  Status refresh();

  const std::string authURL_;
  const TokenFunc token_;
  const std::vector<uint8_t> pub_;

  // mu_ is held for the whole of every operation, network exchange included:
  // callers must see one consistent front list, and concurrent callers wait
  // for a fetch in progress instead of starting another.
  std::mutex mu_;
  RejectFunc onUnauthorized_;
  Clock now_;
  std::chrono::milliseconds fetchLimit_ = kFetchLimit;
  std::vector<proto::Front> fronts_;
  std::size_t idx_ = 0;
  std::chrono::steady_clock::time_point fetched_{};
  std::string minClient_;

  friend struct SourceProbe;  // tests reach refresh's reasons through it
};

}  // namespace tarn::discovery
