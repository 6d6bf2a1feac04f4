#pragma once
// Small source and target meshes for skin-map tests, built from a parametric surface so that the
// expected positions and normals are known without asking the code under test.
#include "mesh/TriangleSkinMap.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace Quor::SkinTest
{
// A triangulated patch: (n + 1) x (n + 1) vertices over [0, 1]², two triangles per cell, wound
// counter-clockwise seen from +normal. Render vertices and welded vertices coincide here.
struct SourceMesh
{
    std::vector<Vector3> positions;
    std::vector<Vector3> normals;
    std::vector<int32_t> corners; // three per face; also the render triangles
    std::vector<uint32_t> masks;  // one per vertex
    Matrix4 transform = Matrix4::Identity();

    int FaceCount() const { return static_cast<int>(corners.size() / 3); }

    SkinSourceView View() const
    {
        SkinSourceView view;
        view.positions = positions.data();
        view.normals = normals.data();
        view.vertexCount = static_cast<int>(positions.size());
        view.faceCorners = corners.data();
        view.faceCount = FaceCount();
        view.renderTriangles = corners.data();
        view.renderVertexCount = static_cast<int>(positions.size());
        view.transform = transform;
        return view;
    }

    // The point at weights (u, v, 1 − u − v) and height h of face f, by the binding's formula.
    Vector3 Evaluate(int f, const Vector3& coords) const
    {
        const Vector3 w(coords.x(), coords.y(), 1.0f - coords.x() - coords.y());
        const int32_t* c = corners.data() + 3 * f;
        const Vector3 P = positions[c[0]] * w.x() + positions[c[1]] * w.y() + positions[c[2]] * w.z();
        const Vector3 N = normals[c[0]] * w.x() + normals[c[1]] * w.y() + normals[c[2]] * w.z();
        return P + coords.z() * N;
    }
};

using Surface = std::function<Vector3(float, float)>;

// Normals from the surface's partial derivatives (central differences), not from the triangles.
inline SourceMesh MakePatch(int n, const Surface& surface, uint32_t mask = 1)
{
    SourceMesh mesh;
    const float step = 1.0f / static_cast<float>(n);
    const float d = 1e-3f;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i)
        {
            const float u = i * step, v = j * step;
            mesh.positions.push_back(surface(u, v));
            const Vector3 du = surface(u + d, v) - surface(u - d, v);
            const Vector3 dv = surface(u, v + d) - surface(u, v - d);
            mesh.normals.push_back(du.cross(dv).normalized());
            mesh.masks.push_back(mask);
        }
    const auto index = [n](int i, int j) { return static_cast<int32_t>(j * (n + 1) + i); };
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
        {
            mesh.corners.insert(mesh.corners.end(), {index(i, j), index(i + 1, j), index(i + 1, j + 1)});
            mesh.corners.insert(mesh.corners.end(), {index(i, j), index(i + 1, j + 1), index(i, j + 1)});
        }
    return mesh;
}

inline Vector3 Flat(float u, float v)
{
    return Vector3(u, v, 0.0f);
}

// A gentle dome: curved enough that the normal field varies across every triangle.
inline Vector3 Dome(float u, float v)
{
    return Vector3(u, v, 0.3f * (1.0f - (u - 0.5f) * (u - 0.5f) - (v - 0.5f) * (v - 0.5f)));
}

struct TargetMesh
{
    std::vector<float> vertices; // three per vertex
    std::vector<float> normals;  // three per vertex
    std::vector<float> tangents; // four per vertex
    std::vector<uint32_t> masks;
    Matrix4 transform = Matrix4::Identity();

    int VertexCount() const { return static_cast<int>(masks.size()); }

    void Add(const Vector3& p, const Vector3& n, const Vector3& t, uint32_t mask = 1)
    {
        vertices.insert(vertices.end(), {p.x(), p.y(), p.z()});
        normals.insert(normals.end(), {n.x(), n.y(), n.z()});
        tangents.insert(tangents.end(), {t.x(), t.y(), t.z(), 1.0f});
        masks.push_back(mask);
    }

    Vector3 Position(int j) const
    {
        return Vector3(vertices[3 * j], vertices[3 * j + 1], vertices[3 * j + 2]);
    }

    SkinTargetView View() const
    {
        SkinTargetView view;
        view.vertices = vertices.data();
        view.normals = normals.data();
        view.tangents = tangents.data();
        view.vertexCount = VertexCount();
        view.transform = transform;
        return view;
    }
};

// A target that is the source itself: its vertices, normals and a tangent along +u.
inline TargetMesh CopyOf(const SourceMesh& source)
{
    TargetMesh target;
    for (size_t i = 0; i < source.positions.size(); ++i)
    {
        const Vector3 n = source.normals[i];
        const Vector3 t = (Vector3::UnitX() - n * n.x()).normalized();
        target.Add(source.positions[i], n, t);
    }
    return target;
}

// A triangle record with its corners and one normal for every corner.
inline TriangleSkinData MakeTriangle(const Vector3& p0, const Vector3& p1, const Vector3& p2,
                                     const Vector3& n0, const Vector3& n1, const Vector3& n2)
{
    TriangleSkinData t;
    t.p0 = p0;
    t.p1 = p1;
    t.p2 = p2;
    t.n0 = n0;
    t.n1 = n1;
    t.n2 = n2;
    t.mask = 1;
    return t;
}
} // namespace Quor::SkinTest
