#pragma once
// QUOR_ASSERT(cond, message): checks a host contract or an internal invariant.
// Enabled in debug and test builds (QUOR_ENABLE_ASSERTS); compiles to nothing
// otherwise, so release behaviour is exactly the documented one.
#include <cstdio>
#include <cstdlib>

namespace Quor
{
[[noreturn]] inline void AssertFailed(const char* expression, const char* message, const char* file, int line)
{
    std::fprintf(stderr, "Quor: %s\n  check failed: %s\n  at %s:%d\n", message, expression, file, line);
    std::fflush(stderr);
    std::abort();
}
} // namespace Quor

#if defined(QUOR_ENABLE_ASSERTS) && QUOR_ENABLE_ASSERTS
#define QUOR_ASSERT(cond, message)                                                                           \
    do                                                                                                       \
    {                                                                                                        \
        if (!(cond))                                                                                         \
            ::Quor::AssertFailed(#cond, message, __FILE__, __LINE__);                                        \
    } while (0)
#define QUOR_ASSERTS_ENABLED 1
#else
#define QUOR_ASSERT(cond, message)                                                                           \
    do                                                                                                       \
    {                                                                                                        \
        (void)sizeof(cond);                                                                                  \
    } while (0)
#define QUOR_ASSERTS_ENABLED 0
#endif
