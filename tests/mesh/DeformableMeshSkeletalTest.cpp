// Skeletal skinning: linear blend of bone matrices applied to the rest pose of
// the half-edge mesh, carried into the mesh's space by its transform.
#include "DeformableMeshFixtures.h"
#include "support/HostParticles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace DeformTest;

namespace
{
// 16 floats, column-major, of an affine matrix with linear part L and translation t.
std::vector<float> Affine(const Eigen::Matrix3f& L, const Vector3& t)
{
    Eigen::Matrix4f m = Eigen::Matrix4f::Identity();
    m.topLeftCorner<3, 3>() = L;
    m.block<3, 1>(0, 3) = t;
    return std::vector<float>(m.data(), m.data() + 16);
}

std::vector<float> Translation(float x, float y, float z)
{
    return Affine(Eigen::Matrix3f::Identity(), Vector3(x, y, z));
}

// A quarter turn about +y: (x, y, z) -> (z, y, -x).
Eigen::Matrix3f QuarterTurnY()
{
    Eigen::Matrix3f r;
    r << 0, 0, 1, 0, 1, 0, -1, 0, 0;
    return r;
}

std::vector<float> Concat(const std::vector<float>& a, const std::vector<float>& b)
{
    std::vector<float> out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// A strip of four quads along x (x = 0, 0.5, ..., 2; y = 0 and 0.5) with two
// bones: bone 0 at the origin, bone 1 at x = 1 (its bind pose is the inverse
// of its rest placement, a translation by -1 along x). Each column's weights
// go from bone 0 to bone 1 along the strip; the unused weight slots carry
// bone indices that do not exist, as hosts leave them.
class TwoBoneStrip
{
public:
    TwoBoneStrip() : render(MakeGrid(4, 1, 0.5f)), asset(render)
    {
        solver = CreateSolver(asset.VertexCount());
        mesh = CreateDeformableMesh(solver, asset.Handle(), nullptr, nullptr, nullptr, render.room,
                                    render.vertexCount);
        render.Bind(mesh);
        for (int v = 0; v < render.vertexCount; ++v)
        {
            const float b = BoneOneWeight(render.Position(v).x());
            weights.push_back(BoneWeight{{0, 1, 7, -3}, {1.0f - b, b, 0.0f, 0.0f}});
        }
        bindPoses = Concat(Translation(0, 0, 0), Translation(-1, 0, 0));
        SetDeformableMeshAnimationData(mesh, bindPoses.data(), weights.data(), 2);
    }
    ~TwoBoneStrip() { DestroySolver(solver); }
    TwoBoneStrip(const TwoBoneStrip&) = delete;
    TwoBoneStrip& operator=(const TwoBoneStrip&) = delete;

    static float BoneOneWeight(float x)
    {
        if (x < 0.75f)
            return 0.0f;
        if (x < 1.25f)
            return 0.5f;
        if (x < 1.75f)
            return 0.75f;
        return 1.0f;
    }

    // Bone 0 stays; bone 1 turns a quarter about +y around its joint at x = 1.
    void Bend()
    {
        const std::vector<float> bones =
            Concat(Translation(0, 0, 0), Affine(QuarterTurnY(), Vector3(1, 0, 0)));
        SetDeformableMeshBoneTransforms(mesh, bones.data());
    }

    RenderMesh render;
    HalfEdgeAsset asset;
    QuorSolver* solver = nullptr;
    QuorDeformableMesh* mesh = nullptr;
    std::vector<BoneWeight> weights;
    std::vector<float> bindPoses;
};

// The mesh's transform: x stretched by 2, then moved 3 along z. Its normal
// matrix is diag(0.5, 1, 1).
std::vector<float> StretchAndLift()
{
    Eigen::Matrix3f s = Eigen::Matrix3f::Identity();
    s(0, 0) = 2.0f;
    return Affine(s, Vector3(0, 0, 3));
}

// Worked by hand for a vertex at (x, y, 0) with weights a (bone 0) and b
// (bone 1): bone 1's skinning matrix takes it to (1, y, 1 - x), so the blend
// is (a x + b, y, b (1 - x)) and the transform gives (2 (a x + b), y,
// b (1 - x) + 3). The rest normal +z blends to (b, 0, a), normalised, then
// halved in x; the rest tangent +x blends to (a, 0, -b), halved in x.
struct Expected
{
    float x;
    float position[2]; // x and z; y is the rest y
    float normal[3];
    float tangent[3];
};
const Expected kHandWorked[] = {
    {0.0f, {0.0f, 3.0f}, {0.0f, 0.0f, 1.0f}, {0.5f, 0.0f, 0.0f}},
    {0.5f, {1.0f, 3.0f}, {0.0f, 0.0f, 1.0f}, {0.5f, 0.0f, 0.0f}},
    {1.0f, {2.0f, 3.0f}, {0.3535534f, 0.0f, 0.7071068f}, {0.25f, 0.0f, -0.5f}},
    {1.5f, {2.25f, 2.625f}, {0.4743416f, 0.0f, 0.3162278f}, {0.125f, 0.0f, -0.75f}},
    {2.0f, {2.0f, 2.0f}, {0.5f, 0.0f, 0.0f}, {0.0f, 0.0f, -1.0f}},
};
} // namespace

TEST(DeformableMeshSkeletal, TwoBoneBendMatchesTheHandWorkedLinearBlend)
{
    TwoBoneStrip strip;
    const std::vector<float> transform = StretchAndLift();
    SetDeformableMeshTransform(strip.mesh, transform.data());
    strip.Bend();
    ForceDeformableMeshSkeletalSkinning(strip.mesh);

    int checked = 0;
    for (int v = 0; v < strip.render.vertexCount; ++v)
    {
        const Vector3 rest = strip.asset.Position(strip.asset.visualMap[static_cast<size_t>(v)]);
        for (const Expected& e : kHandWorked)
        {
            if (std::abs(rest.x() - e.x) > 1e-6f)
                continue;
            SCOPED_TRACE("render vertex " + std::to_string(v) + " at x = " + std::to_string(e.x));
            const float tol = 1e-5f;
            EXPECT_NEAR(strip.render.vertices[3 * v], e.position[0], tol);
            EXPECT_NEAR(strip.render.vertices[3 * v + 1], rest.y(), tol);
            EXPECT_NEAR(strip.render.vertices[3 * v + 2], e.position[1], tol);
            for (int k = 0; k < 3; ++k)
            {
                EXPECT_NEAR(strip.render.normals[3 * v + k], e.normal[k], tol) << "normal lane " << k;
                EXPECT_NEAR(strip.render.tangents[4 * v + k], e.tangent[k], tol) << "tangent lane " << k;
            }
            EXPECT_EQ(strip.render.tangents[4 * v + 3], 7.0f) << "the tangent's fourth float is the host's";
            ++checked;
        }
    }
    EXPECT_EQ(checked, strip.render.vertexCount);
}

// The bone transforms start as the bind poses, so before any bone transform
// arrives each skinning matrix is its bind pose applied twice.
TEST(DeformableMeshSkeletal, BoneTransformsStartAsTheBindPoses)
{
    TwoBoneStrip strip;
    ForceDeformableMeshSkeletalSkinning(strip.mesh);
    for (int v = 0; v < strip.render.vertexCount; ++v)
    {
        const Vector3 flat = strip.asset.Position(strip.asset.visualMap[static_cast<size_t>(v)]);
        const float b = TwoBoneStrip::BoneOneWeight(flat.x());
        // Bone 1 moves its vertices by -2 along x.
        EXPECT_NEAR(strip.render.vertices[3 * v], flat.x() - 2.0f * b, 1e-6f) << "render vertex " << v;
        EXPECT_NEAR(strip.render.vertices[3 * v + 1], flat.y(), 1e-6f);
        EXPECT_NEAR(strip.render.vertices[3 * v + 2], 0.0f, 1e-6f);
    }
}

// Without bones, weights or a half-edge mesh nothing is written; bone
// transforms given to a mesh without bones are not read (the one-float buffer
// below would be overrun otherwise).
TEST(DeformableMeshSkeletal, MissingSkeletonWritesNothingAndReadsNoMatrices)
{
    struct Case
    {
        const char* name;
        int boneCount;
        bool poses;
        bool weights;
        bool halfEdge;
    };
    const Case cases[] = {{"no bones", 0, true, true, true},
                          {"negative bone count", -4, true, true, true},
                          {"no bind poses", 2, false, true, true},
                          {"no weights", 2, true, false, true},
                          {"no half-edge mesh", 2, true, true, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TwoBoneStrip strip;
        RenderMesh& r = strip.render;
        // A fresh mesh in place of the strip's, so that only the case's skeleton is there to run.
        DestroyDeformableMesh(strip.solver, strip.mesh);
        QuorDeformableMesh* mesh =
            CreateDeformableMesh(strip.solver, c.halfEdge ? strip.asset.Handle() : nullptr, nullptr, nullptr,
                                 nullptr, r.room, r.vertexCount);
        r.Bind(mesh);
        SetDeformableMeshAnimationData(mesh, c.poses ? strip.bindPoses.data() : nullptr,
                                       c.weights ? strip.weights.data() : nullptr, c.boneCount);
        if (c.boneCount <= 0 || !c.poses)
        {
            const std::vector<float> oneFloat(1, 5.0f);
            SetDeformableMeshBoneTransforms(mesh, oneFloat.data());
        }
        const std::vector<float> vertices = r.vertices, normals = r.normals, tangents = r.tangents;
        ForceDeformableMeshSkeletalSkinning(mesh);
        UpdateSkeletalAnimation(strip.solver);
        EXPECT_EQ(r.vertices, vertices);
        EXPECT_EQ(r.normals, normals);
        EXPECT_EQ(r.tangents, tangents);
    }
}

// UpdateSkeletalAnimation skins every mesh of the solver, each with its own
// bones, exactly as skinning each on its own does.
TEST(DeformableMeshSkeletal, SolverWideUpdateSkinsEveryMeshAsSkinningEachAlone)
{
    TwoBoneStrip strip;
    strip.Bend();
    RenderMesh other = MakeGrid(4, 1, 0.5f);
    QuorDeformableMesh* second = CreateDeformableMesh(strip.solver, strip.asset.Handle(), nullptr, nullptr,
                                                      nullptr, other.room, other.vertexCount);
    other.Bind(second);
    SetDeformableMeshAnimationData(second, strip.bindPoses.data(), strip.weights.data(), 2);
    // Bone 1's bind pose moves by -1 along x, so its transform moves back by +1: both skinning
    // matrices are the same lift.
    const std::vector<float> lifted = Concat(Translation(0, 1, 0), Translation(1, 1, 0));
    SetDeformableMeshBoneTransforms(second, lifted.data());

    UpdateSkeletalAnimation(strip.solver);
    const std::vector<float> together0 = strip.render.vertices, together1 = other.vertices;
    const std::vector<float> normals0 = strip.render.normals, normals1 = other.normals;
    std::fill_n(strip.render.vertices.begin(), 3 * strip.render.vertexCount, 0.0f);
    std::fill_n(other.vertices.begin(), 3 * other.vertexCount, 0.0f);
    ForceDeformableMeshSkeletalSkinning(strip.mesh);
    ForceDeformableMeshSkeletalSkinning(second);

    EXPECT_EQ(strip.render.vertices, together0);
    EXPECT_EQ(other.vertices, together1);
    EXPECT_EQ(strip.render.normals, normals0);
    EXPECT_EQ(other.normals, normals1);
    // The second mesh's bones only lift it: every vertex one unit up in y.
    for (int v = 0; v < other.vertexCount; ++v)
    {
        const Vector3 flat = strip.asset.Position(strip.asset.visualMap[static_cast<size_t>(v)]);
        EXPECT_NEAR(other.vertices[3 * v], flat.x(), 1e-6f);
        EXPECT_NEAR(other.vertices[3 * v + 1], flat.y() + 1.0f, 1e-6f);
        EXPECT_NEAR(other.vertices[3 * v + 2], flat.z(), 1e-6f);
    }
}

// The skinning passes report under their names: the solver-wide loops and,
// inside them, the bone and vertex loops of each mesh.
TEST(DeformableMeshSkeletal, PassesAreProfiledUnderTheirNames)
{
    QuorCoreTest::ScopedWorkerCount pool(0);
    TwoBoneStrip strip;
    strip.Bend();
    QuorCoreTest::ScopedProfiler profiler;
    UpdateSkeletalAnimation(strip.solver);
    SkinDeformableMeshes(strip.solver);
    EXPECT_EQ(QuorCoreTest::SampleCount("SkeletalAnimation"), 1);
    EXPECT_EQ(QuorCoreTest::SampleCount("Mesh::TransformBones"), 1);
    EXPECT_EQ(QuorCoreTest::SampleCount("Mesh::SkeletalSkinning"), 1);
    EXPECT_EQ(QuorCoreTest::SampleCount("MeshSkinning"), 1);
}
