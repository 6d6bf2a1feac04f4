#pragma once
// The linear-algebra vocabulary shared by every subsystem. Points and
// directions are four-float vectors (x, y, z, w) so that hot loops stay on
// 16-byte aligned SSE registers; only x, y and z carry geometry.
#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cfloat>
#include <vector>

namespace Quor
{
using Vector4 = Eigen::Vector4f;
using Vector3 = Eigen::Vector3f;
using Quaternion = Eigen::Quaternionf;
using Matrix3 = Eigen::Matrix3f;
using Matrix4 = Eigen::Matrix4f;

// Containers of fixed-size vectorisable Eigen types need the aligned
// allocator, otherwise elements may land on 8-byte boundaries.
template <class T> using AlignedVector = std::vector<T, Eigen::aligned_allocator<T>>;

// Guards divisions and normalisations throughout the engine.
constexpr float float_epsilon = FLT_EPSILON;

// float_epsilon in all four lanes, for lane-wise guards (cwiseMax and the like).
// An inline variable so every translation unit shares one instance; it is
// initialised before any later definition in the including file uses it.
inline const Vector4 vector_epsilon = Vector4::Constant(float_epsilon);
} // namespace Quor
