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
      newest_(readNewest(newestFile_)),
      // The pace is ttl's (askIfDue), for failures too, and they are silent.
      refresher_([this](std::stop_token stop) { return refresh(stop); }, nullptr,
                 Refresher::Backoff{.first = std::chrono::seconds{0}, .most = std::chrono::seconds{0}}) {}

std::unique_ptr<Checker> NewChecker(std::string url, std::vector<uint8_t> pub, std::string newestFile) {
  return std::make_unique<Checker>(std::move(url), std::move(pub), std::move(newestFile));
}

void Checker::SetClock(Clock now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

void Checker::askIfDue() {
  {
    std::lock_guard lock(mu_);
    auto now = now_();
    if (when_ && now - *when_ < ttl) return;
    // Stamped when asked for, so a failed fetch waits out ttl as well.
    when_ = now;
  }
  refresher_.request();
}

void Checker::Settle() { refresher_.settle(); }

std::pair<proto::Release, bool> Checker::Latest() {
  askIfDue();
  std::lock_guard lock(mu_);
  return {rel_, ok_};
}

Status Checker::refresh(std::stop_token stop) {
  auto resp = httpc::get(
      {.url = url_, .timeout = manifestLimit, .maxBody = manifestReadLimit, .stop = std::move(stop)});
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail("update: HTTP " + resp->statusText);
  // A manifest longer than the read limit arrives cut short and does not read.
  auto rel = proto::ReadRelease(resp->body);
  if (!rel || !rel->Verify(pub_)) return fail("update: no verified manifest");
  std::string record;  // a new newest version, to be written down
  {
    std::lock_guard lock(mu_);
    // The manifest carries no time of issue: an old one, still validly
    // signed, is told apart only by its version.
    if (!newest_.empty() && proto::VersionLess(rel->Version, newest_)) {
      logf("update: release manifest offers v{}, older than v{} seen before - ignored", rel->Version,
           newest_);
      return fail("update: older manifest");
    }
    if (newest_.empty() || proto::VersionLess(newest_, rel->Version)) {
      newest_ = rel->Version;
      record = newest_;
    }
    rel_ = std::move(*rel);
    ok_ = true;
  }
  // Written outside the lock; only this thread writes it.
  if (!record.empty() && !newestFile_.empty()) {
    if (auto st = platform::writeFileAtomic(newestFile_, record + "\n"); !st)
      logf("update: {}", st.error().text);
  }
  return {};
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
