// The process's resident memory sampled on a thread of its own while
// something runs, for its peak: VmHWM keeps the peak of the whole life of
// the process, which an earlier, larger load would hide.
#pragma once
#include <atomic>
#include <thread>

namespace tarn::relaybench {

class RssSampler {
 public:
  RssSampler();
  ~RssSampler();
  RssSampler(const RssSampler&) = delete;
  RssSampler& operator=(const RssSampler&) = delete;
  // Stops sampling; the largest VmRSS seen, in kB.
  long stop();

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

}  // namespace tarn::relaybench
