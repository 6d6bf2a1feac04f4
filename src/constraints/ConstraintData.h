#pragma once
#include "math/MathTypes.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace Quor
{
// Of constraints [start, start + count), how many have a multiplier. The
// multipliers follow the declared count (set functions and Resize size them);
// should a constraint still have none, it is not evaluated rather than written
// past the array.
inline int WithMultipliers(int start, int count, size_t size)
{
    return std::max(0, std::min(count, static_cast<int>(size) - start));
}

struct ConstraintData;

// Shared start of a packet evaluation: records dt^2 for force reporting (from
// the packet at 0 only: every pass has it, and concurrent packets then never
// write the field together) and returns how many of [start, start + count)
// have a multiplier.
inline int BeginPacket(ConstraintData& data, int start, int count, float dt, size_t multipliers);

// Base of the per-kind constraint data: the host's arrays (referenced, never
// copied), the declared count and the Lagrange multipliers kept across the
// iterations of a step.
struct ConstraintData
{
    virtual ~ConstraintData() = default;

    // Zeroes every multiplier; kinds without multipliers do nothing.
    virtual void ResetLambdaMultipliers() {}
    // Zeroes the multipliers of constraints [begin, end), those past the last
    // one included when `end` is at least their number. Threads may zero
    // disjoint ranges at once. Kinds whose multipliers are not one per
    // constraint zero them all from the range that starts at 0.
    virtual void ResetLambdaRange(int begin, int /*end*/)
    {
        if (begin == 0)
            ResetLambdaMultipliers();
    }
    // Copies forces of constraints [offset, offset + count); returns how many.
    virtual int32_t GetConstraintForces(float* /*out*/, int32_t /*count*/, int32_t /*offset*/) const
    {
        return 0;
    }
    // Declares `n` constraints (a negative n declares none) and sizes every
    // per-constraint array the data owns to match, as the kind's set function
    // does: entries kept keep their values, new ones start as the set function
    // starts them, and a lowered count drops the entries beyond it. So what the
    // count declares is what gets evaluated and reported. Kinds that own
    // per-constraint arrays extend it.
    virtual void Resize(int32_t n) { count = std::max(n, 0); }

    // Square of the time step of the most recent evaluation.
    float dtSquared = 0.0f;
    // Number of constraints the host declared.
    int32_t count = 0;
};

inline int BeginPacket(ConstraintData& data, int start, int count, float dt, size_t multipliers)
{
    if (start == 0)
        data.dtSquared = dt * dt;
    return WithMultipliers(start, count, multipliers);
}

// Data whose multipliers are one value of type L per constraint, in 16-byte
// aligned storage so that full packets of four load and store them whole.
template <typename L> struct LambdaConstraintData : ConstraintData
{
    void ResetLambdaMultipliers() override
    {
        for (L& lambda : lambdas)
            lambda = ZeroLambda();
    }

    void ResetLambdaRange(int begin, int end) override
    {
        const int size = static_cast<int>(lambdas.size());
        const int stop = end >= size ? size : end;
        for (int i = std::max(begin, 0); i < stop; ++i)
            lambdas[static_cast<size_t>(i)] = ZeroLambda();
    }

    // Resizes to `n`; new multipliers start at zero, existing ones keep their
    // values. The pair checks follow the packets (what they hold is only ever
    // trusted within the step that wrote it).
    void ResizeLambdas(int32_t n)
    {
        const size_t size = static_cast<size_t>(n > 0 ? n : 0);
        lambdas.resize(size, ZeroLambda());
        pairCheckedAt.resize((size + 3) / 4, 0u);
    }

    void Resize(int32_t n) override
    {
        ConstraintData::Resize(n);
        ResizeLambdas(count);
    }

    static L ZeroLambda()
    {
        if constexpr (std::is_arithmetic_v<L>)
            return L(0);
        else
            return L::Zero();
    }

    AlignedVector<L> lambdas;
    // Per packet p: the step serial in which the pair of packets p and p + 1
    // was last found to share no particle (see PairChecks).
    std::vector<uint32_t> pairCheckedAt;
};
} // namespace Quor
