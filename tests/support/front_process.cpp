#include "support/front_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace tarn::testing_support {
namespace {

int portOf(const std::string& hostPort) {
  auto colon = hostPort.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(hostPort.c_str() + colon + 1);
}

std::string freshRecordPath() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarn-front-record.XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd >= 0) ::close(fd);
  return tmpl;
}

}  // namespace

FrontProcess::FrontProcess(const std::string& exe, const std::vector<std::string>& args)
    : record_(freshRecordPath()) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error = "pipe failed";
    return;
  }
  std::vector<std::string> all = {exe, "--record", record_};
  all.insert(all.end(), args.begin(), args.end());
  // Built before the fork: the child of a threaded process may only make
  // async-signal-safe calls.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // A test that dies leaves no front behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(fds[1], 1);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  const int out = fds[0];
  if (pid_ < 0) {
    error = "fork failed";
    close(out);
    return;
  }
  // Read the start lines; generous, the machine may be busy.
  const bool wantKnock = [&] {
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--knock-port=-1") return false;
      if (args[i] == "--knock-port" && i + 1 < args.size() && args[i + 1] == "-1") return false;
    }
    return true;
  }();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string buf;
  while ((!ok() || (wantKnock && knock.empty())) && std::chrono::steady_clock::now() < until) {
    pollfd p{out, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char tmp[512];
    ssize_t n = read(out, tmp, sizeof tmp);
    if (n <= 0) break;
    buf.append(tmp, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (line.starts_with("pin ")) pin = line.substr(4);
      if (line.starts_with("listen ")) listen = line.substr(7);
      if (line.starts_with("knock ")) knock = line.substr(6);
    }
  }
  close(out);
  if (!ok()) error = "tarn-front did not print its start lines";
}

FrontProcess::~FrontProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // A few seconds to close its connections, then make sure.
    for (int i = 0; i < 50 && pid_ > 0; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_)
        pid_ = -1;
      else
        usleep(100000);
    }
    kill();
  }
  std::error_code ec;
  std::filesystem::remove(record_, ec);
}

void FrontProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int FrontProcess::listenPort() const { return portOf(listen); }
int FrontProcess::knockPort() const { return portOf(knock); }

std::vector<nlohmann::json> FrontProcess::events(const std::string& kind) const {
  std::vector<nlohmann::json> out;
  std::ifstream in(record_);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    if (kind.empty() || j["event"] == kind) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace tarn::testing_support
