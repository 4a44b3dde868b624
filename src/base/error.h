// Errors are values: every fallible operation returns Result<T> (or Status),
// whose error carries the exact text the behaviour prescribes and, where a
// caller must recognise it, a kind and a numeric code.
#pragma once
#include "base/common.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tarn {

enum class ErrKind {
  generic,
  eof,             // a stream ended cleanly before anything was read
  unexpected_eof,  // a stream ended in the middle of something
  deadline,        // a time limit ran out
  canceled,        // the stop signal or a close ended the wait
  transport,       // QUIC transport error; code holds the numeric code
  application,     // QUIC application close; code holds the code
  unauthorized,    // the portal answered 401
  too_large,       // a datagram larger than the transport accepts now
  no_front,        // a leg found no front address anywhere
};

struct Error {
  std::string text;
  ErrKind kind = ErrKind::generic;
  uint64_t code = 0;

  const std::string& what() const { return text; }
  bool is(ErrKind k) const { return kind == k; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text, ErrKind kind = ErrKind::generic, uint64_t code = 0) {
  return std::unexpected(Error{std::move(text), kind, code});
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// wrap("discovery", e) gives "discovery: <e's text>" and keeps e's kind and code,
// so callers still recognise the cause.
inline Error wrap(std::string_view prefix, const Error& cause) {
  Error e = cause;
  e.text = std::string(prefix) + ": " + cause.text;
  return e;
}

}  // namespace tarn
