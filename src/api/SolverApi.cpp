// Exported functions: solver lifetime, parameters, particle arrays, deformable
// triangles, phase words and stepping.
#include "api/Boundary.h"
#include "api/ObjHandle.h"
#include "solver/Solver.h"
#include "core/Task.h"
#include "core/TaskManager.h"

#include <cmath>
#include <cstdint>
#include <cstring>

using namespace Quor;

namespace
{
inline Solver* AsSolver(QuorSolver* handle)
{
    return reinterpret_cast<Solver*>(handle);
}

// Host arrays of four-float vectors are read with aligned loads.
template <typename T> inline T* Aligned(T* array)
{
    QUOR_ASSERT(reinterpret_cast<std::uintptr_t>(array) % 16 == 0,
                "arrays of four-float vectors and quaternions must be 16-byte aligned");
    return array;
}

// A host array as the solver stores it.
inline Vector4* Convert(QuorVector4* array)
{
    return reinterpret_cast<Vector4*>(Aligned(array));
}
inline Quaternion* Convert(QuorQuaternion* array)
{
    return reinterpret_cast<Quaternion*>(Aligned(array));
}
inline float* Convert(float* array)
{
    return array;
}
inline int* Convert(int32_t* array)
{
    return array;
}

// A step divides by dt (velocities are position changes over dt), so a zero,
// negative, NaN or infinite dt would turn every host array it touches to NaN
// for good. Such a dt starts nothing.
inline bool UsableTimeStep(float dt)
{
    return std::isfinite(dt) && dt > 0.0f;
}

// A box holding the task of a graph that `start` has already set running. If
// building or boxing it fails, whatever part of it runs is waited for, so that
// a NULL result always means that nothing is in flight and the host may change
// the solver at once.
template <typename Start> QuorHandle* BoxStarted(Solver& solver, Start&& start)
{
    try
    {
        return ObjHandle<Task>::Create(start());
    }
    catch (...)
    {
        solver.taskManager->CompleteAll();
        throw;
    }
}
// CollisionDetection and Step: NULL for a NULL solver, a box holding no task
// for an unusable dt, otherwise the box of the started graph.
QuorHandle* StartTimed(QuorSolver* solver, float dt, std::shared_ptr<Task> (Solver::*start)(float))
{
    return Guarded(nullptr,
                   [&]() -> QuorHandle*
                   {
                       Solver* s = AsSolver(solver);
                       if (!s)
                           return nullptr;
                       if (!UsableTimeStep(dt))
                           return ObjHandle<Task>::Create(nullptr);
                       return BoxStarted(*s, [&] { return (s->*start)(dt); });
                   });
}
} // namespace

extern "C"
{

    QUOR_API_ATTR QuorSolver* CreateSolver(int32_t capacity)
    {
        return Guarded(nullptr,
                       [&]() -> QuorSolver*
                       {
                           // operator new of an Eigen-aligned class returns 16-byte aligned
                           // storage; if the constructor throws, the storage is freed before the
                           // exception goes on.
                           try
                           {
                               return reinterpret_cast<QuorSolver*>(new Solver(capacity));
                           }
                           catch (SolverInitializationException* e)
                           {
                               // Raised for a negative capacity, as a pointer the catcher owns.
                               delete e;
                               return nullptr;
                           }
                       });
    }

    QUOR_API_ATTR void DestroySolver(QuorSolver* solver)
    {
        Guarded([&] { delete AsSolver(solver); });
    }

    QUOR_API_ATTR void SetCapacity(QuorSolver* solver, int32_t capacity)
    {
        Guarded(
            [&]
            {
                if (Solver* s = AsSolver(solver))
                    s->SetCapacity(capacity);
            });
    }

    QUOR_API_ATTR void SetSolverParameters(QuorSolver* solver, const SolverParameters* parameters)
    {
        Guarded(
            [&]
            {
                if (Solver* s = AsSolver(solver))
                    std::memcpy(&s->parameters, parameters, sizeof(SolverParameters));
            });
    }

    QUOR_API_ATTR void GetSolverParameters(QuorSolver* solver, SolverParameters* parameters)
    {
        Guarded(
            [&]
            {
                if (Solver* s = AsSolver(solver))
                    std::memcpy(parameters, &s->parameters, sizeof(SolverParameters));
            });
    }

    QUOR_API_ATTR int32_t SetActiveParticles(QuorSolver* solver, const int32_t* indices, int32_t count)
    {
        return Guarded(0,
                       [&]() -> int32_t
                       {
                           Solver* s = AsSolver(solver);
                           // A NULL list activates no particle, whatever the count says.
                           return s ? s->SetActiveParticles(indices, indices ? count : 0) : 0;
                       });
    }

    // Every array setter, from the one list of the solver's host arrays.
#define QUOR_ARRAY_SETTER(Function, Type, Field, Internal)                                                   \
    QUOR_API_ATTR void Function(QuorSolver* solver, Type* array)                                             \
    {                                                                                                        \
        Guarded(                                                                                             \
            [&]                                                                                              \
            {                                                                                                \
                if (Solver* s = AsSolver(solver))                                                            \
                    s->Field = Convert(array);                                                               \
            });                                                                                              \
    }
    QUOR_HOST_PARTICLE_ARRAYS(QUOR_ARRAY_SETTER)
#undef QUOR_ARRAY_SETTER

    QUOR_API_ATTR int32_t GetDeformableTriangleCount(QuorSolver* solver)
    {
        return Guarded(0,
                       [&]() -> int32_t
                       {
                           Solver* s = AsSolver(solver);
                           return s ? s->GetDeformableTriangleCount() : 0;
                       });
    }

    QUOR_API_ATTR void SetDeformableTriangles(QuorSolver* solver, const int32_t* indices, int32_t count,
                                              int32_t offset)
    {
        Guarded(
            [&]
            {
                // A NULL list holds no triangles to write.
                Solver* s = AsSolver(solver);
                if (s && indices)
                    s->SetDeformableTriangles(indices, count, offset);
            });
    }

    QUOR_API_ATTR int32_t RemoveDeformableTriangles(QuorSolver* solver, int32_t count, int32_t offset)
    {
        return Guarded(0,
                       [&]() -> int32_t
                       {
                           Solver* s = AsSolver(solver);
                           return s ? s->RemoveDeformableTriangles(count, offset) : 0;
                       });
    }

    // The phase functions only combine bits; nothing in them can throw.
    QUOR_API_ATTR int32_t MakePhase(int32_t group, int32_t flags)
    {
        return static_cast<int32_t>((static_cast<uint32_t>(group) & 0x00FFFFFFu) |
                                    static_cast<uint32_t>(flags));
    }

    QUOR_API_ATTR int32_t GetGroupFromPhase(int32_t phase)
    {
        return static_cast<int32_t>(static_cast<uint32_t>(phase) & 0x00FFFFFFu);
    }

    QUOR_API_ATTR int32_t GetFlagsFromPhase(int32_t phase)
    {
        return static_cast<int32_t>(static_cast<uint32_t>(phase) & 0xFF000000u);
    }

    QUOR_API_ATTR QuorHandle* CollisionDetection(QuorSolver* solver, float dt)
    {
        return StartTimed(solver, dt, &Solver::CollisionDetection);
    }

    QUOR_API_ATTR QuorHandle* Step(QuorSolver* solver, float dt)
    {
        return StartTimed(solver, dt, &Solver::Step);
    }

    QUOR_API_ATTR void ResetForces(QuorSolver* solver)
    {
        Guarded(
            [&]
            {
                if (Solver* s = AsSolver(solver))
                    s->ResetForces();
            });
    }

} // extern "C"
