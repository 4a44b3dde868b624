// Self-update: whether a newer launcher is published, and on the player's
// request downloading it, proving it genuine and handing over to it.
//
// What is published is the release manifest, signed with the discovery key.
// A download is trusted only through that chain: the manifest's signature
// covers the download's SHA-256 digest, and the download must match that
// digest byte for byte before anything of it reaches the disk.
//
//   auto chk = update::NewChecker(url, pub);
//   std::string v = chk->Available(build::Version);   // "" when none newer
//   Status st = chk->Apply(requestStop, build::Version);
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/refresher.h"
#include "proto/document.h"

namespace tarn::update {

// The one platform key this build reads from the manifest.
#ifdef _WIN32
inline constexpr std::string_view platformKey = "windows/amd64";
#else
inline constexpr std::string_view platformKey = "linux/amd64";
#endif

inline constexpr std::chrono::hours ttl{1};               // least time between two manifest fetches
inline constexpr std::chrono::seconds manifestLimit{15};  // whole manifest request
inline constexpr std::size_t manifestReadLimit = 65536;   // most of the manifest that is read
inline constexpr std::size_t maxExeSize = 104857600;      // largest accepted download (100 MiB)
inline constexpr std::chrono::minutes downloadLimit{10};  // whole download request

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// How far the running download is: bytes received so far and the size the
// server announced (-1 when it announced none).
struct Progress {
  int64_t received = 0;
  int64_t total = -1;
  int callers = 0;  // update requests waiting for this download
};

class Checker {
 public:
  // newestFile: where the newest version ever verified is kept across
  // starts (empty: in memory only). A manifest older than that one is a
  // replay of a superseded release and is never offered.
  Checker(std::string url, std::vector<uint8_t> pub, std::string newestFile = "");
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // The last verified manifest and whether there is one. Never waits for
  // the release host: when the last attempt started ttl or longer ago, a
  // fetch is asked for in the background. Failures are silent: they leave
  // the previous state, and a verified manifest is only ever replaced by
  // another verified one offering at least the newest version verified
  // before.
  std::pair<proto::Release, bool> Latest();

  // The offered version when it is newer than cur, else "" (as Latest).
  std::string Available(std::string_view cur);

  // Waits until no manifest fetch is asked for or under way.
  void Settle();

  // Downloads, verifies and starts the offered version with -update. One
  // download at a time: a call while one runs joins it and gets its result,
  // and once an installer has started every later call succeeds at once, so
  // there is never a second download or a second installer. stop: the
  // request that asked went away; the download ends when every caller's
  // request has.
  Status Apply(std::stop_token stop, std::string_view cur);

  // The download in progress, if any.
  std::optional<Progress> Downloading() const;

  // Test seam: the clock that ages the manifest.
  void SetClock(Clock now);

 private:
  const std::string url_;
  const std::vector<uint8_t> pub_;
  const std::string newestFile_;

  // Asks for a fetch when the last one started ttl or longer ago.
  void askIfDue();
  Status refresh(std::stop_token stop);

  // mu_ guards the manifest state and is never held during a fetch: the
  // fetches run on refresher_'s thread, one at a time.
  std::mutex mu_;
  Clock now_;
  proto::Release rel_;
  bool ok_ = false;
  std::optional<std::chrono::steady_clock::time_point> when_;  // start of the last fetch
  std::string newest_;  // the newest version ever verified; "" for none

  // One download and install, however many callers wait for it.
  struct Run;
  Status download(std::stop_token stop, std::string_view cur);

  std::mutex runMu_;  // guards run_ and started_; never held during a download
  std::shared_ptr<Run> run_;
  bool started_ = false;  // an installer has been started

  // The progress of the download running now.
  std::atomic<int> downloads_{0};
  std::atomic<int> callers_{0};
  std::atomic<int64_t> received_{0};
  std::atomic<int64_t> total_{-1};

  // Last: it ends (and waits for) a fetch under way before the fields it
  // writes go away.
  Refresher refresher_;
};

// A checker of the manifest at url, signed with the 32-byte Ed25519 key pub;
// nothing verified yet and no request made. newestFile: as for Checker.
std::unique_ptr<Checker> NewChecker(std::string url, std::vector<uint8_t> pub, std::string newestFile = "");

// Stores exe in a fresh private folder under the user's temporary folder as
// "tarn-launcher-" + version (+ ".exe" on Windows) and starts it there with
// the single argument -update, without waiting for it. A file that cannot be
// started is removed again, folder and all.
Status spawnInstaller(std::string_view version, std::string_view exe);

}  // namespace tarn::update
