#pragma once
// Fluid density constraints: position-based fluids (Macklin and Mueller 2013,
// "Position based fluids"). Every fluid particle carries the constraint
// C = density / rest density - 1; each application sums the densities over the
// fluid neighbour pairs of the last neighbour search, computes one multiplier
// per particle and moves both particles of every pair along the pair's
// direction.
#include "constraints/ConstraintGroup.h"
#include "math/MathTypes.h"
#include "particles/SphKernels.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Quor
{
class Solver;
class ParticleGrid;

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

// The per-particle fluid arrays a host binds to the density group, written
// once: (setter, C element type, field, element type inside the library). The
// fields and the exported setters are generated from it. Drag and pressure
// share one setter and are not in the list.
#define QUOR_FLUID_PARTICLE_ARRAYS(X)                                                                        \
    X(SetParticleSmoothingRadii, float, smoothingRadii, float)                                               \
    X(SetParticleBuoyancy, float, buoyancies, float)                                                         \
    X(SetParticleRestDensities, float, restDensities, float)                                                 \
    X(SetParticleViscosities, float, viscosities, float)                                                     \
    X(SetParticleSurfaceTension, float, surfaceTension, float)                                               \
    X(SetParticleVorticityConfinement, float, vorticityConfinement, float)                                   \
    X(SetParticleDiffusion, float, diffusion, float)                                                         \
    X(SetParticleVorticities, QuorVector4, vorticities, Vector4)                                             \
    X(SetParticleFluidData, QuorVector4, fluidData, Vector4)                                                 \
    X(SetParticleUserData, QuorVector4, userData, Vector4)

class DensityConstraintGroup : public ConstraintGroup
{
public:
    explicit DensityConstraintGroup(Solver* solver);

    std::string GetName() const override { return "Density"; }
    // The whole solve: it does not go through the per-constraint loops of the
    // base class, whatever the evaluation order says.
    void Apply(float dt) override;
    void ApplyConstraint(int /*index*/, float /*dt*/) override {}

    // Resizes the owned per-particle lists; new entries are zero.
    void SetCapacity(int n);
    // Sets both kernels for the solver's mode (1: planar, otherwise 3D).
    void UpdateKernels();

    // --- velocity corrections, smoothing, anisotropy and diffuse particles ---
    //
    // Viscosity, vorticity confinement, atmospheric drag and pressure on the
    // fluid particles' velocities, once per step after the velocities have
    // been derived; fills vorticities, normals and vorticity gradients on the
    // way. Blocks until done. Coefficient arrays that are not bound count as
    // zero; without vorticities or normals bound, what needs them is skipped.
    void ApplyVelocityCorrections(float dt);
    // Whether the step has velocity corrections to run between its velocity
    // update and its damping: only while there are fluid particles and the
    // step solves their densities. A group with no iterations is never
    // applied, and its kernel values and densities (zero, or those of an
    // earlier step) would turn the normals into 0 x infinity.
    bool CorrectsVelocities() const { return !activeConstraints.empty() && parameters.iterations > 0; }
    // Whether the solve of this step met a fluid particle whose vorticity
    // confinement is not 0 (the gradients that only confinement reads are
    // gathered only then).
    bool AnyConfinement() const { return m_anyConfinement.load(std::memory_order_relaxed); }
    // For rendering: moves every fluid particle's renderable position to the
    // kernel-weighted mean of its neighbours' and gives it an ellipsoid (three
    // scaled axes in anisotropies) from their covariance. Blocks until done.
    void LaplacianSmoothing();
    // The velocity corrections as phases of the step's team, so that a step
    // builds no task graph for them: the first pass over each colour group's
    // packets, the second over each group's packets, then the particles. A
    // hand-made list of more colour groups than the search makes is corrected
    // whole, in the first phase.
    int CorrectionPhaseCount() const { return 2 * kTeamColourGroups + 1; }
    int CorrectionPhaseItems(int phase) const;
    int CorrectionPhaseAlign(int phase) const { return phase < 2 * kTeamColourGroups ? 1 : 16; }
    void RunCorrectionPhase(int phase, int first, int last, float dt);
    // The three passes for one pair or one particle.
    void CorrectPairVelocities(Interaction& it);
    void GatherVorticityGradient(const Interaction& it);
    void CorrectParticleVelocity(int p, float dt);
    // Whether there is anything to correct and every array the corrections
    // need is bound (a checked build stops naming a missing one).
    bool ReadyToCorrect() const;
    // Averages `properties` (one per particle) over the particles of `grid`
    // near each of `count` diffuse positions, weighted by the poly6 kernel
    // whose support is the cell size of each level; writes the average and
    // the number of particles that took part. Blocks until done.
    void InterpolateDiffuseParticles(const ParticleGrid& grid, const Vector4* positions,
                                     const Vector4* properties, const Vector4* diffusePositions,
                                     Vector4* propertiesOut, int* neighbourCounts, int count) const;

    // The particle's smoothing radius; 0 while no host array is bound.
    float SmoothingRadius(int p) const { return smoothingRadii ? smoothingRadii[p] : 0.0f; }

    // First packet of colour group g, first interaction of packet p (0 for
    // the first and for indices out of range).
    int GetFirstPacketInGroup(int g) const;
    int GetFirstInteractionInPacket(int p) const;
    // The team's phases over a colour group are split by interactions, not
    // by packets: packets differ several-fold in pairs (a block of cells at
    // the bottom of a column holds more), and shares of equal packet counts
    // left most members waiting for the one with the densest region. A share
    // [first, last) of the group's interactions runs the packets that begin
    // in it: every packet once, whatever the split, and since the packets of
    // a group share no particle, with the same result for any split.
    int GroupInteractionCount(int g) const;
    void PacketsStartingIn(int g, int first, int last, int& firstPacket, int& lastPacket) const;

    // The four stages of the solve, for one pair or one particle. The caller
    // has checked that the arrays they read are bound.
    //
    // Refreshes the pair's direction, mean kernel and mean gradient from the
    // current positions.
    void UpdateInteraction(Interaction& it) const;
    // Adds the pair to both particles' density sums (fluidData x, z, w) and
    // diffuses user data between them.
    void UpdateDensities(const Interaction& it, float dt);
    // Completes the particle's sums with its own contribution and computes its
    // density (fluidData x) and multiplier (fluidData y). Clears the particle's
    // accumulators of the velocity corrections.
    void CalculateLambda(int p);
    // Moves both particles of the pair along its direction.
    void SolveInteraction(const Interaction& it) const;

    // Whether every array the solve reads is bound; a checked build stops
    // naming the first one that is not.
    bool ArraysBound() const;

    // The solve as phases of the step's team, so that a step allocates no
    // task graph for it: clearing the sums, the densities of each colour
    // group (refreshing its pairs on the way), the multipliers, and the
    // corrections of each colour group. Initialize checks once per step
    // whether the phases can run; a neighbour list of more groups than the
    // search makes (set by hand) is solved whole instead.
    static constexpr int kTeamColourGroups = 9;
    void Initialize(float dt) override;
    int PhaseCount(TeamPass pass) const override;
    int PhaseItems(TeamPass pass, int phase) const override;
    int PhaseAlign(TeamPass pass, int phase) const override;
    void RunPhase(TeamPass pass, int phase, int first, int last, float dt) override;
    // About one pair for every fluid particle and neighbour (some sixteen at
    // a smoothing radius of twice the spacing), counted from the fluid
    // particles, which change only with the active set.
    int64_t TeamWork() const override { return 16 * static_cast<int64_t>(activeConstraints.size()); }

    Solver* solver;

    // Used by the diffuse-particle interpolation: the corners of a 2 x 2 x 2
    // block of cells.
    const int cornerOffsets[8][4] = {{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}, {1, 1, 0, 1},
                                     {0, 0, 1, 1}, {1, 0, 1, 1}, {0, 1, 1, 1}, {1, 1, 1, 1}};
    SphPoly6Kernel poly6;
    SphSpikyKernel spiky;

    // Host arrays, indexed by particle, null until bound. fluidData is also an
    // output: after each application a fluid particle's record holds its
    // density, its multiplier, the sum of its weighted gradient magnitudes and
    // the sum of their squares. buoyancies scales gravity on fluid particles
    // by -buoyancy in the prediction.
#define QUOR_DECLARE_FLUID_ARRAY(Setter, CType, Field, Type) Type* Field = nullptr;
    QUOR_FLUID_PARTICLE_ARRAYS(QUOR_DECLARE_FLUID_ARRAY)
#undef QUOR_DECLARE_FLUID_ARRAY
    float* atmosphericDrag = nullptr;
    float* atmosphericPressure = nullptr;

    // Owned, one per particle.
    AlignedVector<Vector4> vorticityGradients;
    std::vector<Matrix3> covariances;
    AlignedVector<Vector4> smoothedPositions;
    // The vector sum of each particle's weighted neighbour gradients, gathered
    // with the densities: its squared length enters the multiplier.
    AlignedVector<Vector4> gradientSums;
    // What every pair of a particle reads, worked out once per application:
    // x its rest volume 1 / (m^-1 rho0), y its own density kernel W(0, h),
    // z its factor of the artificial pressure (set with its multiplier), w
    // its inverse mass.
    AlignedVector<Vector4> particleTerms;
    // The particle's kernels folded into factors, worked out with
    // particleTerms: x its smoothing radius h, y h squared, z the poly6 norm
    // over h^9 (planar: h^8), w the spiky norm over h^6 (planar: h^5). The
    // pairs then multiply where the kernels divide, four divisions a pair.
    AlignedVector<Vector4> kernelTerms;

    // The fluid neighbour pairs of the last neighbour search, split into
    // packets (entry k of packetEnds is one past the last interaction of
    // packet k) and the packets into groups (entry g of groupEnds is one past
    // the last packet of group g). No two packets of one group share a
    // particle, so a group's packets can be solved in parallel.
    AlignedVector<Interaction> interactions;
    std::vector<int> packetEnds;
    std::vector<int> groupEnds;

private:
    // The passes of the solve over ranges: particles [first, last) for the
    // clearing, packets of the whole list for the densities (with the pairs'
    // refresh) and corrections, positions in the fluid list for the
    // multipliers.
    void ClearRange(int first, int last);
    void DensitiesRange(int first, int last, float dt);
    void LambdasRange(int first, int last);
    void SolveRange(int first, int last);
    // What an application needs before its passes: false when there is
    // nothing to solve or an array is missing.
    bool ReadyToSolve() const;

    // Set by Initialize: whether the phases solve, or the first phase solves
    // the whole group at once.
    bool m_teamApply = false;
    bool m_solveWhole = false;
    // Whether a fluid particle of this step has a vorticity confinement other
    // than 0: cleared by Initialize, set by the multipliers' pass. Without
    // one, the velocity corrections skip the pass that gathers the vorticity
    // gradients, which only confinement reads.
    std::atomic<bool> m_anyConfinement{false};
};
} // namespace Quor
