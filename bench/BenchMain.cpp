// The entry point of quor_bench: one for all benchmark files of this folder.
// After the benchmarks it prints the suites' summary tables (BenchSummary.h).
#include "BenchSummary.h"

#include <benchmark/benchmark.h>

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    QuorBench::PrintSummaries();
    benchmark::Shutdown();
    return 0;
}
