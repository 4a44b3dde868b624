#include "window/runtime_choice.h"

#include <algorithm>
#include <charconv>

namespace tarn::window {

std::string_view channelClientId(Channel c) {
  switch (c) {
    case Channel::stable: return "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
    case Channel::beta: return "{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}";
    case Channel::dev: return "{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}";
    case Channel::canary: return "{65C35B14-6C1D-4122-AC46-7148CC9D6497}";
  }
  return {};
}

std::vector<Channel> channelOrder(std::string_view preference) {
  std::vector<Channel> order{Channel::stable, Channel::beta, Channel::dev, Channel::canary};
  if (preference == "1") std::reverse(order.begin(), order.end());
  return order;
}

std::optional<std::vector<uint32_t>> parseRuntimeVersion(std::string_view v) {
  std::vector<uint32_t> parts;
  while (true) {
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end == v.data()) return std::nullopt;
    parts.push_back(n);
    v.remove_prefix(static_cast<std::size_t>(end - v.data()));
    if (v.empty()) break;
    if (v.front() != '.' || parts.size() == 4) return std::nullopt;
    v.remove_prefix(1);
  }
  parts.resize(4, 0);
  return parts;
}

bool runtimeRecentEnough(std::string_view version) {
  auto v = parseRuntimeVersion(version);
  return v && *v >= *parseRuntimeVersion(kMinRuntimeVersion);
}

RuntimeOverrides runtimeOverrides(const std::function<std::string(const char*)>& env) {
  return {.browserFolder = env("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"),
          .userDataFolder = env("WEBVIEW2_USER_DATA_FOLDER"),
          .channelPreference = env("WEBVIEW2_RELEASE_CHANNEL_PREFERENCE")};
}

RuntimeChoice chooseRuntime(const std::vector<RuntimeCandidate>& found) {
  RuntimeChoice choice;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const RuntimeCandidate& c = found[i];
    std::string problem;
    if (!c.hasEntry) {
      problem = "no EmbeddedBrowserWebView.dll in " + c.folder;
    } else if (!parseRuntimeVersion(c.version)) {
      problem = "no version for " + c.folder;
    } else if (!runtimeRecentEnough(c.version)) {
      problem =
          "version " + c.version + " in " + c.folder + " is older than " + std::string(kMinRuntimeVersion);
    } else {
      choice.chosen = i;
      choice.problem.clear();
      return choice;
    }
    if (choice.problem.empty()) choice.problem = std::move(problem);
  }
  return choice;
}

}  // namespace tarn::window
