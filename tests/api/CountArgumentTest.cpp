// Every exported function with a count argument, given a negative count, the
// most negative one and a huge count with NULL arrays: each call is safe (the
// address sanitizer build sees any read or write outside the host's buffers)
// and does what its declaration promises. Buffers are sized to exactly what a
// correct call may touch, so an over-read or over-write shows.
#include "api/ObjHandle.h"
#include "constraints/ConstraintKinds.h"
#include "support/HostParticles.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace QuorCoreTest;

namespace
{
// The value nearest to zero and the one furthest from it. INT32_MIN has no positive counterpart in
// 32 bits, so code that negates it or subtracts from it would overflow.
constexpr int32_t kNegative[] = {-1, INT32_MIN};
// Adding one to this count, or multiplying it by an element size in 32 bits, overflows, so a
// function has to limit it before doing arithmetic with it.
constexpr int32_t kHuge = INT32_MAX;

// Bytes a call must leave alone, checked after it.
struct Untouched
{
    // The size is in bytes and each byte starts as 0x5A, so a stray write of zeros or of ordinary
    // results is noticed by Intact.
    explicit Untouched(size_t bytes) : data(bytes, 0x5A) {}
    template <typename T> T* As() { return reinterpret_cast<T*>(data.data()); }
    bool Intact() const
    {
        for (unsigned char b : data)
            if (b != 0x5A)
                return false;
        return true;
    }
    std::vector<unsigned char> data;
};

// A solver with particle arrays of matching capacity bound to it. The destructor body runs before
// the members are destroyed, so the solver is gone before the arrays it was bound to are freed.
struct SolverFixture
{
    SolverFixture() : solver(CreateSolver(kCapacity)), particles(kCapacity) { particles.Bind(solver); }
    ~SolverFixture() { DestroySolver(solver); }
    static constexpr int kCapacity = 8;
    QuorSolver* solver;
    HostParticles particles;
};
} // namespace

// A negative count and a NULL array both mean an empty active list, and the return value is the
// number of particles that became active.
TEST(CountArguments, ActiveParticles)
{
    SolverFixture f;
    const int32_t some[] = {5, 1, 3};
    std::vector<int32_t> all(SolverFixture::kCapacity);
    for (int32_t k = 0; k < SolverFixture::kCapacity; ++k)
        all[static_cast<size_t>(k)] = k;
    for (int32_t count : kNegative)
    {
        // Activates three particles again in each round, so that the empty list below is the work
        // of the call under test and not left over from the round before.
        ASSERT_EQ(SetActiveParticles(f.solver, some, 3), 3);
        EXPECT_EQ(SetActiveParticles(f.solver, some, count), 0) << count;
        EXPECT_TRUE(Internal(f.solver)->activeParticles.empty()) << count;
    }
    ASSERT_EQ(SetActiveParticles(f.solver, some, 3), 3);
    EXPECT_EQ(SetActiveParticles(f.solver, nullptr, kHuge), 0);
    EXPECT_TRUE(Internal(f.solver)->activeParticles.empty());
    // A huge count reads no further than the capacity: `all` holds exactly that many.
    EXPECT_EQ(SetActiveParticles(f.solver, all.data(), kHuge), SolverFixture::kCapacity);
}

// Offsets and counts are in triangles, three indices each. Calls that cannot be placed must leave
// the list exactly as it was, which the copy taken here allows to be compared.
TEST(CountArguments, DeformableTriangles)
{
    SolverFixture f;
    const int32_t two[] = {0, 1, 2, 2, 1, 3};
    SetDeformableTriangles(f.solver, two, 2, 0);
    ASSERT_EQ(GetDeformableTriangleCount(f.solver), 2);
    const std::vector<int32_t> before = Internal(f.solver)->deformableTriangles;

    struct Case
    {
        int32_t count;
        int32_t offset;
        const int32_t* indices;
    };
    // The largest list has 715827882 triangles, since three times that is 2147483646 and still
    // fits in 32 bits. Starting at offset 1 the same count would end at 715827883 triangles, or
    // 2147483649 indices. In the last row offset plus count itself passes INT32_MAX.
    const Case writesNothing[] = {
        {-1, 0, two},        {INT32_MIN, 0, two}, {1, -1, two},
        {1, INT32_MIN, two}, {kHuge, 0, nullptr}, {kHuge, 0, two}, // past the largest list: nothing is read
        {715827882, 1, two},                                       // ends one past the largest list
        {1, kHuge, two},
    };
    for (const Case& c : writesNothing)
    {
        SetDeformableTriangles(f.solver, c.indices, c.count, c.offset);
        EXPECT_EQ(Internal(f.solver)->deformableTriangles, before) << c.count << " at " << c.offset;
    }

    // Removal: a negative offset removes nothing, a huge count what there is,
    // a negative count everything.
    EXPECT_EQ(RemoveDeformableTriangles(f.solver, 1, INT32_MIN), 0);
    EXPECT_EQ(RemoveDeformableTriangles(f.solver, 1, -1), 0);
    // The offset lies past the end, so even a huge count finds nothing to remove.
    EXPECT_EQ(RemoveDeformableTriangles(f.solver, kHuge, kHuge), 0);
    EXPECT_EQ(GetDeformableTriangleCount(f.solver), 2);
    // Two triangles less the one before the offset leaves one to remove; the count is cut to that.
    EXPECT_EQ(RemoveDeformableTriangles(f.solver, kHuge, 1), 1);
    EXPECT_EQ(GetDeformableTriangleCount(f.solver), 1);
    for (int32_t count : kNegative)
    {
        SetDeformableTriangles(f.solver, two, 2, 0);
        // A negative count removes everything and ignores the offset, even one far past the end,
        // which with a positive count removed nothing above.
        EXPECT_EQ(RemoveDeformableTriangles(f.solver, count, kHuge), 2) << count;
        EXPECT_EQ(GetDeformableTriangleCount(f.solver), 0) << count;
    }
}

// Neither a negative count nor a type outside the table may write to the host's buffers. A type in
// that range also reports zero constraints.
TEST(CountArguments, GroupIndicesAndParameters)
{
    SolverFixture f;
    Untouched out(sizeof(int32_t) * 4);
    for (int32_t count : kNegative)
        GetActiveConstraintIndices(f.solver, out.As<int32_t>(), count, QuorConstraintDensity);
    EXPECT_TRUE(out.Intact());
    // Types outside the table address no group.
    Untouched parameters(sizeof(ConstraintGroupParameters));
    // The type count is itself the first value past the table, so it tests the upper edge, while
    // -1 tests the lower one.
    for (int32_t type : {-1, INT32_MIN, int32_t{QuorConstraintTypeCount}, kHuge})
    {
        EXPECT_EQ(GetConstraintCount(f.solver, type), 0) << type;
        GetActiveConstraintIndices(f.solver, out.As<int32_t>(), 4, type);
        GetConstraintGroupParameters(f.solver, type, parameters.As<ConstraintGroupParameters>());
        SetConstraintGroupParameters(f.solver, type, parameters.As<ConstraintGroupParameters>());
    }
    EXPECT_TRUE(out.Intact());
    EXPECT_TRUE(parameters.Intact());
}

// A count above GetConstraintCount is a broken host contract: checked builds
// stop, others copy only the indices there are (none here) and never read past
// the group's list.
TEST(CountArguments, ActiveIndicesBeyondTheCount)
{
    SolverFixture f;
    Untouched out(sizeof(int32_t) * 4);
#if QUOR_ASSERTS_ENABLED
#if !defined(__SANITIZE_THREAD__)
    // The statement runs in a child process that is expected to die with this message, so the
    // buffer and the solver of this process are not affected.
    EXPECT_DEATH(GetActiveConstraintIndices(f.solver, out.As<int32_t>(), kHuge, QuorConstraintDensity),
                 "count exceeds GetConstraintCount");
    // The same message is expected with a NULL array: the count is to be rejected whatever the
    // pointer is.
    EXPECT_DEATH(GetActiveConstraintIndices(f.solver, nullptr, kHuge, QuorConstraintDensity),
                 "count exceeds GetConstraintCount");
#endif
#else
    // The fresh solver has no density constraints, so zero indices are copied and the buffer keeps
    // its pattern in full.
    GetActiveConstraintIndices(f.solver, out.As<int32_t>(), kHuge, QuorConstraintDensity);
    GetActiveConstraintIndices(f.solver, nullptr, kHuge, QuorConstraintDensity);
    EXPECT_TRUE(out.Intact());
#endif
}

// Uses a batch of three constraints to check how active counts, force reads and the constraint
// count itself are limited.
TEST(CountArguments, BatchCountsAndForces)
{
    QuorHandle* batch = CreateBatch(QuorConstraintDistance);
    SetConstraintCount(batch, 3);
    Quor::ConstraintBatchBase& b = *Quor::ObjHandle<Quor::ConstraintBatchBase>::Get(batch);

    for (int32_t count : kNegative)
    {
        SetActiveConstraints(batch, count);
        EXPECT_EQ(b.EffectiveActiveCount(), 0) << count;
    }
    SetActiveConstraints(batch, kHuge);
    // The active count asked for may exceed the constraints there are; the effective one is cut to
    // the three declared.
    EXPECT_EQ(b.EffectiveActiveCount(), 3);

    // Forces: exactly three floats exist; nothing is written past them.
    std::vector<float> forces(3, -7.0f);
    for (int32_t count : kNegative)
    {
        // A negative count and a negative offset are each enough to return 0 and write nothing.
        // The -7 in the buffer differs from a fresh multiplier, so a write would show in the
        // comparison after the loop.
        EXPECT_EQ(GetBatchConstraintForces(batch, forces.data(), count, 0), 0) << count;
        EXPECT_EQ(GetBatchConstraintForces(batch, forces.data(), 3, count), 0) << "offset " << count;
    }
    EXPECT_EQ(forces, std::vector<float>(3, -7.0f));
    EXPECT_EQ(GetBatchConstraintForces(batch, nullptr, kHuge, 0), 0);
    EXPECT_EQ(GetBatchConstraintForces(batch, forces.data(), 3, kHuge), 0);
    EXPECT_EQ(GetBatchConstraintForces(batch, forces.data(), kHuge, 0), 3);
    EXPECT_EQ(forces, std::vector<float>(3, 0.0f)) << "fresh multipliers are 0";
    // With three constraints and offset 2 one value is left, so a huge count returns 3 - 2 = 1.
    EXPECT_EQ(GetBatchConstraintForces(batch, forces.data(), kHuge, 2), 1);

    for (int32_t count : kNegative)
    {
        SetConstraintCount(batch, count);
        EXPECT_EQ(GetBatchConstraintCount(batch), 0) << count;
        // The batch is now empty, so the buffer is not reached although both the pointer and the
        // offset are valid.
        EXPECT_EQ(GetBatchConstraintForces(batch, forces.data(), kHuge, 0), 0) << count;
    }
    DestroyBatch(batch);
}

// Each kind's set function with a negative count declares no constraints, and
// a solver steps such a batch without reading any of its (NULL) arrays.
TEST(CountArguments, ConstraintSetFunctionsDeclareNoneForNegativeCounts)
{
    // Gives set functions with different parameter lists one common form, a batch and a count,
    // with every array argument passed as NULL.
    struct Kind
    {
        int32_t type;
        std::function<void(QuorHandle*, int32_t)> set;
    };
    const std::vector<Kind> kinds = {
        {QuorConstraintTether,
         [](QuorHandle* b, int32_t n) { SetTetherConstraints(b, nullptr, nullptr, nullptr, n); }},
        {QuorConstraintVolume,
         [](QuorHandle* b, int32_t n) { SetVolumeConstraints(b, nullptr, nullptr, nullptr, nullptr, n); }},
        {QuorConstraintChain,
         [](QuorHandle* b, int32_t n) { SetChainConstraints(b, nullptr, nullptr, nullptr, nullptr, n); }},
        {QuorConstraintBend,
         [](QuorHandle* b, int32_t n) { SetBendingConstraints(b, nullptr, nullptr, nullptr, n); }},
        {QuorConstraintDistance,
         [](QuorHandle* b, int32_t n) { SetDistanceConstraints(b, nullptr, nullptr, nullptr, n); }},
        {QuorConstraintShapeMatching,
         [](QuorHandle* b, int32_t n)
         {
             SetShapeMatchingConstraints(b, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, n);
         }},
        {QuorConstraintBendTwist,
         [](QuorHandle* b, int32_t n) { SetBendTwistConstraints(b, nullptr, nullptr, nullptr, n); }},
        {QuorConstraintStretchShear, [](QuorHandle* b, int32_t n)
         { SetStretchShearConstraints(b, nullptr, nullptr, nullptr, nullptr, nullptr, n); }},
        {QuorConstraintPin, [](QuorHandle* b, int32_t n)
         { SetPinConstraints(b, nullptr, nullptr, nullptr, nullptr, nullptr, n); }},
        {QuorConstraintSkin, [](QuorHandle* b, int32_t n)
         { SetSkinConstraints(b, nullptr, nullptr, nullptr, nullptr, nullptr, n); }},
        {QuorConstraintAerodynamic,
         [](QuorHandle* b, int32_t n) { SetAerodynamicConstraints(b, nullptr, nullptr, n); }},
        {QuorConstraintStitch,
         [](QuorHandle* b, int32_t n) { SetStitchConstraints(b, nullptr, nullptr, n); }},
    };
    for (const Kind& kind : kinds)
        for (int32_t count : kNegative)
        {
            SCOPED_TRACE("type " + std::to_string(kind.type) + ", count " + std::to_string(count));
            // A fresh solver for each kind and count, so no batch from an earlier round takes part
            // in the frame.
            SolverFixture f;
            f.particles.ActivateAll(f.solver);
            QuorHandle* batch = CreateBatch(kind.type);
            ASSERT_NE(batch, nullptr);
            // Declares four constraints first, so that the count of 0 checked below must come from
            // the negative count and is not merely the batch's starting value.
            kind.set(batch, 4);
            kind.set(batch, count);
            EXPECT_EQ(GetBatchConstraintCount(batch), 0);
            // Asks for as many active constraints as possible; with none declared the step still
            // has none to project and so no reason to touch the NULL arrays.
            SetActiveConstraints(batch, kHuge);
            AddBatch(f.solver, batch);
            RunFrame(f.solver, 0.01f);
            // Shows that the solver really took the batch in. Without this the frame could pass
            // simply because the batch was left out of it.
            EXPECT_NE(Quor::ObjHandle<Quor::ConstraintBatchBase>::Get(batch)->holder.load(), nullptr)
                << "taken in";
            DestroyBatch(batch);
        }
    // Aerodynamic constraints keep no per-constraint storage, so a huge count
    // with NULL arrays costs nothing until a step reads them; it is stored as given.
    QuorHandle* aero = CreateBatch(QuorConstraintAerodynamic);
    // This batch is not added to a solver, because a step would go on to read the NULL arrays for
    // the stored count.
    SetAerodynamicConstraints(aero, nullptr, nullptr, kHuge);
    EXPECT_EQ(GetBatchConstraintCount(aero), kHuge);
    DestroyBatch(aero);
}

TEST(CountArguments, MaterialsAndContacts)
{
    SolverFixture f;
    QuorHandle* material = CreateCollisionMaterial();
    QuorHandle* const materials[] = {material};
    // Particle 2 is within the capacity and the material is valid, so it is the count or the
    // missing array alone that keeps the material list empty.
    const int32_t indices[] = {2};
    for (int32_t count : kNegative)
        SetCollisionMaterials(f.solver, materials, indices, count);
    SetCollisionMaterials(f.solver, nullptr, nullptr, kHuge);
    SetCollisionMaterials(f.solver, materials, nullptr, kHuge);
    SetCollisionMaterials(f.solver, nullptr, indices, kHuge);
    for (const auto& m : Internal(f.solver)->collisionMaterials)
        EXPECT_EQ(m, nullptr);

    RunFrame(f.solver, 0.01f); // contact lists exist, and are empty
    Untouched out(sizeof(Contact) * 2);
    // The buffer has room for two contacts while the lists are empty, so not even the huge count
    // may write to it.
    for (int32_t count : {-1, INT32_MIN, kHuge})
    {
        GetCollisionContacts(f.solver, out.As<Contact>(), count);
        GetParticleCollisionContacts(f.solver, out.As<Contact>(), count);
    }
    GetCollisionContacts(f.solver, nullptr, kHuge);
    GetParticleCollisionContacts(f.solver, nullptr, kHuge);
    EXPECT_TRUE(out.Intact());
    DestroyCollisionMaterial(material);
}

// Records one sample of its own so that there is something to copy, then reads with negative, NULL
// and huge arguments.
TEST(CountArguments, ProfilingInfo)
{
    ScopedProfiler profiler;
    BeginSample("CountArguments", 0);
    EndSample();
    ASSERT_GE(GetProfilingInfoCount(), 1);
    Untouched out(sizeof(ProfileInfo));
    for (int32_t count : kNegative)
        GetProfilingInfo(out.As<ProfileInfo>(), count);
    GetProfilingInfo(nullptr, kHuge);
    EXPECT_TRUE(out.Intact());
    // A huge count copies the samples there are (here one buffer's worth is enough).
    std::vector<ProfileInfo> all(static_cast<size_t>(GetProfilingInfoCount()));
    // The array has exactly as many entries as were reported, so a copy that followed the
    // requested count would run past its end.
    GetProfilingInfo(all.data(), kHuge);
    // The sample recorded above is expected in the last place.
    EXPECT_STREQ(all.back().name, "CountArguments");
}

// Covers binding, validation, counting and generation in turn. All of them work on the same mesh,
// so each part has to leave it in a state the next can use.
TEST(CountArguments, HalfEdgeMeshes)
{
    QuorHalfEdgeMesh* mesh = CreateHalfEdgeMesh();
    for (int32_t count : kNegative)
    {
        SetHalfEdges(mesh, nullptr, count);
        SetVertices(mesh, nullptr, count);
        SetFaces(mesh, nullptr, count);
        EXPECT_EQ(GetHalfEdgeCount(mesh), 0) << count;
        EXPECT_EQ(GetVertexCount(mesh), 0) << count;
        EXPECT_EQ(GetFaceCount(mesh), 0) << count;
    }
    // Binding stores the count as given; a mesh whose counts need arrays it
    // does not have fails validation instead of being read.
    SetHalfEdges(mesh, nullptr, kHuge);
    EXPECT_EQ(GetHalfEdgeCount(mesh), kHuge);
    EXPECT_FALSE(ValidateHalfEdgeMesh(mesh, 0));
    // Takes back the huge count, so the mesh no longer claims half-edges it has no array for.
    SetHalfEdges(mesh, nullptr, 0);

    // Counting and building from an impossible input set every count to 0 and
    // change nothing, respectively.
    const float positions[] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const int32_t triangle[] = {0, 1, 2};
    struct Input
    {
        const float* positions;
        const int32_t* indices;
        int32_t vertexCount;
        int32_t indexCount;
    };
    // Each row is impossible for one of two reasons: a negative vertex or index count, or a huge
    // count whose array is NULL.
    const Input impossible[] = {
        {positions, triangle, -1, 3},        {positions, triangle, 3, -1},
        {positions, triangle, INT32_MIN, 3}, {positions, triangle, 3, INT32_MIN},
        {nullptr, triangle, kHuge, 3},       {positions, nullptr, 3, kHuge},
        {nullptr, nullptr, kHuge, kHuge},
    };
    for (const Input& in : impossible)
    {
        // Counts a good triangle first, so that the zeros after the bad input are seen to replace
        // real values.
        CalculatePrimitiveCounts(mesh, positions, triangle, 3, 3);
        ASSERT_EQ(GetFaceCount(mesh), 1);
        CalculatePrimitiveCounts(mesh, in.positions, in.indices, in.vertexCount, in.indexCount);
        EXPECT_EQ(GetFaceCount(mesh), 0) << in.vertexCount << ", " << in.indexCount;
        EXPECT_EQ(GetVertexCount(mesh), 0);
        EXPECT_EQ(GetHalfEdgeCount(mesh), 0);
    }
    // Generate with the right arrays bound, then the impossible inputs: nothing is written.
    CalculatePrimitiveCounts(mesh, positions, triangle, 3, 3);
    // Sized from the counts just calculated, which is the order a host has to follow: count,
    // allocate, bind, then generate.
    std::vector<HalfEdge> halfEdges(static_cast<size_t>(GetHalfEdgeCount(mesh)));
    std::vector<HalfEdgeVertex> vertices(static_cast<size_t>(GetVertexCount(mesh)));
    std::vector<HalfEdgeFace> faces(static_cast<size_t>(GetFaceCount(mesh)));
    std::memset(halfEdges.data(), 0x5A, halfEdges.size() * sizeof(HalfEdge));
    // The pattern marks the faces as unwritten, so the loop below can tell whether an impossible
    // input got as far as writing one.
    std::memset(faces.data(), 0x5A, faces.size() * sizeof(HalfEdgeFace));
    SetHalfEdges(mesh, halfEdges.data(), GetHalfEdgeCount(mesh));
    SetVertices(mesh, vertices.data(), GetVertexCount(mesh));
    SetFaces(mesh, faces.data(), GetFaceCount(mesh));
    for (const Input& in : impossible)
        Generate(mesh, in.positions, in.indices, in.vertexCount, in.indexCount, nullptr);
    for (const HalfEdgeFace& face : faces)
    {
        // Looks at the raw bytes of a face, so that a write to any field is seen without naming
        // the fields.
        unsigned char bytes[sizeof(HalfEdgeFace)];
        std::memcpy(bytes, &face, sizeof(bytes));
        for (unsigned char b : bytes)
            EXPECT_EQ(b, 0x5A);
    }
    // The same arrays and mesh with good input must give a valid mesh. This shows that the earlier
    // calls were refused for their input and not because the arrays were bound wrongly.
    Generate(mesh, positions, triangle, 3, 3, nullptr);
    EXPECT_TRUE(ValidateHalfEdgeMesh(mesh, 3)) << "the fixture itself is sound";
    DestroyHalfEdgeMesh(mesh);
}

TEST(CountArguments, SkinInfo)
{
    QuorTriangleSkinMap* map = CreateTriangleSkinMap();
    const int32_t one[] = {0};
    const SkinCoordinates coordinates[1] = {};
    for (int32_t count : {-1, INT32_MIN})
    {
        // Binds one skinned vertex before each negative count, so that the drop to 0 is the effect
        // of that call.
        SetSkinInfo(map, one, one, coordinates, coordinates, coordinates, 1);
        ASSERT_EQ(GetSkinnedVertexCount(map), 1);
        SetSkinInfo(map, one, one, coordinates, coordinates, coordinates, count);
        EXPECT_EQ(GetSkinnedVertexCount(map), 0) << count;
    }
    SetSkinInfo(map, one, one, coordinates, coordinates, coordinates, 1);
    SetSkinInfo(map, nullptr, nullptr, nullptr, nullptr, nullptr, kHuge);
    EXPECT_EQ(GetSkinnedVertexCount(map), 0);
    // A single NULL among the five arrays is enough to bind nothing. The other four hold one
    // element each, far fewer than the count claims.
    SetSkinInfo(map, one, one, coordinates, nullptr, coordinates, kHuge);
    EXPECT_EQ(GetSkinnedVertexCount(map), 0);
    DestroyTriangleSkinMap(map);
}

// Builds run in steps: one call starts the build and the next is repeated until it returns true.
// Inputs that amount to no triangles must still reach that end.
TEST(CountArguments, DistanceFields)
{
    QuorHandle* field = CreateDistanceField();
    const float vertex[] = {0, 0, 0};
    const int32_t triangle[] = {0, 0, 0};
    // Negative counts and NULL arrays build the field of an empty mesh, whose
    // build finishes.
    struct Build
    {
        const float* vertices;
        const int32_t* triangles;
        int32_t vertexCount;
        int32_t triangleCount;
    };
    const Build empty[] = {
        {vertex, triangle, -1, 0},        {vertex, triangle, INT32_MIN, 0}, {vertex, triangle, 0, -1},
        {vertex, triangle, 0, INT32_MIN}, {nullptr, nullptr, kHuge, kHuge},
    };
    for (const Build& b : empty)
    {
        StartBuildingDistanceField(field, 0.01f, 2, b.vertices, b.triangles, b.vertexCount, b.triangleCount);
        int steps = 0;
        // The limit of 1000 steps turns a build that does not finish into a failed check, where an
        // open loop would hang the test run.
        while (!ContinueBuildingDistanceField(field) && steps < 1000)
            ++steps;
        EXPECT_LT(steps, 1000) << b.vertexCount << ", " << b.triangleCount;
        EXPECT_GE(GetDistanceFieldNodeCount(field), 0);
    }
    // A huge or negative depth with an empty mesh: nothing, or a finite build.
    StartBuildingDistanceField(field, 0.01f, INT32_MIN, vertex, triangle, 1, 0);
    // A negative depth gives no nodes at all, and the build counts as finished at the first call.
    EXPECT_EQ(GetDistanceFieldNodeCount(field), 0);
    EXPECT_TRUE(ContinueBuildingDistanceField(field));

#if QUOR_ASSERTS_ENABLED
#if !defined(__SANITIZE_THREAD__)
    // Checked builds stop with a separate message for each case: a negative count, and a positive
    // count without an array.
    EXPECT_DEATH(SetDistanceFieldNodes(field, nullptr, INT32_MIN), "negative distance-field node count");
    EXPECT_DEATH(SetDistanceFieldNodes(field, nullptr, kHuge), "null distance-field node array");
#endif
#else
    // Refused: the field is left empty.
    for (int32_t count : {-1, INT32_MIN, kHuge})
    {
        SetDistanceFieldNodes(field, nullptr, count);
        EXPECT_EQ(GetDistanceFieldNodeCount(field), 0) << count;
    }
#endif
    DestroyDistanceField(field);
}

TEST(CountArguments, PointCloudAnisotropy)
{
    const float points[] = {0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0.5f};
    const float up[] = {0, 0, 1};
    for (int32_t count : {-1, INT32_MIN})
    {
        // Starting values that differ from the results expected below: the centroid must keep its
        // 7, while the orientation and the radii must be overwritten.
        float centroid[3] = {7, 7, 7};
        float orientation[4] = {9, 9, 9, 9};
        float radii[3] = {};
        GetPointCloudAnisotropy(points, count, 4.0f, 0.5f, up, centroid, orientation, radii);
        EXPECT_EQ(centroid[0], 7.0f) << "no points: the centroid stays";
        EXPECT_EQ(orientation[3], 1.0f);
        for (float r : radii)
            EXPECT_EQ(r, 0.5f);
    }
    // NULL points with a huge count read nothing, like no points.
    float centroid[3] = {7, 7, 7};
    float orientation[4] = {9, 9, 9, 9};
    float radii[3] = {};
    GetPointCloudAnisotropy(nullptr, kHuge, 4.0f, 0.5f, up, centroid, orientation, radii);
    EXPECT_EQ(centroid[1], 7.0f);
    EXPECT_EQ(orientation[3], 1.0f);
    EXPECT_EQ(radii[2], 0.5f);
    // NULL outputs are skipped; the one asked for is still right.
    GetPointCloudAnisotropy(points, 4, 4.0f, 0.5f, nullptr, centroid, nullptr, nullptr);
    // The mean of the four points: 2 / 4 = 0.5, 1 / 4 = 0.25 and 0.5 / 4 = 0.125. The up vector is
    // NULL here as well and does not affect the centroid.
    EXPECT_NEAR(centroid[0], 0.5f, 1e-6f);
    EXPECT_NEAR(centroid[1], 0.25f, 1e-6f);
    EXPECT_NEAR(centroid[2], 0.125f, 1e-6f);
}
