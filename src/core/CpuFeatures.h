#pragma once
// What the processor the library runs on can do beyond the baseline it was
// compiled for, asked once per process. Code compiled for more (the AVX2
// kernels) is only ever called after asking here.
#include <atomic>

namespace Quor
{
// Whether this processor runs AVX2 code and the operating system saves its
// 256-bit registers. Asked once: the answer cannot change while the process
// runs.
inline bool CpuSupportsAvx2()
{
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
    static const bool supported = __builtin_cpu_supports("avx2") != 0;
    return supported;
#else
    return false;
#endif
}

// Internal switch (not reachable through the C interface): false keeps every
// caller on its baseline path even where AVX2 is there, so that the two can be
// compared on one machine. Change it only between passes.
class Avx2Switch
{
public:
    static void SetEnabled(bool enabled) { s_enabled.store(enabled, std::memory_order_relaxed); }
    // Whether AVX2 paths are to be taken: the processor has AVX2 and the switch is on.
    static bool Enabled() { return s_enabled.load(std::memory_order_relaxed) && CpuSupportsAvx2(); }

private:
    static inline std::atomic<bool> s_enabled{true};
};
} // namespace Quor
