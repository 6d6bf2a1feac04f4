#pragma once
#include "constraints/ConstraintGroup.h"
#include "math/MathTypes.h"

#include <cstdint>
#include <vector>

namespace Quor
{
// One fluid neighbour pair, as the particle grid's neighbour search finds it.
// The search sets only the two indices; the density solve refreshes the rest
// in place from the particles' current positions every time it runs.
struct alignas(16) Interaction
{
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    Interaction() = default;
    Interaction(int a, int b) : particleA(a), particleB(b) {}

    // Unit vector from particle B to particle A in the simulated dimensions.
    Vector4 direction = Vector4::Zero();
    // Mean of the two particles' density-kernel values at the pair's distance.
    float avgKernel = 0.0f;
    // Mean of the two particles' kernel-gradient magnitudes at that distance.
    float avgGradient = 0.0f;
    int32_t particleA = 0;
    int32_t particleB = 0;
};
static_assert(sizeof(Interaction) == 32 && alignof(Interaction) == 16, "an interaction is 32 bytes");

// Fluid density group. Until the fluid solver is in, it holds the per-particle
// fluid arrays that other stages read (buoyancy, used by the prediction) and
// projects nothing.
class DensityConstraintGroup : public ConstraintGroup
{
public:
    explicit DensityConstraintGroup(ParticleArrays* particles) : ConstraintGroup(particles)
    {
        parameters.evaluationOrder = 1;
    }

    std::string GetName() const override { return "Density"; }
    void ApplyConstraint(int /*index*/, float /*dt*/) override {}

    void SetCapacity(int /*n*/) {}
    void UpdateKernels() {}
    void ApplyVelocityCorrections(float /*dt*/) {}
    // Whether ApplyVelocityCorrections has anything to do this step; while it
    // has not, the step derives velocities and damps them in one sweep.
    bool CorrectsVelocities() const { return false; }
    void LaplacianSmoothing() {}

    // The particle's smoothing radius; 0 while no host array is bound.
    float SmoothingRadius(int p) const { return smoothingRadii ? smoothingRadii[p] : 0.0f; }

    // Host array: gravity on a fluid particle is scaled by -buoyancy.
    float* buoyancies = nullptr;
    // Host array: each fluid particle's smoothing radius (its neighbourhood).
    const float* smoothingRadii = nullptr;

    // The fluid neighbour pairs of the last neighbour search, split into
    // packets (entry k of packetEnds is one past the last interaction of
    // packet k) and the packets into groups (entry g of groupEnds is one past
    // the last packet of group g). No two packets of one group share a
    // particle, so a group's packets can be solved in parallel.
    AlignedVector<Interaction> interactions;
    std::vector<int> packetEnds;
    std::vector<int> groupEnds;
};
} // namespace Quor
