// The remembered portal sign-in and its files: the token file that the
// tunnel's token source reads, and the display name beside it.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::ui {

// Who is signed in; an empty sid means signed out. Read by every status
// event, written by sign-in and sign-out, so each access of the pair is
// atomic.
class loginState {
 public:
  loginState() = default;
  loginState(std::string sid, std::string name) : sid_(std::move(sid)), name_(std::move(name)) {}

  std::pair<std::string, std::string> get() const {
    std::lock_guard lock(mu_);
    return {sid_, name_};
  }
  void set(std::string sid, std::string name) {
    std::lock_guard lock(mu_);
    sid_ = std::move(sid);
    name_ = std::move(name);
  }

 private:
  mutable std::mutex mu_;
  std::string sid_;
  std::string name_;
};

// The sign-in this launcher started with "/auth/login" and still waits for.
// Only while one is pending may a callback store a token: otherwise any web
// page could send the browser to "/auth/token" with a token of its own and
// sign the player in as someone else. One at a time (a new start replaces
// it), for loginWindow, used up by the first callback whose token verifies.
class pendingLogin {
 public:
  using clock = std::chrono::steady_clock;

  // Starts waiting at now; the number names this start for cancel.
  uint64_t start(clock::time_point now) {
    std::lock_guard lock(mu_);
    since_ = now;
    return ++id_;
  }
  // Forgets the start named id (its browser never opened), unless another
  // start has replaced it meanwhile.
  void cancel(uint64_t id) {
    std::lock_guard lock(mu_);
    if (id == id_) since_.reset();
  }
  // Whether a sign-in is pending at now.
  bool active(clock::time_point now) const {
    std::lock_guard lock(mu_);
    return live(now);
  }
  // Uses the pending sign-in up; false when there was none at now (or
  // another callback took it first).
  bool take(clock::time_point now) {
    std::lock_guard lock(mu_);
    if (!live(now)) return false;
    since_.reset();
    return true;
  }

 private:
  bool live(clock::time_point now) const;

  mutable std::mutex mu_;
  std::optional<clock::time_point> since_;
  uint64_t id_ = 0;
};

// How long a started sign-in waits for the portal's callback.
inline constexpr std::chrono::minutes loginWindow{10};

inline bool pendingLogin::live(clock::time_point now) const {
  return since_ && now >= *since_ && now - *since_ <= loginWindow;
}

// The token key from its standard base64 text; nothing unless it is exactly
// 32 bytes.
std::optional<std::vector<uint8_t>> decodePub(std::string_view pubB64);

// The sign-in remembered from an earlier run: the stored token when it still
// verifies, with the stored display name. Anything unreadable or invalid
// gives signed out (an expired token's file is left where it is).
loginState loadLogin(const std::string& tokenFile, std::string_view pubB64);

// A display name fit to store and show: surrounding white space trimmed,
// control characters (below 32, and 127) removed, invalid UTF-8 bytes
// replaced by U+FFFD, and cut to at most 48 bytes without splitting a
// character.
std::string sanitizeName(std::string_view n);

inline constexpr std::size_t MaxNameBytes = 48;

// The small result page of a sign-in, in the page's palette. title and msg
// are inserted unchanged.
std::string authPage(std::string_view title, std::string_view msg);

// The content policy of that page: the panel's own, with its inline style
// allowed by its digest (and nothing else inline).
std::string authPagePolicy();

// &, <, >, " and ' as character references.
std::string htmlEscape(std::string_view s);

// The token file's name companion.
inline std::string nameFile(const std::string& tokenFile) { return tokenFile + ".name"; }

}  // namespace tarn::ui
