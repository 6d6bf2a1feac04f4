// The entry point of quor_bench: one for all benchmark files of this folder.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
