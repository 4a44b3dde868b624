/*
 * Runs programs under test as child processes, talks to them over loopback sockets, and finds
 * their ports, logs and leftover processes. Waits turn a limit into a steady-clock deadline and
 * then either poll a condition (waitFor) or read from a descriptor in slices (readSome). Child,
 * EventStream and the TCP exchange share that reader and add to a buffer that keeps what was read,
 * so text arriving in pieces is searched again as a whole. A test typically takes a port range
 * from freeBase, starts a Child, learns its address from its output or log, and then sends
 * requests there.
 */
#include "e2e/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include "base/hex.h"
#include "support/http_client.h"

extern char** environ;

namespace tarn::e2e {
namespace {

using clock = std::chrono::steady_clock;

// Milliseconds until the deadline, rounded down and capped at 1000, in the form poll takes: 2500
// ms left gives 1000, 0.4 ms gives 0. Callers ask again after each slice, so the cap does not
// shorten the whole wait.
int msLeft(clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, 1000)) : 0;
}

// Reads what is there within the deadline; false at the end of the stream
// or when the deadline passed.
bool readSome(int fd, std::string& into, clock::time_point deadline) {
  for (;;) {
    int wait = msLeft(deadline);
    if (wait == 0) return false;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    // A slice that ran out is no failure: go round and let msLeft decide whether time remains.
    if (n <= 0) continue;
    char buf[8192];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into.append(buf, static_cast<size_t>(got));
    return true;
  }
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// send may take only part of the data, so off moves on by what was accepted. MSG_NOSIGNAL turns a
// peer that has closed into an error return; without it SIGPIPE would end the test program.
bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Tests a port by binding it and letting go at once, so the answer holds only for that moment.
// SO_REUSEADDR is not set, so a port with a connection still in TIME_WAIT counts as taken too.
bool canBind(int type, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The first port of the range the kernel picks from for sockets bound
// without one; 32768 where it cannot be read.
int ephemeralStart() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int lo = 0, hi = 0;
  if (in >> lo >> hi && lo > 1024 && lo <= 65535) return lo;
  return 32768;
}

}  // namespace

int connectTo(const std::string& hostPort) {
  // Only the port is used: the text before the last colon is not looked at, and the connection
  // goes to 127.0.0.1. A port that is no number makes stoi throw.
  int port = std::stoi(hostPort.substr(hostPort.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tarn-e2e-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure instead of throwing, which a destructor must not
  // do.
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Reads to the end of the stream rather than asking for a size first, which also suits /proc
// files, whose reported size is 0.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, const std::string& s, bool executable) {
  fs::create_directories(p.parent_path());
  // Written under another name and renamed, so a reader never sees half of
  // it (and a script is never run half-written).
  fs::path tmp = p;
  tmp += ".tmp";
  {
    // The inner block closes the stream, and so flushes it, before the file gets its mode and its
    // final name.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << s;
  }
  if (executable) fs::permissions(tmp, fs::perms::owner_all, fs::perm_options::replace);
  fs::rename(tmp, p);
}

// The condition is tried before the clock is looked at, so it runs at least once even with a zero
// limit, and once more after the last sleep.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

Child::Child(std::vector<std::string> argv, const EnvChanges& env, bool pipeOut) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Inherited TARN_ variables go before env is applied, so the ones a test passes itself still
    // reach the child.
    if (eq == std::string::npos || kv.starts_with("TARN_")) continue;
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  std::vector<std::string> envText;
  for (const auto& [k, v] : vars) envText.push_back(k + "=" + v);
  // These arrays point into the strings of envText and argv, which must stay unchanged until
  // posix_spawn has returned.
  std::vector<char*> envp, args;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  int fds[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of other programs the test starts; the dup2 below gives
  // this child its own copy as descriptor 1, without the flag.
  if (pipeOut && ::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (pipeOut)
    ::posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  else
    ::posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawn does not search PATH, so argv[0] must be a path. It returns the error number
  // itself, hence strerror(rc) below.
  int rc = ::posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&fa);
  // The parent gives up its write end, otherwise reading out_ would never reach the end of the
  // stream after the child exits.
  if (pipeOut) {
    ::close(fds[1]);
    out_ = fds[0];
  }
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
}

Child::~Child() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait(patience);
  }
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> Child::line(std::string_view prefix, std::chrono::milliseconds limit) {
  auto deadline = clock::now() + limit;
  for (;;) {
    size_t start = 0;
    for (size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view l(buf_.data() + start, nl - start);
      if (l.starts_with(prefix)) return std::string(l.substr(prefix.size()));
    }
    if (out_ < 0 || !readSome(out_, buf_, deadline)) return std::nullopt;
  }
}

// Going through running() matters: once the child has been reaped its pid may belong to another
// process, and no signal is sent then.
void Child::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

// Also reaps the child: the first call after its end collects the status and stores it in status_,
// and later calls stop there without another waitpid. A child ended by SIGTERM (15) is stored as
// 143.
bool Child::running() {
  if (pid_ < 0 || status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return r == 0;
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  waitFor([this] { return !running(); }, limit);
  return status_;
}

Reply http(const std::string& method, const std::string& hostPort, const std::string& target,
           const std::vector<std::pair<std::string, std::string>>& headers) {
  testsupport::HeaderList all{{"Host", hostPort}, {"Connection", "close"}};
  // Actions as the panel's own page sends them (the panel acts on no other).
  if (method == "POST") all.emplace_back("Origin", "http://" + hostPort);
  all.insert(all.end(), headers.begin(), headers.end());
  const auto port = static_cast<uint16_t>(std::stoi(hostPort.substr(hostPort.rfind(':') + 1)));
  auto r = testsupport::fetch(port, method, target, std::move(all), {}, false, patience);
  return Reply{r.status, std::move(r.headers), std::move(r.body)};
}

// A failed connection or send leaves fd_ at -1 and is not reported to the caller.
OpenRequest::OpenRequest(const std::string& method, const std::string& hostPort, const std::string& target) {
  fd_ = connectTo(hostPort);
  // Sent as the panel's own page sends an action, like http() does.
  std::string origin = method == "POST" ? "Origin: http://" + hostPort + "\r\n" : "";
  if (fd_ >= 0 && !sendAll(fd_, method + " " + target + " HTTP/1.1\r\nHost: " + hostPort + "\r\n" + origin +
                                    "Content-Length: 0\r\n\r\n")) {
    ::close(fd_);
    fd_ = -1;
  }
}

OpenRequest::~OpenRequest() {
  if (fd_ >= 0) ::close(fd_);
}

EventStream::EventStream(const std::string& hostPort) {
  fd_ = connectTo(hostPort);
  if (fd_ >= 0 && !sendAll(fd_, "GET /events HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n")) {
    ::close(fd_);
    fd_ = -1;
  }
}

EventStream::~EventStream() {
  if (fd_ >= 0) ::close(fd_);
}

// Nothing is taken out of got_, so a second call gives the same event. With "data: {}" and a
// newline at the start of got_, at is 0 and nl is 8, so two characters from position 6 are
// returned.
std::optional<std::string> EventStream::firstEvent(std::chrono::milliseconds limit) {
  auto deadline = clock::now() + limit;
  for (;;) {
    if (auto at = got_.find("data: "); at != std::string::npos) {
      auto nl = got_.find('\n', at);
      if (nl != std::string::npos) return got_.substr(at + 6, nl - at - 6);
    }
    if (fd_ < 0 || !readSome(fd_, got_, deadline)) return std::nullopt;
  }
}

// What is read here stays in got_, so firstEvent can still find an event afterwards.
bool EventStream::ended(std::chrono::milliseconds limit) {
  if (fd_ < 0) return true;
  auto deadline = clock::now() + limit;
  while (readSome(fd_, got_, deadline)) {
  }
  return clock::now() < deadline;
}

std::optional<std::string> udpExchange(int port, const std::string& payload,
                                       std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = loopback(port);
  std::optional<std::string> out;
  if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
      static_cast<ssize_t>(payload.size())) {
    std::string got;
    auto deadline = clock::now() + limit;
    for (int wait; (wait = msLeft(deadline)) > 0;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, wait) <= 0) continue;
      char buf[2048];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // An empty datagram is an answer as well: it gives an empty string, not nothing. One longer
      // than buf is cut to 2048 bytes.
      if (n >= 0) {
        out = std::string(buf, static_cast<size_t>(n));
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

std::optional<std::string> tcpExchange(int port, const std::string& payload,
                                       std::chrono::milliseconds limit) {
  int fd = connectTo("127.0.0.1:" + std::to_string(port));
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  // Ending the sending side lets a server that reads to the end of its input know the payload is
  // complete, while its answer can still come back.
  if (sendAll(fd, payload) && ::shutdown(fd, SHUT_WR) == 0) {
    std::string got;
    auto deadline = clock::now() + limit;
    while (readSome(fd, got, deadline)) {
    }
    if (clock::now() < deadline) out = std::move(got);
  }
  ::close(fd);
  return out;
}

// The newline is required because the log may be read while the line is still being written, and
// half an address would look like a whole one. The first running line counts, so a log kept over
// several runs gives the oldest address.
std::string panelIn(const std::string& logText) {
  auto at = logText.find(runningLine);
  if (at == std::string::npos) return "";
  at += runningLine.size();
  auto end = logText.find('\n', at);
  return end == std::string::npos ? "" : logText.substr(at, end - at);
}

std::string panelAddress(const fs::path& log, std::chrono::milliseconds limit) {
  std::string addr;
  waitFor([&] { return !(addr = panelIn(readFile(log))).empty(); }, limit);
  return addr;
}

int freeBase(int count) {
  // Only below the ephemeral range: a port there is never handed to some
  // other test's client socket between this check and the launcher's bind.
  const int end = ephemeralStart();
  const int low = end - 20000 >= 8 * count ? 20000 : 1024;
  // A count of zero or less must stop here, before the division by count below.
  if (count <= 0 || end - low < count)
    throw std::runtime_error("no room for a port range below the ephemeral range");
  // Whole blocks of count ports, first from a group of a few blocks chosen
  // by pid, then onwards. A test holds one or two blocks at once, so test
  // processes started side by side (pids close together) look in different
  // groups instead of racing each other for the same ports.
  constexpr int group = 4;
  // With end 32768 and count 42, low is 20000 and there are 304 blocks in 76 groups. Pid 1000
  // gives 1000 % 76 = 12, so first is 48 and the first base tried is 20000 + 48 * 42 = 22016. The
  // max keeps the modulus from being zero when there are fewer than four blocks.
  const int blocks = (end - low) / count;
  const int first = static_cast<int>(::getpid() % std::max(1, blocks / group)) * group;
  for (int i = 0; i < blocks; ++i) {
    // The modulo wraps the search round to low, so each block is tried once before giving up.
    int base = low + (first + i) % blocks * count;
    bool ok = true;
    for (int p = base; ok && p < base + count; ++p) ok = canBind(SOCK_DGRAM, p) && canBind(SOCK_STREAM, p);
    if (ok) return base;
  }
  throw std::runtime_error("no free port range");
}

// The first pair with that name wins, and names are compared as they stand, undecoded. For b in
// "?a=1&b=x%20y+z" the result is "x y z". A missing name and a name without a value both give "".
std::string queryValue(std::string_view url, std::string_view name) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view rest = url.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // A percent sign without two hex digits after it is kept as it is.
      if (v[i] == '%' && i + 2 < v.size() && hexValue(v[i + 1]) >= 0 && hexValue(v[i + 2]) >= 0) {
        out += static_cast<char>(hexValue(v[i + 1]) * 16 + hexValue(v[i + 2]));
        i += 2;
      } else {
        out += v[i] == '+' ? ' ' : v[i];
      }
    }
    return out;
  }
  return "";
}

std::vector<pid_t> processesIn(const fs::path& dir) {
  std::vector<pid_t> out;
  std::error_code ec;
  // The exe links in /proc name resolved paths, so dir is resolved too; a temporary folder reached
  // through a symbolic link would match nothing otherwise.
  const fs::path inside = fs::weakly_canonical(dir, ec);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::error_code linkErr;
    fs::path exe = fs::read_symlink(entry.path() / "exe", linkErr);
    // The process may have ended since it was listed, or its link may not be readable by this
    // user; either way it is passed over.
    if (linkErr) continue;
    // Compared by path component, not as text: for /tmp/a, the program /tmp/a/bin/x gives bin/x
    // and counts, while /tmp/ab/x gives ../ab/x and does not.
    auto rel = exe.lexically_relative(inside);
    if (!rel.empty() && *rel.begin() != "..") out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

std::vector<std::string> commandLineOf(pid_t pid) {
  std::vector<std::string> out;
  std::string all = readFile(fs::path("/proc") / std::to_string(pid) / "cmdline");
  std::string_view rest = all;
  // Each argument ends with a NUL, so empty arguments in the middle are kept and the last NUL adds
  // no extra entry.
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    out.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

void killProcessesIn(const fs::path& dir) {
  for (pid_t pid : processesIn(dir)) ::kill(pid, SIGKILL);
  // Listing again is how the end is noticed: a killed process no longer has a readable exe link,
  // even before its parent reaps it. Processes that appear after the first listing get no signal.
  waitFor([&] { return processesIn(dir).empty(); });
}

}  // namespace tarn::e2e
