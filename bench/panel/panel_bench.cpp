// The control panel under load. The panel runs in a child process so that
// its CPU time and memory can be read from /proc without the clients' share.
//
//   panel_bench [seconds per phase, default 3]
#include "base/common.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "panel_host.h"
#include "proc_stats.h"
#include "ui/httpd.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The child: serves the panel until killed, after writing its port to fd.
[[noreturn]] void runPanel(int fd) {
  tarn::ui::Meta meta;
  meta.release.Version = "1.2.17";
  meta.tunnel.Connected = [] { return true; };
  meta.tunnel.Players = [] { return int64_t{3}; };
  meta.tunnel.Ping = [] { return int64_t{42}; };
  tarn::bench::servePanel(std::move(meta), /*poll=*/false, [fd](uint16_t port) {
    if (::write(fd, &port, sizeof port) != sizeof port) _exit(1);
    ::close(fd);
  });
}

using tarn::bench::usageOf;

// Keep-alive GET /status in a loop on one connection; counts answers.
void statusClient(uint16_t port, std::chrono::steady_clock::time_point until, std::atomic<long>& count) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::string req = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  asio::streambuf buf;
  while (std::chrono::steady_clock::now() < until) {
    asio::write(s, asio::buffer(req));
    std::size_t n = asio::read_until(s, buf, "\r\n\r\n");
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    buf.consume(n);
    auto at = head.find("Content-Length: ");
    std::size_t len = std::stoul(head.substr(at + 16));
    if (buf.size() < len) asio::read(s, buf, asio::transfer_exactly(len - buf.size()));
    buf.consume(len);
    ++count;
  }
}

// Opens n event streams and reads them (on one thread) for the given time.
void openStreams(uint16_t port, int n, std::chrono::seconds span, pid_t child) {
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> socks;
  std::vector<std::array<char, 8192>> bufs(n);
  std::atomic<long> bytes{0};
  std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::function<void(int)> readMore = [&](int i) {
    socks[i]->async_read_some(asio::buffer(bufs[i]), [&, i](boost::system::error_code ec, std::size_t k) {
      bytes += static_cast<long>(k);
      if (!ec) readMore(i);
    });
  };
  for (int i = 0; i < n; ++i) {
    socks.push_back(std::make_unique<tcp::socket>(io));
    socks.back()->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(*socks.back(), asio::buffer(req));
    readMore(i);
  }
  io.run_for(1500ms);  // every stream is past its first event
  auto a = usageOf(child);
  io.run_for(span);
  auto b = usageOf(child);
  std::printf("%2d open streams: panel CPU %.2f ms per second, RSS %ld KiB, %ld bytes received\n", n,
              (b.cpu - a.cpu) * 1000.0 / static_cast<double>(span.count()), b.rssKiB, bytes.load());
  for (auto& s : socks) s->close();
  io.run_for(200ms);
}

}  // namespace

int main(int argc, char** argv) {
  int secs = argc > 1 ? std::atoi(argv[1]) : 3;
  if (secs <= 0) secs = 3;
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    runPanel(fds[1]);
  }
  ::close(fds[1]);
  uint16_t port = 0;
  if (::read(fds[0], &port, sizeof port) != sizeof port) return 1;

  std::printf("panel idle: RSS %ld KiB\n", usageOf(child).rssKiB);
  for (int clients : {1, 4}) {
    std::atomic<long> count{0};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    auto a = usageOf(child);
    std::vector<std::thread> ts;
    for (int i = 0; i < clients; ++i) ts.emplace_back(statusClient, port, until, std::ref(count));
    for (auto& t : ts) t.join();
    auto b = usageOf(child);
    std::printf("/status, %d keep-alive client(s): %.0f requests per second, panel CPU %.2f s\n", clients,
                static_cast<double>(count.load()) / secs, b.cpu - a.cpu);
  }
  // Up to the panel's cap: beyond it a new stream ends the oldest.
  for (int n : {1, static_cast<int>(tarn::ui::Limits{}.maxStreams)})
    openStreams(port, n, std::chrono::seconds(secs), child);

  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  return 0;
}
