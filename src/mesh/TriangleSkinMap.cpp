#include "mesh/TriangleSkinMap.h"

#include "core/TaskManager.h"
#include "math/MathUtils.h"
#include "mesh/HalfEdgeMesh.h"
#include "mesh/Mesh.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace Quor
{
namespace
{
// The interpolated normal field of the triangle at weights b (not normalised).
Vector3 InterpolatedNormal(const TriangleSkinData& t, const Vector3& b)
{
    return BarycentricInterpolation(t.n0, t.n1, t.n2, b);
}

Vector3 LoadVector3(const float* p)
{
    return Vector3(p[0], p[1], p[2]);
}

void StoreVector3(const Vector3& v, float* out)
{
    out[0] = v.x();
    out[1] = v.y();
    out[2] = v.z();
}

// The mesh's transform taken as affine, inverted, and the normal matrix of that inverse.
void InverseTransforms(const Matrix4& transform, Eigen::Affine3f& outInverse, Matrix3& outNormalMatrix)
{
    outInverse = Eigen::Affine3f(transform).inverse(Eigen::Affine);
    outNormalMatrix = outInverse.linear().inverse().transpose();
}

// What the search and the error measure need of a triangle that no target vertex changes: its unit
// plane normal, the plane's offset and its mean edge length. Bind works them out once per triangle;
// the per-call functions below work them out on the spot, by the same arithmetic, so both give the
// same bits.
struct TrianglePlane
{
    Vector3 normal;
    float offset;
    float meanEdge;
};

TrianglePlane PlaneOf(const TriangleSkinData& t)
{
    TrianglePlane plane;
    // normalized() leaves a zero vector as it is, so a triangle without area has no plane normal
    // and every projection onto it counts as parallel (see Search).
    plane.normal = (t.p1 - t.p0).cross(t.p2 - t.p0).normalized();
    plane.offset = plane.normal.dot(t.p0);
    plane.meanEdge = ((t.p0 - t.p1).norm() + (t.p0 - t.p2).norm() + (t.p1 - t.p2).norm()) / 3.0f;
    return plane;
}

Vector3 Search(const TriangleSkinData& triangle, const TrianglePlane& plane, const Vector3& x,
               int maxIterations, float tolerance)
{
    const Vector3& n = plane.normal;
    const float xOffset = n.dot(x) - plane.offset;

    Vector3 b = Vector3::Constant(1.0f / 3.0f);
    Vector3 N = InterpolatedNormal(triangle, b);
    float alpha = 1.0f;
    for (int i = 0; i < maxIterations;)
    {
        // Where the normal field lies in the triangle's plane (or the triangle has no plane) the
        // line x + t·N never meets it: t would be infinite and every later weight NaN. The weights
        // reached so far are the best estimate there is, so the search ends with them; so it does
        // when a nearly parallel field throws the projection so far out that the next weights or
        // normal would no longer be finite.
        const float along = n.dot(N);
        const float t = -xOffset / along;
        if (!std::isfinite(t))
            break;
        const Vector3 q = x + t * N;
        Vector3 projected = b;
        BarycentricCoordinates(triangle.p0, triangle.p1, triangle.p2, q, projected);
        const float change = (projected - b).squaredNorm();
        const Vector3 next = alpha * projected + (1.0f - alpha) * b;
        const Vector3 nextN = InterpolatedNormal(triangle, next);
        if (!next.allFinite() || !std::isfinite(nextN.squaredNorm()))
            break;
        b = next;
        N = nextN;
        ++i;
        if (change < tolerance)
            break;
        alpha *= 0.8f;
    }

    const Vector3 P = BarycentricInterpolation(triangle.p0, triangle.p1, triangle.p2, b);
    const float length = N.norm();
    float h = std::numeric_limits<float>::quiet_NaN();
    if (length > float_epsilon)
        h = ((x - P).dot(N) / length) / length;
    // The corner normals cancel at b (or the product overflows far outside the triangle): no height
    // along N reaches x. The distance from the plane keeps the triangle's mapping error honest (a
    // far point does not look close), and the triple stays finite; P + h·N is then about P whatever
    // h is.
    if (!std::isfinite(h))
        h = (x - P).dot(n);
    return Vector3(b.x(), b.y(), h);
}

float MappingError(const TriangleSkinData& triangle, const TrianglePlane& plane, const Vector3& targetNormal)
{
    const float ep = TriangleSkinMap::GetBarycentricError(triangle.positionCoords);
    const float en = TriangleSkinMap::GetBarycentricError(triangle.normalCoords);
    const float a = std::clamp((1.0f - std::fabs(plane.normal.dot(targetNormal))) * 0.5f, 0.0f, 1.0f);
    const float L = plane.meanEdge;
    // A triangle whose corners coincide has no size to measure a height against; it can carry no
    // vertex, and an infinite error keeps it from ever being chosen (0 / 0 would give NaN).
    if (!(L > float_epsilon))
        return std::numeric_limits<float>::infinity();
    const float h = triangle.positionCoords.z();
    return ep + en * a + (std::fabs(h) / L) * (2.5f * ep + 0.3f);
}
} // namespace

bool TriangleSkinMap::FindSkinBarycentricCoords(const TriangleSkinData& triangle, const Vector3& x,
                                                Vector3& outCoords, int maxIterations, float tolerance)
{
    outCoords = Search(triangle, PlaneOf(triangle), x, maxIterations, tolerance);
    return true;
}

void TriangleSkinMap::CalculateTriangleSkinning(TriangleSkinData& triangle, const Vector3& position,
                                                const Vector3& normalPoint, const Vector3& tangentPoint)
{
    FindSkinBarycentricCoords(triangle, position, triangle.positionCoords, kMaxIterations, kTolerance);
    FindSkinBarycentricCoords(triangle, normalPoint, triangle.normalCoords, kMaxIterations, kTolerance);
    FindSkinBarycentricCoords(triangle, tangentPoint, triangle.tangentCoords, kMaxIterations, kTolerance);
}

float TriangleSkinMap::GetBarycentricError(const Vector3& coords)
{
    const float w = 1.0f - coords.x() - coords.y();
    const auto outside = [](float weight)
    {
        const float d = std::max(std::fabs(weight - 0.5f) - 0.5f, 0.0f);
        return d * d;
    };
    return outside(coords.x()) + outside(coords.y()) + outside(w);
}

float TriangleSkinMap::GetTriangleMappingError(const TriangleSkinData& triangle, const Vector3& targetNormal)
{
    return MappingError(triangle, PlaneOf(triangle), targetNormal);
}

void TriangleSkinMap::BuildSkinTriangles(const SkinSourceView& source, const uint32_t* sourceMasks,
                                         std::vector<TriangleSkinData>& outTriangles)
{
    Eigen::Affine3f inverse;
    Matrix3 normalMatrix;
    InverseTransforms(source.transform, inverse, normalMatrix);

    outTriangles.assign(static_cast<size_t>(std::max(source.faceCount, 0)), TriangleSkinData{});
    const auto vertexInRange = [&](int32_t v) { return v >= 0 && v < source.vertexCount; };
    const auto renderInRange = [&](int32_t r) { return r >= 0 && r < source.renderVertexCount; };
    for (int f = 0; f < source.faceCount; ++f)
    {
        TriangleSkinData& t = outTriangles[static_cast<size_t>(f)];
        const int32_t* corners = source.faceCorners + 3 * static_cast<size_t>(f);
        const int32_t* render = source.renderTriangles + 3 * static_cast<size_t>(f);
        // The face keeps its slot (records are found by face index) but carries nothing when it
        // points outside the arrays it was given: its corners cannot be read.
        if (!vertexInRange(corners[0]) || !vertexInRange(corners[1]) || !vertexInRange(corners[2]) ||
            !renderInRange(render[0]) || !renderInRange(render[1]) || !renderInRange(render[2]))
            continue;
        Vector3* positions[3] = {&t.p0, &t.p1, &t.p2};
        Vector3* normals[3] = {&t.n0, &t.n1, &t.n2};
        for (int k = 0; k < 3; ++k)
        {
            *positions[k] = inverse * source.positions[corners[k]];
            *normals[k] = (normalMatrix * source.normals[corners[k]]).normalized();
        }
        t.mask = sourceMasks[render[0]] | sourceMasks[render[1]] | sourceMasks[render[2]];
    }
}

bool GatherSkinSource(const HalfEdgeMesh& mesh, const int32_t* renderTriangles, int renderVertexCount,
                      const Matrix4& transform, SkinSourceStorage& storage, SkinSourceView& outView)
{
    outView = SkinSourceView{};
    // Every link that the smooth normals and the face walk below follow is checked first, so that
    // neither reads past an array; a mesh whose records do not hold together binds nothing.
    if (!mesh.Validate(0))
        return false;
    const int faceCount = std::max(mesh.faceCount, 0);
    const int vertexCount = std::max(mesh.vertexCount, 0);
    storage.normals = mesh.GetSmoothNormals();
    storage.positions.resize(static_cast<size_t>(vertexCount));
    for (int v = 0; v < vertexCount; ++v)
        storage.positions[static_cast<size_t>(v)] = HalfEdgeMesh::Position(mesh.vertices[v]);
    storage.corners.assign(3 * static_cast<size_t>(faceCount), -1);
    for (int f = 0; f < faceCount; ++f)
    {
        if (!mesh.IsFaceInUse(f))
            continue;
        int h = mesh.faces[f].halfEdge;
        for (int k = 0; k < 3; ++k)
        {
            const HalfEdgeMesh::HalfEdge& e = mesh.halfEdges[h];
            storage.corners[3 * static_cast<size_t>(f) + static_cast<size_t>(k)] = e.endVertex;
            h = e.nextHalfEdge;
        }
    }
    outView.positions = storage.positions.data();
    outView.normals = storage.normals.data();
    outView.vertexCount = vertexCount;
    outView.faceCorners = storage.corners.data();
    outView.faceCount = faceCount;
    outView.renderTriangles = renderTriangles;
    outView.renderVertexCount = renderVertexCount;
    outView.transform = transform;
    return true;
}

void TriangleSkinMap::Clear()
{
    m_vertices.clear();
    m_triangles.clear();
    m_positions.clear();
    m_normals.clear();
    m_tangents.clear();
}

void TriangleSkinMap::Bind(const SkinSourceView& source, const SkinTargetView& target,
                           const uint32_t* sourceMasks, const uint32_t* targetMasks)
{
    Clear();
    const bool sourceReadable = source.faceCount <= 0 || (source.faceCorners && source.renderTriangles &&
                                                          source.positions && source.normals && sourceMasks);
    const bool targetReadable =
        target.vertexCount <= 0 || (target.vertices && target.normals && target.tangents && targetMasks);
    if (!sourceReadable || !targetReadable || source.faceCount <= 0 || target.vertexCount <= 0)
        return;

    try
    {
        BindAll(source, target, sourceMasks, targetMasks);
    }
    catch (...)
    {
        // The five lists grow one entry at a time; one that failed to grow would leave them of
        // different lengths, which GetSkinInfo would read past.
        Clear();
        throw;
    }
}

void TriangleSkinMap::BindAll(const SkinSourceView& source, const SkinTargetView& target,
                              const uint32_t* sourceMasks, const uint32_t* targetMasks)
{
    std::vector<TriangleSkinData> triangles;
    BuildSkinTriangles(source, sourceMasks, triangles);

    Eigen::Affine3f inverse;
    Matrix3 normalMatrix;
    InverseTransforms(target.transform, inverse, normalMatrix);

    std::vector<TrianglePlane> planes;
    planes.reserve(triangles.size());
    for (const TriangleSkinData& t : triangles)
        planes.push_back(PlaneOf(t));

    const int triangleCount = static_cast<int>(triangles.size());
    for (int j = 0; j < target.vertexCount; ++j)
    {
        const uint32_t mask = targetMasks[j];
        if (mask == 0)
            continue;
        const size_t jj = static_cast<size_t>(j);
        const Vector3 p = inverse * LoadVector3(target.vertices + 3 * jj);
        const Vector3 nrm = (normalMatrix * LoadVector3(target.normals + 3 * jj)).normalized();
        Vector3 tng = normalMatrix * LoadVector3(target.tangents + 4 * jj);
        if (tng.squaredNorm() > 0.0f)
            tng.normalize();
        const Vector3 normalPoint = p + kPointOffset * nrm;

        int best = -1;
        float bestError = std::numeric_limits<float>::max();
        Vector3 bestPosition, bestNormal;
        for (int k = 0; k < triangleCount; ++k)
        {
            TriangleSkinData& t = triangles[static_cast<size_t>(k)];
            if ((t.mask & mask) == 0)
                continue;
            const TrianglePlane& plane = planes[static_cast<size_t>(k)];
            // The mapping error is ep + en·a + (|h| / L)·(2.5·ep + 0.3) with en·a >= 0, and float
            // addition is monotonic, so the error without its normal term is a lower bound of the
            // full one. A triangle whose bound already misses the best error cannot win, and its
            // normal point need not be searched. The tangent point only matters for the winner and
            // is searched once, after the loop. The choice is the same as trying every triangle
            // with all three searches.
            t.positionCoords = Search(t, plane, p, kMaxIterations, kTolerance);
            t.normalCoords = Vector3(1.0f / 3.0f, 1.0f / 3.0f, 0.0f); // inside: its error is 0
            if (!(MappingError(t, plane, nrm) < bestError))
                continue;
            t.normalCoords = Search(t, plane, normalPoint, kMaxIterations, kTolerance);
            const float error = MappingError(t, plane, nrm);
            if (error < bestError)
            {
                bestError = error;
                best = k;
                bestPosition = t.positionCoords;
                bestNormal = t.normalCoords;
            }
        }
        if (best < 0)
            continue;
        Vector3 tangentCoords;
        FindSkinBarycentricCoords(triangles[static_cast<size_t>(best)], p + kPointOffset * tng, tangentCoords,
                                  kMaxIterations, kTolerance);
        m_vertices.push_back(j);
        m_triangles.push_back(best);
        m_positions.push_back(bestPosition);
        m_normals.push_back(bestNormal);
        m_tangents.push_back(tangentCoords);
    }
}

void TriangleSkinMap::Bind(const Mesh* source, const Mesh* target, const uint32_t* sourceMasks,
                           const uint32_t* targetMasks)
{
    Clear();
    if (!source || !target || !source->GetHalfEdge())
        return;
    SkinSourceStorage storage;
    SkinSourceView sourceView;
    if (!GatherSkinSource(*source->GetHalfEdge(), source->GetTriangles(), source->GetVertexCount(),
                          source->GetTransform(), storage, sourceView))
        return;
    SkinTargetView targetView;
    targetView.vertices = target->GetVertices();
    targetView.normals = target->GetNormals();
    targetView.tangents = target->GetTangents();
    targetView.vertexCount = target->GetVertexCount();
    targetView.transform = target->GetTransform();
    Bind(sourceView, targetView, sourceMasks, targetMasks);
}

void TriangleSkinMap::GetSkinInfo(int32_t* outVertices, int32_t* outTriangles, float* outPositions,
                                  float* outNormals, float* outTangents) const
{
    const size_t count = m_vertices.size();
    if (count == 0)
        return;
    if (outVertices)
        std::memcpy(outVertices, m_vertices.data(), count * sizeof(int32_t));
    if (outTriangles)
        std::memcpy(outTriangles, m_triangles.data(), count * sizeof(int32_t));
    const auto copyCoords = [count](const std::vector<Vector3>& list, float* out)
    {
        if (!out)
            return;
        for (size_t i = 0; i < count; ++i)
            StoreVector3(list[i], out + 3 * i);
    };
    copyCoords(m_positions, outPositions);
    copyCoords(m_normals, outNormals);
    copyCoords(m_tangents, outTangents);
}

void TriangleSkinMap::SetSkinInfo(const int32_t* vertices, const int32_t* triangles, const float* positions,
                                  const float* normals, const float* tangents, int count)
{
    if (count <= 0 || !vertices || !triangles || !positions || !normals || !tangents)
    {
        Clear();
        return;
    }
    const size_t n = static_cast<size_t>(count);
    // Built aside and swapped in, so that a failed allocation leaves the previous binding whole.
    std::vector<int32_t> newVertices(vertices, vertices + n);
    std::vector<int32_t> newTriangles(triangles, triangles + n);
    std::vector<Vector3> newPositions(n), newNormals(n), newTangents(n);
    for (size_t i = 0; i < n; ++i)
    {
        newPositions[i] = LoadVector3(positions + 3 * i);
        newNormals[i] = LoadVector3(normals + 3 * i);
        newTangents[i] = LoadVector3(tangents + 3 * i);
    }
    m_vertices.swap(newVertices);
    m_triangles.swap(newTriangles);
    m_positions.swap(newPositions);
    m_normals.swap(newNormals);
    m_tangents.swap(newTangents);
}

int TriangleSkinMap::UpdateSkinning(int sourceFaceCount, int targetVertexCount) const
{
    const int count = GetSkinnedVertexCount();
    if (targetVertexCount < count)
        return 0;
    std::atomic<int> fitting{0};
    const int32_t* vertices = m_vertices.data();
    const int32_t* triangles = m_triangles.data();
    const auto body = [&](int begin, int end)
    {
        int local = 0;
        for (int i = begin; i < end; ++i)
        {
            const bool vertexFits = vertices[i] >= 0 && vertices[i] < targetVertexCount;
            const bool triangleFits = triangles[i] >= 0 && triangles[i] < sourceFaceCount;
            local += vertexFits && triangleFits ? 1 : 0;
        }
        // One update per chunk; the loop is complete (and the count read) only after every chunk's
        // update, through the task's completion, so relaxed order suffices.
        fitting.fetch_add(local, std::memory_order_relaxed);
    };
    // Held across the loop: without a solver alive nothing else keeps the pool, and a pool torn
    // down between queuing the loop and waiting for it would drop the loop unrun.
    const std::shared_ptr<TaskManager> manager = TaskManager::GetInstance();
    const std::shared_ptr<Task> task = ParallelFor(body, count, "TriangleSkinMap::Update", nullptr, 128);
    if (task)
        manager->Complete(task);
    return fitting.load(std::memory_order_relaxed);
}

int TriangleSkinMap::UpdateSkinning(const Mesh* source, const Mesh* target) const
{
    if (!source || !target || !source->GetHalfEdge())
        return 0;
    return UpdateSkinning(source->GetHalfEdge()->faceCount, target->GetVertexCount());
}
} // namespace Quor
