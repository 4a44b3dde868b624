// Go-style options as tarn-doc reads them: -name value or -name=value, with
// one or two dashes, anywhere among the plain arguments; "-" alone is a
// plain argument (standard input).
#pragma once
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::doc {

struct Flags {
  std::map<std::string, std::string, std::less<>> values;  // options that take a value (the last one given)
  std::set<std::string, std::less<>> switches;             // options that stand alone, as given
  std::vector<std::string> plain;                          // the other arguments, in order
  bool help = false;                                       // -h or -help
};

// valued: the names that take a value; switches: those that stand alone.
// The error is a one-line reason for the usage complaint.
std::expected<Flags, std::string> parseFlags(const std::vector<std::string>& args,
                                             const std::set<std::string_view>& valued,
                                             const std::set<std::string_view>& switches);

}  // namespace tarn::doc
