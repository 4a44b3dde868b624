// Compact JSON writing with one fixed escaping, byte for byte the form the
// community's signing service produces: signatures cover this exact text, and
// the control panel answers in the same form so there is only one writer.
//
// Escaping of texts: \" \\ \b \f \n \r \t; other characters below U+0020 as
// \u00xx (lower-case hex); < > & as \u003c \u003e \u0026; U+2028 and U+2029
// as \u2028 and \u2029; each byte of invalid UTF-8 as \ufffd; everything else,
// DEL and all other non-ASCII characters included, as raw UTF-8.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::proto {

void AppendJsonString(std::string& out, std::string_view s);
void AppendJsonInt(std::string& out, int64_t v);

// JsonWriter places the commas and colons; the caller gives the structure.
// No white space is written anywhere.
//
//   JsonWriter w;
//   w.BeginObject().Key("ok").Bool(true).Key("n").Int(3).EndObject();
//   w.str() == R"({"ok":true,"n":3})"
class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view k);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Inserts text that is already JSON (one complete value) as the next value.
  JsonWriter& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  std::string out_;
  std::vector<bool> hasItem_;  // per open container: whether a comma is due
  bool afterKey_ = false;
};

}  // namespace tarn::proto
