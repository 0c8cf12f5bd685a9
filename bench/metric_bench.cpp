// Cost of one counting call of the transfer record, which sits on the data
// path of every transfer. Target: under 100 ns per call.
//   build/bench/metric_bench
#include <benchmark/benchmark.h>

#include <thread>

#include "metrics/metric.h"

namespace {

void BM_WriteN(benchmark::State& state) {
  metrics::Metric m;
  m.InitNew();
  for (auto _ : state) benchmark::DoNotOptimize(m.WriteN(262144));
}
BENCHMARK(BM_WriteN);

void BM_ReadN(benchmark::State& state) {
  metrics::Metric m;
  m.PlanUpload(INT64_MAX, 262144);
  m.InitNew();
  for (auto _ : state) benchmark::DoNotOptimize(m.ReadN(262144));
}
BENCHMARK(BM_ReadN);

// The same with a sampling reader taking snapshots beside the counting
// thread (the lock is then sometimes contended).
void BM_WriteNWhileSampled(benchmark::State& state) {
  metrics::Metric m;
  m.InitNew();
  std::atomic<bool> stop{false};
  std::thread sampler([&] {
    while (!stop) {
      benchmark::DoNotOptimize(m.Snapshot());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (auto _ : state) benchmark::DoNotOptimize(m.WriteN(262144));
  stop = true;
  sampler.join();
}
BENCHMARK(BM_WriteNWhileSampled);

}  // namespace

BENCHMARK_MAIN();
