#pragma once
// Tables that a suite prints after every selected benchmark has run, for
// figures that only mean something side by side (a ratio of two benchmarks of
// the same run). quor_bench's main calls PrintSummaries once at the end.
#include <vector>

namespace QuorBench
{
using Summary = void (*)();

inline std::vector<Summary>& Summaries()
{
    static std::vector<Summary> summaries;
    return summaries;
}

// Registers `summary`; returns true so that a namespace-scope initialiser can call it.
inline bool AddSummary(Summary summary)
{
    Summaries().push_back(summary);
    return true;
}

// Each summary prints nothing when none of its benchmarks ran.
inline void PrintSummaries()
{
    for (Summary summary : Summaries())
        summary();
}
} // namespace QuorBench
