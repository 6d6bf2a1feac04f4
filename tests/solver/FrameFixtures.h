#pragma once
// Host-side particle arrays for the frame, interpolation and bounds tests: the
// arrays a host would allocate (aligned, `capacity` elements), bound straight
// into a solver's fields.
#include "math/MathTypes.h"
#include "solver/Profiler.h"
#include "solver/Solver.h"
#include "solver/TaskManager.h"

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace QuorTest
{
using Quor::AlignedVector;
using Quor::Quaternion;
using Quor::Vector4;

struct FrameParticles
{
    explicit FrameParticles(int n)
        : positions(n, Vector4::Zero()), velocities(n, Vector4::Zero()),
          renderablePositions(n, Vector4::Zero()), principalRadii(n, Vector4::Zero()),
          normals(n, Vector4::Zero()), anisotropies(3 * n, Vector4::Zero()),
          inverseInertiaTensors(n, Vector4::Zero()), orientations(n, Quaternion::Identity()),
          renderableOrientations(n, Quaternion::Identity()), invMasses(n, 1.0f), invRotationalMasses(n, 1.0f),
          phases(n, 0)
    {
    }

    // Binds every array; tests that need an unbound one reset the field afterwards.
    void Bind(Quor::Solver& solver)
    {
        solver.positions = positions.data();
        solver.velocities = velocities.data();
        solver.renderablePositions = renderablePositions.data();
        solver.principalRadii = principalRadii.data();
        solver.normals = normals.data();
        solver.anisotropies = anisotropies.data();
        solver.inverseInertiaTensors = inverseInertiaTensors.data();
        solver.orientations = orientations.data();
        solver.renderableOrientations = renderableOrientations.data();
        solver.invMasses = invMasses.data();
        solver.invRotationalMasses = invRotationalMasses.data();
        solver.phases = phases.data();
    }

    AlignedVector<Vector4> positions;
    AlignedVector<Vector4> velocities;
    AlignedVector<Vector4> renderablePositions;
    AlignedVector<Vector4> principalRadii;
    AlignedVector<Vector4> normals;
    AlignedVector<Vector4> anisotropies;
    AlignedVector<Vector4> inverseInertiaTensors;
    AlignedVector<Quaternion> orientations;
    AlignedVector<Quaternion> renderableOrientations;
    std::vector<float> invMasses;
    std::vector<float> invRotationalMasses;
    std::vector<int> phases;
};

// Makes particles 0 .. count - 1 active.
inline void ActivateFirst(Quor::Solver& solver, int count)
{
    std::vector<int> indices(static_cast<size_t>(count));
    std::iota(indices.begin(), indices.end(), 0);
    solver.SetActiveParticles(indices.data(), count);
}

// While it lives, a newly created worker pool has no workers, so that every
// task runs on the test's thread and the profiler can be read while no other
// thread records into it. Active() is false when a pool with workers was
// already alive; tests then skip what needs the quiet profiler.
class SingleThreadedPool
{
public:
    SingleThreadedPool()
    {
        Quor::SetWorkerCountOverride(0);
        manager = Quor::TaskManager::GetInstance();
    }
    ~SingleThreadedPool()
    {
        manager.reset();
        Quor::SetWorkerCountOverride(-1);
    }
    SingleThreadedPool(const SingleThreadedPool&) = delete;
    SingleThreadedPool& operator=(const SingleThreadedPool&) = delete;

    bool Active() const { return manager->WorkerCount() == 0; }

private:
    std::shared_ptr<Quor::TaskManager> manager;
};

// Records profiler samples for the lifetime of the scope and counts them by name.
class ProfilerCapture
{
public:
    ProfilerCapture()
    {
        Quor::GetProfiler().Clear();
        Quor::GetProfiler().SetEnabled(true);
    }
    ~ProfilerCapture() { Quor::GetProfiler().SetEnabled(false); }
    ProfilerCapture(const ProfilerCapture&) = delete;
    ProfilerCapture& operator=(const ProfilerCapture&) = delete;

    int Count(const std::string& name)
    {
        Quor::Profiler& profiler = Quor::GetProfiler();
        std::vector<ProfileInfo> infos(static_cast<size_t>(profiler.GetInfoCount()));
        profiler.GetProfilingInfo(infos.data(), static_cast<int>(infos.size()));
        int n = 0;
        for (const ProfileInfo& info : infos)
            n += std::strncmp(info.name, name.c_str(), sizeof(info.name)) == 0 ? 1 : 0;
        return n;
    }
};
} // namespace QuorTest
