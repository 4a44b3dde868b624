#include "proto/document.h"

#include <nettle/eddsa.h>

#include "proto/base64.h"
#include "proto/json_read.h"
#include "proto/json_write.h"

namespace tarn::proto {
namespace {

// A list member: null keeps it absent, [] makes it present and empty. A later
// duplicate member replaces the whole list.
template <class T, class ReadOne>
Status readList(JsonReader& r, std::string_view what, std::optional<std::vector<T>>& out, ReadOne one) {
  if (r.TakeNull()) {
    out.reset();
    return {};
  }
  std::vector<T> items;
  auto st = r.Array(what, [&]() -> Status {
    auto v = one(r);
    if (!v) return fail(v.error());
    items.push_back(std::move(*v));
    return {};
  });
  if (!st) return st;
  out = std::move(items);
  return {};
}

// A map member: keys are exact (no case folding), a later duplicate key wins.
template <class V, class ReadOne>
Status readMap(JsonReader& r, std::string_view what, std::optional<std::map<std::string, V>>& out,
               ReadOne one) {
  if (r.TakeNull()) {
    out.reset();
    return {};
  }
  std::map<std::string, V> m;
  auto st = r.Object(what, [&](std::string key) -> Status {
    auto v = one(r);
    if (!v) return fail(v.error());
    m.insert_or_assign(std::move(key), std::move(*v));
    return {};
  });
  if (!st) return st;
  out = std::move(m);
  return {};
}

template <class Rec, class Member>
Result<Rec> readDocument(std::string_view body, Member member) {
  JsonReader r(body);
  Rec rec;
  if (auto st = r.Begin(); !st) return fail(st.error());
  if (!r.TakeNull()) {
    auto st = r.Object("document", [&](std::string key) { return member(r, rec, key); });
    if (!st) return fail(st.error());
  }
  if (auto st = r.End(); !st) return fail(st.error());
  return rec;
}

Result<Front> readFront(JsonReader& r) {
  Front f;
  if (r.TakeNull()) return f;
  auto st = r.Object("fronts", [&](std::string key) -> Status {
    switch (MatchKey(key, {"host", "port", "spki_pin", "weight"})) {
      case 0: return Assign(f.Host, r.Text("host"));
      case 1: return Assign(f.Port, r.Int("port"));
      case 2: return Assign(f.SPKIPin, r.Text("spki_pin"));
      case 3: return Assign(f.Weight, r.Int("weight"));
      default: return r.Skip();
    }
  });
  if (!st) return fail(st.error());
  return f;
}

Result<Server> readServer(JsonReader& r) {
  Server s;
  if (r.TakeNull()) return s;
  auto st = r.Object("servers", [&](std::string key) -> Status {
    switch (MatchKey(key, {"Name", "UUID", "Game", "Query", "Label", "Public"})) {
      case 0: return Assign(s.Name, r.Text("Name"));
      case 1: return Assign(s.UUID, r.Text("UUID"));
      case 2: return Assign(s.Game, r.Int("Game"));
      case 3: return Assign(s.Query, r.Int("Query"));
      case 4: return Assign(s.Label, r.Text("Label"));
      case 5: return Assign(s.Public, r.Bool("Public"));
      default: return r.Skip();
    }
  });
  if (!st) return fail(st.error());
  return s;
}

Result<std::optional<std::vector<std::string>>> readIdentities(JsonReader& r) {
  std::optional<std::vector<std::string>> ids;
  auto st = readList(r, "servers", ids, [](JsonReader& r) { return r.Text("servers"); });
  if (!st) return fail(st.error());
  return ids;
}

Result<std::string> readMapText(JsonReader& r, std::string_view what) { return r.Text(what); }

template <class T, class F>
void writeList(JsonWriter& w, const std::optional<std::vector<T>>& l, F each) {
  if (!l) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& v : *l) each(w, v);
  w.EndArray();
}

void writeTextMap(JsonWriter& w, const std::optional<std::map<std::string, std::string>>& m) {
  if (!m) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [k, v] : *m) w.Key(k).String(v);  // std::map orders by unsigned bytes
  w.EndObject();
}

}  // namespace

Result<Discovery> ReadDiscovery(std::string_view body) {
  return readDocument<Discovery>(body, [](JsonReader& r, Discovery& d, const std::string& key) -> Status {
    switch (MatchKey(key, {"fronts", "servers", "min_client", "sig"})) {
      case 0: return readList(r, "fronts", d.Fronts, readFront);
      case 1: return readList(r, "servers", d.Servers, readServer);
      case 2: return Assign(d.MinClient, r.Text("min_client"));
      case 3: return Assign(d.Sig, r.Text("sig"));
      default: return r.Skip();
    }
  });
}

Result<Access> ReadAccess(std::string_view body) {
  return readDocument<Access>(body, [](JsonReader& r, Access& a, const std::string& key) -> Status {
    switch (MatchKey(key, {"servers", "iat", "sig"})) {
      case 0: return readMap(r, "servers", a.Servers, readIdentities);
      case 1: return Assign(a.Iat, r.Int("iat"));
      case 2: return Assign(a.Sig, r.Text("sig"));
      default: return r.Skip();
    }
  });
}

Result<Release> ReadRelease(std::string_view body) {
  return readDocument<Release>(body, [](JsonReader& r, Release& rel, const std::string& key) -> Status {
    switch (MatchKey(key, {"version", "urls", "sha256", "notes", "sig"})) {
      case 0: return Assign(rel.Version, r.Text("version"));
      case 1: return readMap(r, "urls", rel.URLs, [](JsonReader& r) { return readMapText(r, "urls"); });
      case 2: return readMap(r, "sha256", rel.SHA256, [](JsonReader& r) { return readMapText(r, "sha256"); });
      case 3: return Assign(rel.Notes, r.Text("notes"));
      case 4: return Assign(rel.Sig, r.Text("sig"));
      default: return r.Skip();
    }
  });
}

std::string Discovery::signingInput() const {
  JsonWriter w;
  w.BeginObject().Key("fronts");
  writeList(w, Fronts, [](JsonWriter& w, const Front& f) {
    w.BeginObject()
        .Key("host")
        .String(f.Host)
        .Key("port")
        .Int(f.Port)
        .Key("spki_pin")
        .String(f.SPKIPin)
        .Key("weight")
        .Int(f.Weight)
        .EndObject();
  });
  w.Key("servers");
  writeList(w, Servers, [](JsonWriter& w, const Server& s) {
    w.BeginObject()
        .Key("Name")
        .String(s.Name)
        .Key("UUID")
        .String(s.UUID)
        .Key("Game")
        .Int(s.Game)
        .Key("Query")
        .Int(s.Query)
        .Key("Label")
        .String(s.Label)
        .Key("Public")
        .Bool(s.Public)
        .EndObject();
  });
  w.Key("min_client").String(MinClient).Key("sig").String("").EndObject();
  return w.take();
}

std::string Access::signingInput() const {
  JsonWriter w;
  w.BeginObject().Key("servers");
  if (!Servers) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [k, ids] : *Servers) {
      w.Key(k);
      writeList(w, ids, [](JsonWriter& w, const std::string& id) { w.String(id); });
    }
    w.EndObject();
  }
  w.Key("iat").Int(Iat).Key("sig").String("").EndObject();
  return w.take();
}

std::string Release::signingInput() const {
  JsonWriter w;
  w.BeginObject().Key("version").String(Version).Key("urls");
  writeTextMap(w, URLs);
  w.Key("sha256");
  writeTextMap(w, SHA256);
  w.Key("notes").String(Notes).Key("sig").String("").EndObject();
  return w.take();
}

bool VerifySignature(std::span<const uint8_t> key, std::string_view sigB64, std::string_view msg) {
  auto sig = DecodeStdBase64(sigB64);
  if (!sig || sig->size() != ED25519_SIGNATURE_SIZE) return false;
  // nettle reads exactly 32 key bytes, whoever the caller is.
  if (key.size() != ED25519_KEY_SIZE) return false;
  return ed25519_sha512_verify(key.data(), msg.size(), reinterpret_cast<const uint8_t*>(msg.data()),
                               sig->data()) == 1;
}

bool Discovery::Verify(std::span<const uint8_t> key) const {
  return VerifySignature(key, Sig, signingInput());
}

bool Access::VerifySig(std::span<const uint8_t> key) const {
  return VerifySignature(key, Sig, signingInput());
}

bool Release::Verify(std::span<const uint8_t> key) const { return VerifySignature(key, Sig, signingInput()); }

}  // namespace tarn::proto
