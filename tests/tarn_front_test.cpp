// The development front, started as a real process on loopback.
#include "base/common.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "knock/knock.h"
#ifdef TARN_FRONT_HAVE_QUIC
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "frame/control.h"
#include "frame/frame.h"
#include "frame/reassemble.h"
#include "quic/conn.h"
#include "support/build_paths.h"
#include "support/co_assert.h"
#include "tlsutil/client.h"
#endif

// Runs the server binary as a child process, drives it over UDP and QUIC, and compares exit
// status, output and a JSON-lines record file with what is expected. Front owns the process and
// its pipes, and its start lines give the addresses and the pin that clients dial with. The QUIC
// tests build up in layers: dialFront connects, openLeg adds the control stream and auth frame,
// answeredLeg reads the reply, and runLoop drives the coroutines on one thread under a time limit.
// Record files are read after the traffic they describe, usually once a later record has appeared.
extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Generous: the machine may be busy; nothing here measures speed.
constexpr auto patience = 20s;

// One tarn-front process with its standard output and error read line by line.
class Front {
 public:
  // Starts the child with both output streams on pipes. Failures are EXPECTs, since a constructor
  // cannot use ASSERT, so the object exists even when the spawn failed.
  explicit Front(const std::vector<std::string>& args) {
    int out[2], err[2];
    // Close-on-exec: another front started meanwhile must not hold these open.
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicate on descriptor 1 does not inherit close-on-exec, so the child keeps this one
    // while the pipe's original ends vanish at exec.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> all = {tarn::build::frontExe()};
    all.insert(all.end(), args.begin(), args.end());
    // argv holds pointers into the strings of all, so all must not grow or change from here until
    // posix_spawn has returned. The closing null marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, tarn::build::frontExe(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent gives up its copies of the write ends. If it kept them, reading would never see
    // end of file after the child exits, and drain() would sit out its whole timeout.
    close(out[1]);
    close(err[1]);
    outFd = out[0];
    errFd = err[0];
  }
  ~Front() {
    // Only a child that wait() has not reaped is killed. After reaping, the system may give the
    // same pid to another process. The waitpid after SIGKILL keeps a zombie from staying behind.
    if (pid > 0 && !exited) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(outFd);
    close(errFd);
  }

  // The next line of standard output, or nothing once it ends or the wait runs out.
  std::optional<std::string> line() { return readLine(outFd, outBuf); }

  // Reads "pin", "listen" and (unless off) "knock" lines into the map.
  std::map<std::string, std::string> startLines(bool withKnock = true) {
    std::map<std::string, std::string> m;
    // Stops early when the output ends, so a front that failed to start gives a smaller map.
    // Callers check the size before they use the entries.
    for (int i = 0; i < (withKnock ? 3 : 2); i++) {
      auto l = line();
      if (!l) break;
      auto sp = l->find(' ');
      if (sp != std::string::npos) m[l->substr(0, sp)] = l->substr(sp + 1);
    }
    return m;
  }

  // Waits for the process to end (within the patience) and answers its
  // exit status, or -1.
  int wait() {
    auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      // WNOHANG makes this a poll, so a hanging child costs the patience and not the whole test
      // run. A successful call reaps the child, which is why exited is set right here.
      if (waitpid(pid, &st, WNOHANG) == pid) {
        exited = true;
        // A child ended by a signal is reported the way shells do it: SIGKILL, number 9, gives
        // 137. A crash therefore cannot pass for exit status 0, 1 or 2.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(10ms);
    }
    // exited stays false here, so the destructor still kills the process.
    return -1;
  }
  // To be used before wait() has reaped the child, as the pid no longer belongs to it afterwards.
  void signal(int sig) { kill(pid, sig); }
  // Asks the front to end as a user would and answers its exit status, as wait().
  int stop() {
    signal(SIGTERM);
    return wait();
  }

  // Starts with what line() has read ahead but not handed out, then reads to the end of the
  // stream. The tests call it after the process has ended; with a live child it would wait for
  // more output.
  std::string allOut() { return drain(outFd, outBuf); }
  std::string allErr() { return drain(errFd, errBuf); }

 private:
  // Takes one line from buf and reads from fd only while buf holds no newline. With "pin A\nlis"
  // in buf it returns "pin A" and leaves "lis" for the next call.
  static std::optional<std::string> readLine(int fd, std::string& buf) {
    auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      // The time left is worked out anew before each poll, so output that trickles in cannot
      // stretch the total wait beyond the patience.
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // This check must come before poll, for which a negative timeout means to wait without
      // limit.
      if (left <= 0ms) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
      char tmp[4096];
      ssize_t n = read(fd, tmp, sizeof tmp);
      // At the end of the stream an unfinished last line is not returned. It stays in buf, where
      // drain() picks it up.
      if (n <= 0) return std::nullopt;
      buf.append(tmp, size_t(n));
    }
  }
  static std::string drain(int fd, std::string& buf) {
    std::string all = buf;
    buf.clear();
    char tmp[4096];
    pollfd p{fd, POLLIN, 0};
    // Unlike in readLine, the full timeout starts again with every chunk; the normal way out is
    // the read of 0 bytes at end of file.
    while (poll(&p, 1, int(std::chrono::milliseconds(patience).count())) > 0) {
      ssize_t n = read(fd, tmp, sizeof tmp);
      if (n <= 0) break;
      all.append(tmp, size_t(n));
    }
    return all;
  }

  pid_t pid = -1;
  // True once wait() has collected the exit status; from then on pid must not be signalled.
  bool exited = false;
  int outFd = -1, errFd = -1;
  // Bytes already read from each pipe but not yet handed to a caller. Both readLine and drain work
  // through them, so the two can be mixed without losing output.
  std::string outBuf, errBuf;
};

// The process id in the name keeps test programs that run side by side out of each other's files.
fs::path tempDir() { return fs::temp_directory_path() / ("tarn_front_test_" + std::to_string(getpid())); }

// Removes the files the tests made once they are all done.
struct TempCleanup : testing::Environment {
  void TearDown() override {
    // With an error code passed in, remove_all does not throw, so a failed removal cannot break
    // the end of the run.
    std::error_code ec;
    fs::remove_all(tempDir(), ec);
  }
};
// The registration happens while globals are initialised, before the tests run. GoogleTest takes
// ownership of the object and deletes it, so nothing here may.
const auto* const cleanup = testing::AddGlobalTestEnvironment(new TempCleanup);

fs::path tempFile(const std::string& name) {
  auto dir = tempDir();
  fs::create_directories(dir);
  auto p = dir / name;
  // Removes what an earlier use of the name left. PrintsPinAndPortsAndStopsOnSignals asks for
  // pin.txt twice, and the second round must not read the first round's pin. The returned path
  // names no existing file.
  fs::remove(p);
  return p;
}

// Parses one JSON value per line. A file that does not exist yet reads as no records, which lets
// waitRecord start before the front has written anything.
std::vector<nlohmann::json> readRecords(const fs::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  std::string l;
  while (std::getline(in, l)) {
    // The false turns exceptions off, so a broken line comes back as a discarded value. It fails
    // the test by name and the remaining lines are still read.
    auto j = nlohmann::json::parse(l, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << l;
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

// The first record for which pred holds, waiting for the front to write it.
std::optional<nlohmann::json> waitRecord(const fs::path& file,
                                         const std::function<bool(const nlohmann::json&)>& pred) {
  auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    // Each round reads the file from the start, so a record written before the call counts too,
    // and of several matches the earliest is returned.
    for (auto& j : readRecords(file)) {
      if (pred(j)) return j;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

boost::asio::ip::udp::endpoint endpointOf(const std::string& hostPort) {
  // Splits at the last colon and hands the front part to make_address as it is, so the address
  // must be written without brackets.
  auto colon = hostPort.rfind(':');
  return {boost::asio::ip::make_address(hostPort.substr(0, colon)),
          uint16_t(std::stoi(hostPort.substr(colon + 1)))};
}

TEST(TarnFront, HelpDocumentsEveryOption) {
  // The output is read only after the exit, so it has to fit into the pipe's buffer; otherwise the
  // child would block while writing and wait() would run out.
  Front f({"--help"});
  EXPECT_EQ(f.wait(), 0);
  std::string help = f.allOut();
  for (const char* opt : {"--listen", "--knock-port", "--alpn", "--max-datagram", "--auth-delay-ms",
                          "--no-auth-answer", "--refuse-auth", "--close-after-ms", "--players",
                          "--drop-percent", "--record", "--tcp-mode", "--cert", "--key", "--pin-file",
                          "--after-auth", "--handshake-close", "--reorder-percent", "empty-packet"}) {
    EXPECT_NE(help.find(opt), std::string::npos) << opt;
  }
}

TEST(TarnFront, BadOptionsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Covers both spellings, "--name value" and "--name=value". The -2 lies just below -1, which
  // turns the knock listener off, and 101 lies just above a full hundred percent. In
  // "bad-count,shout" only the second item is named in the message, so the list is checked item by
  // item.
  const std::vector<Case> cases = {
      {{"--bogus"}, "tarn-front: unknown option: --bogus"},
      {{"--knock-port", "x"}, "tarn-front: bad value for --knock-port: x"},
      {{"--knock-port=-2"}, "tarn-front: bad value for --knock-port: -2"},
      {{"--drop-percent", "101"}, "tarn-front: bad value for --drop-percent: 101"},
      {{"--tcp-mode", "loud"}, "tarn-front: bad value for --tcp-mode: loud"},
      {{"--after-auth", "bad-count,shout"}, "tarn-front: bad value for --after-auth: shout"},
      {{"--reorder-percent", "-1"}, "tarn-front: bad value for --reorder-percent: -1"},
      {{"--alpn", ","}, "tarn-front: --alpn needs at least one protocol"},
      {{"--record"}, "tarn-front: --record needs a value"},
      {{"--help=yes"}, "tarn-front: --help takes no value"},
      {{"--cert", "a.pem"}, "tarn-front: --cert and --key go together"},
      {{"stray"}, "tarn-front: unexpected argument: stray"},
  };
  for (const auto& c : cases) {
    Front f(c.args);
    // Status 2 stands for a command line that was refused; StartFailuresAreReported expects 1 for
    // options that were accepted but could not be carried out.
    EXPECT_EQ(f.wait(), 2) << c.err;
    EXPECT_NE(f.allErr().find(c.err), std::string::npos) << c.err;
  }
}

TEST(TarnFront, StartFailuresAreReported) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // These values pass as options and fail only when they are used. "localhost:0" is among them
  // because the host has to be a literal address and not a name.
  const std::vector<Case> cases = {
      {{"--listen", "localhost:0"}, "tarn-front: bad host in localhost:0"},
      {{"--listen", "127.0.0.1"}, "tarn-front: address without port: 127.0.0.1"},
      {{"--cert", "/nonexistent/c.pem", "--key", "/nonexistent/k.pem"}, "tarn-front: cannot load"},
      {{"--record", "/nonexistent/dir/rec.jsonl"}, "tarn-front: cannot open record file"},
  };
  for (const auto& c : cases) {
    Front f(c.args);
    EXPECT_EQ(f.wait(), 1) << c.err;
    EXPECT_NE(f.allErr().find(c.err), std::string::npos) << c.err;
  }
}

TEST(TarnFront, PrintsPinAndPortsAndStopsOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto pinFile = tempFile("pin.txt");
    Front f({"--pin-file", pinFile.string()});
    auto m = f.startLines();
    // This has to stop the test: operator[] on the map would otherwise add an empty string for a
    // missing key, and back() on an empty string is undefined.
    ASSERT_EQ(m.size(), 3u);
    // Length and ending fit base64 text of a 32-byte value: ten groups of three bytes and two
    // bytes left over make eleven groups of four characters, 44 in all, with one = as padding.
    EXPECT_EQ(m["pin"].size(), 44u);
    EXPECT_EQ(m["pin"].back(), '=');
    std::ifstream in(pinFile);
    std::string filed;
    std::getline(in, filed);
    EXPECT_EQ(filed, m["pin"]);
    for (const char* k : {"listen", "knock"}) {
      // rfind with position 0 can match only at the very start, so this is a test for a prefix.
      EXPECT_EQ(m[k].rfind("127.0.0.1:", 0), 0u) << m[k];
      // The port printed must be one that a client can reach, so the front has to report what was
      // really bound and not a 0 that asks for any free port.
      EXPECT_NE(endpointOf(m[k]).port(), 0);
    }
    f.signal(sig);
    EXPECT_EQ(f.wait(), 0);
  }
}

TEST(TarnFront, KnockListenerOffAndIPv6) {
  Front f({"--listen", "[::1]:0", "--knock-port", "-1"});
  auto first = f.line();
  auto second = f.line();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->rfind("pin ", 0), 0u);
  EXPECT_EQ(second->rfind("listen [::1]:", 0), 0u) << *second;
  EXPECT_EQ(f.stop(), 0);
  // The two start lines were taken by line(), so an empty rest shows that no "knock" line or other
  // output followed up to the exit.
  EXPECT_EQ(f.allOut(), "");
}

TEST(TarnFront, RecordsEveryKnock) {
  auto rec = tempFile("knock.jsonl");
  Front f({"--record", rec.string()});
  auto m = f.startLines();
  ASSERT_EQ(m.count("knock"), 1u);

  boost::asio::io_context io;
  // One socket sends all the knocks, so they share a source port and the "from" field can be
  // compared with it.
  boost::asio::ip::udp::socket s(io,
                                 boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  auto to = endpointOf(m["knock"]);
  auto packed =
      tarn::knock::Pack("tok-123", std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  s.send_to(boost::asio::buffer(packed), to);
  // One fault each: the time is left out, the first word is wrong, and a doubled space leaves the
  // token empty.
  for (std::string bad : {"TARNK1 tok", "HELLO tok 1700000000", "TARNK1  1700000000"}) {
    s.send_to(boost::asio::buffer(bad), to);
  }
  std::string from = "127.0.0.1:" + std::to_string(s.local_endpoint().port());

  // The event is compared first because reading a key that is absent from a const json object is
  // not allowed; && keeps "valid" unread in records of another kind.
  auto good =
      waitRecord(rec, [](const nlohmann::json& j) { return j["event"] == "knock" && j["valid"] == true; });
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)["token"], "tok-123");
  EXPECT_EQ((*good)["time"], 1700000000);
  EXPECT_EQ((*good)["from"], from);
  EXPECT_EQ((*good)["length"], packed.size());

  auto third = waitRecord(rec, [](const nlohmann::json& j) {
    // Length 18 picks out the knock sent last: "TARNK1", two spaces and ten digits are 6 + 2 + 10.
    // The other two bad ones have 10 and 20 bytes. Once its record is there, the earlier ones are
    // expected in the file as well.
    return j["event"] == "knock" && j["valid"] == false && j["length"] == 18;
  });
  ASSERT_TRUE(third);
  auto all = readRecords(rec);
  std::vector<std::string> errors;
  for (auto& j : all) {
    if (j["event"] == "knock" && j["valid"] == false) errors.push_back(j["error"]);
  }
  // Compared as a list, so the order of the records must be the order of sending too.
  EXPECT_EQ(errors,
            (std::vector<std::string>{"tarn-front: knock without time", "tarn-front: knock without TARNK1",
                                      "tarn-front: knock without token"}));
  EXPECT_EQ(f.stop(), 0);
}

#ifdef TARN_FRONT_HAVE_QUIC
// End to end through our own QUIC client transport.

namespace asio = boost::asio;
using asio::awaitable;
using tarn::frame::Bytes;

// The low four bits of a header byte carry the type and the high four the version: 0x26 is type 6
// under version 2.
constexpr uint8_t typeOf(uint8_t hdrByte) { return hdrByte & 0x0f; }

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The arguments with the knock listener turned off, for tests that only dial
// the QUIC port.
std::vector<std::string> withoutKnock(std::vector<std::string> args) {
  // Goes with startLines(false), since a front started this way prints two lines. Asking for three
  // would wait for a line that never comes.
  args.insert(args.end(), {"--knock-port", "-1"});
  return args;
}

// Byte i is i * 31 + seed modulo 256, so seed 7 starts 7, 38, 69. As 31 is odd, 256 bytes in a row
// are all different, which makes lost or swapped pieces show up; different seeds tell transfers
// apart.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 31 + seed);
  return b;
}

// Gathers an encoded frame in memory, so that the frame encoders can be used with an asynchronous
// stream and the whole frame goes out in one write.
struct MemWriter : tarn::frame::ByteWriter {
  Bytes out;
  tarn::Status write(std::span<const uint8_t> b) override {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  }
};

awaitable<tarn::Result<Bytes>> readExact(tarn::quic::Stream& s, size_t n) {
  Bytes out(n);
  size_t got = 0;
  while (got < n) {
    // A read may return fewer bytes than asked for, so each round fills what is left. If the
    // stream ends before n bytes, the eof error goes to the caller; a partial result is never
    // returned.
    auto r = co_await s.read(std::span(out).subspan(got));
    if (!r) co_return tarn::fail(r.error());
    got += *r;
  }
  co_return out;
}

awaitable<tarn::Result<tarn::frame::ControlFrame>> readFrame(tarn::quic::Stream& s) {
  auto h = co_await readExact(s, 3);
  if (!h) co_return tarn::fail(h.error());
  tarn::frame::ControlFrame f;
  // Only the type bits are kept; the version in the upper half of the byte is not compared here.
  f.Type = typeOf((*h)[0]);
  // The length is two bytes, high byte first, and does not count the three header bytes: 0x07 0xd3
  // means 2003 bytes of payload, which is a bulk frame of 3 bytes for flow and port and 2000 of
  // data.
  size_t l = size_t((*h)[1]) << 8 | (*h)[2];
  if (l > 0) {
    auto p = co_await readExact(s, l);
    if (!p) co_return tarn::fail(p.error());
    f.Payload = std::move(*p);
  }
  co_return f;
}

awaitable<tarn::Status> writeFrame(tarn::quic::Stream& s, uint8_t typ, std::span<const uint8_t> payload) {
  MemWriter w;
  if (auto st = tarn::frame::WriteControl(w, typ, payload); !st) co_return st;
  co_return co_await s.write(w.out);
}

// Made to be spawned beside a reader. The stream handle is copied into the coroutine, but data is
// only referred to and must outlive it.
awaitable<void> writeAndFinish(tarn::quic::Stream s, const Bytes& data) {
  auto written = co_await s.write(data);
  EXPECT_TRUE(written) << written.error().text;
  EXPECT_TRUE(s.closeWrite());
}

// Everything the stream carries until the front ends its side.
awaitable<tarn::Result<Bytes>> readToEnd(tarn::quic::Stream& s) {
  Bytes all;
  std::array<uint8_t, 16384> buf;
  for (;;) {
    auto r = co_await s.read(buf);
    if (!r) {
      // Only eof counts as a proper end. Any other error, such as a reset stream, is handed on,
      // and MalformedFramesAreDroppedNotEchoed relies on the difference.
      if (r.error().is(tarn::ErrKind::eof)) co_return all;
      co_return tarn::fail(r.error());
    }
    all.insert(all.end(), buf.begin(), buf.begin() + *r);
  }
}

// Datagrams may be lost on a busy machine, even on loopback: sends out, feeds
// every datagram that comes back to take until it answers a result, and
// sends out again whenever nothing has come for a while. Nothing here
// depends on speed; a slow machine only sees more resends.
awaitable<std::optional<Bytes>> exchange(tarn::quic::Conn& c, const std::vector<Bytes>& out,
                                         const std::function<std::optional<Bytes>(const Bytes&)>& take) {
  auto ex = co_await asio::this_coro::executor;
  auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    for (auto& d : out) {
      if (!c.sendDatagram(d)) co_return std::nullopt;
    }
    for (;;) {
      // Each receive gets its own stop source, because one that has been triggered stays
      // triggered. It is shared with the timer handler, which may still run after this round of
      // the loop has gone.
      auto stop = std::make_shared<std::stop_source>();
      asio::steady_timer t(ex, 500ms);
      t.async_wait([stop](boost::system::error_code ec) {
        // A cancelled timer also calls its handler, with ec set. Only a timer that really ran out
        // may stop the receive.
        if (!ec) stop->request_stop();
      });
      auto r = co_await c.receiveDatagram(stop->get_token());
      t.cancel();
      if (!r) {
        // The receive was stopped after half a second of silence, so the inner loop ends and the
        // outer one sends everything again. Any other error means the connection is of no more
        // use.
        if (r.error().is(tarn::ErrKind::canceled)) break;  // resend
        co_return std::nullopt;
      }
      // An empty answer from take means "not yet", as with the first fragments of a message, and
      // the loop goes on receiving without sending again.
      if (auto done = take(*r)) co_return done;
    }
  }
  co_return std::nullopt;
}

// Accepts the first datagram that arrives, whatever it holds, so the caller has to compare it with
// what was sent.
awaitable<std::optional<Bytes>> echoOf(tarn::quic::Conn& c, const Bytes& d) {
  std::vector<Bytes> out{d};
  co_return co_await exchange(c, out, [](const Bytes& b) { return std::optional<Bytes>(b); });
}

// done is set only when body returns normally; a body that throws or never finishes leaves it
// false.
awaitable<void> runBody(const std::function<awaitable<void>()>& body, bool& done) {
  co_await body();
  done = true;
}

// Runs body on a fresh loop; fails the test if it does not finish in time.
// (Coroutines are spawned as named functions with their state in
// parameters: a capturing lambda spawned as a coroutine is not safe here.)
void runLoop(const std::function<awaitable<void>()>& body) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, runBody(body, done), [](std::exception_ptr e) {
    // Rethrowing here carries an exception from the coroutine out of run_for and into the test,
    // where it is reported as a failure.
    if (e) std::rethrow_exception(e);
  });
  // Returns when no work is left or when the time is up. done tells whether the body finished, so
  // leftover work after the body does not fail the test by itself.
  io.run_for(patience);
  EXPECT_TRUE(done) << "timed out";
}

// One client connection with the stream that carries its auth and bulk frames. After openLeg the
// answer is still empty; answeredLeg fills it in.
struct Leg {
  tarn::quic::Conn conn;
  tarn::quic::Stream control;
  tarn::frame::ControlFrame answer;  // the front's answer to the auth frame, once read
};

awaitable<tarn::Result<tarn::quic::Conn>> dialFront(const std::string& addr, const std::string& pin,
                                                    tarn::quic::Settings settings = {}) {
  auto ex = co_await asio::this_coro::executor;
  // The last argument is a point in time, not a duration, so it is worked out at the moment of the
  // call.
  co_return co_await tarn::quic::dial(ex, addr, tarn::tlsutil::Client(pin), std::move(settings),
                                      tarn::quic::Clock::now() + patience);
}

// Dials, opens the control stream and writes the auth frame.
awaitable<tarn::Result<Leg>> openLeg(const std::string& addr, const std::string& pin,
                                     std::string_view credential) {
  auto c = co_await dialFront(addr, pin);
  if (!c) co_return tarn::fail(c.error());
  auto st = co_await c->openStream(tarn::quic::Clock::now() + patience);
  if (!st) co_return tarn::fail(st.error());
  Bytes cred = bytesOf(credential);
  if (auto w = co_await writeFrame(*st, tarn::frame::TypeAuth, cred); !w) co_return tarn::fail(w.error());
  // Success means only that the auth frame was written. A refusal shows up later, on the next read
  // or through waitEnded.
  co_return Leg{*c, *st, {}};
}

// openLeg, then waits for the front's answer to the auth frame.
awaitable<tarn::Result<Leg>> answeredLeg(const std::string& addr, const std::string& pin,
                                         std::string_view credential) {
  auto leg = co_await openLeg(addr, pin, credential);
  if (!leg) co_return tarn::fail(leg.error());
  // Whatever frame comes first is taken as the answer, without a look at its type; a test that
  // cares has to check it. With --no-auth-answer this would wait for a frame that is not coming,
  // so that test uses openLeg.
  auto a = co_await readFrame(leg->control);
  if (!a) co_return tarn::fail(a.error());
  leg->answer = std::move(*a);
  co_return std::move(*leg);
}

// A new stream announced as the TCP relay of flow.
awaitable<tarn::Result<tarn::quic::Stream>> openRelay(tarn::quic::Conn& c, uint8_t flow) {
  auto s = co_await c.openStream(tarn::quic::Clock::now() + patience);
  if (!s) co_return tarn::fail(s.error());
  // The announcement is an ordinary control frame whose payload is the flow number alone. What
  // follows it on the stream is plain relay data without framing.
  const uint8_t payload[] = {flow};
  if (auto w = co_await writeFrame(*s, tarn::frame::TypeTCP, payload); !w) co_return tarn::fail(w.error());
  co_return *s;
}

// Writes data on a relay stream, ends our side and gives back everything
// that comes until the front ends its side.
awaitable<tarn::Result<Bytes>> relayRoundTrip(tarn::quic::Stream& s, const Bytes& data) {
  // Nothing is read until all of data has been written, so this suits small transfers that fit the
  // flow-control windows. Larger ones need writeAndFinish running beside readToEnd.
  if (auto w = co_await s.write(data); !w) co_return tarn::fail(w.error());
  if (auto st = s.closeWrite(); !st) co_return tarn::fail(st.error());
  co_return co_await readToEnd(s);
}

// A bulk frame for flow and port, written on the control stream.
awaitable<tarn::Status> sendBulk(tarn::quic::Stream& control, uint8_t flow, uint16_t port,
                                 const Bytes& payload) {
  MemWriter w;
  if (auto st = tarn::frame::WriteBulk(w, flow, port, payload); !st) co_return st;
  co_return co_await control.write(w.out);
}

TEST(TarnFrontEndToEnd, EchoesEveryKindOfTraffic) {
  auto rec = tempFile("e2e.jsonl");
  // The record file is used again after the traffic: what the front wrote down has to agree with
  // what was sent.
  Front f(withoutKnock({"--record", rec.string()}));
  auto m = f.startLines(false);
  ASSERT_EQ(m.size(), 2u);
  const Bytes bulk = pattern(2000, 7);
  const Bytes big = pattern(2500, 3);
  const Bytes tcpBytes = pattern(600 * 1024, 5);  // beyond one stream window

  // The closure lives in the argument of runLoop until the loop is over, so the references it
  // captures hold for as long as the coroutine runs.
  runLoop([&]() -> awaitable<void> {
    auto leg = co_await answeredLeg(m["listen"], m["pin"], "tok-e2e");
    CO_ASSERT_OK(leg);
    EXPECT_EQ(leg->conn.alpn(), "tarn-relay/6");
    EXPECT_EQ(leg->answer.Type, tarn::frame::TypeKeepAlive);

    // A data datagram comes back as the same frame.
    Bytes hello = tarn::frame::EncodeData(3, 27005, bytesOf("hello"));
    auto d = co_await echoOf(leg->conn, hello);
    CO_ASSERT(d);
    EXPECT_EQ(*d, hello);

    // Fragments are joined, and the answer, too large for the front's
    // budget, comes back in fragments for the same flow and port.
    auto frags = tarn::frame::encodeFragmentsChunk(9, 4321, 77, big, 900);
    EXPECT_TRUE(frags);
    auto reasm = tarn::frame::NewReassembler();
    auto joined = co_await exchange(leg->conn, *frags, [&](const Bytes& r) -> std::optional<Bytes> {
      auto fr = tarn::frame::Decode(r);
      EXPECT_TRUE(fr && fr->Type == tarn::frame::TypeFragment);
      if (!fr || fr->Type != tarn::frame::TypeFragment) return std::nullopt;
      EXPECT_EQ(fr->Flow, 9);
      EXPECT_EQ(fr->SrcPort, 4321);
      EXPECT_LE(r.size(), size_t(tarn::frame::MaxPayload));
      // Add yields nothing until the message is complete, which keeps exchange receiving. If a
      // piece is lost, silence follows and the whole set is sent again.
      return reasm.Add(*fr, std::chrono::steady_clock::now());
    });
    CO_ASSERT(joined);
    EXPECT_EQ(*joined, big);

    // A bulk frame on the control stream comes back as a bulk frame.
    {
      auto ok = co_await sendBulk(leg->control, 4, 5000, bulk);
      EXPECT_TRUE(ok);
    }
    auto back = co_await readFrame(leg->control);
    CO_ASSERT(back);
    EXPECT_EQ(back->Type, tarn::frame::TypeData);
    EXPECT_EQ(Bytes(back->Payload.begin() + 3, back->Payload.end()), bulk);
    // The flow takes one byte and the port two, high byte first: 5000 is 0x1388, hence 4, 0x13,
    // 0x88.
    EXPECT_EQ(Bytes(back->Payload.begin(), back->Payload.begin() + 3), (Bytes{4, 0x13, 0x88}));

    // A TCP relay stream echoes every byte and passes the half-close back.
    auto tcp = co_await openRelay(leg->conn, 30);
    CO_ASSERT(tcp);
    // Written while the echo is read, so neither side's window stalls the other.
    asio::co_spawn(co_await asio::this_coro::executor, writeAndFinish(*tcp, tcpBytes), asio::detached);
    auto echoed = co_await readToEnd(*tcp);
    EXPECT_TRUE(echoed) << echoed.error().text;
    if (echoed) {
      EXPECT_TRUE(*echoed == tcpBytes) << echoed->size() << " bytes echoed";
    }

    leg->conn.close(0, "bye");
  });

  // The close record is caused by the last thing the client did. Waiting for it first lets the
  // records of the earlier traffic be read in one pass below.
  auto closed = waitRecord(rec, [](const nlohmann::json& j) { return j["event"] == "close"; });
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["by"], "launcher");
  EXPECT_EQ((*closed)["kind"], "application");
  EXPECT_EQ((*closed)["code"], 0);
  EXPECT_EQ((*closed)["reason"], "bye");

  auto all = readRecords(rec);
  // Looks for a record of the given event that has at least the given fields with these values;
  // further fields are ignored.
  auto find = [&](const std::string& event, const nlohmann::json& fields) -> std::optional<nlohmann::json> {
    for (auto& j : all) {
      if (j["event"] != event) continue;
      bool ok = true;
      // contains has to come before j[k], because operator[] on a json object that is not const
      // would add the missing key.
      for (auto& [k, v] : fields.items()) ok = ok && j.contains(k) && j[k] == v;
      if (ok) return j;
    }
    return std::nullopt;
  };
  auto conn = find("connection", {{"alpn", "tarn-relay/6"}});
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)["from"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
  EXPECT_TRUE(find("auth", {{"credential", "tok-e2e"}, {"alpn", "tarn-relay/6"}}));
  EXPECT_TRUE(find("datagram", {{"type", "data"}, {"flow", 3}, {"src_port", 27005}, {"payload_length", 5}}));
  // The message length is that of the joined message, 2500, and not of a single fragment, so the
  // record shows that the front put the pieces together.
  EXPECT_TRUE(
      find("datagram", {{"type", "fragment"}, {"flow", 9}, {"msg_id", 77}, {"message_length", big.size()}}));
  EXPECT_TRUE(find("bulk", {{"flow", 4}, {"src_port", 5000}, {"length", bulk.size()}}));
  EXPECT_TRUE(find("tcp", {{"flow", 30}}));
  EXPECT_TRUE(find("tcp_end", {{"flow", 30}}));
  EXPECT_EQ(f.stop(), 0);
}

// The front's misbehaviours, one process each: a check runs against a front
// started with the given switches (no knock port).
using FrontCheck = std::function<awaitable<void>(const std::string& addr, const std::string& pin)>;

// Runs one check on a new process, and the process must afterwards still end with status 0. An
// ASSERT that fails here leaves only this helper, not the test that called it.
void againstFront(const std::vector<std::string>& args, const FrontCheck& check) {
  Front f(withoutKnock(args));
  auto m = f.startLines(false);
  ASSERT_EQ(m.size(), 2u);
  runLoop([&]() -> awaitable<void> { co_await check(m["listen"], m["pin"]); });
  EXPECT_EQ(f.stop(), 0);
}

// A check that the first control frame after the auth answer is typ with payload.
FrontCheck answerIs(uint8_t typ, std::string payload) {
  // The closure keeps copies of typ and payload, and the coroutine reads them from there. The
  // closure must therefore outlive the coroutine, which the check parameter of againstFront
  // provides.
  return [=](const std::string& addr, const std::string& pin) -> awaitable<void> {
    auto leg = co_await answeredLeg(addr, pin, "tok");
    CO_ASSERT_OK(leg);
    // answeredLeg has consumed the auth answer, so this is the second control frame from the
    // front.
    auto b = co_await readFrame(leg->control);
    CO_ASSERT(b);
    EXPECT_EQ(b->Type, typ);
    EXPECT_EQ(std::string(b->Payload.begin(), b->Payload.end()), payload);
  };
}

TEST(TarnFrontEndToEnd, OffersOnlyTheGivenProtocol) {
  againstFront({"--alpn", "tarn-relay/5"},
               [](const std::string& addr, const std::string& pin) -> awaitable<void> {
                 auto leg = co_await answeredLeg(addr, pin, "psk");
                 CO_ASSERT_OK(leg);
                 // The same dialFront gets "tarn-relay/6" from a front without this switch, so the
                 // client offers both and the front's list decides.
                 EXPECT_EQ(leg->conn.alpn(), "tarn-relay/5");
               });
}

TEST(TarnFrontEndToEnd, NoProtocolInCommon) {
  againstFront({"--alpn", "other/1"}, [](const std::string& addr, const std::string& pin) -> awaitable<void> {
    auto c = co_await dialFront(addr, pin);
    CO_ASSERT(!c);
    EXPECT_TRUE(c.error().is(tarn::ErrKind::transport)) << c.error().text;
    // QUIC reports a TLS alert as 0x100 plus the alert number. Alert 120, 0x78, is "no application
    // protocol", which makes 0x178.
    EXPECT_EQ(c.error().code, 0x178u) << c.error().text;
  });
}

TEST(TarnFrontEndToEnd, RefusesAuth) {
  againstFront({"--refuse-auth"}, [](const std::string& addr, const std::string& pin) -> awaitable<void> {
    // openLeg and not answeredLeg, because here the missing answer is the expected result and not
    // a failed setup.
    auto leg = co_await openLeg(addr, pin, "tok");
    CO_ASSERT(leg);
    {
      auto ok = co_await readFrame(leg->control);
      EXPECT_FALSE(ok);
    }
    // The failed read only says that the stream is gone. The connection's final error carries the
    // code and the text that the front closed with.
    auto e = co_await leg->conn.waitEnded();
    EXPECT_TRUE(e.is(tarn::ErrKind::application)) << e.text;
    EXPECT_EQ(e.code, 1u);
    EXPECT_NE(e.text.find("auth refused"), std::string::npos) << e.text;
  });
}

TEST(TarnFrontEndToEnd, WithoutAuthAnswerTheBulkEchoComesFirst) {
  againstFront({"--no-auth-answer"}, [](const std::string& addr, const std::string& pin) -> awaitable<void> {
    auto leg = co_await openLeg(addr, pin, "tok");
    CO_ASSERT(leg);
    {
      // The bulk frame gives the front something to send back. If an auth answer existed, it would
      // arrive before the echo and have another type.
      auto ok = co_await sendBulk(leg->control, 1, 2, bytesOf("x"));
      EXPECT_TRUE(ok);
    }
    auto a = co_await readFrame(leg->control);
    EXPECT_TRUE(a);
    if (a) {
      EXPECT_EQ(a->Type, tarn::frame::TypeData);
    }
  });
}

TEST(TarnFrontEndToEnd, DelaysTheAuthAnswer) {
  againstFront({"--auth-delay-ms", "300"},
               [](const std::string& addr, const std::string& pin) -> awaitable<void> {
                 auto leg = co_await openLeg(addr, pin, "tok");
                 CO_ASSERT(leg);
                 // The clock starts after the auth frame has been written, when the front may
                 // already be counting its 300 ms. The bound of 250 ms leaves room for that
                 // difference.
                 auto from = std::chrono::steady_clock::now();
                 {
                   auto ok = co_await readFrame(leg->control);
                   EXPECT_TRUE(ok);
                 }
                 // Only the lower bound: the answer cannot come sooner.
                 EXPECT_GE(std::chrono::steady_clock::now() - from, 250ms);
               });
}

TEST(TarnFrontEndToEnd, ListensOnIPv6Loopback) {
  againstFront({"--listen", "[::1]:0"},
               [](const std::string& addr, const std::string& pin) -> awaitable<void> {
                 EXPECT_EQ(addr.rfind("[::1]:", 0), 0u);
                 auto leg = co_await answeredLeg(addr, pin, "tok");
                 EXPECT_TRUE(leg) << leg.error().text;
               });
}

TEST(TarnFrontEndToEnd, AnswersFitTheLaunchersDatagramLimit) {
  againstFront({}, [](const std::string& addr, const std::string& pin) -> awaitable<void> {
    tarn::quic::Settings small;
    small.maxDatagramFrameSize = 500;
    // No control stream is opened and no auth frame sent; the front echoes datagrams on a bare
    // connection as well.
    auto c = co_await dialFront(addr, pin, small);
    CO_ASSERT(c);
    // 996 bytes: one datagram at the launcher's starting budget, too
    // large for what it accepts back, so the front shrinks its budget.
    Bytes game = pattern(996, 1);
    auto reasm = tarn::frame::NewReassembler();
    std::set<int> pieces;
    std::vector<Bytes> out{tarn::frame::EncodeData(6, 2000, game)};
    auto joined = co_await exchange(*c, out, [&](const Bytes& r) -> std::optional<Bytes> {
      // A QUIC DATAGRAM frame of this size spends one byte on its type and two on its length, so a
      // limit of 500 for the frame leaves 497 for the content.
      EXPECT_LE(r.size(), 497u);
      auto fr = tarn::frame::Decode(r);
      EXPECT_TRUE(fr && fr->Type == tarn::frame::TypeFragment);
      if (!fr || fr->Type != tarn::frame::TypeFragment) return std::nullopt;
      pieces.insert(fr->FragCnt);
      return reasm.Add(*fr, std::chrono::steady_clock::now());
    });
    CO_ASSERT(joined);
    EXPECT_EQ(*joined, game);
    // Each fragment names the total count, and all must say 3. Two datagrams of 497 bytes hold 994
    // at most, even without fragment headers, and the message has 996.
    EXPECT_EQ(pieces, std::set<int>{3});
  });
}

TEST(TarnFrontEndToEnd, PushesThePlayerCountAfterTheAnswer) {
  // The count travels as decimal text, so 17 arrives as the two characters "17".
  againstFront({"--players", "17"}, answerIs(tarn::frame::TypeCount, "17"));
}

TEST(TarnFrontEndToEnd, ClosesAfterAWhile) {
  againstFront({"--close-after-ms", "200"},
               [](const std::string& addr, const std::string& pin) -> awaitable<void> {
                 // The connection alone sets the timer off; no auth frame is sent here.
                 auto c = co_await dialFront(addr, pin);
                 CO_ASSERT(c);
                 auto e = co_await c->waitEnded();
                 EXPECT_TRUE(e.is(tarn::ErrKind::application)) << e.text;
                 // Code 0 marks a planned close, while a refused auth closes with 1.
                 EXPECT_EQ(e.code, 0u);
                 EXPECT_NE(e.text.find("front closing"), std::string::npos) << e.text;
               });
}

TEST(TarnFrontEndToEnd, OffersSmallDatagrams) {
  againstFront({"--max-datagram", "300"},
               [](const std::string& addr, const std::string& pin) -> awaitable<void> {
                 auto c = co_await dialFront(addr, pin);
                 CO_ASSERT(c);
                 EXPECT_GT(c->maxDatagramPayload(), 200u);
                 // The option limits the whole DATAGRAM frame: 300 less one type byte and two
                 // length bytes is 297. The lower bound shows that the limit still leaves useful
                 // room.
                 EXPECT_LE(c->maxDatagramPayload(), 297u);
               });
}

TEST(TarnFrontEndToEnd, ClosesTheTCPRelayAtOnce) {
  againstFront({"--tcp-mode", "close"},
               [](const std::string& addr, const std::string& pin) -> awaitable<void> {
                 auto leg = co_await openLeg(addr, pin, "tok");
                 CO_ASSERT(leg);
                 auto tcp = co_await openRelay(leg->conn, 1);
                 CO_ASSERT(tcp);
                 const Bytes get = bytesOf("GET /");
                 {
                   auto ok = co_await tcp->write(get);
                   EXPECT_TRUE(ok);
                 }
                 // The result must be an empty but proper end: the front neither echoes the bytes
                 // nor resets the stream.
                 auto all = co_await readToEnd(*tcp);
                 EXPECT_TRUE(all);
                 if (all) {
                   EXPECT_TRUE(all->empty());
                 }
               });
}

TEST(TarnFrontEndToEnd, LossyPathStillCarriesStreams) {
  againstFront({"--drop-percent", "10"},
               [](const std::string& addr, const std::string& pin) -> awaitable<void> {
                 auto leg = co_await answeredLeg(addr, pin, "tok");
                 CO_ASSERT_OK(leg);
                 auto tcp = co_await openRelay(leg->conn, 1);
                 CO_ASSERT(tcp);
                 Bytes data = pattern(20000, 9);
                 // QUIC sends lost stream data again, so with one packet in ten dropped every byte
                 // must still come back, in order. Datagrams have no such repair and are not
                 // tested here.
                 auto all = co_await relayRoundTrip(*tcp, data);
                 EXPECT_TRUE(all) << all.error().text;
                 if (all) {
                   EXPECT_TRUE(*all == data);
                 }
               });
}

// A signal ends the front cleanly: its legs are told, not left to time out.
TEST(TarnFrontEndToEnd, ShutdownClosesOpenLegs) {
  auto rec = tempFile("shutdown.jsonl");
  Front f(withoutKnock({"--record", rec.string()}));
  auto m = f.startLines(false);
  ASSERT_EQ(m.size(), 2u);
  runLoop([&]() -> awaitable<void> {
    auto leg = co_await answeredLeg(m["listen"], m["pin"], "tok");
    CO_ASSERT_OK(leg);
    // Only the signal is sent here. stop() would block the thread that runs the client's loop, and
    // the front's closing message could not be received; the wait follows after the loop.
    f.signal(SIGTERM);
    auto e = co_await leg->conn.waitEnded();
    EXPECT_TRUE(e.is(tarn::ErrKind::application)) << e.text;
    EXPECT_NE(e.text.find("front shutting down"), std::string::npos) << e.text;
  });
  EXPECT_EQ(f.wait(), 0);
  auto closed = waitRecord(rec, [](const nlohmann::json& j) { return j["event"] == "close"; });
  ASSERT_TRUE(closed);
  // The record names the side that closed: "front" here, "launcher" when the client does it, as in
  // EchoesEveryKindOfTraffic.
  EXPECT_EQ((*closed)["by"], "front");
  EXPECT_EQ((*closed)["reason"], "front shutting down");
}

// Bad input of every kind inside a real leg: the front records it, drops it
// and keeps serving the leg.
TEST(TarnFrontEndToEnd, MalformedFramesAreDroppedNotEchoed) {
  auto rec = tempFile("malformed.jsonl");
  Front f(withoutKnock({"--record", rec.string()}));
  auto m = f.startLines(false);
  ASSERT_EQ(m.size(), 2u);

  runLoop([&]() -> awaitable<void> {
    // The length is given because the text contains a zero byte, at which a plain literal would
    // end. Five bytes are sent: ff, 00 and "tok".
    auto leg = co_await answeredLeg(m["listen"], m["pin"], std::string("\xff\x00tok", 5));
    CO_ASSERT_OK(leg);

    // In the first byte the high half is the version, which has to be 2, and the low half the
    // type. That is why 0x10 fails on its version and 0x26 on its type.
    const std::vector<Bytes> bad = {
        {0x26},                          // unknown type
        {0x10, 0, 0, 0},                 // bad version
        {0x20, 1, 0},                    // short data frame
        {0x23, 1, 0, 5, 0, 2, 0, 9},     // fragment index beyond its count
        {0x23, 1, 0, 6, 0, 0, 0, 9, 1},  // fragment count 0
        {0x23, 1, 0, 7, 0, 2, 0, 9, 1},  // first of two fragments, never completed
        {0x21, 'x'},                     // auth as a datagram
        {0x22, 0xff},                    // keep-alive
    };
    Bytes good = tarn::frame::EncodeData(2, 7777, bytesOf("still here"));
    auto out = bad;
    // The good datagram goes last, so the bad ones are sent before it in each round. An echo of
    // any of them would be taken as the result and fail the comparison.
    out.push_back(good);
    // Only the good one is answered.
    auto d = co_await exchange(leg->conn, out, [](const Bytes& b) { return std::optional<Bytes>(b); });
    EXPECT_TRUE(d);
    if (d) {
      EXPECT_EQ(*d, good);
    }

    // A bulk frame too short to name flow and port is ignored; the next
    // good one is the first thing echoed.
    const uint8_t shortBulk[] = {0x20, 0x00, 0x02, 1, 2};
    {
      auto ok = co_await leg->control.write(shortBulk);
      EXPECT_TRUE(ok);
    }
    {
      auto ok = co_await sendBulk(leg->control, 5, 6, bytesOf("ok"));
      EXPECT_TRUE(ok);
    }
    auto back = co_await readFrame(leg->control);
    EXPECT_TRUE(back);
    if (back) {
      EXPECT_EQ(back->Payload, (Bytes{5, 0, 6, 'o', 'k'}));
    }

    // A stream out of step is given up; the leg lives on.
    auto odd = co_await leg->conn.openStream(tarn::quic::Clock::now() + patience);
    CO_ASSERT(odd);
    // It claims a long payload that never comes.
    const uint8_t badHeader[] = {0x35, 0x10, 0x00};
    {
      auto ok = co_await odd->write(badHeader);
      EXPECT_TRUE(ok);
    }
    {
      auto ok = co_await readToEnd(*odd);
      // Must be an error and not eof: the front breaks the stream off and does not end it in the
      // ordinary way.
      EXPECT_FALSE(ok);
    }
    auto again = co_await echoOf(leg->conn, good);
    EXPECT_TRUE(again);
    if (again) {
      EXPECT_EQ(*again, good);
    }
    leg->conn.close(0, "bye");
  });

  ASSERT_TRUE(waitRecord(rec, [](const nlohmann::json& j) { return j["event"] == "close"; }));
  std::set<std::string> errors;  // datagrams may have been sent more than once
  std::string credential;
  for (auto& j : readRecords(rec)) {
    if (j.contains("error"))
      errors.insert(j["event"].get<std::string>() + " " + j["error"].get<std::string>());
    if (j["event"] == "auth") credential = j["credential"];
  }
  // An exact comparison: a further error text would fail as much as a missing one. Bad datagrams
  // that are dropped without an error text of their own do not appear here.
  EXPECT_EQ(errors, (std::set<std::string>{"datagram frame: unknown type", "datagram frame: bad version",
                                           "datagram frame: short buffer", "bulk short bulk frame",
                                           "control frame: bad control version"}));
  // Credential bytes that are not UTF-8 still make a readable record.
  EXPECT_EQ(credential.substr(credential.size() - 3), "tok");
  EXPECT_EQ(f.stop(), 0);
}

// Garbage on both UDP ports, then a real leg: the front never falls over.
TEST(TarnFrontEndToEnd, SurvivesGarbagePackets) {
  Front f({});
  auto m = f.startLines();
  ASSERT_EQ(m.size(), 3u);
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io,
                                 boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  // With a fixed seed the generator gives the same sequence in each run, so a failure can be
  // reproduced with the same packets.
  std::mt19937 rng(1);
  auto randomBytes = [&](size_t n) {
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
  };
  for (auto port : {m["listen"], m["knock"]}) {
    auto to = endpointOf(port);
    s.send_to(boost::asio::buffer(Bytes{}), to);  // no bytes at all
    for (int i = 0; i < 300; i++) s.send_to(boost::asio::buffer(randomBytes(rng() % 1500)), to);
    for (int i = 0; i < 100; i++) {
      // Long-header Initial packets of QUIC v1 with junk inside.
      Bytes b = randomBytes(1200);
      // The top two bits mark a long header, the next two, both 0, the type Initial. The low four
      // bits stay random.
      b[0] = uint8_t(0xc0 | (rng() & 0x0f));
      b[1] = 0, b[2] = 0, b[3] = 0, b[4] = 1;
      // The lengths must fit together for the parser to get past them: byte 5 gives 8 bytes of
      // destination id at 6 to 13, byte 14 gives 8 bytes of source id at 15 to 22, and byte 23 is
      // the token length.
      b[5] = 8;
      b[14] = 8;
      b[23] = 0;  // no token
      s.send_to(boost::asio::buffer(b), to);
    }
    for (int i = 0; i < 100; i++) {
      Bytes b = randomBytes(40 + rng() % 1000);
      b[0] = uint8_t(0x40 | (rng() & 0x3f));  // short header
      s.send_to(boost::asio::buffer(b), to);
    }
  }
  runLoop([&]() -> awaitable<void> {
    // A complete handshake and auth exchange after the garbage shows that the QUIC port still
    // serves clients and is not merely open.
    auto leg = co_await answeredLeg(m["listen"], m["pin"], "tok");
    EXPECT_TRUE(leg) << leg.error().text;
  });
  EXPECT_EQ(f.stop(), 0);
}

// One leg of ServesManyLegsAtOnce: its own credential, datagram and TCP bytes.
awaitable<void> oneOfManyLegs(std::string addr, std::string pin, int i, int& done) {
  // The coroutine is spawned detached, so address, pin and number are taken by value. Only done is
  // a reference, to a variable of the test that outlives the loop.
  auto leg = co_await answeredLeg(addr, pin, "tok-" + std::to_string(i));
  CO_ASSERT_OK(leg);
  // Flow, port and content all depend on i, so data that reached the wrong leg would not match.
  Bytes d = tarn::frame::EncodeData(uint8_t(i), uint16_t(1000 + i), pattern(100, uint8_t(i)));
  auto back = co_await echoOf(leg->conn, d);
  EXPECT_TRUE(back && *back == d);
  auto tcp = co_await openRelay(leg->conn, uint8_t(i));
  CO_ASSERT(tcp);
  Bytes data = pattern(10000, uint8_t(i));
  auto all = co_await relayRoundTrip(*tcp, data);
  EXPECT_TRUE(all && *all == data);
  leg->conn.close(0, "bye");
  // Reached only by a leg that went through the whole sequence. All legs run on one thread, so a
  // plain int is enough.
  done++;
}

// Many legs at once, each with its own traffic.
TEST(TarnFrontEndToEnd, ServesManyLegsAtOnce) {
  auto rec = tempFile("many.jsonl");
  Front f(withoutKnock({"--record", rec.string()}));
  auto m = f.startLines(false);
  ASSERT_EQ(m.size(), 2u);
  constexpr int legs = 25;
  int done = 0;
  runLoop([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < legs; i++) {
      asio::co_spawn(ex, oneOfManyLegs(m["listen"], m["pin"], i, done), asio::detached);
    }
    asio::steady_timer t(ex);
    // The legs are detached and cannot be awaited, so the body polls their count. Awaiting the
    // timer lets them run on this same thread, where a blocking sleep would stall them. If a leg
    // never counts itself, runLoop's time limit ends the wait.
    while (done < legs) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  });
  EXPECT_EQ(done, legs);
  std::set<std::string> creds;
  for (auto& j : readRecords(rec)) {
    if (j["event"] == "auth") creds.insert(j["credential"].get<std::string>());
  }
  // The credentials run from tok-0 to tok-24, so 25 different ones in the set mean that each leg
  // has its own auth record.
  EXPECT_EQ(creds.size(), size_t(legs));
  EXPECT_EQ(f.stop(), 0);
}
#endif

}  // namespace
