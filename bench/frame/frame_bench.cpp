// Cost of the datagram-frame hot paths: nanoseconds and heap allocations per
// operation. Decoding should allocate nothing; encoding one buffer per
// datagram (plus the list where a list is returned).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

#include "frame/frame.h"
#include "frame/reassemble.h"

namespace {
std::atomic<uint64_t> allocs{0};
}  // namespace

void* operator new(std::size_t n) {
  allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace tarn::frame;

tarn::frame::Bytes payloadOf(size_t n) {
  tarn::frame::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i);
  return b;
}

// Reports heap allocations per iteration since start.
void reportAllocs(benchmark::State& st, uint64_t start, double perOp = 1) {
  st.counters["allocs/op"] =
      benchmark::Counter(double(allocs.load() - start) / perOp, benchmark::Counter::kAvgIterations);
}

void BM_EncodeData(benchmark::State& st) {
  auto payload = payloadOf(size_t(st.range(0)));
  uint64_t a0 = allocs.load();
  for (auto _ : st) {
    auto d = EncodeData(3, 27005, payload);
    benchmark::DoNotOptimize(d.data());
  }
  reportAllocs(st, a0);
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}
BENCHMARK(BM_EncodeData)->Arg(64)->Arg(996);

void BM_DecodeData(benchmark::State& st) {
  auto d = EncodeData(3, 27005, payloadOf(size_t(st.range(0))));
  uint64_t a0 = allocs.load();
  for (auto _ : st) {
    auto f = Decode(d);
    benchmark::DoNotOptimize(f->Payload.data());
  }
  reportAllocs(st, a0);
}
BENCHMARK(BM_DecodeData)->Arg(64)->Arg(996);

void BM_DecodeFragment(benchmark::State& st) {
  auto ds = EncodeSized(3, 27005, 258, payloadOf(996), 200);
  auto d = ds->front();
  uint64_t a0 = allocs.load();
  for (auto _ : st) {
    auto f = Decode(d);
    benchmark::DoNotOptimize(f->Payload.data());
  }
  reportAllocs(st, a0);
}
BENCHMARK(BM_DecodeFragment);

// A 996-byte payload at budget 200: six fragment datagrams.
void BM_EncodeSizedFragments(benchmark::State& st) {
  auto payload = payloadOf(996);
  uint64_t a0 = allocs.load();
  for (auto _ : st) {
    auto ds = EncodeSized(3, 27005, 258, payload, 200);
    benchmark::DoNotOptimize(ds->data());
  }
  reportAllocs(st, a0);
  st.counters["datagrams"] = double(EncodeSized(3, 27005, 258, payload, 200)->size());
}
BENCHMARK(BM_EncodeSizedFragments);

// The same six fragments handed one by one to a transport that takes them.
void BM_SendPayloadFragments(benchmark::State& st) {
  auto payload = payloadOf(996);
  std::atomic<int64_t> budget{200};
  SendFn send = [](Bytes d) {
    benchmark::DoNotOptimize(d.data());
    return SendResult{};
  };
  uint64_t a0 = allocs.load();
  for (auto _ : st) {
    auto r = SendPayload(3, 27005, 258, payload, budget, send);
    benchmark::DoNotOptimize(r);
  }
  reportAllocs(st, a0);
}
BENCHMARK(BM_SendPayloadFragments);

// One Add per iteration, feeding whole messages of range(0) fragments.
void BM_ReassemblerAdd(benchmark::State& st) {
  auto ds = EncodeSized(3, 27005, 258, payloadOf(996), st.range(0) == 1 ? 1000 : 200);
  std::vector<Frame> frames;
  for (auto& d : *ds) {
    auto f = *Decode(d);
    if (f.Type == TypeData) {  // a whole datagram: present it as one fragment
      f.Type = TypeFragment;
      f.FragCnt = 1;
    }
    frames.push_back(f);
  }
  auto r = NewReassembler();
  auto now = Reassembler::Clock::now();
  size_t i = 0;
  uint64_t a0 = allocs.load();
  for (auto _ : st) {
    auto msg = r.Add(frames[i], now);
    benchmark::DoNotOptimize(msg);
    if (++i == frames.size()) i = 0;
  }
  reportAllocs(st, a0);
}
BENCHMARK(BM_ReassemblerAdd)->Arg(1)->Arg(6);

}  // namespace

BENCHMARK_MAIN();
