// tarn-front: the development relay front. See --help.
#include "base/common.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>

#include "cert.h"
#include "knock_listener.h"
#include "netaddr.h"
#include "options.h"
#include "record.h"
#include "server.h"

using namespace tarn::front;

namespace {

int run(const Options& opts) {
  Recorder rec;
  if (auto st = rec.open(opts.record); !st) {
    std::fprintf(stderr, "%s\n", st.error().text.c_str());
    return 1;
  }
  Identity id;
  if (auto st = loadIdentity(id, opts.certFile, opts.keyFile); !st) {
    std::fprintf(stderr, "%s\n", st.error().text.c_str());
    return 1;
  }
  auto at = parseEndpoint(opts.listen);
  if (!at) {
    std::fprintf(stderr, "%s\n", at.error().text.c_str());
    return 1;
  }

  boost::asio::io_context io;
  Server srv(io, opts, id, rec);
  if (auto st = srv.open(*at); !st) {
    std::fprintf(stderr, "%s\n", st.error().text.c_str());
    return 1;
  }
  std::optional<KnockListener> knock;
  if (opts.knockPort >= 0) {
    knock.emplace(io, rec);
    auto kat = boost::asio::ip::udp::endpoint(at->address(), uint16_t(opts.knockPort));
    if (auto st = knock->open(kat); !st) {
      std::fprintf(stderr, "%s\n", st.error().text.c_str());
      return 1;
    }
  }
  if (!opts.pinFile.empty()) {
    std::ofstream f(opts.pinFile, std::ios::binary | std::ios::trunc);
    f << id.pin << '\n';
    if (!f.flush()) {
      std::fprintf(stderr, "tarn-front: cannot write %s\n", opts.pinFile.c_str());
      return 1;
    }
  }

  // Set up before the start lines: a script may signal as soon as it reads them.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (ec) return;
    // The closes are sent at once; nothing is left to wait for.
    srv.shutdown();
    if (knock) knock->close();
    io.stop();
  });

  std::printf("pin %s\n", id.pin.c_str());
  std::printf("listen %s\n", endpointText(srv.local()).c_str());
  if (knock) std::printf("knock %s\n", endpointText(knock->local()).c_str());
  std::fflush(stdout);

  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = parseOptions(args);
  if (!opts) {
    std::fprintf(stderr, "%s\n(see tarn-front --help)\n", opts.error().text.c_str());
    return 2;
  }
  if (opts->help) {
    std::fputs(helpText, stdout);
    return 0;
  }
  return run(*opts);
}
