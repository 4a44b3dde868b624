/*
 * Keeps a list of links current from a remote JSON document. Run drives Tick once per period; Tick
 * fetches the body, decodes it through readLinks, readDoc, readList and readLink in turn, and
 * stores what Sanitize lets through. Any decoding error rejects the whole document, so last_
 * changes as a complete list or not at all. Links hands copies of last_ to other threads, with mu_
 * between them and Tick.
 */
#include "links/feed.h"

#include <mutex>

#include "base/periodic.h"

#include "httpc/feed.h"
#include "proto/json_read.h"

namespace tarn::links {
namespace {

using proto::Assign;
using proto::JsonReader;
using proto::MatchKey;

// A null row gives a Link with every field empty; its empty Key makes Sanitize drop it later, so
// it does not fail the document.
Result<Link> readLink(JsonReader& r) {
  Link l;
  if (r.TakeNull()) return l;
  auto st = r.Object("links", [&](std::string key) -> Status {
    switch (MatchKey(key, {"key", "label", "desc", "url", "proj", "role"})) {
      case 0: return Assign(l.Key, r.Text("key"));
      case 1: return Assign(l.Label, r.Text("label"));
      case 2: return Assign(l.Desc, r.Text("desc"));
      case 3: return Assign(l.URL, r.Text("url"));
      case 4: return Assign(l.Proj, r.Text("proj"));
      case 5: return Assign(l.Role, r.Text("role"));
      default: return r.Skip();
    }
  });
  if (!st) return fail(st.error());
  return l;
}

Status readList(JsonReader& r, std::vector<Link>& out) {
  std::vector<Link> rows;  // a later "links" member replaces the whole list
  // null counts as an empty list, so it also clears rows read from an earlier "links" member.
  if (!r.TakeNull()) {
    auto st = r.Array("links", [&]() -> Status {
      auto l = readLink(r);
      if (!l) return fail(l.error());
      rows.push_back(std::move(*l));
      return {};
    });
    if (!st) return st;
  }
  out = std::move(rows);
  return {};
}

// One value is decoded; whatever follows it is not looked at.
Status readDoc(JsonReader& r, std::vector<Link>& rows) {
  if (auto st = r.Begin(); !st) return st;
  if (r.TakeNull()) return {};
  return r.Object("document", [&](std::string key) -> Status {
    if (MatchKey(key, {"links"}) == 0) return readList(r, rows);
    return r.Skip();
  });
}

}  // namespace

Result<std::vector<Link>> readLinks(std::string_view body) {
  JsonReader r(body);
  std::vector<Link> rows;
  if (auto st = readDoc(r, rows); !st) return fail(wrap("links feed", st.error()));
  return Sanitize(rows);
}

// Starting from the built-in list gives Links an answer before the first Tick succeeds.
Feed::Feed(std::string url, Timing timing) : url_(std::move(url)), timing_(timing), last_(Default()) {}

std::unique_ptr<Feed> New(std::string url, Timing timing) {
  return std::make_unique<Feed>(std::move(url), timing);
}

Result<std::vector<Link>> Feed::fetch(std::stop_token stop) const {
  auto body = httpc::fetchFeed(url_, timing_.limit, MaxBody, "links feed", std::move(stop));
  if (!body) return fail(body.error());
  return readLinks(*body);
}

Status Feed::Tick(std::stop_token stop) {
  auto rows = fetch(std::move(stop));
  if (!rows) return fail(rows.error());
  if (rows->empty()) return {};  // a broken or empty list never replaces a usable one
  std::unique_lock lock(mu_);
  last_ = std::move(*rows);
  return {};
}

void Feed::Run(std::stop_token stop) {
  if (url_.empty()) return;
  // The Status is dropped because a failed Tick leaves last_ as it was and the next period tries
  // again.
  runPeriodic(stop, timing_.period, [this, stop] { (void)Tick(stop); });
}

std::vector<Link> Feed::Links() const {
  std::shared_lock lock(mu_);
  // The copy is made before the lock is released, so callers can use it while Tick replaces last_.
  return last_;
}

}  // namespace tarn::links
