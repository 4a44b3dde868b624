// What the end-to-end tests need to run whole programs: child processes with
// a chosen environment, plain HTTP over loopback, free ports, and bounded
// waits. Every wait here has a limit; nothing depends on the machine's pace.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How long anything that should happen at once may take on a loaded machine.
inline constexpr std::chrono::seconds patience{20};

// A fresh folder, removed with everything in it at the end.
struct TempDir {
  fs::path path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

std::string readFile(const fs::path& p);  // "" when missing
void writeFile(const fs::path& p, const std::string& s, bool executable = false);

// Polls cond every 20 ms until it holds or limit passes.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = patience);

// The environment of a child: the test's own without any TARN_ variable,
// then set (a value) or removed (nothing) as given.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class Child {
 public:
  // Standard input from the null device; standard output piped to the test
  // when pipeOut, else to the null device; standard error to the null device.
  Child(std::vector<std::string> argv, const EnvChanges& env, bool pipeOut);
  ~Child();  // kills and reaps a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The rest of the first output line that starts with prefix; nothing
  // when none comes within limit.
  std::optional<std::string> line(std::string_view prefix, std::chrono::milliseconds limit = patience);
  void signal(int sig);
  // The exit status (128 + signal number when a signal ended it); nothing
  // when it is still running after limit.
  std::optional<int> wait(std::chrono::milliseconds limit = patience);
  bool running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
  std::optional<int> status_;
};

struct Reply {
  int status = 0;                              // 0: no answer
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One request on a fresh connection to hostPort ("127.0.0.1:1234"), with
// Host set to hostPort (and a POST with the Origin of the page served
// there); the answer read to its end.
Reply http(const std::string& method, const std::string& hostPort, const std::string& target,
           const std::vector<std::pair<std::string, std::string>>& headers = {});

// A request sent and left to wait for its answer, which nobody reads: the
// connection closes with the object, as a page's does when it goes away.
class OpenRequest {
 public:
  OpenRequest(const std::string& method, const std::string& hostPort, const std::string& target);
  ~OpenRequest();
  OpenRequest(const OpenRequest&) = delete;
  OpenRequest& operator=(const OpenRequest&) = delete;

 private:
  int fd_ = -1;
};

// An open "/events" stream.
class EventStream {
 public:
  explicit EventStream(const std::string& hostPort);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  // The first "data: " line's content once it has arrived; nothing otherwise.
  std::optional<std::string> firstEvent(std::chrono::milliseconds limit = patience);
  // Whether the server ended the stream within limit.
  bool ended(std::chrono::milliseconds limit = patience);

 private:
  int fd_ = -1;
  std::string got_;
};

// A TCP connection to host:port (an IPv4 address); -1 when it fails.
int connectTo(const std::string& hostPort);

// Sends payload to 127.0.0.1:port from a fresh UDP socket and gives the
// first datagram that comes back within limit.
std::optional<std::string> udpExchange(int port, const std::string& payload,
                                       std::chrono::milliseconds limit = patience);

// Connects to 127.0.0.1:port over TCP, sends payload, ends its sending side
// and gives everything that comes back until the other side ends; nothing
// when the connection fails or does not end within limit.
std::optional<std::string> tcpExchange(int port, const std::string& payload,
                                       std::chrono::milliseconds limit = patience);

// The line a launcher logs once its control panel serves, up to the address.
inline constexpr std::string_view runningLine = "TARN Launcher running - control panel: http://";

// The panel's host:port from the text of a launcher's log; "" until the
// running line is there whole.
std::string panelIn(const std::string& logText);

// The panel's host:port once the log file names it; "" when it does not
// within limit.
std::string panelAddress(const fs::path& log, std::chrono::milliseconds limit = patience);

// A base port such that base .. base+count-1 are free for UDP and TCP on
// 127.0.0.1 right now, all below the system's ephemeral port range.
int freeBase(int count);

// The value of name in the query part of url, percent-decoded.
std::string queryValue(std::string_view url, std::string_view name);

// Processes a program under test started and let go (a hand-off to another
// copy): every running process whose executable file lies inside dir, as
// /proc names it.
std::vector<pid_t> processesIn(const fs::path& dir);

// The command line of a running process, program name first; empty when it
// is gone.
std::vector<std::string> commandLineOf(pid_t pid);

// Kills every process of processesIn(dir) and waits (bounded) until none
// is left.
void killProcessesIn(const fs::path& dir);

}  // namespace tarn::e2e
