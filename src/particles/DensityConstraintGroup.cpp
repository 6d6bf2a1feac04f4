#include "particles/DensityConstraintGroup.h"

#include "core/Assert.h"
#include "core/Profiler.h"
#include "core/TaskManager.h"
#include "solver/Solver.h"

#include <algorithm>
#include <cmath>

namespace Quor
{
namespace
{
// Fluid particles per share of the multiplier pass. The packet passes take
// one packet per share: a packet is already a cell block's worth of pairs.
constexpr int kParticleGrain = 64;
} // namespace

DensityConstraintGroup::DensityConstraintGroup(Solver* inSolver) : ConstraintGroup(inSolver), solver(inSolver)
{
    parameters.evaluationOrder = 1;
    SetCapacity(inSolver->capacity);
}

void DensityConstraintGroup::SetCapacity(int n)
{
    const size_t size = static_cast<size_t>(std::max(n, 0));
    vorticityGradients.resize(size, Vector4::Zero());
    covariances.resize(size, Matrix3::Zero());
    smoothedPositions.resize(size, Vector4::Zero());
    gradientSums.resize(size, Vector4::Zero());
    particleTerms.resize(size, Vector4::Zero());
    kernelTerms.resize(size, Vector4::Zero());
}

void DensityConstraintGroup::UpdateKernels()
{
    const bool planar = solver->parameters.mode == 1;
    poly6.norm = planar ? kPoly6Norm2D : kPoly6Norm3D;
    poly6.is2D = planar;
    spiky.norm = planar ? kSpikyNorm2D : kSpikyNorm3D;
    spiky.is2D = planar;
}

int DensityConstraintGroup::GetFirstPacketInGroup(int g) const
{
    return g < 1 || static_cast<size_t>(g) >= groupEnds.size() ? 0 : groupEnds[static_cast<size_t>(g) - 1];
}

int DensityConstraintGroup::GetFirstInteractionInPacket(int p) const
{
    return p < 1 || static_cast<size_t>(p) >= packetEnds.size() ? 0 : packetEnds[static_cast<size_t>(p) - 1];
}

int DensityConstraintGroup::GroupInteractionCount(int g) const
{
    if (g < 0 || static_cast<size_t>(g) >= groupEnds.size())
        return 0;
    const int end = groupEnds[static_cast<size_t>(g)];
    const int first = GetFirstPacketInGroup(g);
    if (end <= first)
        return 0;
    return packetEnds[static_cast<size_t>(end) - 1] - GetFirstInteractionInPacket(first);
}

void DensityConstraintGroup::PacketsStartingIn(int g, int first, int last, int& firstPacket,
                                               int& lastPacket) const
{
    const int begin = GetFirstPacketInGroup(g);
    const int end = groupEnds[static_cast<size_t>(g)];
    const int base = GetFirstInteractionInPacket(begin);
    // The first packet of [begin, end] that starts at or after `at`.
    const auto from = [this, begin, end](int at)
    {
        int lo = begin, hi = end;
        while (lo < hi)
        {
            const int mid = lo + (hi - lo) / 2;
            if (GetFirstInteractionInPacket(mid) < at)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    };
    firstPacket = from(base + first);
    lastPacket = from(base + last);
}

namespace
{
// poly6 and the spiky gradient at distance r for one particle's kernel
// factors (see kernelTerms); both 0 from r = h on.
inline void KernelsAt(float r, const Vector4& k, float& poly6, float& spiky)
{
    const float rc = std::min(r, k.x());
    const float d = k.y() - rc * rc;
    const float e = k.x() - rc;
    poly6 = k.z() * d * d * d;
    spiky = k.w() * e * e;
}
} // namespace

void DensityConstraintGroup::UpdateInteraction(Interaction& it) const
{
    const int a = it.particleA;
    const int b = it.particleB;
    const Vector4 d = (solver->positions[a] - solver->positions[b]).cwiseProduct(solver->dimensionMask);
    const float r = d.norm();
    it.direction = d / (r + float_epsilon);
    const Vector4& ka = kernelTerms[static_cast<size_t>(a)];
    const Vector4& kb = kernelTerms[static_cast<size_t>(b)];
    // Most pairs share one smoothing radius, and the mean of two equal
    // values is that value.
    if (ka.x() == kb.x())
    {
        KernelsAt(r, ka, it.avgKernel, it.avgGradient);
        return;
    }
    float wa = 0.0f, ga = 0.0f, wb = 0.0f, gb = 0.0f;
    KernelsAt(r, ka, wa, ga);
    KernelsAt(r, kb, wb, gb);
    it.avgKernel = 0.5f * (wa + wb);
    it.avgGradient = 0.5f * (ga + gb);
}

void DensityConstraintGroup::UpdateDensities(const Interaction& it, float dt)
{
    const int a = it.particleA;
    const int b = it.particleB;
    const float W = it.avgKernel;
    const float G = it.avgGradient;
    const float va = particleTerms[static_cast<size_t>(a)].x();
    const float vb = particleTerms[static_cast<size_t>(b)].x();
    // Each side's sums are in units of its own volume: the density sum is
    // divided by the particle's inverse mass once it is complete.
    const float ga = vb * G;
    const float gb = va * G;
    fluidData[a] += Lanes(vb / va * W, 0.0f, ga, ga * ga);
    fluidData[b] += Lanes(va / vb * W, 0.0f, gb, gb * gb);
    gradientSums[static_cast<size_t>(a)] += it.direction * ga;
    gradientSums[static_cast<size_t>(b)] -= it.direction * gb;

    // One amount moves from one particle to the other, each side's change
    // being that amount over its own volume, so that the volume-weighted sum
    // of the pair is kept whatever their volumes. The amount is the
    // difference times the pair's harmonic mean volume, which gives plain
    // equal and opposite changes between particles of equal volume. (Scaling
    // each side by the other's volume over its own, as it once was, conserves
    // neither the plain nor the weighted sum once the volumes differ.)
    if (diffusion && userData && diffusion[a] + diffusion[b] != 0.0f)
    {
        const float k = (diffusion[a] + diffusion[b]) * W * dt;
        const Vector4 delta = (userData[b] - userData[a]) * k;
        const float share = 2.0f / (va + vb);
        userData[a] += delta * (vb * share);
        userData[b] -= delta * (va * share);
    }
}

void DensityConstraintGroup::CalculateLambda(int p)
{
    // The velocity corrections of the step accumulate into these.
    if (solver->normals)
        solver->normals[p].setZero();
    if (vorticities)
        vorticities[p].setZero();
    if (static_cast<size_t>(p) < vorticityGradients.size())
        vorticityGradients[static_cast<size_t>(p)].setZero();

    const float h = smoothingRadii[p];
    Vector4& terms = particleTerms[static_cast<size_t>(p)];
    const float invMass = terms.w();
    const float s = spiky.W(0.0f, h) * terms.x();
    Vector4& F = fluidData[p];
    F.x() += terms.y();
    // The squared norm of the constraint's gradient: each neighbour's own
    // term (already in w), plus the particle's, which is minus the vector sum
    // of its neighbours' gradients. That sum cancels where the neighbours
    // surround the particle; squaring the sum of their magnitudes instead
    // overstates the norm several-fold in the bulk, and the multiplier,
    // softened as much, leaves a resting column well above its rest
    // density. The kernel's own gradient term stays in as a floor: it keeps
    // the multiplier and the artificial pressure bounded for a particle whose
    // neighbours all sit near the edge of its support.
    F.w() += s * s + gradientSums[static_cast<size_t>(p)].squaredNorm();
    F.z() += s;
    F.x() /= invMass;
    const float C = F.x() / restDensities[p] - 1.0f;
    // Negative pressure is clamped at half the surface tension: without it a
    // particle is never pulled towards its neighbours.
    F.y() = -std::max(C, -0.5f * surfaceTension[p]) / (invMass * F.w() + float_epsilon);
    // The particle's side of the artificial pressure of its pairs, but for
    // the pair's kernel ratio.
    terms.z() = -(0.2f * surfaceTension[p] + 0.001f) / (invMass * F.w());
}

void DensityConstraintGroup::SolveInteraction(const Interaction& it) const
{
    const int a = it.particleA;
    const int b = it.particleB;
    const Vector4& ta = particleTerms[static_cast<size_t>(a)];
    const Vector4& tb = particleTerms[static_cast<size_t>(b)];
    const float w0 = 0.5f * (ta.y() + tb.y());
    const float q = it.avgKernel / w0;
    // Artificial pressure: a small repulsion that grows as the pair closes
    // in, so that particles under negative pressure do not clump in pairs.
    const float corrA = ta.z() * q;
    const float corrB = tb.z() * q;
    const float s = tb.x() * (fluidData[a].y() + corrA) + ta.x() * (fluidData[b].y() + corrB);
    const Vector4 delta = it.direction * (it.avgGradient * s * parameters.SORFactor);
    Vector4* positions = solver->positions;
    positions[a] += delta * ta.w();
    positions[b] -= delta * tb.w();
}

bool DensityConstraintGroup::ArraysBound() const
{
    const void* const arrays[] = {solver->positions, solver->invMasses, smoothingRadii,
                                  restDensities,     surfaceTension,    fluidData};
    const char* const messages[] = {
        "the fluid density solve needs particle positions bound",
        "the fluid density solve needs inverse masses bound",
        "the fluid density solve needs smoothing radii bound (SetParticleSmoothingRadii)",
        "the fluid density solve needs rest densities bound (SetParticleRestDensities)",
        "the fluid density solve needs surface tension bound (SetParticleSurfaceTension)",
        "the fluid density solve needs fluid data bound (SetParticleFluidData)"};
    const char* missing = nullptr;
    for (size_t i = 0; i < sizeof arrays / sizeof arrays[0] && !missing; ++i)
        if (!arrays[i])
            missing = messages[i];
    QUOR_ASSERT(missing == nullptr, missing);
    return missing == nullptr;
}

void DensityConstraintGroup::ClearRange(int first, int last)
{
    const float* invMasses = solver->invMasses;
    for (int p = first; p < last; ++p)
    {
        fluidData[p].setZero();
        gradientSums[static_cast<size_t>(p)].setZero();
        // Read by every pair of the particle: worked out once. Particles
        // that are not fluid (rest density 0, say) are in no pair.
        const float w = invMasses[p];
        const float massPerVolume = w * restDensities[p];
        const float h = smoothingRadii[p];
        particleTerms[static_cast<size_t>(p)] =
            Lanes(massPerVolume > 0.0f ? 1.0f / massPerVolume : 0.0f, poly6.W(0.0f, h), 0.0f, w);
        const float h2 = h * h;
        const float h4 = h2 * h2;
        const float h5 = h4 * h;
        const float h8 = h4 * h4;
        kernelTerms[static_cast<size_t>(p)] = Lanes(h, h2, poly6.norm / (poly6.is2D ? h8 : h8 * h),
                                                    spiky.norm / (spiky.is2D ? h5 : h5 * h));
    }
}

void DensityConstraintGroup::DensitiesRange(int first, int last, float dt)
{
    // Every pair is in exactly one packet, so refreshing it here, just before
    // its densities are summed, refreshes every pair once: the same as a pass
    // over all pairs before the densities, without a second walk over them.
    for (int k = first; k < last; ++k)
    {
        const int end = packetEnds[static_cast<size_t>(k)];
        for (int i = GetFirstInteractionInPacket(k); i < end; ++i)
        {
            Interaction& it = interactions[static_cast<size_t>(i)];
            UpdateInteraction(it);
            UpdateDensities(it, dt);
        }
    }
}

void DensityConstraintGroup::LambdasRange(int first, int last)
{
    bool confined = false;
    for (int i = first; i < last; ++i)
    {
        const int p = activeConstraints[static_cast<size_t>(i)];
        CalculateLambda(p);
        confined = confined || (vorticityConfinement && vorticityConfinement[p] != 0.0f);
    }
    if (confined && !AnyConfinement())
        m_anyConfinement.store(true, std::memory_order_relaxed);
}

void DensityConstraintGroup::SolveRange(int first, int last)
{
    for (int k = first; k < last; ++k)
    {
        const int end = packetEnds[static_cast<size_t>(k)];
        for (int i = GetFirstInteractionInPacket(k); i < end; ++i)
            SolveInteraction(interactions[static_cast<size_t>(i)]);
    }
}

bool DensityConstraintGroup::ReadyToSolve() const
{
    // Without fluid particles there is nothing to solve, whatever is bound.
    if (activeConstraints.empty() && interactions.empty())
        return false;
    return ArraysBound();
}

void DensityConstraintGroup::Apply(float dt)
{
    if (!IsEnabled())
        return;
    // Every pass of an enabled group shows in the profile, with work or not.
    ProfileScope sample(PassSampleName(), 0);
    if (!ReadyToSolve())
        return;
    const int fluidCount = static_cast<int>(activeConstraints.size());

    ClearRange(0, solver->capacity);
    std::shared_ptr<Task> t;

    // The packets of one colour group share no particle (the neighbour search
    // builds them so), so their unguarded read-modify-writes of the density
    // sums, user data and positions cannot race; the groups run one after
    // another.
    const int groups = static_cast<int>(groupEnds.size());
    for (int g = 0; g < groups; ++g)
    {
        const int first = GetFirstPacketInGroup(g);
        const int count = groupEnds[static_cast<size_t>(g)] - first;
        t = ParallelFor([this, first, dt](int begin, int end)
                        { DensitiesRange(first + begin, first + end, dt); },
                        count, "Densities", t, 1);
    }

    t = ParallelFor([this](int begin, int end) { LambdasRange(begin, end); }, fluidCount, "Lambdas", t,
                    kParticleGrain);

    for (int g = 0; g < groups; ++g)
    {
        const int first = GetFirstPacketInGroup(g);
        const int count = groupEnds[static_cast<size_t>(g)] - first;
        t = ParallelFor([this, first](int begin, int end) { SolveRange(first + begin, first + end); }, count,
                        "Solve", t, 1);
    }

    if (t)
        solver->taskManager->Complete(t);
}

namespace
{
// The phases of a team pass, in order; the colour groups' phases are
// numbered from their first.
enum DensityPhase
{
    kClearPhase = 0,
    kDensitiesPhase = 1,
    kLambdasPhase = kDensitiesPhase + DensityConstraintGroup::kTeamColourGroups,
    kSolvePhase = kLambdasPhase + 1,
    kPhaseCount = kSolvePhase + DensityConstraintGroup::kTeamColourGroups,
};
} // namespace

void DensityConstraintGroup::Initialize(float /*dt*/)
{
    // Nothing the solve depends on changes within a step: decided once for
    // all its applications.
    m_anyConfinement.store(false, std::memory_order_relaxed);
    m_teamApply = IsEnabled() && ReadyToSolve() && groupEnds.size() <= static_cast<size_t>(kTeamColourGroups);
    m_solveWhole = IsEnabled() && !m_teamApply && groupEnds.size() > static_cast<size_t>(kTeamColourGroups);
}

int DensityConstraintGroup::PhaseCount(TeamPass pass) const
{
    if (pass == TeamPass::InternalForces)
        return CorrectionPhaseCount();
    return pass == TeamPass::Apply ? kPhaseCount : 0;
}

int DensityConstraintGroup::PhaseItems(TeamPass pass, int phase) const
{
    if (pass == TeamPass::InternalForces)
        return CorrectionPhaseItems(phase);
    if (!m_teamApply)
        return phase == kClearPhase && m_solveWhole ? 1 : 0;
    if (phase == kClearPhase)
        return solver->capacity;
    if (phase == kLambdasPhase)
        return static_cast<int>(activeConstraints.size());
    return GroupInteractionCount(phase < kLambdasPhase ? phase - kDensitiesPhase : phase - kSolvePhase);
}

int DensityConstraintGroup::PhaseAlign(TeamPass pass, int phase) const
{
    if (pass == TeamPass::InternalForces)
        return CorrectionPhaseAlign(phase);
    // Shares of the colour groups are in interactions and run whole packets.
    const bool packets = (phase >= kDensitiesPhase && phase < kLambdasPhase) || phase >= kSolvePhase;
    return packets ? 1 : 16;
}

void DensityConstraintGroup::RunPhase(TeamPass pass, int phase, int first, int last, float dt)
{
    if (pass == TeamPass::InternalForces)
        return RunCorrectionPhase(phase, first, last, dt);
    if (phase == kClearPhase)
    {
        // A hand-made list of more colour groups is solved whole, here (the
        // pass's profile sample is already open).
        if (!m_teamApply)
            return Apply(dt);
        return ClearRange(first, last);
    }
    if (phase == kLambdasPhase)
        return LambdasRange(first, last);
    const int g = phase < kLambdasPhase ? phase - kDensitiesPhase : phase - kSolvePhase;
    int firstPacket = 0, lastPacket = 0;
    PacketsStartingIn(g, first, last, firstPacket, lastPacket);
    if (phase < kLambdasPhase)
        DensitiesRange(firstPacket, lastPacket, dt);
    else
        SolveRange(firstPacket, lastPacket);
}
} // namespace Quor
