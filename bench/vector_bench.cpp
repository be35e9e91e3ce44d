// FlatIndex search timings for bench/vector_bench.py, which runs the same data through
// numpy and hnswlib in the same run and prints the ratios.
//
//   vyrn_vector_bench flat <data.f32> <count> <dims> <queries.f32> <queries> <k>
//     loads row-major float32 vectors, stores them in a FlatIndex and times one search
//     per query (one thread); also times a plain read of a buffer of the same size, the
//     memory-bandwidth floor of the scan. Prints "flat_ms=... floor_ms=... ids=..."
//     with the median times and the first query's hits.
//   vyrn_vector_bench scoped <count> <scope_size> <dims> <queries>
//     fills a FlatIndex with `count` random vectors in scopes of `scope_size` entries
//     and times a search of one scope against an unscoped search of the whole index.

#include <vyrn/vector/flat_index.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>

using namespace vyrn;
using namespace vyrn::vector;
using Clock = std::chrono::steady_clock;

namespace {

boost::asio::io_context io;

template <typename T>
T run(boost::asio::awaitable<T> op) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  io.restart();
  io.run();
  return std::move(*out);
}

void run(boost::asio::awaitable<void> op) {
  boost::asio::co_spawn(io, std::move(op), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.restart();
  io.run();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::vector<float> load(const char* path, std::size_t count) {
  std::vector<float> v(count);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(count * sizeof(float)));
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(2);
  }
  return v;
}

// Reads every byte of the buffer as fast as one core can, nothing else: the buffer is
// split into `Streams` regions read side by side (more streams keep more reads in
// flight), each into its own sums. The fastest of several shapes sets the floor.
typedef float W8 __attribute__((vector_size(32)));
typedef float W16 __attribute__((vector_size(64)));

template <typename W, std::size_t Streams>
float read_all(const float* p, std::size_t n) {
  constexpr std::size_t kLanes = sizeof(W) / sizeof(float);
  constexpr std::size_t kStep = 2 * kLanes;  // two loads per stream and round
  const std::size_t region = n / Streams / kStep * kStep;
  W acc[Streams][2] = {};
  for (std::size_t i = 0; i < region; i += kStep) {
    for (std::size_t s = 0; s < Streams; ++s) {
      W x, y;
      std::memcpy(&x, p + s * region + i, sizeof x);
      std::memcpy(&y, p + s * region + i + kLanes, sizeof y);
      acc[s][0] += x;
      acc[s][1] += y;
    }
  }
  W sum{};
  for (auto& a : acc) sum += a[0] + a[1];
  float total = 0;
  for (std::size_t k = 0; k < kLanes; ++k) total += sum[k];
  for (std::size_t i = Streams * region; i < n; ++i) total += p[i];
  return total;
}

__attribute__((target("avx2"), noinline)) float read_avx2_4(const float* p, std::size_t n) {
  return read_all<W8, 4>(p, n);
}
__attribute__((target("avx2"), noinline)) float read_avx2_1s(const float* p, std::size_t n) {
  return read_all<W8, 1>(p, n);
}
__attribute__((target("avx2"), noinline)) float read_avx2_8(const float* p, std::size_t n) {
  return read_all<W8, 8>(p, n);
}
__attribute__((target("avx512f"), noinline)) float read_avx512_4(const float* p, std::size_t n) {
  return read_all<W16, 4>(p, n);
}
__attribute__((target("avx512f"), noinline)) float read_avx512_16(const float* p, std::size_t n) {
  return read_all<W16, 16>(p, n);
}

using Reader = float (*)(const float*, std::size_t);

// The floor: the fastest way found to read a buffer of `floats` floats. The reader is
// chosen first; then each call of `next()` times one more pass, so that the caller can
// interleave passes with the runs it compares against them (both see the same machine).
class Floor {
 public:
  // Two buffers, one on ordinary pages and one on huge pages (as numpy's large arrays
  // are); the faster one is kept.
  explicit Floor(std::size_t floats) : floats_(floats), plain_(floats, 1.0f) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    const std::size_t bytes = (floats * sizeof(float) + kHuge - 1) / kHuge * kHuge;
    huge_ = static_cast<float*>(std::aligned_alloc(kHuge, bytes));
    ::madvise(huge_, bytes, MADV_HUGEPAGE);
    std::fill(huge_, huge_ + floats, 1.0f);
    double best = 1e300;
    for (const float* buffer : {static_cast<const float*>(plain_.data()),
                                static_cast<const float*>(huge_)}) {
      for (Reader read : {read_avx2_1s, read_avx2_4, read_avx2_8, read_avx512_4, read_avx512_16}) {
        std::vector<double> times;
        for (int r = 0; r < 4; ++r) times.push_back(time(read, buffer));
        const double t = median(times);
        if (std::getenv("VYRN_BENCH_VERBOSE")) std::fprintf(stderr, "floor reader %.3f ms\n", t);
        if (t < best) best = t, read_ = read, buffer_ = buffer;
      }
    }
  }
  ~Floor() { std::free(huge_); }
  void next() { times_.push_back(time(read_, buffer_)); }
  double ms() const { return median(times_); }

 private:
  double time(Reader read, const float* buffer) {
    auto t0 = Clock::now();
    sink_ = sink_ + read(buffer, floats_);
    return ms_since(t0);
  }
  std::size_t floats_;
  std::vector<float> plain_;
  float* huge_ = nullptr;
  const float* buffer_ = nullptr;
  Reader read_ = nullptr;
  std::vector<double> times_;
  volatile float sink_ = 0;
};

int flat(int argc, char** argv) {
  if (argc != 8) return 2;
  const std::size_t count = std::stoul(argv[3]), dims = std::stoul(argv[4]);
  const std::size_t nq = std::stoul(argv[6]), k = std::stoul(argv[7]);
  const auto data = load(argv[2], count * dims);
  const auto queries = load(argv[5], nq * dims);

  FlatIndex index;
  std::vector<Uuid> ids(count);
  for (std::size_t i = 0; i < count; ++i) {
    ids[i] = Uuid{};
    for (int b = 0; b < 8; ++b) ids[i].bytes[15 - b] = static_cast<std::uint8_t>(i >> (8 * b));
    nlohmann::json payload = {{"text", "memory " + std::to_string(i)}, {"user_id", "bench"}};
    run(index.insert(ids[i], std::span(data.data() + i * dims, dims), std::move(payload)));
  }
  std::vector<double> times;
  std::string first;
  Floor floor(count * dims);
  run(index.search(std::span(queries.data(), dims), k, std::nullopt));  // warm-up
  for (std::size_t q = 0; q < nq; ++q) {
    floor.next();
    auto t0 = Clock::now();
    auto hits = run(index.search(std::span(queries.data() + q * dims, dims), k, std::nullopt));
    times.push_back(ms_since(t0));
    if (q == 0) {
      for (const auto& h : hits) {
        std::uint64_t n = 0;
        for (int b = 0; b < 8; ++b) n |= std::uint64_t{h.id.bytes[15 - b]} << (8 * b);
        if (!first.empty()) first.push_back(',');
        first.append(std::to_string(n));
      }
    }
  }
  std::printf("flat_ms=%.4f floor_ms=%.4f ids=%s\n", median(times), floor.ms(), first.c_str());
  return 0;
}

int scoped(int argc, char** argv) {
  if (argc != 6) return 2;
  const std::size_t count = std::stoul(argv[2]), scope = std::stoul(argv[3]);
  const std::size_t dims = std::stoul(argv[4]), nq = std::stoul(argv[5]);
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<float> v(dims);
  FlatIndex index;
  const std::size_t scopes = count / scope;
  for (std::size_t i = 0; i < count; ++i) {
    for (float& x : v) x = normal(rng);
    Uuid id = new_memory_id();
    nlohmann::json payload = {{"text", "memory"}, {"user_id", "user-" + std::to_string(i % scopes)}};
    run(index.insert(id, v, std::move(payload)));
  }
  std::vector<std::vector<float>> queries(nq, std::vector<float>(dims));
  for (auto& q : queries) {
    for (float& x : q) x = normal(rng);
  }
  std::vector<double> scoped_times, unscoped_times;
  std::size_t found = 0;
  Floor floor(count * dims);
  for (std::size_t r = 0; r < nq; ++r) {
    floor.next();
    std::optional<MemoryFilter> filter =
        new_scope_filter("user-" + std::to_string((r * 37) % scopes), std::nullopt, std::nullopt);
    auto t0 = Clock::now();
    found += run(index.search(queries[r], 10, filter)).size();
    scoped_times.push_back(ms_since(t0));
    t0 = Clock::now();
    run(index.search(queries[r], 10, std::nullopt));
    unscoped_times.push_back(ms_since(t0));
  }
  std::printf("scoped_ms=%.4f unscoped_ms=%.4f hits=%zu floor_ms=%.4f\n", median(scoped_times),
              median(unscoped_times), found / nq, floor.ms());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "flat") == 0) return flat(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "scoped") == 0) return scoped(argc, argv);
  std::fprintf(stderr, "usage: vyrn_vector_bench flat|scoped ...\n");
  return 2;
}
