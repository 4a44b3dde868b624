#include "app/install_text.h"

#include <limits>

namespace tarn::app {
namespace {

std::string join(std::string_view dir, std::string_view name, platform::PathRules rules) {
  const char sep = rules == platform::PathRules::windows ? '\\' : '/';
  std::string out(dir);
  if (!out.empty() && out.back() != sep && out.back() != '/') out += sep;
  out.append(name);
  return out;
}

bool hasControl(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

// A string value: the backslash is the one character to escape once control
// characters are kept out.
std::string desktopString(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string installDirIn(std::string_view base, platform::PathRules rules) {
  if (rules == platform::PathRules::windows)
    return join(join(base, "Programs", rules), "TARN Launcher", rules);
  return join(base, "tarn-launcher", rules);
}

std::string alreadyRunningNotice(std::string_view runningVersion) {
  return "TARN Launcher v" + std::string(runningVersion) + " is already running.";
}

std::string closeAndInstallQuestion(std::string_view runningVersion, std::string_view version) {
  return "TARN Launcher v" + std::string(runningVersion) +
         " is currently running.\n\nClose it and install v" + std::string(version) +
         " now?\n(a game playing through the tunnel will be disconnected)";
}

std::string manualCloseNotice(platform::PathRules rules) {
  const std::string_view how = rules == platform::PathRules::windows ? "Task Manager: tarn-launcher.exe"
                                                                     : "System Monitor: tarn-launcher";
  return "The running launcher could not be closed automatically.\n\nClose it manually (" + std::string(how) +
         "), then run this installer again.";
}

std::string removedNotice(std::string_view dataFolder) {
  return "TARN Launcher has been removed.\n\nSettings and logs were kept in " + std::string(dataFolder) + ".";
}

std::string uninstalledLogLine(std::string_view dataFolder) {
  return "launcher: uninstalled (settings/logs kept in " + std::string(dataFolder) + ")";
}

std::string uninstallString(std::string_view target) { return "\"" + std::string(target) + "\" -uninstall"; }

uint32_t estimatedSizeKiB(uint64_t bytes) {
  const uint64_t kib = bytes / 1024;
  return kib > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(kib);
}

std::vector<EntryValue> uninstallEntryValues(std::string_view dir, std::string_view target,
                                             std::string_view version, std::string_view site,
                                             std::optional<uint64_t> size) {
  auto text = [](std::string name, std::string_view v) {
    return EntryValue{std::move(name), std::string(v), 0};
  };
  std::vector<EntryValue> out = {
      text("DisplayName", kProductName),
      text("DisplayVersion", version),
      text("Publisher", kPublisher),
      text("DisplayIcon", target),
      text("InstallLocation", dir),
      text("UninstallString", uninstallString(target)),
      text("URLInfoAbout", site),
      EntryValue{"NoModify", std::nullopt, 1},
      EntryValue{"NoRepair", std::nullopt, 1},
  };
  if (size) out.push_back(EntryValue{"EstimatedSize", std::nullopt, estimatedSizeKiB(*size)});
  return out;
}

std::string mergeEntryFile(std::string_view existing, const std::vector<EntryValue>& values) {
  auto valueText = [](const EntryValue& v) {
    // One value per line: a line break inside would start a line of its own.
    std::string t = v.text ? *v.text : std::to_string(v.number);
    for (char& c : t)
      if (c == '\n' || c == '\r') c = ' ';
    return t;
  };
  std::vector<std::string> lines;
  while (!existing.empty()) {
    size_t nl = existing.find('\n');
    lines.emplace_back(existing.substr(0, nl));
    existing = nl == std::string_view::npos ? std::string_view() : existing.substr(nl + 1);
  }
  for (const auto& v : values) {
    const std::string prefix = v.name + "=";
    bool replaced = false;
    for (auto& l : lines) {
      if (l.starts_with(prefix)) {
        l = prefix + valueText(v);
        replaced = true;
        break;
      }
    }
    if (!replaced) lines.push_back(prefix + valueText(v));
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::optional<std::string> removalRefusal(std::string_view dir, std::string_view home,
                                          platform::PathRules rules) {
  if (dir.empty()) return "no folder named";
  const std::string clean = platform::cleanPath(dir, rules);
  const bool absolute =
      rules == platform::PathRules::posix
          ? clean.starts_with('/')
          : (clean.size() >= 3 && clean[1] == ':' && clean[2] == '\\') || clean.starts_with("\\\\");
  if (!absolute) return "not an absolute path";
  if (platform::isRootPath(clean, rules)) return "a root folder";
  if (!home.empty() && platform::pathWithin(home, clean, rules))
    return "the home folder or a folder holding it";
  return std::nullopt;
}

Result<std::string> deferredRemovalCommand(std::string_view dir) {
  if (dir.find_first_of("\"%") != std::string_view::npos || hasControl(dir))
    return fail("folder name holds characters the command interpreter would read: " + std::string(dir));
  return "ping 127.0.0.1 -n 3 > nul & rmdir /s /q \"" + std::string(dir) + "\"";
}

std::string desktopExecArg(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';  // a lone % would start a field code
    quoted += c;
  }
  quoted += '"';
  return desktopString(quoted);
}

Result<std::string> desktopEntry(std::string_view target, std::string_view workDir, std::string_view desc,
                                 std::string_view iconName) {
  for (std::string_view s : {target, workDir, desc, iconName})
    if (hasControl(s)) return fail("desktop entry: text holds a control character");
  const std::string exec = desktopExecArg(target);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.5\n"
         "Name=" +
         std::string(kProductName) +
         "\n"
         "Comment=" +
         desktopString(desc) +
         "\n"
         "Exec=" +
         exec +
         "\n"
         "Path=" +
         desktopString(workDir) +
         "\n"
         "Icon=" +
         desktopString(iconName) +
         "\n"
         "Terminal=false\n"
         "Categories=Game;Network;\n"
         "Actions=Uninstall;\n"
         "\n"
         "[Desktop Action Uninstall]\n"
         "Name=Uninstall\n"
         "Exec=" +
         exec + " -uninstall\n";
}

}  // namespace tarn::app
