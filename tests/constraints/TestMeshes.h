#pragma once
// Small closed meshes and a cloth grid for the constraint tests.
#include "math/MathTypes.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace QuorTest
{
struct TriangleMesh
{
    Quor::AlignedVector<Quor::Vector4> vertices;
    std::vector<int32_t> triangles; // three per triangle, counter-clockwise seen from outside
};

// The signed volume of a triangle mesh in double precision, as a reference.
inline double ReferenceVolume(const Quor::Vector4* p, const std::vector<int32_t>& triangles)
{
    double v = 0.0;
    for (size_t t = 0; t < triangles.size(); t += 3)
    {
        const Eigen::Vector3d a = p[triangles[t]].head<3>().cast<double>();
        const Eigen::Vector3d b = p[triangles[t + 1]].head<3>().cast<double>();
        const Eigen::Vector3d c = p[triangles[t + 2]].head<3>().cast<double>();
        v += a.cross(b).dot(c) / 6.0;
    }
    return v;
}

// A tetrahedron with corners at the origin and on the three unit axes (volume 1/6).
inline TriangleMesh Tetrahedron(const Quor::Vector4& offset = Quor::Vector4::Zero())
{
    TriangleMesh m;
    m.vertices = {Quor::Vector4(0, 0, 0, 0), Quor::Vector4(1, 0, 0, 0), Quor::Vector4(0, 1, 0, 0),
                  Quor::Vector4(0, 0, 1, 0)};
    for (auto& v : m.vertices)
        v += offset;
    m.triangles = {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3};
    return m;
}

// An icosahedron subdivided `levels` times and projected on a sphere of radius r.
inline TriangleMesh Icosphere(int levels, float r)
{
    TriangleMesh m;
    const float t = (1.0f + std::sqrt(5.0f)) / 2.0f;
    const float base[12][3] = {{-1, t, 0},  {1, t, 0},  {-1, -t, 0}, {1, -t, 0}, {0, -1, t},  {0, 1, t},
                               {0, -1, -t}, {0, 1, -t}, {t, 0, -1},  {t, 0, 1},  {-t, 0, -1}, {-t, 0, 1}};
    auto add = [&m, r](Eigen::Vector3f v)
    {
        v = v.normalized() * r;
        m.vertices.push_back(Quor::Vector4(v.x(), v.y(), v.z(), 0.0f));
        return static_cast<int32_t>(m.vertices.size() - 1);
    };
    for (const auto& v : base)
        add(Eigen::Vector3f(v[0], v[1], v[2]));
    m.triangles = {0, 11, 5,  0, 5,  1, 0, 1, 7, 0, 7,  10, 0, 10, 11, 1, 5, 9, 5, 11,
                   4, 11, 10, 2, 10, 7, 6, 7, 1, 8, 3,  9,  4, 3,  4,  2, 3, 2, 6, 3,
                   6, 8,  3,  8, 9,  4, 9, 5, 2, 4, 11, 6,  2, 10, 8,  6, 7, 9, 8, 1};
    for (int level = 0; level < levels; ++level)
    {
        std::map<std::pair<int32_t, int32_t>, int32_t> midpoints;
        auto midpoint = [&](int32_t a, int32_t b)
        {
            const auto key = std::minmax(a, b);
            auto it = midpoints.find(key);
            if (it != midpoints.end())
                return it->second;
            const Eigen::Vector3f mid = (m.vertices[a] + m.vertices[b]).head<3>() / 2.0f;
            return midpoints[key] = add(mid);
        };
        std::vector<int32_t> next;
        for (size_t i = 0; i < m.triangles.size(); i += 3)
        {
            const int32_t a = m.triangles[i], b = m.triangles[i + 1], c = m.triangles[i + 2];
            const int32_t ab = midpoint(a, b), bc = midpoint(b, c), ca = midpoint(c, a);
            next.insert(next.end(), {a, ab, ca, b, bc, ab, c, ca, bc, ab, bc, ca});
        }
        m.triangles = std::move(next);
    }
    return m;
}
} // namespace QuorTest
