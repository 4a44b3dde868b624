#include "status/poller.h"

#include <mutex>

#include "base/periodic.h"

#include "httpc/feed.h"

namespace tarn::status {

Error errStatus(int code) { return httpc::errFeedStatus("status feed", code); }

Poller::Poller(std::string url, std::vector<ServerView> views, Timing timing)
    : url_(std::move(url)), views_(std::move(views)), timing_(timing), last_(initialRows(views_)) {}

std::unique_ptr<Poller> NewHTTPPoller(std::string url, std::vector<ServerView> views, Timing timing) {
  return std::make_unique<Poller>(std::move(url), std::move(views), timing);
}

Result<feedDoc> Poller::fetch(std::stop_token stop) const {
  auto body = httpc::fetchFeed(url_, timing_.limit, MaxBody, "status feed", std::move(stop));
  if (!body) return fail(body.error());
  return readFeed(*body);
}

Status Poller::Tick(std::stop_token stop) {
  auto doc = fetch(std::move(stop));
  // Stopped mid-fetch: the server said nothing.
  if (!doc && doc.error().is(ErrKind::canceled)) return fail(doc.error());

  std::unique_lock lock(mu_);
  if (!doc) {
    // Two misses in a row keep the last good rows; the third marks every
    // server down until the next success.
    if (++fails_ == DownAfterFails) {
      for (auto& row : last_) row.Up = false;
      online_ = -1;
    }
    return fail(doc.error());
  }
  fails_ = 0;
  online_ = doc->online;
  last_ = mergeFeed(views_, doc->servers);
  return {};
}

void Poller::Run(std::stop_token stop) {
  runPeriodic(stop, timing_.period, [this, stop] { (void)Tick(stop); });
}

std::vector<ServerStatus> Poller::Snapshot() const {
  std::shared_lock lock(mu_);
  return last_;
}

int64_t Poller::Online() const {
  std::shared_lock lock(mu_);
  return online_;
}

}  // namespace tarn::status
