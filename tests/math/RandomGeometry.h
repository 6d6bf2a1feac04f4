#pragma once
// Seeded random inputs for the geometry and numerics tests. Fixed seeds keep every run identical,
// so a failure reproduces; the counts are large enough to reach the rarely taken branches.
#include "math/MathTypes.h"

#include <random>

namespace Quor::MathTest
{
class RandomGeometry
{
public:
    explicit RandomGeometry(unsigned seed) : engine(seed) {}

    float Uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(engine); }

    Vector3 Vec3(float lo = -1.0f, float hi = 1.0f)
    {
        return Vector3(Uniform(lo, hi), Uniform(lo, hi), Uniform(lo, hi));
    }

    /// (x, y, z) uniform in [lo, hi), fourth lane w.
    Vector4 Point(float lo = -1.0f, float hi = 1.0f, float w = 0.0f)
    {
        return Vector4(Uniform(lo, hi), Uniform(lo, hi), Uniform(lo, hi), w);
    }

    Vector3 UnitVec3()
    {
        for (;;)
        {
            const Vector3 v = Vec3();
            const float n2 = v.squaredNorm();
            if (n2 > 0.01f && n2 <= 1.0f)
                return v / std::sqrt(n2);
        }
    }

    /// Uniformly distributed rotation (normalised 4D Gaussian).
    Quaternion Rotation()
    {
        std::normal_distribution<float> normal;
        Quaternion q(normal(engine), normal(engine), normal(engine), normal(engine));
        q.normalize();
        return q;
    }

    /// Symmetric matrix with entries uniform in [-scale, scale).
    Matrix3 Symmetric(float scale = 1.0f)
    {
        Matrix3 m;
        for (int i = 0; i < 3; ++i)
            for (int j = i; j < 3; ++j)
                m(i, j) = m(j, i) = Uniform(-scale, scale);
        return m;
    }

    std::mt19937& Engine() { return engine; }

private:
    std::mt19937 engine;
};

/// Angle in radians of the rotation taking q1 to q2 (sign of either quaternion ignored).
/// Evaluated in double with atan2, so that small angles are resolved (acos of a dot product near 1
/// cannot see below about 1e-3 rad in single precision).
inline double AngleBetween(const Quaternion& q1, const Quaternion& q2)
{
    const Eigen::Quaterniond delta =
        q1.cast<double>().normalized().conjugate() * q2.cast<double>().normalized();
    return 2.0 * std::atan2(delta.vec().norm(), std::fabs(delta.w()));
}
} // namespace Quor::MathTest
