/*
 * Turns the command line into an Options value, starting from the struct's defaults. parseOptions
 * walks the arguments as name and value pairs, and apply checks each value and stores it in the
 * matching field. The first error ends the parse and is returned in place of the options; when an
 * option is repeated, the last value wins.
 */
#include "options.h"

#include <charconv>
#include <string_view>

namespace tarn::relaybench {

namespace {

std::unexpected<Error> badValue(std::string_view name, std::string_view text, std::string_view allowed = "") {
  std::string e = "bad value for " + std::string(name) + ": \"" + std::string(text) + "\"";
  if (!allowed.empty()) e += " (" + std::string(allowed) + ")";
  return fail(e);
}

// A number of at least least into field.
template <class T>
Status number(std::string_view name, std::string_view text, T least, T& field) {
  // Parsed into a temporary so that a rejected value leaves field untouched. The whole text must
  // be consumed: "12x" stops at the x and is refused.
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < least) {
    return badValue(name, text);
  }
  field = v;
  return {};
}

Status flag(std::string_view name, std::string_view text, bool& field) {
  if (text != "0" && text != "1") return badValue(name, text, "0 or 1");
  field = text == "1";
  return {};
}

Status apply(Options& o, std::string_view a, std::string_view v) {
  if (a == "--front") {
    o.front = v;
    return {};
  }
  if (a == "--record") {
    o.record = v;
    return {};
  }
  if (a == "--only") {
    if (v != "tcp" && v != "udp") return badValue(a, v, "tcp or udp");
    // Sets both switches, so a later --only fully replaces an earlier one.
    o.datagrams = v == "udp";
    o.tcp = v == "tcp";
    return {};
  }
  if (a == "--count") return number(a, v, 1, o.udp.count);
  if (a == "--rate") return number(a, v, 1.0, o.udp.rate);
  if (a == "--seconds") return number(a, v, 1, o.udp.seconds);
  if (a == "--verbose") return flag(a, v, o.udp.verbose);
  if (a == "--flood") return flag(a, v, o.udp.flood);
  if (a == "--sizes") {
    size_t size = 0;
    auto st = number(a, v, size_t(1), size);
    // Replaces the default list, even after a bad value; that does no harm because parseOptions
    // then drops the options.
    o.udp.sizes = {size};
    return st;
  }
  if (a == "--tcp-mib") return number(a, v, uint64_t(1), o.tcpLoad.mib);
  if (a == "--tcp-streams") return number(a, v, 1, o.tcpLoad.streams);
  if (a == "--tcp-stream-mib") return number(a, v, uint64_t(1), o.tcpLoad.streamMib);
  return fail("unknown option " + std::string(a));
}

}  // namespace

Result<Options> parseOptions(int argc, char** argv, std::string frontExe) {
  Options o;
  o.front = std::move(frontExe);
  for (int i = 1; i < argc; i += 2) {
    // Catches a trailing name: with argc 4, the pair at 1 and 2 is read, then index 3 has no
    // partner.
    if (i + 1 >= argc) return fail(std::string(argv[i]) + " needs a value");
    if (auto st = apply(o, argv[i], argv[i + 1]); !st) return fail(st.error());
  }
  return o;
}

}  // namespace tarn::relaybench
