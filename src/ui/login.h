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

// How long a started sign-in waits for the portal's callback.
inline constexpr std::chrono::minutes loginWindow{10};

// The callback address's query member that carries the sign-in's value.
inline constexpr std::string_view loginStateKey = "state";

// The sign-in this launcher started with "/auth/login" and still waits for.
// Only while one is pending may a callback store a token, and only a
// callback that brings back the pending sign-in's value: otherwise any web
// page could send the browser to "/auth/token" with a token of its own and
// sign the player in as someone else. The value is 128 random bits, carried
// as the "state" member of the callback address the portal is given, so
// only the portal's own redirect knows it. One at a time: starting again
// while one is pending keeps its value (a sign-in page opened earlier can
// still finish) and waits loginWindow from the new start; the first
// callback whose value matches and whose token verifies uses it up.
class pendingLogin {
 public:
  using clock = std::chrono::steady_clock;

  struct started {
    uint64_t id;        // names this start for cancel
    std::string state;  // the value the callback must bring back
  };

  // Starts waiting at now; nothing when no random value could be made.
  std::optional<started> start(clock::time_point now);
  // Forgets the start named id (its browser never opened), unless another
  // start has replaced it meanwhile.
  void cancel(uint64_t id) {
    std::lock_guard lock(mu_);
    if (id == id_) since_.reset();
  }
  // Whether a sign-in is pending at now and state is its value.
  bool matches(clock::time_point now, std::string_view state) const {
    std::lock_guard lock(mu_);
    return live(now) && sameState(state);
  }
  // Uses the pending sign-in up; false when there was none at now with that
  // value (or another callback took it first).
  bool take(clock::time_point now, std::string_view state) {
    std::lock_guard lock(mu_);
    if (!live(now) || !sameState(state)) return false;
    since_.reset();
    state_.clear();
    return true;
  }

 private:
  bool live(clock::time_point now) const;
  bool sameState(std::string_view state) const;

  mutable std::mutex mu_;
  std::optional<clock::time_point> since_;
  std::string state_;
  uint64_t id_ = 0;
};

// The token key from its standard base64 text; nothing unless it is exactly
// 32 bytes.
std::optional<std::vector<uint8_t>> decodePub(std::string_view pubB64);

// The sign-in remembered from an earlier run: the stored token when it still
// verifies, with the stored display name. Anything unreadable or invalid
// gives signed out (an expired token's file is left where it is).
loginState loadLogin(const std::string& tokenFile, std::string_view pubB64);

// A display name fit to store and show: surrounding white space trimmed,
// control characters (below 32, and 127) and the bidirectional controls
// (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069, which could make
// the name read as something else, the sid beside it included) removed,
// invalid UTF-8 bytes replaced by U+FFFD, and cut to at most 48 bytes
// without splitting a character.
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
