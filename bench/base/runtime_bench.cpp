// Runtime primitives: channel throughput, the fair mutexes against
// std::mutex, and the round trip of a task through the pool.
#include <benchmark/benchmark.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/fifo_mutex.hpp"
#include "base/runtime.hpp"

namespace {

constexpr int kBatch = 100000;

// One producer thread and one consumer (the benchmark thread) move kBatch
// values per iteration; range(0) is the capacity, 0 for unbounded.
void BM_ChannelSpsc(benchmark::State& state) {
  for (auto _ : state) {
    auto capacity = static_cast<std::size_t>(state.range(0));
    auto [tx, rx] = capacity == 0 ? base::unbounded_channel<int>() : base::channel<int>(capacity);
    std::thread producer([tx = std::move(tx)]() mutable {
      for (int i = 0; i < kBatch; ++i) (void)tx.send(i);
    });
    long sum = 0;
    while (auto v = rx.recv()) sum += *v;
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ChannelSpsc)->Arg(0)->Arg(1)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

// Four producers and four consumers on one channel.
void BM_ChannelMpmc(benchmark::State& state) {
  constexpr int kSide = 4;
  for (auto _ : state) {
    auto capacity = static_cast<std::size_t>(state.range(0));
    auto [tx, rx] = capacity == 0 ? base::unbounded_channel<int>() : base::channel<int>(capacity);
    std::vector<std::thread> threads;
    for (int p = 0; p < kSide; ++p) {
      threads.emplace_back([tx = tx]() mutable {
        for (int i = 0; i < kBatch / kSide; ++i) (void)tx.send(i);
      });
    }
    for (int c = 0; c < kSide; ++c) {
      threads.emplace_back([rx = rx]() mutable {
        long sum = 0;
        while (auto v = rx.recv()) sum += *v;
        benchmark::DoNotOptimize(sum);
      });
    }
    tx = base::Sender<int>();
    rx = base::Receiver<int>();
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ChannelMpmc)->Arg(0)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StdMutex(benchmark::State& state) {
  static std::mutex mu;
  static long counter = 0;
  for (auto _ : state) {
    std::lock_guard lk(mu);
    benchmark::DoNotOptimize(++counter);
  }
}
BENCHMARK(BM_StdMutex)->Threads(1)->Threads(4)->UseRealTime();

void BM_FifoMutex(benchmark::State& state) {
  static base::FifoMutex mu;
  static long counter = 0;
  for (auto _ : state) {
    auto g = mu.lock();
    benchmark::DoNotOptimize(++counter);
  }
}
BENCHMARK(BM_FifoMutex)->Threads(1)->Threads(4)->UseRealTime();

// Each lock of a free key creates its entry and each release removes it.
void BM_KeyedFifoMutex(benchmark::State& state) {
  static base::KeyedFifoMutex<int> mu;
  static long counter = 0;
  int key = state.thread_index() % 2;  // two threads per key when contended
  for (auto _ : state) {
    auto g = mu.lock(key);
    benchmark::DoNotOptimize(++counter);
  }
}
BENCHMARK(BM_KeyedFifoMutex)->Threads(1)->Threads(4)->UseRealTime();

void BM_TaskRoundTrip(benchmark::State& state) {
  base::TaskPool pool(4);
  for (auto _ : state) {
    auto r = base::block_on(pool.spawn([] { return 1; }));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TaskRoundTrip);

void BM_BlockingRoundTrip(benchmark::State& state) {
  base::BlockingPool pool;
  for (auto _ : state) {
    auto r = base::block_on(pool.spawn_blocking([] { return 1; }));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BlockingRoundTrip);

}  // namespace

BENCHMARK_MAIN();
