/*
 * Turns argument text into an Options value through one table, kOptions, which pairs each option
 * name with a pointer to the member it sets. optionDefaults builds the starting values,
 * parseOptions copies them and applies the arguments from left to right, and usage prints the same
 * table with those defaults. withoutOption walks arguments by the same rules to cut one option
 * out, so a change to how parseOptions splits names and values must be made there too. Nothing
 * here prints or keeps state between calls; errors come back in the ParseResult.
 */
#include "app/options.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "app/env.h"
#include "app/logsetup.h"
#include "base/hostport.h"
#include "base/quote.h"
#include "build_settings.h"

namespace tarn::app {
namespace {

using Field = std::variant<std::string Options::*, bool Options::*, int64_t Options::*>;

// The type of member that field points to decides how the option reads: text is taken as it
// stands, an integer is parsed, and a boolean needs no value. A new option needs its member in
// Options and an entry in the table, with the array size raised to match.
struct Opt {
  std::string_view name;
  Field field;
  std::string_view help;
};

// Declaration order; the usage listing sorts by name.
const std::array<Opt, 13> kOptions{{
    {"front", &Options::front, "static terminator host:port (fallback)"},
    {"discovery-pub", &Options::discoveryPub,
     "base64 Ed25519 public key for the discovery doc (empty = discovery off, static -front only)"},
    {"ui", &Options::ui, "local control-panel address"},
    {"no-browser", &Options::noBrowser, "don't auto-open the browser (headless/testing)"},
    {"browser", &Options::browser, "force system-browser mode (skip the native window)"},
    {"localbase", &Options::localbase, "DEV/TEST: mirror onto base+flow instead of the real ports"},
    {"access-url", &Options::accessURL,
     "signed per-server DEV access doc URL (empty = DEV tiles never shown)"},
    {"token", &Options::token, "per-player relay token (overrides PSK; else TARN_TOKEN or the token file)"},
    {"token-file", &Options::tokenFile, "path to a stored relay token"},
    {"knock-port", &Options::knockPort, "front UDP port-knock port (0 = no knock)"},
    {"portable", &Options::portable, "run in place - skip the Windows self-install step"},
    {"uninstall", &Options::uninstall,
     "remove the installed launcher, shortcuts and uninstall entry (Windows)"},
    {"update", &Options::update,
     "internal: self-update handoff - wait out the exiting instance, then install"},
}};

// Matches the whole name, case included, and gives null for an unknown one. The pointer leads into
// the constant table, so it stays valid after the call.
const Opt* findOpt(std::string_view name) {
  for (const auto& o : kOptions)
    if (o.name == name) return &o;
  return nullptr;
}

bool isBool(const Opt& o) { return std::holds_alternative<bool Options::*>(o.field); }

// No value means the text is not a boolean, which differs from false: "-browser=" and
// "-browser=yes" are errors, while "-browser=0" turns the option off.
std::optional<bool> parseBool(std::string_view v) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

std::string intErrorText(IntError e) { return e == IntError::range ? "value out of range" : "parse error"; }

// Sets a text or integer option; returns the reason when the value does not read.
std::optional<std::string> setValue(Options& opts, const Opt& o, const std::string& v) {
  if (auto p = std::get_if<std::string Options::*>(&o.field)) {
    // Empty text is accepted, so "-discovery-pub=" clears a default that came from the environment
    // or the build.
    opts.** p = v;
    return std::nullopt;
  }
  auto n = parseInt(v, true);
  if (!n) return intErrorText(n.error());
  opts.*std::get<int64_t Options::*>(o.field) = *n;
  return std::nullopt;
}

ParseResult failed(const Options& opts, std::string complaint) {
  return ParseResult{ParseResult::Kind::error, opts, std::move(complaint)};
}

// The control panel acts for the player without a password: only programs
// on this machine may reach it, so it listens on a loopback address alone.
bool loopbackListen(std::string_view addr) {
  auto hp = splitHostPort(addr, BareColons::accept);
  if (!hp) return false;
  boost::system::error_code ec;
  // make_address reads numeric addresses and looks up no names, so a host given as "localhost" is
  // refused.
  auto ip = boost::asio::ip::make_address(hp->host, ec);
  return !ec && ip.is_loopback();
}

}  // namespace

Options optionDefaults() {
  // The token member is left empty here, so usage, which shows only non-empty defaults, prints
  // none for it.
  Options o;
  o.front = envOr("TARN_FRONT", build::Front);
  o.discoveryPub = envOr("TARN_DISCOVERY_PUB", build::DiscoveryPub);
  o.accessURL = envOr("TARN_ACCESS_URL", build::AccessURL);
  o.tokenFile = defaultTokenFile();
  o.knockPort = defaultKnockPort();
  return o;
}

ParseResult parseOptions(std::span<const std::string> args, const Options& defaults) {
  // A repeated option overwrites its earlier value: "-knock-port 5 -knock-port 6" leaves 6.
  Options opts = defaults;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a plain word, "" or a lone "-"
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg.size() == 2 && dashes == 2) break;  // "--" ends the options
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failed(opts, "bad flag syntax: " + arg);
    ++i;

    std::optional<std::string> value;
    // The first '=' splits the argument, so "-token=a=b" gives the name "token" and the value
    // "a=b".
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }

    const Opt* o = findOpt(name);
    if (!o) {
      // Help has no table entry, so it is recognised only after the lookup fails. An error earlier
      // on the line is returned before this is reached.
      if (name == "h" || name == "help") return ParseResult{ParseResult::Kind::help, opts, {}};
      return failed(opts, "flag provided but not defined: -" + std::string(name));
    }

    if (isBool(*o)) {
      // A boolean never takes the next argument: "-browser false" sets it and
      // stops at "false".
      bool b = true;
      if (value) {
        auto parsed = parseBool(*value);
        if (!parsed)
          return failed(opts, "invalid boolean value " + quote(*value) + " for flag -" + std::string(name) +
                                  ": parse error");
        b = *parsed;
      }
      opts.*std::get<bool Options::*>(o->field) = b;
      continue;
    }

    if (!value) {
      if (i >= args.size()) return failed(opts, "flag needs an argument: -" + std::string(name));
      // i is already past the name, so this takes the next argument whole, even one that starts
      // with a dash.
      value = args[i++];
    }
    if (auto why = setValue(opts, *o, *value))
      return failed(opts, "invalid value " + quote(*value) + " for flag -" + std::string(name) + ": " + *why);
  }
  // Tested once on the final value, so the default is held to the rule even when -ui is not given.
  if (!loopbackListen(opts.ui))
    return failed(opts, "invalid value " + quote(opts.ui) +
                            " for flag -ui: the control panel listens on a loopback address only "
                            "(127.0.0.1:PORT or [::1]:PORT)");
  return ParseResult{ParseResult::Kind::ok, opts, {}};
}

std::vector<std::string> withoutOption(std::span<const std::string> args, std::string_view drop) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // These are the stopping points of parseOptions; the stopping argument and what follows it are
    // copied unchanged after the loop.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    const bool inlineValue = name.find('=', 1) != std::string_view::npos;
    if (inlineValue) name = name.substr(0, name.find('=', 1));
    const Opt* o = findOpt(name);
    // The option's value follows it unless given inline or it is a boolean
    // (or unknown: the parser refused it anyway).
    const size_t span = (o && !isBool(*o) && !inlineValue && i + 1 < args.size()) ? 2 : 1;
    // With drop "token", the arguments "-token", "x", "-portable" lose the first two and keep the
    // third; "--token=x" is a single argument and goes alone.
    if (name != drop)
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i),
                 args.begin() + static_cast<std::ptrdiff_t>(i + span));
    i += span;
  }
  out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

std::string usage(const Options& defaults) {
  std::vector<const Opt*> sorted;
  for (const auto& o : kOptions) sorted.push_back(&o);
  // Sorts pointers, so the table itself keeps its declaration order.
  std::ranges::sort(sorted, {}, &Opt::name);

  std::string out = "Usage of tarn-launcher:\n";
  for (const Opt* o : sorted) {
    std::string def;  // empty: the zero value, not shown
    std::string type;
    if (auto p = std::get_if<std::string Options::*>(&o->field)) {
      type = " string";
      if (!(defaults.**p).empty()) def = quote(defaults.**p);
    } else if (auto p = std::get_if<int64_t Options::*>(&o->field)) {
      type = " int";
      if (defaults.**p != 0) def = std::to_string(defaults.**p);
    } else {
      if (defaults.*std::get<bool Options::*>(o->field)) def = "true";
    }
    out += "  -";
    out += o->name;
    out += type;
    out += "\n    \t";
    out += o->help;
    if (!def.empty()) out += " (default " + def + ")";
    out += '\n';
  }
  return out;
}

}  // namespace tarn::app
