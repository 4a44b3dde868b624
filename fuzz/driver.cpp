// A small stand-in for libFuzzer's main, so the harnesses run in every
// sanitizer build without clang: it replays the seed corpus, then runs a
// fixed number of mutations drawn from a seeded generator. Code compiled with
// -fsanitize-coverage=trace-pc (the harness and the code under test) reports
// the edges it takes, and a mutant that takes a new one joins the pool, so
// the search is coverage-guided. The same seed and run count always execute
// the same inputs, so a run's verdict never depends on the machine's speed;
// -max_total_time only cuts a run short.
//
//   fuzz_<target> [-runs=N] [-seed=S] [-max_len=N] [-max_total_time=S] <corpus dir or file>...
//
// Coverage-guided runs link the same harness with libFuzzer or AFL++ instead
// of this file (see CMakeLists.txt).
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#if defined(__has_include)
#if __has_include(<sanitizer/common_interface_defs.h>) && defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define TARN_HAVE_DEATH_CALLBACK 1
#endif
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Input = std::vector<uint8_t>;

// Edges seen so far, AFL style: the block's address mixed with the previous
// block's. Addresses are taken relative to main, so the map does not change
// with where the program is loaded and a seed replays the same run.
constexpr size_t kMapSize = 1 << 16;
uint8_t g_edges[kMapSize];
uintptr_t g_prev = 0;
size_t g_newEdges = 0;

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  uintptr_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0)) -
                 reinterpret_cast<uintptr_t>(&LLVMFuzzerTestOneInput);
  uintptr_t cur = (pc * 0x9E3779B97F4A7C15ull) >> 48;
  size_t at = (cur ^ g_prev) & (kMapSize - 1);
  g_prev = cur >> 1;
  if (!g_edges[at]) {
    g_edges[at] = 1;
    ++g_newEdges;
  }
}

namespace {

// The input being run, kept where a dying process can still reach it.
const uint8_t* g_cur = nullptr;
size_t g_curSize = 0;
char g_crashPath[64] = "crash-input";

// Only async-signal-safe calls: this runs from a signal handler or from the
// sanitizer's death callback.
void dumpCurrent() {
  if (g_cur == nullptr) return;
  int fd = ::open(g_crashPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    size_t off = 0;
    while (off < g_curSize) {
      ssize_t n = ::write(fd, g_cur + off, g_curSize - off);
      if (n <= 0) break;
      off += size_t(n);
    }
    ::close(fd);
  }
  static const char msg1[] = "\nfuzz: the failing input was written to ";
  (void)!::write(2, msg1, sizeof msg1 - 1);
  (void)!::write(2, g_crashPath, std::strlen(g_crashPath));
  static const char hex[] = "0123456789abcdef";
  static const char msg2[] = "\nfuzz: failing input (hex): ";
  (void)!::write(2, msg2, sizeof msg2 - 1);
  for (size_t i = 0; i < g_curSize && i < 4096; ++i) {
    char b[2] = {hex[g_cur[i] >> 4], hex[g_cur[i] & 15]};
    (void)!::write(2, b, 2);
  }
  (void)!::write(2, "\n", 1);
  g_cur = nullptr;
}

void onSignal(int sig) {
  dumpCurrent();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Runs one input; answers whether it took an edge never taken before.
bool runOne(const Input& in) {
  // A copy of exactly the input's size, so a read past its end is caught.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[in.size() ? in.size() : 1]);
  if (!in.empty()) std::memcpy(copy.get(), in.data(), in.size());
  g_cur = copy.get();
  g_curSize = in.size();
  g_prev = 0;
  size_t before = g_newEdges;
  LLVMFuzzerTestOneInput(copy.get(), in.size());
  g_cur = nullptr;
  return g_newEdges > before;
}

bool readFile(const std::filesystem::path& p, Input& out) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// Values that sit on the formats' edges: header bytes, lengths, counts.
constexpr uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x03, 0x07, 0x08, 0x0f, 0x10, 0x1f, 0x20, 0x21, 0x22,
                                    0x23, 0x24, 0x25, 0x26, 0x2f, 0x35, 0x7f, 0x80, 0xc8, 0xc9, 0xfe, 0xff};

struct Mutator {
  std::mt19937_64 rng;
  size_t maxLen;

  size_t below(size_t n) { return n == 0 ? 0 : size_t(rng() % n); }

  void mutateOnce(Input& d, const std::vector<Input>& pool) {
    switch (below(9)) {
      case 0:  // flip a bit
        if (!d.empty()) d[below(d.size())] ^= uint8_t(1u << below(8));
        break;
      case 1:  // a random byte
        if (!d.empty()) d[below(d.size())] = uint8_t(rng());
        break;
      case 2:  // an edge value
        if (!d.empty()) d[below(d.size())] = kInteresting[below(std::size(kInteresting))];
        break;
      case 3: {  // insert a few bytes
        size_t at = below(d.size() + 1), n = 1 + below(8);
        Input ins(n);
        for (auto& b : ins) b = uint8_t(rng());
        d.insert(d.begin() + ptrdiff_t(at), ins.begin(), ins.end());
        break;
      }
      case 4: {  // erase a range
        if (d.empty()) break;
        size_t at = below(d.size()), n = 1 + below(std::min<size_t>(d.size() - at, 16));
        d.erase(d.begin() + ptrdiff_t(at), d.begin() + ptrdiff_t(at + n));
        break;
      }
      case 5: {  // repeat a range
        if (d.empty()) break;
        size_t at = below(d.size()), n = 1 + below(std::min<size_t>(d.size() - at, 64));
        Input piece(d.begin() + ptrdiff_t(at), d.begin() + ptrdiff_t(at + n));
        d.insert(d.begin() + ptrdiff_t(below(d.size() + 1)), piece.begin(), piece.end());
        break;
      }
      case 6: {  // splice in a piece of another input
        const Input& o = pool[below(pool.size())];
        if (o.empty()) break;
        size_t at = below(o.size()), n = 1 + below(o.size() - at);
        d.insert(d.begin() + ptrdiff_t(below(d.size() + 1)), o.begin() + ptrdiff_t(at),
                 o.begin() + ptrdiff_t(at + n));
        break;
      }
      case 7:  // cut the end off
        if (!d.empty()) d.resize(below(d.size()));
        break;
      default: {  // add or subtract a little, as lengths and indexes do
        if (d.empty()) break;
        uint8_t& b = d[below(d.size())];
        b = uint8_t(b + int(below(9)) - 4);
        break;
      }
    }
    if (d.size() > maxLen) d.resize(maxLen);
  }
};

bool flag(std::string_view arg, std::string_view name, unsigned long long& out) {
  if (arg.substr(0, name.size()) != name) return false;
  out = std::strtoull(std::string(arg.substr(name.size())).c_str(), nullptr, 10);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long runs = 10000, seed = 1, maxLen = 4096, maxTime = 0;
  std::vector<std::filesystem::path> paths;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (flag(a, "-runs=", runs) || flag(a, "-seed=", seed) || flag(a, "-max_len=", maxLen) ||
        flag(a, "-max_total_time=", maxTime))
      continue;
    if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "fuzz: unknown option %s\n", argv[i]);
      return 2;
    }
    paths.emplace_back(a);
  }

  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress lines survive a crash
  std::signal(SIGABRT, onSignal);
  std::signal(SIGSEGV, onSignal);
  std::signal(SIGFPE, onSignal);
  std::signal(SIGILL, onSignal);
#ifdef TARN_HAVE_DEATH_CALLBACK
  __sanitizer_set_death_callback(dumpCurrent);
#endif

  std::vector<Input> pool;
  for (const auto& p : paths) {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(p, ec)) {
      for (const auto& e : std::filesystem::directory_iterator(p, ec))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());  // a fixed order keeps runs repeatable
    } else {
      files.push_back(p);
    }
    for (const auto& f : files) {
      Input in;
      if (!readFile(f, in)) {
        std::fprintf(stderr, "fuzz: cannot read %s\n", f.c_str());
        return 2;
      }
      pool.push_back(std::move(in));
    }
  }
  if (pool.empty()) pool.emplace_back();

  std::snprintf(g_crashPath, sizeof g_crashPath, "crash-seed");
  for (const auto& in : pool) runOne(in);
  std::printf("fuzz: replayed %zu seed inputs, %zu edges\n", pool.size(), g_newEdges);

  using SteadyClock = std::chrono::steady_clock;
  auto start = SteadyClock::now();
  Mutator m{std::mt19937_64(seed), size_t(maxLen)};
  // Mutants that reach new edges join the pool so later ones can go deeper;
  // a few others do too, so code built without coverage still gets variety.
  // The pool stays bounded.
  const size_t poolMax = pool.size() + 4096;
  unsigned long long done = 0;
  bool capped = false;
  for (; done < runs; ++done) {
    if (maxTime > 0 && done % 256 == 0 && SteadyClock::now() - start > std::chrono::seconds(maxTime)) {
      capped = true;
      break;
    }
    Input d = pool[m.below(pool.size())];
    for (size_t n = 1 + m.below(4); n > 0; --n) m.mutateOnce(d, pool);
    std::snprintf(g_crashPath, sizeof g_crashPath, "crash-seed%llu-run%llu", seed, done);
    bool fresh = runOne(d);
    if (fresh || m.below(256) == 0) {
      if (pool.size() < poolMax)
        pool.push_back(std::move(d));
      else
        pool[m.below(pool.size())] = std::move(d);
    }
  }
  std::printf("fuzz: %llu mutated inputs (seed %llu%s), %zu edges, pool %zu, no failure\n", done, seed,
              capped ? ", cut short by -max_total_time" : "", g_newEdges, pool.size());
  return 0;
}
