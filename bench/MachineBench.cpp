// What the memory system of the machine gives threads that do nothing else:
// each of T threads reads its own array of M megabytes at random positions,
// a fixed number of reads per thread, so that with perfect scaling the wall
// time would not change with T. The particle passes that miss the caches
// (contact lists, scattered particle arrays) can scale no better than this
// on the same machine; their figures are read against it.
//
//   quor_bench --benchmark_filter='^BM_MachineRandomReads'
#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace
{
constexpr int64_t kReadsPerThread = 4000000;

int64_t RandomReads(const std::vector<int32_t>& data, uint32_t seed)
{
    const size_t mask = data.size() - 1;
    uint32_t x = seed;
    int64_t sum = 0;
    for (int64_t i = 0; i < kReadsPerThread; ++i)
    {
        x = x * 1664525u + 1013904223u;
        sum += data[(x >> 4) & mask];
    }
    return sum;
}

void BM_MachineRandomReads(benchmark::State& state)
{
    const size_t megabytes = static_cast<size_t>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    // A power of two of four-byte entries, so that a mask picks the position.
    std::vector<std::vector<int32_t>> arrays(static_cast<size_t>(threads),
                                             std::vector<int32_t>(megabytes << 18, 1));
    std::vector<int64_t> sums(static_cast<size_t>(threads));
    for (auto _ : state)
    {
        std::vector<std::thread> team;
        team.reserve(static_cast<size_t>(threads));
        for (int t = 0; t < threads; ++t)
            team.emplace_back([&, t] { sums[static_cast<size_t>(t)] = RandomReads(arrays[static_cast<size_t>(t)],
                                                                                   static_cast<uint32_t>(t + 1)); });
        for (std::thread& member : team)
            member.join();
        benchmark::DoNotOptimize(sums.data());
    }
    state.counters["reads_per_s"] = benchmark::Counter(static_cast<double>(kReadsPerThread * threads),
                                                       benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_MachineRandomReads)
    ->ArgNames({"megabytes", "threads"})
    ->ArgsProduct({{1, 2, 16}, {1, 2, 4, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
} // namespace
