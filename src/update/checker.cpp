#include "update/update.h"

#include <algorithm>

#include "base/log.h"
#include "httpc/httpc.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "proto/table.h"

namespace tarn::update {

namespace {

// The kept version, when the file holds one: dotted decimal numbers only,
// so a damaged file cannot hold back every update.
std::string readNewest(const std::string& path) {
  if (path.empty()) return "";
  auto text = platform::readFileText(path, 256);
  if (!text) return "";
  std::string v = *text;
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) v.pop_back();
  const bool plain =
      !v.empty() && v.front() != '.' && v.back() != '.' &&
      std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  return plain ? v : "";
}

}  // namespace

Checker::Checker(std::string url, std::vector<uint8_t> pub, std::string newestFile)
    : url_(std::move(url)),
      pub_(std::move(pub)),
      newestFile_(std::move(newestFile)),
      now_([] { return std::chrono::steady_clock::now(); }),
      newest_(readNewest(newestFile_)) {}

std::unique_ptr<Checker> NewChecker(std::string url, std::vector<uint8_t> pub, std::string newestFile) {
  return std::make_unique<Checker>(std::move(url), std::move(pub), std::move(newestFile));
}

void Checker::SetClock(Clock now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

std::pair<proto::Release, bool> Checker::Latest() {
  std::lock_guard lock(mu_);
  auto now = now_();
  if (when_ && now - *when_ < ttl) return {rel_, ok_};
  // Stamped before the fetch, so a failed one waits out ttl as well.
  when_ = now;

  auto resp = httpc::get({.url = url_, .timeout = manifestLimit, .maxBody = manifestReadLimit});
  if (!resp || resp->status != 200) return {rel_, ok_};
  // A manifest longer than the read limit arrives cut short and does not read.
  auto rel = proto::ReadRelease(resp->body);
  if (!rel || !rel->Verify(pub_)) return {rel_, ok_};
  // The manifest carries no time of issue: an old one, still validly
  // signed, is told apart only by its version.
  if (!newest_.empty() && proto::VersionLess(rel->Version, newest_)) {
    logf("update: release manifest offers v{}, older than v{} seen before - ignored", rel->Version, newest_);
    return {rel_, ok_};
  }
  if (newest_.empty() || proto::VersionLess(newest_, rel->Version)) {
    newest_ = rel->Version;
    if (!newestFile_.empty()) {
      if (auto st = platform::writeFileAtomic(newestFile_, newest_ + "\n"); !st)
        logf("update: {}", st.error().text);
    }
  }
  rel_ = std::move(*rel);
  ok_ = true;
  return {rel_, ok_};
}

std::string Checker::Available(std::string_view cur) {
  auto [rel, ok] = Latest();
  if (ok && proto::VersionLess(cur, rel.Version)) return rel.Version;
  return "";
}

std::optional<Progress> Checker::Downloading() const {
  if (downloads_.load() <= 0) return std::nullopt;
  return Progress{received_.load(), total_.load(), callers_.load()};
}

}  // namespace tarn::update
