#pragma once
// A swinging rope built through the C interface as a host builds one, for the
// tests that compare whole steps bit for bit.
#include "support/HostParticles.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace QuorCoreTest
{
// A rope of `n` particles 0.02 apart hanging from a fixed end, released at
// `degrees` from the vertical, held by rigid distance constraints in two
// batches (even and odd segments, the odd batch after the even one since they
// share particles), the distance group in `evaluationOrder` with 4 iterations,
// gravity -9.81, no damping. Returns the positions after `steps` steps of dt.
inline AlignedVector<Vector4> RunSwingingRope(int n, float degrees, int evaluationOrder, int steps, float dt)
{
    const float u = 0.02f;
    const float angle = degrees * 3.14159265f / 180.0f;
    HostSolver h(n, ParticleSetup::Rope());
    for (int k = 0; k < n; ++k)
    {
        const float r = u * static_cast<float>(k);
        h.positions[static_cast<size_t>(k)] = Vector4(r * std::sin(angle), -r * std::cos(angle), 0.0f, 0.0f);
    }
    h.invMasses[0] = 0.0f;
    std::vector<int32_t> sides[2];
    for (int j = 0; j + 1 < n; ++j)
    {
        sides[j % 2].push_back(j);
        sides[j % 2].push_back(j + 1);
    }
    const std::vector<float> rest(sides[0].size() / 2, u);
    const std::vector<float> stiffness(sides[0].size(), 0.0f);

    h.SetGravity(-9.81f);
    h.SetDamping(0.0f);
    h.SetGroup(QuorConstraintDistance, evaluationOrder, 4);
    QuorHandle* batches[2];
    for (int b = 0; b < 2; ++b)
    {
        const int count = static_cast<int>(sides[b].size() / 2);
        batches[b] = CreateBatch(QuorConstraintDistance);
        SetDistanceConstraints(batches[b], sides[b].data(), rest.data(), stiffness.data(), count);
        SetActiveConstraints(batches[b], count);
        if (b > 0)
            SetDependency(batches[b], batches[b - 1]);
        AddBatch(h.solver, batches[b]);
    }
    for (int step = 0; step < steps; ++step)
        h.Step(dt);
    for (QuorHandle* b : batches)
        DestroyBatch(b);
    return h.positions;
}
} // namespace QuorCoreTest
