#include "update/update.h"

#include "httpc/httpc.h"
#include "proto/table.h"

namespace tarn::update {

Checker::Checker(std::string url, std::vector<uint8_t> pub)
    : url_(std::move(url)), pub_(std::move(pub)), now_([] { return std::chrono::steady_clock::now(); }) {}

std::unique_ptr<Checker> NewChecker(std::string url, std::vector<uint8_t> pub) {
  return std::make_unique<Checker>(std::move(url), std::move(pub));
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
