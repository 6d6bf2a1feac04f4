// Normals and tangents that follow the particles: a flat cloth bent around a
// cylinder, its particle normals computed by the solver, its orientations the
// bend's rotation of the rest frame.
#include "DeformableMeshFixtures.h"
#include "support/HostParticles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace DeformTest;
using Quor::Quaternion;
using Quor::Vector4;
using QuorCoreTest::HostParticles;
using QuorCoreTest::ParticleSetup;

namespace
{
constexpr int kColumns = 12;
constexpr int kRows = 4;
constexpr float kSpacing = 0.1f;
// The cloth is wrapped a quarter turn around a cylinder along y.
constexpr float kRadius = kColumns * kSpacing / 1.5707963f;
constexpr float kStep = kSpacing / kRadius; // angle between neighbouring columns

// The bend: a point of the flat cloth at x goes to angle x / R on a cylinder
// whose axis runs along y through (0, ., -R); the cloth's +z side faces out.
Vector3 Bend(const Vector3& p)
{
    const float theta = p.x() / kRadius;
    return Vector3(kRadius * std::sin(theta), p.y(), kRadius * std::cos(theta) - kRadius);
}
// The rotation that carries the flat cloth's frame at x onto the bent one.
Quaternion BendRotation(const Vector3& p)
{
    return Quaternion(Eigen::AngleAxisf(p.x() / kRadius, Vector3::UnitY()));
}
Vector3 Outward(const Vector3& flat)
{
    return BendRotation(flat) * Vector3::UnitZ();
}

// A cloth, its particles (one per half-edge vertex) bent, the solver's
// particle normals computed as the end of a frame computes them, and a
// deformable mesh on it.
class BentCloth
{
public:
    BentCloth()
        : render(MakeGrid(kColumns, kRows, kSpacing, kColumns / 2)), asset(render),
          particles(asset.VertexCount(), ParticleSetup::Frame())
    {
        const int n = asset.VertexCount();
        solver = CreateSolver(n);
        SolverParameters p;
        GetSolverParameters(solver, &p);
        p.interpolation = 0;
        SetSolverParameters(solver, &p);
        particleIndices.resize(static_cast<size_t>(n));
        for (int h = 0; h < n; ++h)
        {
            particleIndices[static_cast<size_t>(h)] = h;
            const Vector3 flat = asset.Position(h);
            const Vector3 bent = Bend(flat);
            particles.positions[static_cast<size_t>(h)] = Vector4(bent.x(), bent.y(), bent.z(), 0.0f);
            // The particle's frame is its rest frame turned by the bend.
            const Quaternion rest(asset.inverseOrientations[static_cast<size_t>(h)].conjugate());
            particles.orientations[static_cast<size_t>(h)] = BendRotation(flat) * rest;
        }
        particles.Bind(solver);
        particles.ActivateAll(solver);
        std::vector<int32_t> triangles;
        for (int t : render.triangles)
            triangles.push_back(asset.visualMap[static_cast<size_t>(t)]);
        SetDeformableTriangles(solver, triangles.data(), static_cast<int>(triangles.size() / 3), 0);
        ApplyPositionInterpolation(solver, nullptr, nullptr, 0.0f, 0.0f);

        mesh = CreateDeformableMesh(solver, asset.Handle(), nullptr, nullptr, particleIndices.data(),
                                    render.room, render.vertexCount);
        render.Bind(mesh);
    }
    ~BentCloth() { DestroySolver(solver); }
    BentCloth(const BentCloth&) = delete;
    BentCloth& operator=(const BentCloth&) = delete;

    // Whether the vertex lies inside the cloth (its fan closes around it).
    bool Interior(int v) const
    {
        const Vector3 p = render.Position(v);
        const float eps = 1e-4f;
        return p.x() > eps && p.x() < kColumns * kSpacing - eps && p.y() > eps &&
               p.y() < kRows * kSpacing - eps;
    }

    RenderMesh render;
    HalfEdgeAsset asset;
    HostParticles particles;
    std::vector<int32_t> particleIndices;
    QuorSolver* solver = nullptr;
    QuorDeformableMesh* mesh = nullptr;
};

float Column(const float* m, int row, int column)
{
    return m[4 * column + row];
}

// A rotation of 30 degrees about x and a translation, as 16 floats column-major.
std::vector<float> TiltedTransform()
{
    Eigen::Matrix4f m = Eigen::Matrix4f::Identity();
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisf(0.5235988f, Vector3::UnitX()).toRotationMatrix();
    m(0, 3) = 1.0f;
    m(1, 3) = -2.0f;
    m(2, 3) = 0.5f;
    return std::vector<float>(m.data(), m.data() + 16);
}

Eigen::Matrix3f Linear(const std::vector<float>& m)
{
    Eigen::Matrix3f out;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out(r, c) = Column(m.data(), r, c);
    return out;
}

struct BasisCase
{
    std::string name;
    int normalUpdate;
    bool tilted;
};

class BentClothBasis : public ::testing::TestWithParam<BasisCase>
{
};
} // namespace

// Mode 0 takes the normals from the particles (area-weighted face normals of
// the bent surface) and turns the rest tangents with the particle frames; mode
// 1 turns both. Every face of a cylinder strip has the outward direction at
// its middle angle as normal, and an inner vertex sits between three faces on
// each side, so its particle normal is exactly outward; a vertex on the
// cloth's edge sees faces on one side only and leans by at most half a column
// step. Tangents and mode-1 normals are exact rotations.
TEST_P(BentClothBasis, FollowsTheParticlesOrthonormalAndPointingOut)
{
    const BasisCase& c = GetParam();
    BentCloth cloth;
    const std::vector<float> tilt = TiltedTransform();
    Eigen::Matrix3f R = Eigen::Matrix3f::Identity();
    if (c.tilted)
    {
        SetDeformableMeshTransform(cloth.mesh, tilt.data());
        R = Linear(tilt);
    }
    SetDeformableMeshTBNUpdate(cloth.mesh, c.normalUpdate, true);
    SkinDeformableMeshes(cloth.solver);

    const float exact = 1e-5f;
    const float edgeLean = std::sin(0.5f * kStep) + exact;
    for (int v = 0; v < cloth.render.vertexCount; ++v)
    {
        SCOPED_TRACE("render vertex " + std::to_string(v));
        const Vector3 flat = cloth.render.Position(v);
        const Vector3 out = R * Outward(flat);
        const Vector3 along = R * (BendRotation(flat) * Vector3::UnitX());
        const Vector3 n = cloth.render.Normal(v);
        const Vector3 t = cloth.render.Tangent(v);
        const float lean = c.normalUpdate == 1 || cloth.Interior(v) ? exact : edgeLean;
        EXPECT_NEAR(n.norm(), 1.0f, exact);
        EXPECT_NEAR(t.norm(), 1.0f, exact);
        EXPECT_GT(n.dot(out), 0.0f);
        EXPECT_LE(n.cross(out).norm(), lean);
        EXPECT_LE(std::abs(n.dot(t)), lean);
        EXPECT_LE((t - along).norm(), exact);
        EXPECT_EQ(cloth.render.tangents[4 * v + 3], 7.0f) << "the tangent's fourth float is the host's";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, BentClothBasis,
                         ::testing::Values(BasisCase{"ParticleNormals", 0, false},
                                           BasisCase{"RotatedRestFrame", 1, false},
                                           BasisCase{"ParticleNormalsTiltedMesh", 0, true},
                                           BasisCase{"RotatedRestFrameTiltedMesh", 1, true}),
                         [](const auto& info) { return info.param.name; });

// The normal matrix is the inverse transpose of the transform's linear part:
// under a non-uniform scale a normal stays perpendicular to the scaled surface
// (and is not renormalised, so it shrinks along the stretched axis).
TEST(DeformableMeshNormals, GoThroughTheInverseTransposeOfTheTransform)
{
    BentCloth cloth;
    std::vector<float> stretch(16, 0.0f);
    stretch[0] = 2.0f;
    stretch[5] = 1.0f;
    stretch[10] = 1.0f;
    stretch[15] = 1.0f;
    SetDeformableMeshTransform(cloth.mesh, stretch.data());
    SetDeformableMeshTBNUpdate(cloth.mesh, 1, false);
    SkinDeformableMeshes(cloth.solver);
    for (int v = 0; v < cloth.render.vertexCount; ++v)
    {
        const Vector3 o = Outward(cloth.render.Position(v));
        const Vector3 expected(0.5f * o.x(), o.y(), o.z());
        EXPECT_LE((cloth.render.Normal(v) - expected).norm(), 1e-5f) << "render vertex " << v;
    }
}

// What each mode leaves alone: tangents when updateTangents is off, both
// arrays for a mode other than 0 and 1.
TEST(DeformableMeshNormals, ModesWriteOnlyWhatTheyChoose)
{
    struct Case
    {
        int normalUpdate;
        bool updateTangents;
        bool writesNormals;
        bool writesTangents;
    };
    const Case cases[] = {{0, false, true, false},
                          {1, false, true, false},
                          {1, true, true, true},
                          {2, true, false, false},
                          {-1, true, false, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE("normalUpdate " + std::to_string(c.normalUpdate) +
                     (c.updateTangents ? " with tangents" : " without tangents"));
        BentCloth cloth;
        const std::vector<float> normals = cloth.render.normals;
        const std::vector<float> tangents = cloth.render.tangents;
        SetDeformableMeshTBNUpdate(cloth.mesh, c.normalUpdate, c.updateTangents);
        SkinDeformableMeshes(cloth.solver);
        EXPECT_EQ(cloth.render.normals != normals, c.writesNormals);
        EXPECT_EQ(cloth.render.tangents != tangents, c.writesTangents);
        // Render vertices beyond the mesh's count are never touched.
        const size_t used = static_cast<size_t>(cloth.render.vertexCount);
        EXPECT_TRUE(
            std::equal(normals.begin() + 3 * used, normals.end(), cloth.render.normals.begin() + 3 * used));
        EXPECT_TRUE(std::equal(tangents.begin() + 4 * used, tangents.end(),
                               cloth.render.tangents.begin() + 4 * used));
    }
}

// A mesh whose prerequisites are missing (no particle indices, no half-edge
// mesh) writes nothing; every mesh of the solver is updated by one call.
TEST(DeformableMeshNormals, MissingPrerequisitesWriteNothingAndEveryMeshIsUpdated)
{
    BentCloth cloth;
    RenderMesh second = MakeGrid(kColumns, kRows, kSpacing, kColumns / 2);
    QuorDeformableMesh* twin =
        CreateDeformableMesh(cloth.solver, cloth.asset.Handle(), nullptr, nullptr,
                             cloth.particleIndices.data(), second.room, second.vertexCount);
    second.Bind(twin);
    RenderMesh third = MakeGrid(kColumns, kRows, kSpacing, kColumns / 2);
    QuorDeformableMesh* unmapped = CreateDeformableMesh(cloth.solver, cloth.asset.Handle(), nullptr, nullptr,
                                                        nullptr, third.room, third.vertexCount);
    third.Bind(unmapped);
    RenderMesh fourth = MakeGrid(kColumns, kRows, kSpacing, kColumns / 2);
    QuorDeformableMesh* unwelded =
        CreateDeformableMesh(cloth.solver, nullptr, nullptr, nullptr, cloth.particleIndices.data(),
                             fourth.room, fourth.vertexCount);
    fourth.Bind(unwelded);
    const std::vector<float> untouched = third.normals;
    for (QuorDeformableMesh* m : {cloth.mesh, twin, unmapped, unwelded})
        SetDeformableMeshTBNUpdate(m, 0, true);

    SkinDeformableMeshes(cloth.solver);

    EXPECT_EQ(second.normals, cloth.render.normals);
    EXPECT_EQ(second.tangents, cloth.render.tangents);
    EXPECT_NE(cloth.render.normals, untouched);
    EXPECT_EQ(third.normals, untouched);
    EXPECT_EQ(fourth.normals, untouched);
    EXPECT_EQ(third.tangents, fourth.tangents);
}
