/*
 * Starts the front with a private record file and collects its addresses from the start lines,
 * then serves tests from both: ports are cut out of the stored addresses, and events are read
 * afresh from the file on each call. The constructor blocks until the front is ready or has
 * failed, so callers check ok() before using the rest.
 */
#include "support/front_process.h"

#include "support/child_process.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace tarn::testing_support {
namespace {

// Searches from the right, so colons inside an IPv6 host do no harm: "[::1]:4433" gives 4433. Text
// without a colon gives 0.
int portOf(const std::string& hostPort) {
  auto colon = hostPort.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(hostPort.c_str() + colon + 1);
}

// mkstemp creates the file as well, which reserves the name; only the path is needed afterwards.
std::string freshRecordPath() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarn-front-record.XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd >= 0) ::close(fd);
  return tmpl;
}

}  // namespace

FrontProcess::FrontProcess(const std::string& exe, const std::vector<std::string>& args)
    : record_(freshRecordPath()) {
  std::vector<std::string> all = {exe, "--record", record_};
  all.insert(all.end(), args.begin(), args.end());
  Child child = startChild(std::move(all));
  pid_ = child.pid;
  if (child.out < 0) {
    error = child.error;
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
  readStartLines(child, std::chrono::seconds(20), [&](const std::string& line) {
    if (line.starts_with("pin ")) pin = line.substr(4);
    if (line.starts_with("listen ")) listen = line.substr(7);
    if (line.starts_with("knock ")) knock = line.substr(6);
    // Reading goes on until the knock line too, unless the arguments turn that listener off;
    // waiting for it then would use up the whole limit.
    return ok() && (!wantKnock || !knock.empty());
  });
  if (!ok()) error = "tarn-front did not print its start lines";
}

FrontProcess::~FrontProcess() {
  stopChild(pid_);
  std::error_code ec;
  std::filesystem::remove(record_, ec);
}

void FrontProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  // Clearing the pid makes the destructor's stopChild do nothing, so a reused pid is never
  // signalled.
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
    // The front may still be writing, so an incomplete line is skipped rather than thrown on.
    if (j.is_discarded()) continue;
    if (kind.empty() || j["event"] == kind) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace tarn::testing_support
