// Overhead of the task system: a parallel loop over trivial items, and a chain
// of empty tasks (creation, linking, hand-over from one thread to the next and
// completion). The argument is the pool's worker count: -1 is the default pool
// (min(hardware threads - 1, 7) workers), the others sweep it.
#include "core/TaskManager.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace Quor;

namespace
{
std::shared_ptr<TaskManager> PoolFor(const benchmark::State& state)
{
    // No pool is alive between benchmark runs, so this builds a fresh one.
    SetWorkerCountOverride(static_cast<int>(state.range(0)));
    std::shared_ptr<TaskManager> pool = TaskManager::GetInstance();
    SetWorkerCountOverride(-1);
    return pool;
}

void WorkerSweep(benchmark::internal::Benchmark* b)
{
    b->ArgName("workers");
    for (int workers : {-1, 0, 1, 3, 7})
        b->Arg(workers);
}

// ParallelFor over 100 000 items with grain 64 (1563 chunks), as the solver's
// per-particle stages do; each item is one store. Reported per item.
void BM_ParallelFor_100000Items_Grain64(benchmark::State& state)
{
    constexpr int kItems = 100000;
    std::shared_ptr<TaskManager> pool = PoolFor(state);
    std::vector<int> data(kItems, 0);
    for (auto _ : state)
    {
        std::shared_ptr<Task> task = ParallelFor(
            [&data](int begin, int end)
            {
                for (int i = begin; i < end; ++i)
                    data[i] += 1;
            },
            kItems, "Bench", nullptr, 64);
        pool->Complete(task);
        benchmark::DoNotOptimize(data.data());
    }
    state.counters["pool_workers"] = pool->WorkerCount();
    state.counters["ns_per_item"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kItems,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::OneK::kIs1000);
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ParallelFor_100000Items_Grain64)
    ->Apply(WorkerSweep)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// A chain of 1000 empty tasks, each a continuation of the previous one.
// Reported per task.
void BM_Chain_1000EmptyTasks(benchmark::State& state)
{
    constexpr int kTasks = 1000;
    std::shared_ptr<TaskManager> pool = PoolFor(state);
    for (auto _ : state)
    {
        std::shared_ptr<Task> first = pool->CreateTask(nullptr, "", false);
        std::shared_ptr<Task> last = first;
        for (int i = 1; i < kTasks; ++i)
        {
            std::shared_ptr<Task> next = pool->CreateTask(nullptr, "", false);
            pool->Chain(last, next);
            last = std::move(next);
        }
        pool->Schedule(first);
        pool->Complete(last);
    }
    state.counters["pool_workers"] = pool->WorkerCount();
    state.counters["ns_per_task"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kTasks,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::OneK::kIs1000);
    state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_Chain_1000EmptyTasks)->Apply(WorkerSweep)->UseRealTime()->Unit(benchmark::kMicrosecond);
} // namespace
