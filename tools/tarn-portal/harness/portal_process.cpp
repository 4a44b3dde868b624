#include "portal_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "httpc/httpc.h"
#include "support/build_paths.h"

extern char** environ;

namespace tarn::portaltest {
namespace {

using clock = std::chrono::steady_clock;

}  // namespace

PortalProcess::PortalProcess(std::vector<std::string> args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::string exe = tarn::build::portalExe();
  std::vector<char*> argv{exe.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  out_ = fds[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error(std::string("cannot start tarn-portal: ") + std::strerror(rc));
  }

  std::string line;
  auto deadline = clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && clock::now() < deadline) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  auto nl = line.find('\n');
  if (nl == std::string::npos || !line.starts_with("listen ")) {
    stop();
    throw std::runtime_error("tarn-portal printed no listen line: " + line);
  }
  hostPort_ = line.substr(7, nl - 7);
}

PortalProcess::~PortalProcess() { stop(); }

void PortalProcess::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto deadline = clock::now() + std::chrono::seconds(10);
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }
  if (out_ >= 0) {
    ::close(out_);
    out_ = -1;
  }
}

std::string PortalProcess::control(const std::string& target) {
  auto resp = httpc::get({.url = url(target), .timeout = std::chrono::seconds(10)});
  if (!resp) throw std::runtime_error("tarn-portal control: " + resp.error().text);
  if (resp->status != 200) throw std::runtime_error("tarn-portal control: " + resp->body);
  return resp->body;
}

void PortalProcess::set(std::string_view path, int code, std::chrono::milliseconds delay) {
  control("/_test/set?path=" + std::string(path) + "&code=" + std::to_string(code) +
          "&delay_ms=" + std::to_string(delay.count()));
}

void PortalProcess::reset() { control("/_test/reset"); }

int PortalProcess::hits(std::string_view path) {
  return std::stoi(control("/_test/hits?path=" + std::string(path)));
}

}  // namespace tarn::portaltest
