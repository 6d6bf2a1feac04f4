#pragma once
// Support for the frame, interpolation and bounds tests, which drive an
// internal solver directly: activation, a worker pool without workers and a
// profiler capture.
#include "math/MathTypes.h"
#include "solver/Profiler.h"
#include "solver/Solver.h"
#include "solver/TaskManager.h"
#include "support/HostParticles.h"

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace QuorTest
{
using Quor::AlignedVector;
using Quor::Quaternion;
using Quor::Vector4;

// The end-of-frame tests bind the arrays of ParticleSetup::Frame() straight
// into an internal solver.
using QuorCoreTest::HostParticles;
using QuorCoreTest::ParticleSetup;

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
