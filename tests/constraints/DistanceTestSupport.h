#pragma once
// Helpers shared by the distance, tether and chain tests. Their solver with
// just the projection arrays bound is QuorCoreTest::DirectHost.
#include "math/MathTypes.h"

#include <cmath>
#include <cstdint>
#include <random>

namespace Quor::Testing
{
// A random unit direction in x, y, z (w = 0).
inline Vector4 RandomDirection(std::mt19937& rng)
{
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (;;)
    {
        Vector4 v(normal(rng), normal(rng), normal(rng), 0.0f);
        const float n = v.norm();
        if (n > 1e-3f)
            return v / n;
    }
}

inline Vector4 RandomPoint(std::mt19937& rng, float extent)
{
    std::uniform_real_distribution<float> u(-extent, extent);
    return Vector4(u(rng), u(rng), u(rng), 0.0f);
}

// Two different particles for one constraint of a random packet, `a` drawn
// first and `b` drawn again until it differs. Particles may repeat across
// constraints, which is the sharing the packet paths must handle.
inline void RandomPair(std::mt19937& rng, std::uniform_int_distribution<int>& pick, int& a, int& b)
{
    a = pick(rng);
    b = pick(rng);
    while (b == a)
        b = pick(rng);
}

// |a - b| <= tolerance * max(1, |b|), component by component.
inline bool NearlyEqual(float a, float b, float tolerance)
{
    return std::fabs(a - b) <= tolerance * std::fmax(1.0f, std::fabs(b));
}

inline bool NearlyEqual(const Vector4& a, const Vector4& b, float tolerance)
{
    for (int i = 0; i < 4; ++i)
    {
        if (!NearlyEqual(a[i], b[i], tolerance))
            return false;
    }
    return true;
}

// Restores the packet path of batch class B when it goes out of scope, so a
// failing test cannot leave the scalar path forced for the next one.
template <typename B> struct PacketPathScope
{
    explicit PacketPathScope(bool enabled) : previous(B::PacketPathEnabled())
    {
        B::SetPacketPathEnabled(enabled);
    }
    ~PacketPathScope() { B::SetPacketPathEnabled(previous); }
    bool previous;
};
} // namespace Quor::Testing
