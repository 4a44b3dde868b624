// Reading JSON documents into records, the way every signed document and
// relay token is read: members matched to fields by key (exact first, else
// differing only in letter case), later duplicates replacing earlier ones,
// unknown members skipped, integers only as integer literals in the signed
// 64-bit range, escapes decoded, lone surrogate escapes and bytes that are not
// UTF-8 replaced by U+FFFD, and anything else that is not strict JSON refused.
//
// This is a small reader of its own rather than nlohmann/json: nlohmann
// refuses lone surrogate escapes and invalid UTF-8 (which must read as
// U+FFFD), silently skips a byte order mark (which must be refused) and turns
// numbers into doubles before we could see their literal. Patching the text
// for it would need a string scanner of its own anyway; one exact reader is
// simpler to reason about than a repair pass plus a second parser.
//
// The reader is pulled by the record being filled, so it never builds a tree:
// the nesting it follows is the record's own, and values it skips are checked
// without recursion, so a hostile document cannot exhaust the stack.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn::proto {

class JsonReader {
 public:
  explicit JsonReader(std::string_view doc) : s_(doc) {}

  // Begin refuses a byte order mark and a blank document; End refuses
  // anything but white space after the value.
  Status Begin();
  Status End();

  // Consumes a null if one comes next.
  bool TakeNull();

  // One value each; null reads as "", 0 and false. `what` names the member in
  // error texts.
  Result<std::string> Text(std::string_view what);
  Result<int64_t> Int(std::string_view what);
  Result<bool> Bool(std::string_view what);

  // Calls member with each key in document order; member must consume the
  // value (Skip for one it does not want). Array calls element per element.
  Status Object(std::string_view what, const std::function<Status(std::string key)>& member);
  Status Array(std::string_view what, const std::function<Status()>& element);

  // Consumes one value of any kind, checking its syntax.
  Status Skip();

 private:
  void ws();
  int peek() const;
  std::unexpected<Error> syntax(std::string_view msg) const;
  std::unexpected<Error> unexpected() const;
  std::unexpected<Error> wrongType(std::string_view what, std::string_view want) const;
  bool startsValue() const;
  std::unexpected<Error> mismatch(std::string_view what, std::string_view want);
  Status literal(std::string_view word);
  Result<std::string> string();
  Status number(bool& integral);

  std::string_view s_;
  size_t p_ = 0;
};

// The field a member key selects among fields (the record's keys, ASCII): the
// index of an exact match, else of one that differs only in letter case, else -1.
int MatchKey(std::string_view key, std::initializer_list<std::string_view> fields);

// Stores a member's value read by one of JsonReader's value methods in the
// record's field, or passes its error on: `return Assign(rec.Port, r.Int("port"));`
template <class T>
Status Assign(T& field, Result<T> v) {
  if (!v) return fail(v.error());
  field = std::move(*v);
  return {};
}

}  // namespace tarn::proto
