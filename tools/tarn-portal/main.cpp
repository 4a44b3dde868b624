// tarn-portal: the development portal. See --help.
#include "base/common.h"

#include <cstdio>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include "options.h"
#include "server.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// "127.0.0.1:0" or "[::1]:0".
tarn::Result<tcp::endpoint> parseListen(const std::string& s) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return tarn::fail("tarn-portal: --listen wants host:port");
  std::string host = s.substr(0, colon), port = s.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return tarn::fail("tarn-portal: bad listen host " + host);
  unsigned long p = 0;
  try {
    size_t used = 0;
    p = std::stoul(port, &used);
    if (used != port.size() || p > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return tarn::fail("tarn-portal: bad listen port " + port);
  }
  return tcp::endpoint(addr, static_cast<unsigned short>(p));
}

std::string showEndpoint(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = tarn::portal::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!opts) {
    std::cerr << opts.error().text << "\n";
    return 2;
  }
  if (opts->help) {
    std::cout << tarn::portal::helpText;
    return 0;
  }
  auto ep = parseListen(opts->listen);
  if (!ep) {
    std::cerr << ep.error().text << "\n";
    return 2;
  }

  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(ep->protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(*ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "tarn-portal: listen " << opts->listen << ": " << ec.message() << "\n";
    return 1;
  }

  tarn::portal::State state{.opts = *opts, .release = opts->release};
  asio::co_spawn(io, tarn::portal::serve(acceptor, state), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });

  std::cout << "listen " << showEndpoint(acceptor.local_endpoint()) << std::endl;
  io.run();
  return 0;
}
