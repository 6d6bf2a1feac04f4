// Cost of a deformable mesh's per-frame update: normals and tangents from the
// particles (SkinDeformableMeshes) and skeletal skinning, on a render mesh of
// 50 176 vertices (a 223 x 223 quad cloth), with one thread and with the
// default pool.
#include "BenchThreads.h"
#include "mesh/HalfEdgeMesh.h"
#include "mesh/Mesh.h"
#include "quor/quor.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace Quor;

namespace
{
// That makes 223 x 223 x 2 = 99 458 triangles.
constexpr int kQuads = 223; // (223 + 1)^2 = 50 176 render vertices

// A flat cloth, its half-edge mesh, one particle per welded vertex (bent
// into a wave, with matching orientations and normals), and a deformable
// mesh over it with a two-bone skeleton.
class ClothMeshScene
{
public:
    // The arrays are built in dependency order: grid, half-edge mesh, particles, then the
    // deformable mesh that reads all three. The pool is picked first so that it is in place before
    // the solver exists.
    explicit ClothMeshScene(int threads)
    {
        QuorBench::UsePool(threads);
        const int w = kQuads + 1;
        renderCount = w * w;
        positions.resize(static_cast<size_t>(renderCount));
        for (int j = 0; j < w; ++j)
            for (int i = 0; i < w; ++i)
                positions[static_cast<size_t>(j * w + i)] = Vector3(i * 0.01f, j * 0.01f, 0.0f);
        for (int j = 0; j < kQuads; ++j)
            for (int i = 0; i < kQuads; ++i)
            {
                const int a = j * w + i, b = a + 1, c = a + w + 1, d = a + w;
                // Both triangles share the diagonal a-c and wind the same way, so their normals
                // point along +Z like restNormals. The first quad, with w = 224, gives 0, 1, 225
                // and 0, 225, 224.
                triangles.insert(triangles.end(), {a, b, c, a, c, d});
            }

        const int indexCount = static_cast<int>(triangles.size());
        // The counting pass must come first: the arrays below take their sizes from it, and
        // Generate later fills them through the raw pointers set here. Resizing one of these
        // vectors after its Set call would leave the mesh with a dangling pointer.
        halfEdge.CalculatePrimitiveCounts(positions.data(), triangles.data(), renderCount, indexCount);
        halfEdges.resize(static_cast<size_t>(halfEdge.halfEdgeCount));
        vertices.resize(static_cast<size_t>(halfEdge.vertexCount));
        faces.resize(static_cast<size_t>(halfEdge.faceCount));
        restNormals.assign(static_cast<size_t>(renderCount), Vector3(0, 0, 1));
        restTangents.assign(static_cast<size_t>(renderCount), UnalignedVector4(1, 0, 0, 1));
        // Sized by welded vertices, unlike the rest normals, tangents and visual map, which have
        // one entry per render vertex.
        inverseOrientations.resize(vertices.size());
        visualMap.resize(static_cast<size_t>(renderCount));
        halfEdge.SetHalfEdges(halfEdges.data(), halfEdge.halfEdgeCount);
        halfEdge.SetVertices(vertices.data(), halfEdge.vertexCount);
        halfEdge.SetFaces(faces.data(), halfEdge.faceCount);
        halfEdge.SetNormals(restNormals.data());
        halfEdge.SetTangents(restTangents.data());
        halfEdge.SetInverseOrientations(inverseOrientations.data());
        halfEdge.SetVisualMap(visualMap.data());
        halfEdge.Generate(positions.data(), triangles.data(), renderCount, indexCount, Vector3(1, 1, 1));

        const int n = halfEdge.vertexCount;
        solver = CreateSolver(n);
        particlePositions.resize(static_cast<size_t>(n));
        particleNormals.resize(static_cast<size_t>(n));
        orientations.resize(static_cast<size_t>(n));
        particleIndices.resize(static_cast<size_t>(n));
        for (int h = 0; h < n; ++h)
        {
            const Vector3 p = HalfEdgeMesh::Position(vertices[static_cast<size_t>(h)]);
            // x runs from 0 to 2.23, so the sine covers a little more than one full period and the
            // turn swings up to 0.5 radians either way.
            const float angle = 0.5f * std::sin(3.0f * p.x());
            const Quaternion turn(Eigen::AngleAxisf(angle, Vector3::UnitY()));
            particlePositions[static_cast<size_t>(h)] =
                Vector4(p.x(), p.y(), 0.1f * std::sin(3.0f * p.x()), 0);
            const Vector3 normal = turn * Vector3::UnitZ();
            particleNormals[static_cast<size_t>(h)] = Vector4(normal.x(), normal.y(), normal.z(), 0);
            // For unit quaternions the conjugate is the inverse, so multiplying this orientation
            // by the vertex's inverse orientation gives back exactly turn, the same rotation that
            // made the normal.
            orientations[static_cast<size_t>(h)] =
                turn * Quaternion(inverseOrientations[static_cast<size_t>(h)]).conjugate();
            particleIndices[static_cast<size_t>(h)] = h;
        }
        // The casts rely on the solver's vector and quaternion types having the same layout as the
        // Eigen ones. The arrays are members so that they outlive the constructor.
        SetParticlePositions(solver, reinterpret_cast<QuorVector4*>(particlePositions.data()));
        SetParticleNormals(solver, reinterpret_cast<QuorVector4*>(particleNormals.data()));
        SetParticleOrientations(solver, reinterpret_cast<QuorQuaternion*>(orientations.data()));

        // Tightly packed floats: three per position and normal, four per tangent.
        outVertices.assign(3 * static_cast<size_t>(renderCount), 0.0f);
        outNormals.assign(3 * static_cast<size_t>(renderCount), 0.0f);
        outTangents.assign(4 * static_cast<size_t>(renderCount), 0.0f);
        mesh = CreateDeformableMesh(solver, halfEdge.ToHandle(), nullptr, nullptr, particleIndices.data(),
                                    renderCount, renderCount);
        SetDeformableMeshData(mesh, triangles.data(), outVertices.data(), outNormals.data(),
                              outTangents.data(), nullptr, nullptr, nullptr, nullptr, nullptr);

        std::vector<BoneWeight> weights;
        for (int v = 0; v < renderCount; ++v)
        {
            // The weight of the second bone grows linearly from 0 at the left edge to 1 at x =
            // 2.23, and the two weights sum to 1, so most vertices blend both bones.
            const float b = positions[static_cast<size_t>(v)].x() / (kQuads * 0.01f);
            weights.push_back(BoneWeight{{0, 1, 0, 0}, {1.0f - b, b, 0.0f, 0.0f}});
        }
        std::vector<float> poses(32, 0.0f);
        // Steps of 5 walk the diagonal of a 4 x 4 matrix: entries 0, 5, 10, 15 for the first bone
        // and 16, 21, 26, 31 for the second, giving two identity matrices.
        for (int b = 0; b < 2; ++b)
            for (int d = 0; d < 4; ++d)
                poses[static_cast<size_t>(16 * b + 5 * d)] = 1.0f;
        SetDeformableMeshAnimationData(mesh, poses.data(), weights.data(), 2);
        Eigen::Matrix4f bend = Eigen::Matrix4f::Identity();
        bend.topLeftCorner<3, 3>() = Eigen::AngleAxisf(0.6f, Vector3::UnitY()).toRotationMatrix();
        // The first bone stays at identity and the second turns by 0.6 radians about Y. Eigen's
        // default storage hands the matrix over column by column.
        std::vector<float> bones(poses.begin(), poses.begin() + 16);
        bones.insert(bones.end(), bend.data(), bend.data() + 16);
        SetDeformableMeshBoneTransforms(mesh, bones.data());
    }
    // The solver goes before the default pool returns, and the member arrays it points into are
    // freed only after this body ends.
    ~ClothMeshScene()
    {
        DestroySolver(solver);
        QuorBench::UseDefaultPool();
    }
    // A copy would destroy the same solver twice and keep pointers into the other scene's arrays.
    ClothMeshScene(const ClothMeshScene&) = delete;
    ClothMeshScene& operator=(const ClothMeshScene&) = delete;

    int renderCount = 0;
    std::vector<Vector3> positions;
    std::vector<int32_t> triangles;
    HalfEdgeMesh halfEdge;
    std::vector<HalfEdge> halfEdges;
    std::vector<HalfEdgeVertex> vertices;
    std::vector<HalfEdgeFace> faces;
    std::vector<Vector3> restNormals;
    std::vector<UnalignedVector4> restTangents;
    std::vector<UnalignedQuaternion> inverseOrientations;
    std::vector<int> visualMap;
    AlignedVector<Vector4> particlePositions, particleNormals;
    AlignedVector<Quaternion> orientations;
    std::vector<int32_t> particleIndices;
    std::vector<float> outVertices, outNormals, outTangents;
    QuorSolver* solver = nullptr;
    QuorDeformableMesh* mesh = nullptr;
};

// threads: the pool size (0 = the default pool, all threads); normalUpdate: the mode.
void BM_SkinDeformableMeshes(benchmark::State& state)
{
    ClothMeshScene scene(static_cast<int>(state.range(0)));
    // Set before the warm-up, so that the untimed call already runs the mode being measured.
    SetDeformableMeshTBNUpdate(scene.mesh, static_cast<int>(state.range(1)), true);
    SkinDeformableMeshes(scene.solver); // warm-up
    for (auto _ : state)
    {
        SkinDeformableMeshes(scene.solver);
        benchmark::DoNotOptimize(scene.outNormals.data());
        benchmark::ClobberMemory();
    }
    // Reports the real thread count in place of the 0 that selects the default pool.
    state.counters["threads"] = state.range(0) == 0 ? QuorBench::DefaultThreads() : state.range(0);
    state.counters["vertices"] = scene.renderCount;
    state.SetItemsProcessed(state.iterations() * scene.renderCount);
}

// The bone transforms are set once by the scene, so each iteration repeats the same skinning.
void BM_UpdateSkeletalAnimation(benchmark::State& state)
{
    ClothMeshScene scene(static_cast<int>(state.range(0)));
    UpdateSkeletalAnimation(scene.solver); // warm-up
    for (auto _ : state)
    {
        UpdateSkeletalAnimation(scene.solver);
        benchmark::DoNotOptimize(scene.outVertices.data());
        benchmark::ClobberMemory();
    }
    state.counters["threads"] = state.range(0) == 0 ? QuorBench::DefaultThreads() : state.range(0);
    state.counters["vertices"] = scene.renderCount;
    state.SetItemsProcessed(state.iterations() * scene.renderCount);
}

} // namespace

// Wall-clock time is used because the calling thread's CPU time would leave out work done on pool
// threads.
BENCHMARK(BM_SkinDeformableMeshes)
    ->ArgNames({"threads", "normalUpdate"})
    ->Args({1, 0})
    ->Args({QuorBench::kAllThreads, 0})
    ->Args({1, 1})
    ->Args({QuorBench::kAllThreads, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateSkeletalAnimation)
    ->ArgNames({"threads"})
    ->Args({1})
    ->Args({QuorBench::kAllThreads})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
