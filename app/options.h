// The launcher's command line: the option table, its parser and the usage
// listing. Parsing is pure; the entry does the printing and exiting.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::app {

// Every option's value, in declaration order.
struct Options {
  std::string front;
  std::string discoveryPub;
  std::string ui = "127.0.0.1:7779";
  bool noBrowser = false;
  bool browser = false;
  int64_t localbase = 0;
  std::string accessURL;
  std::string token;
  std::string tokenFile;
  int64_t knockPort = 0;
  bool portable = false;
  bool uninstall = false;
  bool update = false;

  bool operator==(const Options&) const = default;
};

// The defaults as the environment and the build settings give them now
// (environment read at call time; -token-file defaults to the stored token).
Options optionDefaults();

struct ParseResult {
  enum class Kind { ok, help, error };
  Kind kind = Kind::ok;
  Options opts;           // the defaults with every given option applied
  std::string complaint;  // one line, no line feed; set for Kind::error
};

// Parses args (the command line after the program name) over defaults.
// Stops at the first argument that is not an option or after a lone "--";
// what follows is ignored.
ParseResult parseOptions(std::span<const std::string> args, const Options& defaults);

// args without the option name and its value, in any of its spellings, read
// the way parseOptions reads them (so "-front -token" keeps "-token", the
// front's value); everything else unchanged and in order.
std::vector<std::string> withoutOption(std::span<const std::string> args, std::string_view name);

// "Usage of tarn-launcher:" and every option with its help text, in
// alphabetical order, ending in a line feed.
std::string usage(const Options& defaults);

}  // namespace tarn::app
