// Exported functions: reference frames, render interpolation, bounds and inertia.
#include "api/Boundary.h"
#include "solver/Solver.h"

#include <cstdint>
#include <cstring>

using namespace Quor;

namespace
{
// The handle is the solver's address itself, so the cast checks nothing and null stays null for
// the callers to test.
inline Solver* AsSolver(QuorSolver* handle)
{
    return reinterpret_cast<Solver*>(handle);
}

// The frame pose arrives as three loose four-float values that may sit anywhere
// in the host's memory, so they are copied rather than read through an aligned
// vector type.
inline Vector4 LoadVector(const QuorVector4* v)
{
    // A byte copy works at any address, whereas reading through a Vector4 pointer could use an
    // aligned load and fault on a host value that is not on a 16-byte boundary.
    Vector4 out;
    std::memcpy(out.data(), v, sizeof(float) * 4);
    return out;
}

inline Quaternion LoadQuaternion(const QuorQuaternion* q)
{
    // Both store (x, y, z, w).
    Quaternion out;
    // Copies into the coefficients instead of using Eigen's four-number constructor, which takes w
    // first. The identity, stored as (0, 0, 0, 1), therefore ends up with w = 1.
    std::memcpy(out.coeffs().data(), q, sizeof(float) * 4);
    return out;
}

// Host arrays of four-float vectors are read with aligned loads.
template <typename T> inline T* Aligned(T* array)
{
    // Only asserts and returns the pointer unchanged; it does not move or copy misaligned data.
    // Null passes, because 0 is a multiple of 16.
    QUOR_ASSERT(reinterpret_cast<std::uintptr_t>(array) % 16 == 0,
                "arrays of four-float vectors and quaternions must be 16-byte aligned");
    return array;
}
} // namespace

extern "C"
{

    QUOR_API_ATTR void InitializeFrame(QuorSolver* solver, const QuorVector4* position,
                                       const QuorVector4* scale, const QuorQuaternion* rotation)
    {
        Guarded(
            [&]
            {
                // The pose is loaded only once the solver is known to exist, so a null solver
                // returns without reading the three pointers.
                if (Solver* s = AsSolver(solver))
                    s->InitializeFrame(LoadVector(position), LoadVector(scale), LoadQuaternion(rotation));
            });
    }

    // Takes the same pose as InitializeFrame plus the time step dt, which the solver receives
    // unchanged.
    QUOR_API_ATTR void UpdateFrame(QuorSolver* solver, const QuorVector4* position, const QuorVector4* scale,
                                   const QuorQuaternion* rotation, float dt)
    {
        Guarded(
            [&]
            {
                if (Solver* s = AsSolver(solver))
                    s->UpdateFrame(LoadVector(position), LoadVector(scale), LoadQuaternion(rotation), dt);
            });
    }

    QUOR_API_ATTR void ApplyFrame(QuorSolver* solver, float worldLinearInertiaScale,
                                  float worldAngularInertiaScale, float linearInertiaScale,
                                  float angularInertiaScale, float dt)
    {
        Guarded(
            [&]
            {
                // All five arguments are floats, so a swapped pair would compile silently. The
                // order is world linear, world angular, linear, angular, then the time step.
                if (Solver* s = AsSolver(solver))
                    s->ApplyFrame(worldLinearInertiaScale, worldAngularInertiaScale, linearInertiaScale,
                                  angularInertiaScale, dt);
            });
    }

    QUOR_API_ATTR void ApplyPositionInterpolation(QuorSolver* solver, QuorVector4* startPositions,
                                                  QuorQuaternion* startOrientations, float stepTime,
                                                  float accumulatedTime)
    {
        Guarded(
            [&]
            {
                // The host's start arrays are cast to const, so the solver reads them as input.
                // Both are used in place, which is why they must be aligned, unlike the loose pose
                // values above.
                if (Solver* s = AsSolver(solver))
                    s->ApplyPositionInterpolation(
                        reinterpret_cast<const Vector4*>(Aligned(startPositions)),
                        reinterpret_cast<const Quaternion*>(Aligned(startOrientations)), stepTime,
                        accumulatedTime);
            });
    }

    QUOR_API_ATTR void GetBounds(QuorSolver* solver, float* min, float* max)
    {
        Guarded(
            [&]
            {
                Solver* s = AsSolver(solver);
                if (!s)
                    return;
                // The bounds are refreshed before they are read, so the host does not get those of
                // an earlier state. With a null solver, min and max are left untouched.
                s->UpdateBounds(nullptr);
                // Copies x, y and z only, so the host needs room for three floats in each output,
                // with no alignment requirement.
                std::memcpy(min, s->bounds.min.data(), sizeof(float) * 3);
                std::memcpy(max, s->bounds.max.data(), sizeof(float) * 3);
            });
    }

    QUOR_API_ATTR void RecalculateInertiaTensors(QuorSolver* solver)
    {
        Guarded(
            [&]
            {
                if (Solver* s = AsSolver(solver))
                    s->RecalculateInertiaTensors();
            });
    }

} // extern "C"
