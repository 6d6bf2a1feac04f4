#pragma once
// The one rule at the C interface: no C++ exception crosses it. A host written
// in C (or any language calling through the C ABI) has no way to catch one, and
// unwinding through its frames is undefined behaviour. Every exported function
// runs its body through Guarded: when the body throws anything (an allocation
// failure, a failure the library raises itself), the function returns the
// value a null handle would give instead (NULL, 0 or nothing).
#include <type_traits>
#include <utility>

namespace Quor
{
// Runs `body` and returns its result, or `onFailure` if it throws. The body must
// leave no half-made object behind when it throws (release what it allocated,
// as ObjHandle::Create does for the object it boxes). The result type is the
// body's, so `Guarded(nullptr, ...)` and `Guarded(0, ...)` need no casts.
template <typename Body>
std::invoke_result_t<Body&> Guarded(std::invoke_result_t<Body&> onFailure, Body&& body) noexcept
{
    try
    {
        return std::forward<Body>(body)();
    }
    catch (...)
    {
        return onFailure;
    }
}

// The same with the empty value of the body's result type (a null pointer, 0)
// on failure; for functions without a result a throwing body just ends the call.
template <typename Body> std::invoke_result_t<Body&> Guarded(Body&& body) noexcept
{
    using Result = std::invoke_result_t<Body&>;
    try
    {
        return std::forward<Body>(body)();
    }
    catch (...)
    {
        if constexpr (!std::is_void_v<Result>)
            return Result{};
    }
}
} // namespace Quor
