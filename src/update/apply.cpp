#include "update/update.h"

#include <fmt/format.h>

#include <condition_variable>

#include "httpc/httpc.h"
#include "proto/table.h"
#include "update/digest.h"

namespace tarn::update {
namespace {

std::string entry(const std::optional<std::map<std::string, std::string>>& m, std::string_view key) {
  if (!m) return "";
  auto it = m->find(std::string(key));
  return it == m->end() ? "" : it->second;
}

}  // namespace

struct Checker::Run {
  std::stop_source stop;  // requested once no caller waits any more
  std::atomic<int> waiting{0};
  std::mutex mu;
  std::condition_variable_any done;
  std::optional<Status> result;
};

Status Checker::Apply(std::stop_token stop, std::string_view cur) {
  std::shared_ptr<Run> run;
  bool first = false;
  {
    std::lock_guard lock(runMu_);
    if (started_) return {};
    if (!run_) {
      run_ = std::make_shared<Run>();
      first = true;
    }
    run = run_;
    ++run->waiting;
    ++callers_;
  }
  // A caller leaves once: when its request goes away, or when it returns.
  // The download is stopped only when the last one waiting has left.
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto leave = [this, run, gone] {
    if (gone->exchange(true)) return;
    --callers_;
    if (--run->waiting == 0) run->stop.request_stop();
  };
  std::stop_callback onStop(stop, leave);
  struct AtEnd {
    decltype(leave)& f;
    ~AtEnd() { f(); }
  } atEnd{leave};

  if (first) {
    Status st = download(run->stop.get_token(), cur);
    {
      std::lock_guard lock(runMu_);
      if (st) started_ = true;
      run_.reset();
    }
    std::lock_guard lock(run->mu);
    run->result = st;
    run->done.notify_all();
    return st;
  }
  std::unique_lock lock(run->mu);
  if (!run->done.wait(lock, stop, [&] { return run->result.has_value(); }))
    return fail(Error{"update: the request went away", ErrKind::canceled});
  return *run->result;
}

Status Checker::download(std::stop_token stop, std::string_view cur) {
  // The player asked: a manifest that is due is worth waiting for here.
  askIfDue();
  refresher_.settle();
  auto [rel, ok] = Latest();
  if (!ok) return fail("no verified update manifest");
  if (!proto::VersionLess(cur, rel.Version)) return fail("already up to date");
  std::string address = entry(rel.URLs, platformKey);
  std::string digest = entry(rel.SHA256, platformKey);
  if (address.empty() || digest.empty()) {
    return fail(fmt::format("no update artifact for {} - use the manual download", platformKey));
  }

  // The progress shown to the player: this download's bytes from now on.
  ++downloads_;
  received_ = 0;
  total_ = -1;
  struct Done {
    std::atomic<int>& n;
    ~Done() { --n; }
  } done{downloads_};

  // Kept whole in memory: nothing of it reaches the disk before its digest
  // has matched. At most maxExeSize + 1 bytes are ever read: one byte more
  // than allowed is enough to refuse it, and the transfer ends there.
  std::string body;
  httpc::Request req{.url = address, .timeout = downloadLimit, .stop = stop};
  req.onBody = [&](std::string_view piece, int64_t announced) {
    total_ = announced;
    if (body.empty() && announced > 0)
      body.reserve(static_cast<size_t>(std::min<int64_t>(announced, maxExeSize + 1)));
    piece = piece.substr(0, maxExeSize + 1 - body.size());
    body.append(piece);
    received_ = static_cast<int64_t>(body.size());
    return body.size() <= maxExeSize;
  };
  auto resp = httpc::get(req);
  if (!resp) return fail(wrap("download", resp.error()));
  if (resp->status != 200) return fail("download: " + resp->statusText);
  if (body.size() > maxExeSize) return fail("download larger than the size bound");
  // Exactly the manifest's text: no case folding, no trimming.
  if (sha256Hex(body) != digest)
    return fail("digest mismatch - the download does not match the signed manifest");
  return spawnInstaller(rel.Version, body);
}

}  // namespace tarn::update
