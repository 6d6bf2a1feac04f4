// Quantities derived from the particles' shapes: the bounds of the active
// particles, the principal axes used to render particles as ellipsoids, and
// the inverse inertia tensors of particles treated as solid ellipsoids.
#include "solver/Solver.h"

#include "core/TaskManager.h"

#include <algorithm>
#include <cmath>

namespace Quor
{
namespace
{
constexpr int kParticleGrain = 64;
constexpr int kReductionArity = 4;
} // namespace

void Solver::UpdateBounds(const std::shared_ptr<Task>& after)
{
    const int n = ActiveCount();
    QUOR_ASSERT(n == 0 || (renderablePositions && principalRadii),
                "bounds need renderable positions and principal radii bound");

    // One box per grain-sized range of the active list. The list is kept between
    // calls; assign() reuses its storage, so repeated queries allocate nothing
    // once it has grown to the largest size needed.
    const int chunks = static_cast<int>(std::ceil(static_cast<float>(n) * (1.0f / kParticleGrain)));
    m_boundsChunks.assign(static_cast<size_t>(chunks), Bounds());

    // Each range starts at a multiple of the grain and writes only its own
    // entry, so the ranges need no lock.
    auto accumulate = [this](int begin, int end)
    {
        Bounds& entry = m_boundsChunks[static_cast<size_t>(begin / kParticleGrain)];
        Vector4 lo = entry.min;
        Vector4 hi = entry.max;
        for (int i = begin; i < end; ++i)
        {
            const int p = activeParticles[static_cast<size_t>(i)];
            const Vector4 extent = Vector4::Constant(principalRadii[p].x());
            const Vector4& q = renderablePositions[p];
            lo = lo.cwiseMin(q - extent);
            hi = hi.cwiseMax(q + extent);
        }
        entry.min = lo;
        entry.max = hi;
    };
    const std::shared_ptr<Task> task = ParallelFor(accumulate, n, "AccumulateBounds", after, kParticleGrain);
    taskManager->Complete(BoundsReduction(m_boundsChunks, task));

    bounds = m_boundsChunks.empty() ? Bounds() : m_boundsChunks.front();
}

std::shared_ptr<Task> BoundsReduction(AlignedVector<Bounds>& bounds, const std::shared_ptr<Task>& after)
{
    int count = static_cast<int>(bounds.size());
    int stride = 1;
    std::shared_ptr<Task> result = after;
    // Each level folds groups of four survivors into the first of the group; the
    // survivors of level k sit at multiples of 4^k. Levels are chained, and each
    // range of a level writes only its own first entry.
    while (count > 1)
    {
        Bounds* entries = bounds.data();
        auto merge = [entries, stride](int begin, int end)
        {
            Bounds& target = entries[static_cast<size_t>(begin) * static_cast<size_t>(stride)];
            for (int k = begin + 1; k < end; ++k)
            {
                const Bounds& source = entries[static_cast<size_t>(k) * static_cast<size_t>(stride)];
                target.min = target.min.cwiseMin(source.min);
                target.max = target.max.cwiseMax(source.max);
            }
        };
        result = ParallelFor(merge, count, "ReduceBounds", result, kReductionArity);
        count = static_cast<int>(std::ceil(static_cast<float>(count) * 0.25f));
        stride *= kReductionArity;
    }
    return result;
}

std::shared_ptr<Task> Solver::UpdatePrincipalAxes()
{
    // A host that does not render particles as ellipsoids need not bind the
    // anisotropy array; there is then nothing to write.
    if (!anisotropies)
        return nullptr;
    QUOR_ASSERT(ActiveCount() == 0 || (phases && renderableOrientations && principalRadii),
                "principal axes need phases, renderable orientations and principal radii bound");

    auto body = [this](int begin, int end)
    {
        for (int i = begin; i < end; ++i)
        {
            const int p = activeParticles[static_cast<size_t>(i)];
            // Fluid particles get their anisotropy from the density solver.
            if (phases[p] & QuorPhaseFluid)
                continue;
            const Matrix3 R = renderableOrientations[p].toRotationMatrix();
            const Vector4& radii = principalRadii[p];
            Vector4* axes = anisotropies + 3 * static_cast<size_t>(p);
            for (int k = 0; k < 3; ++k)
                axes[k] = Vector4(R(0, k), R(1, k), R(2, k), radii[k]);
        }
    };
    return ParallelFor(body, ActiveCount(), "UpdatePrincipalAxes", nullptr, kParticleGrain);
}

void Solver::RecalculateInertiaTensors()
{
    if (!inverseInertiaTensors || !principalRadii || !invRotationalMasses)
        return;
    // Solid ellipsoid with semi-axes (x, y, z): I = m/5 · (y² + z², x² + z², x² + y²).
    // The epsilon keeps a zero-size particle's inverse inertia large but finite.
    for (int i = 0; i < capacity; ++i)
    {
        const Vector4& r = principalRadii[i];
        const float x2 = r.x() * r.x();
        const float y2 = r.y() * r.y();
        const float z2 = r.z() * r.z();
        const Vector4 inverseDiagonal(1.0f / std::max(y2 + z2, float_epsilon),
                                      1.0f / std::max(x2 + z2, float_epsilon),
                                      1.0f / std::max(x2 + y2, float_epsilon), 0.0f);
        inverseInertiaTensors[i] = (5.0f * invRotationalMasses[i]) * inverseDiagonal;
    }
}
} // namespace Quor
