/*
 * Polls the process's resident memory on a background thread until stopped, keeping the largest
 * reading.
 */
#include "rss_sampler.h"

#include <algorithm>
#include <chrono>

#include "proc_stats.h"

namespace tarn::relaybench {

using namespace tarn::bench;

namespace {

constexpr auto kPeriod = std::chrono::milliseconds(10);

}  // namespace

RssSampler::RssSampler()
    : thread_([this] {
        while (!stop_) {
          peak_ = std::max(peak_.load(), statusKB("VmRSS"));
          std::this_thread::sleep_for(kPeriod);
        }
      }) {}

RssSampler::~RssSampler() { stop(); }

long RssSampler::stop() {
  stop_ = true;
  // Joined once only: the destructor calls this again after an explicit stop.
  if (thread_.joinable()) thread_.join();
  return peak_;
}

}  // namespace tarn::relaybench
