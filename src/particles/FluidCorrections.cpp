// What the fluid does besides keeping its density: the velocity corrections of
// position-based fluids (Macklin and Mueller 2013: XSPH viscosity, vorticity
// confinement after Fedkiw et al. 2001, and atmospheric drag and pressure at
// the surface), the smoothed positions and anisotropic ellipsoids drawn for
// rendering (Yu and Turk 2013), and the advection of diffuse particles through
// the particle grid.
#include "particles/FluidCorrections.h"

#include "core/Assert.h"
#include "core/Profiler.h"
#include "core/TaskManager.h"
#include "math/MathUtils.h"
#include "particles/DensityConstraintGroup.h"
#include "particles/ParticleGrid.h"
#include "solver/Solver.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace Quor
{
namespace
{
// Fluid particles (and diffuse particles) per share of the per-particle
// passes. The packet passes take one packet per share, as the density solve.
constexpr int kParticleGrain = 64;

// One parallel loop per colour group over its packets, each chained after the
// one before (starting after `t`), calling body(interaction) for every
// interaction of every packet in order. Packets of one group share no
// particle, so the bodies may read-modify-write both particles of a pair
// without a lock; the groups run one after another.
template <typename Body>
std::shared_ptr<Task> ForEachPacket(DensityConstraintGroup& group, const char* name, std::shared_ptr<Task> t,
                                    Body body)
{
    const int groups = static_cast<int>(group.groupEnds.size());
    for (int g = 0; g < groups; ++g)
    {
        const int first = group.GetFirstPacketInGroup(g);
        const int count = group.groupEnds[static_cast<size_t>(g)] - first;
        t = ParallelFor(
            [&group, first, body](int begin, int end)
            {
                for (int k = first + begin; k < first + end; ++k)
                {
                    const int last = group.packetEnds[static_cast<size_t>(k)];
                    for (int i = group.GetFirstInteractionInPacket(k); i < last; ++i)
                        body(group.interactions[static_cast<size_t>(i)]);
                }
            },
            count, name, t, 1);
    }
    return t;
}

// A loop over the group's fluid particles, after `t`.
template <typename Body>
std::shared_ptr<Task> ForEachFluidParticle(DensityConstraintGroup& group, const char* name,
                                           const std::shared_ptr<Task>& t, Body body)
{
    return ParallelFor(
        [&group, body](int begin, int end)
        {
            for (int i = begin; i < end; ++i)
                body(group.activeConstraints[static_cast<size_t>(i)]);
        },
        static_cast<int>(group.activeConstraints.size()), name, t, kParticleGrain);
}

// The rest volume 1 / (m^-1 rho0) of particle p.
inline float RestVolume(const float* invMasses, const float* restDensities, int p)
{
    return 1.0f / (invMasses[p] * restDensities[p]);
}

void CompleteChain(Solver& solver, const std::shared_ptr<Task>& t)
{
    if (t)
        solver.taskManager->Complete(t);
}

} // namespace

void EllipsoidFromCovariance(const Matrix3& covariance, float radius, float scale, float maxAnisotropy,
                             Vector4* outAxes)
{
    Vector3 values;
    Matrix3 vectors;
    EigenSolve(covariance, values, vectors);
    const float largest = values[0];
    // Written so that a NaN largest value also lands here.
    if (!(largest > kIsotropicCovarianceFraction * radius * radius))
    {
        SphereAxes(radius * scale, outAxes);
        return;
    }
    const float shortest = largest / maxAnisotropy;
    for (int i = 0; i < 3; ++i)
    {
        const float sigma = std::max(values[i], shortest) / largest * radius * scale;
        outAxes[i] = Vector4(vectors(0, i), vectors(1, i), vectors(2, i), sigma);
    }
}

bool DensityConstraintGroup::ReadyToCorrect() const
{
    return IsEnabled() && CorrectsVelocities() && ArraysBound() && solver->velocities != nullptr;
}

void DensityConstraintGroup::CorrectPairVelocities(Interaction& it)
{
    // XSPH viscosity, the vorticity (the curl of the velocity field) and the
    // surface normal (the gradient of the colour field, scaled by the
    // smoothing radius so that it is about unit length at the surface).
    const Vector4* const positions = solver->positions;
    Vector4* const velocities = solver->velocities;
    Vector4* const normals = solver->normals;
    const float* const invMasses = solver->invMasses;
    const int a = it.particleA;
    const int b = it.particleB;
    const Vector4 d = (positions[a] - positions[b]).cwiseProduct(solver->dimensionMask);
    it.direction = d / (d.norm() + float_epsilon);
    const Vector4 gradient = it.direction * it.avgGradient;
    const float va = RestVolume(invMasses, restDensities, a);
    const float vb = RestVolume(invMasses, restDensities, b);
    const Vector4 dv = velocities[b] - velocities[a];
    if (viscosities)
    {
        const float nu = std::min(viscosities[a], viscosities[b]) * it.avgKernel;
        velocities[a] += dv * (nu * vb);
        velocities[b] -= dv * (nu * va);
    }
    if (vorticities)
    {
        // The curl is the sum over b of V(b) (v_b - v_a) x grad_b W: the
        // gradient of the pair is taken at b, where it is minus the one at a.
        // With the gradient at a the vorticity would come out reversed, and
        // confinement along it would brake a swirl instead of keeping it up.
        const Vector4 omega = Cross3(gradient, dv);
        vorticities[a] += omega * vb;
        vorticities[b] += omega * va;
    }
    if (normals)
    {
        const float h = 0.5f * (smoothingRadii[a] + smoothingRadii[b]);
        normals[a] += gradient * (h / invMasses[b] / fluidData[b].x());
        normals[b] -= gradient * (h / invMasses[a] / fluidData[a].x());
    }
}

void DensityConstraintGroup::GatherVorticityGradient(const Interaction& it)
{
    // Each particle's own vorticity magnitude weights the kernel gradient:
    // at the rim of a swirl the sum points into it.
    const float* const invMasses = solver->invMasses;
    const int a = it.particleA;
    const int b = it.particleB;
    const Vector4 gradient = it.direction * it.avgGradient;
    vorticityGradients[static_cast<size_t>(a)] +=
        gradient * (vorticities[a].norm() * RestVolume(invMasses, restDensities, b));
    vorticityGradients[static_cast<size_t>(b)] -=
        gradient * (vorticities[b].norm() * RestVolume(invMasses, restDensities, a));
}

void DensityConstraintGroup::CorrectParticleVelocity(int p, float dt)
{
    Vector4* const velocities = solver->velocities;
    const Vector4* const normals = solver->normals;
    const Vector4* const winds = solver->winds;
    Vector4 change = Vector4::Zero();
    if (atmosphericDrag)
    {
        // Only particles short of their rest density, that is near the
        // surface, feel the air.
        const float shortfall = std::max(0.0f, 1.0f - fluidData[p].x() / restDensities[p]);
        const Vector4 relative = winds ? Vector4(velocities[p] - winds[p]) : velocities[p];
        change -= relative * (atmosphericDrag[p] * shortfall * dt);
    }
    if (atmosphericPressure && normals)
        change += normals[p] * (atmosphericPressure[p] * dt);
    // A confinement of 0 adds nothing (not even a NaN from a vorticity of
    // none): its gradients are then not gathered.
    if (vorticities && vorticityConfinement && vorticityConfinement[p] != 0.0f)
    {
        Vector4 eta = vorticityGradients[static_cast<size_t>(p)];
        const float length2 = eta.squaredNorm();
        if (length2 > 0.0f)
            eta /= std::sqrt(length2);
        change += Cross3(eta, vorticities[p]) * (vorticityConfinement[p] * dt);
    }
    // Kept in the simulated dimensions: a wind with a z component must not
    // push planar fluid out of its plane.
    velocities[p] += change.cwiseProduct(solver->dimensionMask);
}

void DensityConstraintGroup::ApplyVelocityCorrections(float dt)
{
    if (!ReadyToCorrect())
        return;
    // Called on its own, after the host may have changed the coefficients
    // since the solve: looked up here rather than taken from the solve.
    bool confined = false;
    for (size_t i = 0; vorticityConfinement && i < activeConstraints.size() && !confined; ++i)
        confined = vorticityConfinement[activeConstraints[i]] != 0.0f;
    m_anyConfinement.store(confined, std::memory_order_relaxed);
    std::shared_ptr<Task> t = ForEachPacket(*this, "VelCorrection1", nullptr,
                                            [this](Interaction& it) { CorrectPairVelocities(it); });
    if (vorticities && AnyConfinement())
        t = ForEachPacket(*this, "VelCorrection2", t,
                          [this](const Interaction& it) { GatherVorticityGradient(it); });
    t = ForEachFluidParticle(*this, "VelCorrection3", t,
                             [this, dt](int p) { CorrectParticleVelocity(p, dt); });
    CompleteChain(*solver, t);
}

int DensityConstraintGroup::CorrectionPhaseItems(int phase) const
{
    if (!ReadyToCorrect())
        return 0;
    const int groups = static_cast<int>(groupEnds.size());
    if (groups > kTeamColourGroups)
        return phase == 0 ? 1 : 0;
    if (phase == 2 * kTeamColourGroups)
        return static_cast<int>(activeConstraints.size());
    const int g = phase % kTeamColourGroups;
    if (g >= groups || (phase >= kTeamColourGroups && !(vorticities && AnyConfinement())))
        return 0;
    return GroupInteractionCount(g);
}

void DensityConstraintGroup::RunCorrectionPhase(int phase, int first, int last, float dt)
{
    if (groupEnds.size() > static_cast<size_t>(kTeamColourGroups))
        return ApplyVelocityCorrections(dt);
    if (phase == 2 * kTeamColourGroups)
    {
        for (int i = first; i < last; ++i)
            CorrectParticleVelocity(activeConstraints[static_cast<size_t>(i)], dt);
        return;
    }
    // The packets of colour group g that begin in its interactions
    // [first, last); the packets of a group share no particle.
    const int g = phase % kTeamColourGroups;
    int firstPacket = 0, lastPacket = 0;
    PacketsStartingIn(g, first, last, firstPacket, lastPacket);
    for (int k = firstPacket; k < lastPacket; ++k)
    {
        const int end = packetEnds[static_cast<size_t>(k)];
        for (int i = GetFirstInteractionInPacket(k); i < end; ++i)
        {
            Interaction& it = interactions[static_cast<size_t>(i)];
            if (phase < kTeamColourGroups)
                CorrectPairVelocities(it);
            else
                GatherVorticityGradient(it);
        }
    }
}

void DensityConstraintGroup::LaplacianSmoothing()
{
    if (activeConstraints.empty())
        return;
    Vector4* const renderable = solver->renderablePositions;
    Vector4* const anisotropies = solver->anisotropies;
    // A host that draws no ellipsoids need not bind them.
    if (!renderable || !anisotropies)
        return;
    const Vector4* const radii = solver->principalRadii;
    QUOR_ASSERT(
        radii && smoothingRadii,
        "fluid anisotropy needs principal radii and smoothing radii bound (SetParticlePrincipalRadii, "
        "SetParticleSmoothingRadii)");
    if (!radii || !smoothingRadii)
        return;

    // Renderable positions are in the frame's scaled units, the radii in
    // simulation units.
    const Vector4& frameScale = solver->currentFrame.scale;
    const float k = std::fabs(std::max({frameScale.x(), frameScale.y(), frameScale.z()})) + float_epsilon;
    const float maxAnisotropy = solver->parameters.maxAnisotropy;

    if (!IsEnabled() || !(maxAnisotropy > 1.0f))
    {
        CompleteChain(*solver, ForEachFluidParticle(*this, "Laplacian", nullptr,
                                                    [radii, anisotropies, k](int p) {
                                                        SphereAxes(radii[p].x() * k,
                                                                   anisotropies + 3 * static_cast<size_t>(p));
                                                    }));
        return;
    }

    const Vector4 mask = solver->dimensionMask;
    const float inverseK = 1.0f / k;

    // Pass 1: the kernel-weighted sum of the neighbours' positions, the weight
    // sum in w. The particle itself does not take part.
    std::shared_ptr<Task> t = ForEachPacket(
        *this, "Laplacian", nullptr,
        [this, renderable, mask, inverseK](Interaction& it)
        {
            const int a = it.particleA;
            const int b = it.particleB;
            const float r = ((renderable[a] - renderable[b]).cwiseProduct(mask) * inverseK).norm();
            const float w = 0.5f * (poly6.W(r, smoothingRadii[a]) + poly6.W(r, smoothingRadii[b]));
            it.avgKernel = w;
            Vector4 pa = renderable[a];
            Vector4 pb = renderable[b];
            pa.w() = 1.0f;
            pb.w() = 1.0f;
            smoothedPositions[static_cast<size_t>(a)] += pb * w;
            smoothedPositions[static_cast<size_t>(b)] += pa * w;
        });

    // The weight sum stays in w until the ellipsoids are made, so that the
    // covariance can be divided by it there and compared with the radius;
    // what is drawn has w = 1, as a division of all four lanes would give.
    t = ForEachFluidParticle(*this, "Average", t,
                             [this, renderable](int p)
                             {
                                 Vector4& s = smoothedPositions[static_cast<size_t>(p)];
                                 const float weight = s.w();
                                 if (weight > 0.0f)
                                 {
                                     s /= weight;
                                     s.w() = weight;
                                 }
                                 else
                                 {
                                     s = renderable[p];
                                 }
                             });

    // Pass 3: the weighted covariance of the neighbours around the smoothed
    // position.
    t = ForEachPacket(
        *this, "Anisotropy", t,
        [this, renderable, mask, inverseK](const Interaction& it)
        {
            const size_t a = static_cast<size_t>(it.particleA);
            const size_t b = static_cast<size_t>(it.particleB);
            const Vector3 u =
                ((renderable[b] - smoothedPositions[a]).cwiseProduct(mask) * inverseK).head<3>();
            const Vector3 v =
                ((renderable[a] - smoothedPositions[b]).cwiseProduct(mask) * inverseK).head<3>();
            covariances[a] += it.avgKernel * (u * u.transpose());
            covariances[b] += it.avgKernel * (v * v.transpose());
        });

    t = ForEachFluidParticle(*this, "SVD", t,
                             [this, renderable, anisotropies, radii, k, maxAnisotropy](int p)
                             {
                                 const size_t i = static_cast<size_t>(p);
                                 Vector4* axes = anisotropies + 3 * i;
                                 const float r = radii[p].x();
                                 const float weight = smoothedPositions[i].w();
                                 if (weight > 0.0f)
                                 {
                                     EllipsoidFromCovariance(covariances[i] / weight, r, k, maxAnisotropy,
                                                             axes);
                                     smoothedPositions[i].w() = 1.0f;
                                 }
                                 else
                                 {
                                     SphereAxes(r * k / maxAnisotropy, axes);
                                 }
                                 renderable[p] = smoothedPositions[i];
                                 covariances[i].setZero();
                                 smoothedPositions[i].setZero();
                             });

    CompleteChain(*solver, t);
}

void DensityConstraintGroup::InterpolateDiffuseParticles(const ParticleGrid& grid, const Vector4* positions,
                                                         const Vector4* properties,
                                                         const Vector4* diffusePositions,
                                                         Vector4* propertiesOut, int* neighbourCounts,
                                                         int count) const
{
    if (!properties || !diffusePositions || !propertiesOut || !neighbourCounts || count <= 0)
        return;
    const Vector4 mask = solver->dimensionMask;
    const int corners = solver->parameters.mode == 1 ? 4 : 8;
    // Without positions the grid holds no particle.
    const bool searchable = positions != nullptr;

    auto body = [&](int begin, int end)
    {
        for (int i = begin; i < end; ++i)
        {
            const Vector4 x = diffusePositions[i];
            Vector4 sum = Vector4::Zero();
            int found = 0;
            float total = 0.0f;
            for (const auto& level : grid.levelPopulation)
            {
                if (!searchable)
                    break;
                const int L = level.first;
                const float s = ParticleGrid::CellSizeOfLevel(L);
                const Vector4 cell = (x / s).cwiseProduct(mask);
                int64_t c[3];
                int sign[3];
                for (int axis = 0; axis < 3; ++axis)
                {
                    c[axis] = FloorToCell(cell[axis]);
                    const float q = x[axis] - (static_cast<float>(c[axis]) * s + 0.5f * s);
                    // The block of cells nearest to x reaches to the side x is
                    // on. On the centre plane both sides are as near; taking
                    // the upper one (as just above the plane) keeps the block
                    // at eight distinct cells, where a zero sign would visit
                    // the particle's own cell twice and count its particles
                    // double.
                    sign[axis] = q < 0.0f ? -1 : 1;
                }
                for (int o = 0; o < corners; ++o)
                {
                    int64_t key[3];
                    bool inRange = true;
                    for (int axis = 0; axis < 3; ++axis)
                    {
                        key[axis] = c[axis] + sign[axis] * cornerOffsets[o][axis];
                        inRange = inRange && key[axis] >= INT32_MIN && key[axis] <= INT32_MAX;
                    }
                    if (!inRange)
                        continue;
                    const ParticleGrid::Cell* cellFound =
                        grid.FindCell(CellIndex{static_cast<int32_t>(key[0]), static_cast<int32_t>(key[1]),
                                                static_cast<int32_t>(key[2]), L});
                    if (!cellFound)
                        continue;
                    for (const int j : cellFound->items)
                    {
                        const float r = (positions[j] - x).cwiseProduct(mask).norm();
                        if (r <= s)
                        {
                            const float w = poly6.W(r, s);
                            total += w;
                            sum += properties[j] * w;
                            ++found;
                        }
                    }
                }
            }
            if (total > 0.0f)
                sum /= total;
            propertiesOut[i] = sum;
            neighbourCounts[i] = found;
        }
    };
    CompleteChain(*solver, ParallelFor(body, count, "DiffuseAdvection", nullptr, kParticleGrain));
}
} // namespace Quor
