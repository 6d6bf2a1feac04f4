#pragma once
// The linear-algebra vocabulary shared by every subsystem. Points and
// directions are four-float vectors (x, y, z, w) so that hot loops stay on
// 16-byte aligned SSE registers; only x, y and z carry geometry.
#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cfloat>
#include <vector>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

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

// The vector (x, y, z, w), put together in registers. GCC builds
// Vector4(x, y, z, w) by four 4-byte stores to the stack and one 16-byte load,
// which the core cannot forward from the stores: in a loop that adds such a
// vector to an array element, that stall was most of the loop's time.
inline Vector4 Lanes(float x, float y, float z, float w)
{
#if defined(__SSE__) || defined(_M_X64)
    Vector4 v;
    _mm_store_ps(v.data(), _mm_setr_ps(x, y, z, w));
    return v;
#else
    return Vector4(x, y, z, w);
#endif
}
} // namespace Quor
