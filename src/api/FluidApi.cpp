// Exported functions: the per-particle fluid arrays of a solver's density group.
#include "api/Boundary.h"
#include "core/Assert.h"
#include "particles/DensityConstraintGroup.h"
#include "solver/Solver.h"

#include <cstdint>

using namespace Quor;

namespace
{
// Reinterprets the handle as the solver's address without any check of what it points to. Null
// stays null, and the functions below test for it.
inline Solver* AsSolver(QuorSolver* handle)
{
    return reinterpret_cast<Solver*>(handle);
}

// Arrays of four-float vectors are read with aligned loads.
inline Vector4* Convert(QuorVector4* array)
{
    // A null array passes this test, since 0 % 16 is 0, and so reaches the density group as null.
    // An address ending in hexadecimal 8 leaves a remainder of 8 and fails.
    QUOR_ASSERT(reinterpret_cast<std::uintptr_t>(array) % 16 == 0,
                "arrays of four-float vectors must be 16-byte aligned");
    return reinterpret_cast<Vector4*>(array);
}
// Plain floats need no cast and no 16-byte alignment. This overload exists so that the setter
// macro can call Convert on either element type and let the compiler choose.
inline float* Convert(float* array)
{
    return array;
}
} // namespace

extern "C"
{
    // Every fluid array setter but drag and pressure, from the one list.
#define QUOR_FLUID_SETTER(Function, Type, Field, Internal)                                                   \
    QUOR_API_ATTR void Function(QuorSolver* solver, Type* array)                                             \
    {                                                                                                        \
        Guarded(                                                                                             \
            [&]                                                                                              \
            {                                                                                                \
                if (Solver* s = AsSolver(solver))                                                            \
                    s->GetDensityGroup().Field = Convert(array);                                             \
            });                                                                                              \
    }
    // Expands to one exported function per list entry, each assigning its array to the named field
    // of the density group. What is handed over is the array's address, not a copy of its
    // contents, so the host must keep the memory valid for as long as the solver uses it.
    QUOR_FLUID_PARTICLE_ARRAYS(QUOR_FLUID_SETTER)
#undef QUOR_FLUID_SETTER

    QUOR_API_ATTR void SetParticleAtmosphericDragPressure(QuorSolver* solver, float* drag, float* pressure)
    {
        Guarded(
            [&]
            {
                if (Solver* s = AsSolver(solver))
                {
                    // Two arrays arrive in one call, which the one-array macro cannot express.
                    // Both are replaced together, so passing null for one also overwrites the
                    // pointer set earlier.
                    DensityConstraintGroup& density = s->GetDensityGroup();
                    density.atmosphericDrag = drag;
                    density.atmosphericPressure = pressure;
                }
            });
    }
}

extern "C"
{
    QUOR_API_ATTR void InterpolateDiffuseParticles(QuorSolver* solver, const QuorVector4* properties,
                                                   const QuorVector4* diffusePositions,
                                                   QuorVector4* propertiesOut, int32_t* neighbourCounts,
                                                   int32_t count)
    {
        Guarded(
            [&]
            {
                Solver* s = AsSolver(solver);
                if (!s)
                    return;
                // Checks the three vector arrays; neighbourCounts holds plain 32-bit integers and
                // needs no such alignment. The void cast below keeps the lambda from being
                // reported as unused in a build where the assert expands to nothing.
                auto aligned = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 16 == 0; };
                QUOR_ASSERT(aligned(properties) && aligned(diffusePositions) && aligned(propertiesOut),
                            "arrays of four-float vectors must be 16-byte aligned");
                (void)aligned;
                // The casts keep the direction of each array visible: properties and positions go
                // in as const, while propertiesOut and neighbourCounts are writable.
                s->InterpolateDiffuseParticles(reinterpret_cast<const Vector4*>(properties),
                                               reinterpret_cast<const Vector4*>(diffusePositions),
                                               reinterpret_cast<Vector4*>(propertiesOut), neighbourCounts,
                                               count);
            });
    }
}
