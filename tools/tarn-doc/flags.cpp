/*
 * Sorts arguments into valued options, switches and plain arguments in one left-to-right pass that
 * stops at the first error.
 */
#include "flags.h"

#include <optional>

#include "base/quote.h"

namespace tarn::doc {

std::expected<Flags, std::string> parseFlags(const std::vector<std::string>& args,
                                             const std::set<std::string_view>& valued,
                                             const std::set<std::string_view>& switches) {
  Flags f;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-" || !a.starts_with("-")) {
      f.plain.push_back(a);
      continue;
    }
    std::string name = a.substr(a.starts_with("--") ? 2 : 1);
    std::optional<std::string> value;
    // Only the first "=" splits, so -pub=AB== gives the name pub and the value AB==, padding kept.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      f.help = true;
    } else if (switches.contains(name)) {
      if (value) return std::unexpected("-" + name + " takes no value");
      f.switches.insert(name);
    } else if (valued.contains(name)) {
      if (!value) {
        if (i + 1 >= args.size()) return std::unexpected("-" + name + " needs a value");
        // The next argument is taken even if it starts with a dash; advancing i keeps the loop
        // from reading it a second time.
        value = args[++i];
      }
      f.values[name] = *value;
    } else {
      return std::unexpected("unknown option " + quote(a));
    }
  }
  return f;
}

}  // namespace tarn::doc
