/*
 * Takes the launcher from command line to exit status. A help request or an uninstall ends with 0,
 * a bad option with 2, and otherwise the self-install step may end the run before a Launcher is
 * built. The Launcher has its own block so that its destructor has run before main returns.
 */
#include <cstdio>
#include <span>

#include "app/env.h"
#include "app/install.h"
#include "app/logsetup.h"
#include "app/options.h"
#include "app/startup.h"
#include "app/stopctx.h"
#include "app/uninstall.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  using namespace tarn;
  // Before anything loads a library.
  platform::loadLibrariesFromSystemOnly();
  // Before any thread exists (see holdStopSignals).
  app::holdStopSignals();
  app::setupLogging();
  app::silenceReceiveBufferWarning();

  auto args = platform::commandLine(argc, argv);
  std::span<const std::string> rest(args);
  // subspan(1) on an empty span is undefined, so an empty list stays as it is.
  if (!rest.empty()) rest = rest.subspan(1);
  const app::Options defaults = app::optionDefaults();
  const app::ParseResult parsed = app::parseOptions(rest, defaults);
  switch (parsed.kind) {
    case app::ParseResult::Kind::help: std::fputs(app::usage(defaults).c_str(), stderr); return 0;
    case app::ParseResult::Kind::error:
      std::fprintf(stderr, "%s\n%s", parsed.complaint.c_str(), app::usage(defaults).c_str());
      return 2;
    case app::ParseResult::Kind::ok: break;
  }

  if (parsed.opts.uninstall) {
    app::runUninstall();
    return 0;
  }
  // Another copy takes over, or the player declined.
  if (app::maybeSelfInstall(parsed.opts.portable, parsed.opts.update, app::tokenText(parsed.opts))) return 0;

  {
    app::Launcher launcher(parsed.opts);
    launcher.run();
  }
  return 0;
}
