#pragma once
// Support for the frame, interpolation and bounds tests, which drive an
// internal solver directly.
#include "math/MathTypes.h"
#include "solver/Solver.h"
#include "core/TaskManager.h"
#include "support/HostParticles.h"

#include <cstdint>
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
using QuorCoreTest::SampleCount;
using QuorCoreTest::ScopedProfiler;
using QuorCoreTest::ScopedWorkerCount;

// Makes particles 0 .. count - 1 active.
inline void ActivateFirst(Quor::Solver& solver, int count)
{
    const std::vector<int32_t> indices = HostParticles::FirstIndices(count);
    solver.SetActiveParticles(indices.data(), count);
}
} // namespace QuorTest
