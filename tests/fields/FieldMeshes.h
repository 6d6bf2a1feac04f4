#pragma once
// Closed test meshes (outward-facing, counter-clockwise seen from outside) in the
// host's layout (three floats per vertex, three indices per triangle), and a
// brute-force signed distance that shares nothing with the hierarchy but the
// closest-point routine: the sign comes from the generalised winding number.
#include "math/MathTypes.h"
#include "math/MathUtils.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace Quor::FieldTest
{
struct Mesh
{
    std::string name;
    std::vector<float> vertices; // x, y, z per vertex
    std::vector<int32_t> triangles;

    int32_t VertexCount() const { return static_cast<int32_t>(vertices.size() / 3); }
    int32_t TriangleCount() const { return static_cast<int32_t>(triangles.size() / 3); }
    Vector4 Vertex(int32_t i) const
    {
        Vector4 v;
        v.x() = vertices[3 * i];
        v.y() = vertices[3 * i + 1];
        v.z() = vertices[3 * i + 2];
        v.w() = 0.0f;
        return v;
    }
    int32_t Add(const Eigen::Vector3d& p)
    {
        vertices.push_back(static_cast<float>(p.x()));
        vertices.push_back(static_cast<float>(p.y()));
        vertices.push_back(static_cast<float>(p.z()));
        return VertexCount() - 1;
    }
    void Triangle(int32_t a, int32_t b, int32_t c) { triangles.insert(triangles.end(), {a, b, c}); }
};

// An icosahedron subdivided `levels` times, projected onto a sphere of `radius`.
inline Mesh Icosphere(int levels, double radius = 1.0)
{
    Mesh m;
    m.name = "icosphere";
    const double t = (1.0 + std::sqrt(5.0)) / 2.0;
    std::vector<Eigen::Vector3d> p = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0},
                                      {0, -1, t}, {0, 1, t}, {0, -1, -t}, {0, 1, -t},
                                      {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    std::vector<std::array<int, 3>> f = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                         {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                         {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                         {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
    for (int l = 0; l < levels; ++l)
    {
        std::map<std::pair<int, int>, int> mid;
        auto midpoint = [&](int a, int b)
        {
            const auto key = std::minmax(a, b);
            auto it = mid.find(key);
            if (it != mid.end())
                return it->second;
            p.push_back((p[a] + p[b]) * 0.5);
            return mid[key] = static_cast<int>(p.size()) - 1;
        };
        std::vector<std::array<int, 3>> next;
        for (const auto& tri : f)
        {
            const int ab = midpoint(tri[0], tri[1]), bc = midpoint(tri[1], tri[2]),
                      ca = midpoint(tri[2], tri[0]);
            next.push_back({tri[0], ab, ca});
            next.push_back({tri[1], bc, ab});
            next.push_back({tri[2], ca, bc});
            next.push_back({ab, bc, ca});
        }
        f = std::move(next);
    }
    for (const auto& v : p)
        m.Add(v.normalized() * radius);
    for (const auto& tri : f)
        m.Triangle(tri[0], tri[1], tri[2]);
    return m;
}

// An axis-aligned cube of half-edge `half` centred at `centre`, each face split into
// n × n quads of two triangles. With `splitSeams` every face has its own vertices, as a
// render mesh split along its hard edges would.
inline Mesh Cube(int n = 1, double half = 0.5, const Eigen::Vector3d& centre = Eigen::Vector3d::Zero(),
                 bool splitSeams = false)
{
    Mesh m;
    m.name = splitSeams ? "cube with split seams" : "cube";
    std::map<std::array<int, 3>, int32_t> shared;
    for (int axis = 0; axis < 3; ++axis)
        for (int side = -1; side <= 1; side += 2)
        {
            const int u = (axis + 1) % 3, v = (axis + 2) % 3;
            auto vertex = [&](int i, int j)
            {
                std::array<int, 3> grid{};
                grid[axis] = side * n;
                grid[u] = 2 * i - n;
                grid[v] = 2 * j - n;
                if (!splitSeams)
                {
                    auto it = shared.find(grid);
                    if (it != shared.end())
                        return it->second;
                }
                const Eigen::Vector3d p(grid[0], grid[1], grid[2]);
                const int32_t index = m.Add(centre + p * (half / n));
                if (!splitSeams)
                    shared[grid] = index;
                return index;
            };
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                {
                    const int32_t a = vertex(i, j), b = vertex(i + 1, j), c = vertex(i + 1, j + 1),
                                  d = vertex(i, j + 1);
                    // (u, v, axis) is right-handed, so u then v is counter-clockwise seen from +axis.
                    if (side > 0)
                    {
                        m.Triangle(a, b, c);
                        m.Triangle(a, c, d);
                    }
                    else
                    {
                        m.Triangle(a, c, b);
                        m.Triangle(a, d, c);
                    }
                }
        }
    return m;
}

// A torus about the z axis: tube centre radius R, tube radius r.
inline Mesh Torus(int major = 48, int minor = 24, double R = 1.0, double r = 0.35)
{
    Mesh m;
    m.name = "torus";
    const double tau = 6.283185307179586;
    for (int i = 0; i < major; ++i)
        for (int j = 0; j < minor; ++j)
        {
            const double u = tau * i / major, v = tau * j / minor;
            m.Add(Eigen::Vector3d((R + r * std::cos(v)) * std::cos(u), (R + r * std::cos(v)) * std::sin(u),
                                  r * std::sin(v)));
        }
    auto index = [&](int i, int j) { return ((i % major) * minor) + (j % minor); };
    for (int i = 0; i < major; ++i)
        for (int j = 0; j < minor; ++j)
        {
            const int32_t a = index(i, j), b = index(i + 1, j), c = index(i + 1, j + 1), d = index(i, j + 1);
            m.Triangle(a, b, c);
            m.Triangle(a, c, d);
        }
    return m;
}

// Unsigned distance to the nearest of all triangles.
inline float BruteForceUnsignedDistance(const Mesh& m, const Vector4& p)
{
    float best = FLT_MAX;
    for (int32_t t = 0; t < m.TriangleCount(); ++t)
    {
        const Vector4 q = NearestPointOnTri(m.Vertex(m.triangles[3 * t]), m.Vertex(m.triangles[3 * t + 1]),
                                            m.Vertex(m.triangles[3 * t + 2]), p);
        best = std::min(best, (p - q).squaredNorm());
    }
    return std::sqrt(best);
}

// The generalised winding number (Jacobson et al. 2013): the solid angles of the
// triangles seen from p over 4π, in double precision (Van Oosterom and Strackee's
// formula). 1 inside a closed outward mesh, 0 outside.
inline double WindingNumber(const Mesh& m, const Vector4& point)
{
    const Eigen::Vector3d p = point.head<3>().cast<double>();
    double sum = 0.0;
    for (int32_t t = 0; t < m.TriangleCount(); ++t)
    {
        const Eigen::Vector3d a = m.Vertex(m.triangles[3 * t]).head<3>().cast<double>() - p;
        const Eigen::Vector3d b = m.Vertex(m.triangles[3 * t + 1]).head<3>().cast<double>() - p;
        const Eigen::Vector3d c = m.Vertex(m.triangles[3 * t + 2]).head<3>().cast<double>() - p;
        const double la = a.norm(), lb = b.norm(), lc = c.norm();
        const double numerator = a.dot(b.cross(c));
        const double denominator = la * lb * lc + a.dot(b) * lc + b.dot(c) * la + c.dot(a) * lb;
        sum += 2.0 * std::atan2(numerator, denominator);
    }
    return sum / (4.0 * 3.14159265358979323846);
}

// The reference signed distance: positive outside.
inline float BruteForceSignedDistance(const Mesh& m, const Vector4& p)
{
    const float d = BruteForceUnsignedDistance(m, p);
    return WindingNumber(m, p) > 0.5 ? -d : d;
}

// Points around a mesh that reach every kind of closest feature on both sides: uniform
// in the grown bounding box, and offset in random directions from vertices and from
// points along edges by 0.002 to 0.2.
inline std::vector<Vector4> PointsAround(const Mesh& m, int count, unsigned seed)
{
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::normal_distribution<float> gauss;
    Vector4 lo = Vector4::Constant(FLT_MAX), hi = Vector4::Constant(-FLT_MAX);
    for (int32_t i = 0; i < m.VertexCount(); ++i)
    {
        lo = lo.cwiseMin(m.Vertex(i));
        hi = hi.cwiseMax(m.Vertex(i));
    }
    auto direction = [&]
    {
        Vector4 d(gauss(engine), gauss(engine), gauss(engine), 0.0f);
        return Vector4(d.normalized());
    };
    std::vector<Vector4> points;
    for (int k = 0; k < count; ++k)
    {
        const float offset = 0.002f + 0.198f * unit(engine);
        Vector4 p;
        switch (k % 3)
        {
        case 0:
            for (int a = 0; a < 3; ++a)
                p[a] = lo[a] - 0.5f + (hi[a] - lo[a] + 1.0f) * unit(engine);
            p.w() = 0.0f;
            break;
        case 1:
            p = m.Vertex(static_cast<int32_t>(unit(engine) * 0.999f * m.VertexCount())) +
                direction() * offset;
            break;
        default:
        {
            const int32_t t = static_cast<int32_t>(unit(engine) * 0.999f * m.TriangleCount());
            const int e = static_cast<int>(unit(engine) * 2.999f);
            const Vector4 a = m.Vertex(m.triangles[3 * t + e]),
                          b = m.Vertex(m.triangles[3 * t + (e + 1) % 3]);
            p = a + (b - a) * unit(engine) + direction() * offset;
            break;
        }
        }
        points.push_back(p);
    }
    return points;
}
} // namespace Quor::FieldTest
