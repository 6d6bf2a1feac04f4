#pragma once
// The library's profiler over the timed steps of a benchmark: per sample name,
// the busiest thread's milliseconds per step, as benchmark counters (for a
// stage on one thread, its length; for a shared one, its longest share).
#include "quor/quor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace QuorBench
{
class StageProfile
{
public:
    // Runs step() once with the profiler on and adds its samples.
    template <typename Step> void Record(benchmark::State& state, Step&& step)
    {
        ClearProfiler();
        EnableProfiler(true);
        step();
        EnableProfiler(false);
        state.PauseTiming();
        m_samples.resize(static_cast<size_t>(std::max(GetProfilingInfoCount(), 0)));
        if (!m_samples.empty())
            GetProfilingInfo(m_samples.data(), static_cast<int32_t>(m_samples.size()));
        for (const ProfileInfo& sample : m_samples)
        {
            const std::string name(sample.name, strnlen(sample.name, sizeof sample.name));
            if (!name.empty())
                m_perThread[name][sample.info >> 16] += static_cast<double>(sample.end - sample.start);
        }
        ++m_steps;
        state.ResumeTiming();
    }

    // The counters, one per sample name.
    void Report(benchmark::State& state) const
    {
        ClearProfiler();
        for (const auto& [name, byThread] : m_perThread)
        {
            double busiest = 0.0;
            for (const auto& entry : byThread)
                busiest = std::max(busiest, entry.second);
            state.counters[name] = busiest / 1000.0 / static_cast<double>(std::max<int64_t>(m_steps, 1));
        }
    }

private:
    std::map<std::string, std::map<uint32_t, double>> m_perThread; // name -> thread -> microseconds
    std::vector<ProfileInfo> m_samples;
    int64_t m_steps = 0;
};
} // namespace QuorBench
