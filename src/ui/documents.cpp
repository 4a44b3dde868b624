#include "base/common.h"

#include <boost/asio/steady_timer.hpp>

#include "proto/json_write.h"
#include "proto/table.h"
#include "status/feed.h"
#include "ui/respond.h"
#include "ui/server.h"
#include "ui/store.h"

namespace tarn::ui {

std::string Server::StatusJSON() const {
  bool connected = meta_.tunnel.Connected ? meta_.tunnel.Connected() : true;
  int64_t online = poller_ ? poller_->Online() : -1;
  if (online < 0 && meta_.tunnel.Players) {
    // The relay's own count stands in for an unknown census; its 0 does not.
    int64_t n = meta_.tunnel.Players();
    if (n >= 1) online = n;
  }
  std::vector<status::ServerStatus> rows = poller_ ? poller_->Snapshot() : status::initialRows(views_);
  if (meta_.tunnel.Ping) {
    int64_t ms = meta_.tunnel.Ping();
    if (ms > 0) {
      for (auto& r : rows) {
        if (r.Up) r.PingMs = ms;
      }
    }
  }
  if (meta_.signIn.Granted) {
    auto [sid, name] = login_.get();
    if (!sid.empty()) {
      auto granted = meta_.signIn.Granted(sid);
      for (auto& r : rows) {
        if (granted.contains(r.Name)) r.Public = true;
      }
    }
  }
  std::string out = connected ? "{\"connected\":true,\"online\":" : "{\"connected\":false,\"online\":";
  proto::AppendJsonInt(out, online);
  out += ",\"servers\":[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    status::AppendJSON(out, rows[i]);
  }
  out += "]}";
  return out;
}

std::string Server::EventJSON() const {
  std::string out = StatusJSON();
  std::optional<Progress> p = meta_.release.UpdateProgress ? meta_.release.UpdateProgress() : std::nullopt;
  if (p) {
    out.pop_back();  // the closing brace
    out += ",\"update_progress\":{\"received\":";
    proto::AppendJsonInt(out, p->received);
    out += ",\"total\":";
    proto::AppendJsonInt(out, p->total);
    out += "}}";
  }
  // Asked only here, so the sample costs nothing while no page listens.
  std::string sample = meta_.diagnostics.DiagSample ? meta_.diagnostics.DiagSample() : std::string();
  if (!sample.empty()) {
    out.pop_back();
    out += ",\"diag\":";
    out += sample;
    out += "}";
  }
  return out;
}

std::string Server::MetaJSON() {
  std::string minClient = meta_.release.MinClient ? meta_.release.MinClient() : "";
  std::string avail = meta_.release.UpdateAvail ? meta_.release.UpdateAvail() : "";
  std::string notes = meta_.release.UpdateNotes ? meta_.release.UpdateNotes() : "";

  auto [sid, name] = login_.get();
  if (!sid.empty() && !meta_.signIn.TokenFile.empty() && fileGone(meta_.signIn.TokenFile)) {
    // The stored token was deleted (the portal refused it): show the player
    // signed out rather than a sign-in the relay no longer has.
    login_.set("", "");
    sid.clear();
    name.clear();
  }
  bool mapper = false;
  if (!sid.empty() && meta_.signIn.Granted) mapper = meta_.signIn.Granted(sid).contains("role:mapper");

  proto::JsonWriter w;
  w.BeginObject();
  w.Key("login_enabled").Bool(!meta_.signIn.TokenPub.empty() && !meta_.signIn.TokenFile.empty());
  w.Key("mapper").Bool(mapper);
  w.Key("persona").String(sid.empty() ? "" : name);
  // The one verified part of the sign-in: the page shows it beside the name.
  w.Key("sid").String(sid);
  w.Key("signed_in").Bool(!sid.empty());
  w.Key("update_available").Bool(!avail.empty());
  // Only where updates come from elsewhere (a copy the package manager owns).
  if (std::string hint = meta_.release.UpdateHint ? meta_.release.UpdateHint() : ""; !hint.empty())
    w.Key("update_hint").String(hint);
  w.Key("update_notes").String(notes);
  w.Key("update_required").Bool(!minClient.empty() && proto::VersionLess(meta_.release.Version, minClient));
  w.Key("update_version").String(avail);
  w.Key("version").String(meta_.release.Version);
  w.EndObject();
  return w.take();
}

std::vector<links::Link> Server::linkRows() const { return meta_.Links ? meta_.Links() : links::Default(); }

std::string Server::LinksJSON() const {
  auto rows = linkRows();
  std::string out = "{\"links\":[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    links::AppendJSON(out, rows[i]);
  }
  out += "]}";
  return out;
}

asio::awaitable<Response> Server::events(Request& req) {
  if (!req.http11) co_return textError(500, "no streaming");
  Response r;
  r.headers = {
      {"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}, {"Connection", "keep-alive"}};
  asio::thread_pool* reads = req.pools.reads;
  r.stream = [this, reads](Stream& s) -> asio::awaitable<void> {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      std::string doc = co_await offload(*reads, [this] { return EventJSON(); });
      std::string event = "data: " + doc + "\n\n";
      if (!co_await s.write(std::move(event))) co_return;
      // A ticker: a fixed period, and ticks missed while busy are dropped.
      next += EventPeriod;
      if (auto now = std::chrono::steady_clock::now(); next < now) next = now;
      if (!co_await s.waitUntil(next)) co_return;
    }
  };
  co_return r;
}

}  // namespace tarn::ui
