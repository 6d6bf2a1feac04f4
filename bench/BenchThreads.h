#pragma once
// The size of the library's worker pool in the benchmarks that go through the
// public interface. Thread counts here count the thread that waits in Complete
// as well as the pool's workers.
#include "quor/quor.h"

#include <benchmark/benchmark.h>

#include <algorithm>

namespace Quor
{
// The worker count of pools created from now on (negative: the default). Not
// part of the exported interface; the benchmarks link the static library, so
// the hook is reachable. It has no effect on a live pool, so every solver is
// destroyed before it changes.
void SetWorkerCountOverride(int workers);
} // namespace Quor

namespace QuorBench
{
// Asks UsePool for the default pool.
constexpr int kAllThreads = 0;

// The default pool has min(hardware threads - 1, 7) workers; the calling
// thread works too.
inline int DefaultThreads()
{
    return std::min(GetMaxSystemConcurrency() - 1, 7) + 1;
}

// Sets the pool for the next solver and returns the threads it will work with.
inline int UsePool(int threads)
{
    if (threads == kAllThreads)
    {
        Quor::SetWorkerCountOverride(-1);
        return DefaultThreads();
    }
    Quor::SetWorkerCountOverride(threads - 1);
    return threads;
}

// Puts the default back once a benchmark's solvers are gone.
inline void UseDefaultPool()
{
    Quor::SetWorkerCountOverride(-1);
}

// A scene benchmark over (particles, threads) that times exactly `Steps`
// steps in ms, wall time: a scene that changes as it runs must be timed over
// the same steps on every thread count (one thread would otherwise time
// fewer and earlier ones). Given to Apply.
template <int Steps> void TimedSteps(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"particles", "threads"})->Iterations(Steps)->UseRealTime()->Unit(benchmark::kMillisecond);
}
} // namespace QuorBench
