// Every exported function that takes a handle, called with NULL handles, empty
// boxes or boxes of another kind: each returns 0 / NULL / nothing at once and
// changes nothing a host can observe.
#include "api/ObjHandle.h"
#include "collision/Collider.h"
#include "collision/CollisionMaterial.h"
#include "collision/DistanceFieldShape.h"
#include "constraints/ConstraintKinds.h"
#include "constraints/RawPinConstraintBatch.h"
#include "fields/DistanceField.h"
#include "core/Task.h"
#include "support/HostParticles.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

using namespace QuorCoreTest;

namespace
{
// A call with a result: it must give its type's empty value.
struct ResultCase
{
    std::string name;
    std::function<std::intptr_t()> call;
    std::intptr_t expected = 0; // the empty value; true and -1 for the few exceptions
};

// A call without a result: what it must not do (write a buffer, change a live
// object passed next to the null or wrong handle, crash or hang) is checked on
// the witnesses after all calls have run.
struct Call
{
    std::string name;
    std::function<void()> call;
};

template <typename T> std::intptr_t Value(T result)
{
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<std::intptr_t>(result);
    else if constexpr (std::is_floating_point_v<T>)
        return result == T(0) ? 0 : 1; // a NaN or any other value is not the empty 0.0
    else
        return static_cast<std::intptr_t>(result);
}

// Buffers the functions must not write, and live objects that the calls must
// leave alone.
struct Witnesses
{
    Witnesses()
        : solver(CreateSolver(4)), batch(CreateBatch(QuorConstraintDistance)), other(CreateBatch(4)),
          task(CreateEmpty()), collider(CreateCollider()), shape(CreateShape(QuorShapeDistanceField)),
          field(CreateDistanceField()), material(CreateCollisionMaterial())
    {
        std::memset(out, 0x5A, sizeof(out));
        std::memset(&parameters, 0x5A, sizeof(parameters));
        std::memset(&groupParameters, 0x5A, sizeof(groupParameters));
        for (int32_t& i : indices)
            i = -99;
        for (float& f : forces)
            f = -99.0f;
        SetConstraintCount(batch, 3);
        SetActiveConstraints(batch, 2);
        Finish(CollisionDetection(solver, 0.01f));
    }
    ~Witnesses()
    {
        DestroyCollisionMaterial(material);
        DestroyDistanceField(field);
        DestroyShape(shape);
        DestroyCollider(collider);
        DestroyBatch(task);
        DestroyBatch(other);
        DestroyBatch(batch);
        DestroySolver(solver);
    }

    // Everything a host can observe of the witnesses is as it was made.
    void ExpectUntouched(const SolverParameters& solverBefore)
    {
        SolverParameters fill;
        std::memset(&fill, 0x5A, sizeof(fill));
        EXPECT_EQ(std::memcmp(&fill, &parameters, sizeof(parameters)), 0);
        ConstraintGroupParameters groupFill;
        std::memset(&groupFill, 0x5A, sizeof(groupFill));
        EXPECT_EQ(std::memcmp(&groupFill, &groupParameters, sizeof(groupParameters)), 0);
        for (int32_t i : indices)
            EXPECT_EQ(i, -99);
        for (float f : forces)
            EXPECT_EQ(f, -99.0f);
        for (size_t k = 0; k < sizeof(out); ++k)
            ASSERT_EQ(out[k], 0x5A) << "output byte " << k << " was written";
        EXPECT_EQ(Quor::ObjHandle<Quor::Collider>::Get(collider)->shape, nullptr);
        EXPECT_EQ(Quor::ObjHandle<Quor::Collider>::Get(collider)->material, nullptr);
        EXPECT_TRUE(Quor::ObjHandle<Quor::Collider>::Get(collider)->cells.empty());
        EXPECT_EQ(GetDistanceFieldNodeCount(field), 0);
        EXPECT_EQ(
            static_cast<Quor::DistanceFieldShape*>(Quor::ObjHandle<Quor::Shape>::Get(shape))->distanceField,
            nullptr);
        EXPECT_EQ(Quor::ObjHandle<Quor::CollisionMaterial>::Get(material)->dynamicFriction, 0.0f);
        const SolverParameters solverAfter = Parameters(solver);
        EXPECT_EQ(std::memcmp(&solverBefore, &solverAfter, sizeof(solverAfter)), 0);
        EXPECT_TRUE(Internal(solver)->activeParticles.empty());
        EXPECT_EQ(Internal(solver)->positions, nullptr);
        EXPECT_EQ(GetDeformableTriangleCount(solver), 0);
        auto& distance = GroupOf<Quor::DistanceConstraintData>(*Internal(solver), QuorConstraintDistance);
        EXPECT_TRUE(distance.pending.empty());
        EXPECT_TRUE(distance.batches.empty());
        for (QuorHandle* b : {batch, other})
        {
            Quor::ConstraintBatchBase* object = Quor::ObjHandle<Quor::ConstraintBatchBase>::Get(b);
            EXPECT_FALSE(object->removed);
            EXPECT_TRUE(object->enabled);
            EXPECT_EQ(object->dependency, nullptr);
            EXPECT_EQ(object->holder.load(), nullptr);
        }
        const auto& data = *dynamic_cast<Quor::RawDistanceConstraintBatch&>(
                                *Quor::ObjHandle<Quor::ConstraintBatchBase>::Get(batch))
                                .data;
        EXPECT_EQ(data.particleIndices, nullptr);
        EXPECT_EQ(Quor::ObjHandle<Quor::ConstraintBatchBase>::Get(batch)->activeCount, 2);
        EXPECT_EQ(GetBatchConstraintCount(batch), 3);
        EXPECT_EQ(GetBatchConstraintCount(other), 0);
        Quor::Task* t = Quor::ObjHandle<Quor::Task>::Get(task);
        EXPECT_EQ(t->PendingWorkItems(), 1);
        EXPECT_FALSE(t->IsScheduled());
    }

    QuorSolver* solver;
    QuorHandle* batch;
    QuorHandle* other;
    QuorHandle* task; // an unscheduled task with no work
    QuorHandle* collider;
    QuorHandle* shape; // a distance-field shape with no field
    QuorHandle* field; // an empty distance field
    QuorHandle* material;
    // Room for any record a function could write (contacts, cells, nodes, skin
    // records, mesh summaries); filled with 0x5A, which no call may change.
    alignas(16) unsigned char out[4096];
    template <typename T> T* Out() { return reinterpret_cast<T*>(out); }
    SolverParameters parameters;
    ConstraintGroupParameters groupParameters;
    int32_t indices[4];
    float forces[4];
    alignas(16) QuorVector4 vectors[4] = {};
    alignas(16) QuorQuaternion quaternions[4] = {};
    float floats[4] = {};
    int32_t ints[4] = {};
};

std::vector<ResultCase> NullResults(Witnesses& w)
{
    QuorSolver* const none = nullptr;
    QuorHandle* const empty = nullptr;
    return {
        {"SetActiveParticles", [&w, none] { return Value(SetActiveParticles(none, w.ints, 4)); }},
        {"GetDeformableTriangleCount", [=] { return Value(GetDeformableTriangleCount(none)); }},
        {"RemoveDeformableTriangles(-1)", [=] { return Value(RemoveDeformableTriangles(none, -1, 0)); }},
        {"RemoveDeformableTriangles(2, 0)", [=] { return Value(RemoveDeformableTriangles(none, 2, 0)); }},
        {"CollisionDetection", [=] { return Value(CollisionDetection(none, 0.01f)); }},
        {"Step", [=] { return Value(Step(none, 0.01f)); }},
        {"GetConstraintCount", [=] { return Value(GetConstraintCount(none, QuorConstraintDensity)); }},
        {"GetBatchConstraintCount", [=] { return Value(GetBatchConstraintCount(empty)); }},
        {"GetBatchConstraintForces",
         [&w, empty] { return Value(GetBatchConstraintForces(empty, w.forces, 4, 0)); }},
        {"GetParticleGridSize", [=] { return Value(GetParticleGridSize(none)); }},
        // Half-edge meshes: the three counts give -1, which no mesh has.
        {"GetHalfEdgeCount", [] { return Value(GetHalfEdgeCount(nullptr)); }, -1},
        {"GetVertexCount", [] { return Value(GetVertexCount(nullptr)); }, -1},
        {"GetFaceCount", [] { return Value(GetFaceCount(nullptr)); }, -1},
        {"ValidateHalfEdgeMesh", [] { return Value(ValidateHalfEdgeMesh(nullptr, 0)); }},
        // Deformable meshes and skin maps
        {"CreateDeformableMesh",
         [&w, none] { return Value(CreateDeformableMesh(none, nullptr, w.batch, nullptr, w.ints, 4, 4)); }},
        {"TearDeformableMeshAtVertex",
         [&w]
         {
             int32_t room = 4;
             const bool torn = TearDeformableMeshAtVertex(nullptr, 0, w.floats, w.floats, w.ints, &room);
             return Value(torn || room != 4);
         }},
        {"GetSkinnedVertexCount", [] { return Value(GetSkinnedVertexCount(nullptr)); }},
        // Distance fields: a NULL field is a finished build, so a host's build
        // loop ends.
        {"ContinueBuildingDistanceField", [=] { return Value(ContinueBuildingDistanceField(empty)); }, 1},
        {"GetDistanceFieldNodeCount", [=] { return Value(GetDistanceFieldNodeCount(empty)); }},
        {"SampleDistanceField", [=] { return Value(SampleDistanceField(empty, 0.0f, 0.0f, 0.0f)); }},
    };
}

std::vector<Call> NullCalls(Witnesses& w)
{
    QuorSolver* const none = nullptr;
    QuorHandle* const empty = nullptr;
    QuorVector4* v = w.vectors;
    QuorQuaternion* q = w.quaternions;
    const int32_t* i = w.ints;
    const float* f = w.floats;
    return {
        // Solver lifetime, capacity and parameters
        {"DestroySolver", [=] { DestroySolver(none); }},
        {"SetCapacity", [=] { SetCapacity(none, 10); }},
        {"SetSolverParameters", [&w, none] { SetSolverParameters(none, &w.parameters); }},
        {"GetSolverParameters", [&w, none] { GetSolverParameters(none, &w.parameters); }},
        // Particle arrays
        {"SetParticlePhases", [&w, none] { SetParticlePhases(none, w.ints); }},
        {"SetParticlePositions", [=] { SetParticlePositions(none, v); }},
        {"SetRestPositions", [=] { SetRestPositions(none, v); }},
        {"SetParticlePreviousPositions", [=] { SetParticlePreviousPositions(none, v); }},
        {"SetRenderableParticlePositions", [=] { SetRenderableParticlePositions(none, v); }},
        {"SetParticleOrientations", [=] { SetParticleOrientations(none, q); }},
        {"SetRestOrientations", [=] { SetRestOrientations(none, q); }},
        {"SetParticlePreviousOrientations", [=] { SetParticlePreviousOrientations(none, q); }},
        {"SetRenderableParticleOrientations", [=] { SetRenderableParticleOrientations(none, q); }},
        {"SetParticleVelocities", [=] { SetParticleVelocities(none, v); }},
        {"SetParticleAngularVelocities", [=] { SetParticleAngularVelocities(none, v); }},
        {"SetParticleInverseMasses", [&w, none] { SetParticleInverseMasses(none, w.floats); }},
        {"SetParticleInverseRotationalMasses",
         [&w, none] { SetParticleInverseRotationalMasses(none, w.floats); }},
        {"SetParticleInverseInertiaTensors", [=] { SetParticleInverseInertiaTensors(none, v); }},
        {"SetParticleExternalForces", [=] { SetParticleExternalForces(none, v); }},
        {"SetParticleExternalTorques", [=] { SetParticleExternalTorques(none, v); }},
        {"SetParticleWinds", [=] { SetParticleWinds(none, v); }},
        {"SetParticlePositionDeltas", [=] { SetParticlePositionDeltas(none, v); }},
        {"SetParticleOrientationDeltas", [=] { SetParticleOrientationDeltas(none, q); }},
        {"SetParticlePositionConstraintCounts",
         [&w, none] { SetParticlePositionConstraintCounts(none, w.ints); }},
        {"SetParticleOrientationConstraintCounts",
         [&w, none] { SetParticleOrientationConstraintCounts(none, w.ints); }},
        {"SetParticleAnisotropies", [=] { SetParticleAnisotropies(none, v); }},
        {"SetParticlePrincipalRadii", [=] { SetParticlePrincipalRadii(none, v); }},
        {"SetParticleNormals", [=] { SetParticleNormals(none, v); }},
        {"SetDeformableTriangles", [&w, none] { SetDeformableTriangles(none, w.ints, 1, 0); }},
        {"ResetForces", [=] { ResetForces(none); }},
        // Frames and bounds: the outputs are the witness buffers.
        {"InitializeFrame", [=] { InitializeFrame(none, v, v, q); }},
        {"UpdateFrame", [=] { UpdateFrame(none, v, v, q, 0.01f); }},
        {"ApplyFrame", [=] { ApplyFrame(none, 1, 1, 1, 1, 0.01f); }},
        {"ApplyPositionInterpolation", [=] { ApplyPositionInterpolation(none, v, q, 0.01f, 0.005f); }},
        {"GetBounds", [&w, none] { GetBounds(none, w.forces, w.forces); }},
        {"RecalculateInertiaTensors", [=] { RecalculateInertiaTensors(none); }},
        // Constraint groups
        {"GetActiveConstraintIndices",
         [&w, none] { GetActiveConstraintIndices(none, w.indices, 4, QuorConstraintDensity); }},
        {"SetConstraintGroupParameters",
         [&w, none] { SetConstraintGroupParameters(none, 4, &w.groupParameters); }},
        {"GetConstraintGroupParameters",
         [&w, none] { GetConstraintGroupParameters(none, 4, &w.groupParameters); }},
        // Constraint batches
        {"DestroyBatch", [=] { DestroyBatch(empty); }},
        {"AddBatch(null solver)", [&w, none] { AddBatch(none, w.batch); }},
        {"AddBatch(null batch)", [&w, empty] { AddBatch(w.solver, empty); }},
        {"AddBatch(both null)", [=] { AddBatch(none, empty); }},
        {"RemoveBatch(null solver)", [&w, none] { RemoveBatch(none, w.batch); }},
        {"RemoveBatch(null batch)", [&w, empty] { RemoveBatch(w.solver, empty); }},
        {"EnableBatch", [=] { EnableBatch(empty, false); }},
        {"SetActiveConstraints", [=] { SetActiveConstraints(empty, 7); }},
        {"SetConstraintCount", [=] { SetConstraintCount(empty, 7); }},
        {"SetDependency(null batch)", [&w, empty] { SetDependency(empty, w.other); }},
        {"SetDependency(both null)", [=] { SetDependency(empty, empty); }},
        {"SetDistanceConstraints", [=] { SetDistanceConstraints(empty, i, f, f, 1); }},
        {"SetTetherConstraints", [=] { SetTetherConstraints(empty, i, f, f, 1); }},
        {"SetChainConstraints", [=] { SetChainConstraints(empty, i, f, i, i, 1); }},
        {"SetBendingConstraints", [=] { SetBendingConstraints(empty, i, f, f, 1); }},
        {"SetVolumeConstraints", [=] { SetVolumeConstraints(empty, i, i, f, f, 1); }},
        {"SetAerodynamicConstraints", [=] { SetAerodynamicConstraints(empty, i, f, 1); }},
        // Tasks
        {"Schedule", [=] { Schedule(empty); }},
        {"Complete", [=] { Complete(empty); }},
        {"AddChild(both null)", [=] { AddChild(empty, empty); }},
        {"AddChild(null parent)", [&w, empty] { AddChild(empty, w.task); }},
        {"AddChild(null child)", [&w, empty] { AddChild(w.task, empty); }},
        // The remaining constraint kinds
        {"SetShapeMatchingConstraints",
         [=] { SetShapeMatchingConstraints(empty, i, i, i, i, f, v, v, q, 1); }},
        {"CalculateRestShapeMatching(null solver)",
         [&w, none] { CalculateRestShapeMatching(none, w.other); }},
        {"CalculateRestShapeMatching(null batch)",
         [&w, empty] { CalculateRestShapeMatching(w.solver, empty); }},
        {"SetStretchShearConstraints", [=] { SetStretchShearConstraints(empty, i, i, f, q, f, 1); }},
        {"SetBendTwistConstraints", [=] { SetBendTwistConstraints(empty, i, q, f, 1); }},
        {"SetPinConstraints",
         [&w, empty, i, v, q, f] { SetPinConstraints(empty, i, v, q, &w.collider, f, 1); }},
        {"SetStitchConstraints", [=] { SetStitchConstraints(empty, i, f, 1); }},
        {"SetSkinConstraints", [=] { SetSkinConstraints(empty, i, v, v, f, f, 1); }},
        // Fluid arrays
        {"SetParticleSmoothingRadii", [&w, none] { SetParticleSmoothingRadii(none, w.floats); }},
        {"SetParticleBuoyancy", [&w, none] { SetParticleBuoyancy(none, w.floats); }},
        {"SetParticleRestDensities", [&w, none] { SetParticleRestDensities(none, w.floats); }},
        {"SetParticleViscosities", [&w, none] { SetParticleViscosities(none, w.floats); }},
        {"SetParticleSurfaceTension", [&w, none] { SetParticleSurfaceTension(none, w.floats); }},
        {"SetParticleVorticityConfinement", [&w, none] { SetParticleVorticityConfinement(none, w.floats); }},
        {"SetParticleAtmosphericDragPressure",
         [&w, none] { SetParticleAtmosphericDragPressure(none, w.floats, w.floats); }},
        {"SetParticleDiffusion", [&w, none] { SetParticleDiffusion(none, w.floats); }},
        {"SetParticleVorticities", [=] { SetParticleVorticities(none, v); }},
        {"SetParticleFluidData", [=] { SetParticleFluidData(none, v); }},
        {"SetParticleUserData", [=] { SetParticleUserData(none, v); }},
        {"InterpolateDiffuseParticles",
         [&w, none, v] { InterpolateDiffuseParticles(none, v, v, v, w.ints, 1); }},
        // Materials, rigidbodies, shapes, colliders and the broadphase
        {"DestroyCollisionMaterial", [=] { DestroyCollisionMaterial(empty); }},
        {"UpdateCollisionMaterial",
         [&w, empty] { UpdateCollisionMaterial(empty, w.Out<CollisionMaterial>()); }},
        {"SetCollisionMaterials", [&w, none] { SetCollisionMaterials(none, &w.material, w.ints, 1); }},
        {"DestroyRigidbody", [=] { DestroyRigidbody(empty); }},
        {"UpdateRigidbody", [&w, empty] { UpdateRigidbody(empty, w.Out<RigidbodyAdaptor>()); }},
        {"GetRigidbodyVelocity",
         [&w, empty] { GetRigidbodyVelocity(empty, w.Out<RigidbodyVelocityDelta>()); }},
        {"DestroyShape", [=] { DestroyShape(empty); }},
        {"UpdateShape", [&w, empty] { UpdateShape(empty, w.Out<ShapeAdaptor>()); }},
        {"DestroyCollider", [=] { DestroyCollider(empty); }},
        {"UpdateCollider", [&w, empty] { UpdateCollider(empty, w.Out<ColliderAdaptor>()); }},
        {"SetColliderShape", [&w, empty] { SetColliderShape(empty, w.shape); }},
        {"SetColliderRigidbody", [=] { SetColliderRigidbody(empty, empty); }},
        {"SetColliderMaterial", [&w, empty] { SetColliderMaterial(empty, w.material); }},
        {"AddCollider", [=] { AddCollider(empty); }},
        {"RemoveCollider", [=] { RemoveCollider(empty); }},
        {"SetShapeDistanceField(null shape)", [&w, empty] { SetShapeDistanceField(empty, w.field); }},
        {"SetShapeDistanceField(both null)", [=] { SetShapeDistanceField(empty, empty); }},
        // Contacts and the particle grid: the outputs are the witness area.
        {"GetCollisionContacts", [&w, none] { GetCollisionContacts(none, w.Out<Contact>(), 8); }},
        {"GetParticleCollisionContacts",
         [&w, none] { GetParticleCollisionContacts(none, w.Out<Contact>(), 8); }},
        {"GetParticleGrid", [&w, none] { GetParticleGrid(none, w.Out<GridCell>()); }},
        // Half-edge meshes
        {"DestroyHalfEdgeMesh", [] { DestroyHalfEdgeMesh(nullptr); }},
        {"SetHalfEdges", [&w] { SetHalfEdges(nullptr, w.Out<HalfEdge>(), 4); }},
        {"SetVertices", [&w] { SetVertices(nullptr, w.Out<HalfEdgeVertex>(), 4); }},
        {"SetFaces", [&w] { SetFaces(nullptr, w.Out<HalfEdgeFace>(), 4); }},
        {"SetNormals", [&w] { SetNormals(nullptr, w.Out<float>()); }},
        {"SetTangents", [&w] { SetTangents(nullptr, w.Out<float>()); }},
        {"SetInverseOrientations", [&w] { SetInverseOrientations(nullptr, w.Out<float>()); }},
        {"SetVisualMap", [&w] { SetVisualMap(nullptr, w.Out<int32_t>()); }},
        {"GetHalfEdgeMeshInfo", [&w] { GetHalfEdgeMeshInfo(nullptr, w.Out<HalfEdgeMeshInfo>()); }},
        {"CalculatePrimitiveCounts", [=] { CalculatePrimitiveCounts(nullptr, f, i, 1, 0); }},
        {"Generate", [=] { Generate(nullptr, f, i, 1, 0, f); }},
        // Deformable meshes: the mesh handle is the solver's own object.
        {"DestroyDeformableMesh(null solver)", [=] { DestroyDeformableMesh(none, nullptr); }},
        {"DestroyDeformableMesh(null mesh)", [&w] { DestroyDeformableMesh(w.solver, nullptr); }},
        {"SetDeformableMeshData",
         [&w]
         {
             float* o = w.Out<float>();
             SetDeformableMeshData(nullptr, w.Out<int32_t>(), o, o, o, o, o, o, o, o);
         }},
        {"SetDeformableMeshParticleIndices", [=] { SetDeformableMeshParticleIndices(nullptr, i); }},
        {"SetDeformableMeshSkinMap", [] { SetDeformableMeshSkinMap(nullptr, nullptr, nullptr); }},
        {"SetDeformableMeshTBNUpdate", [] { SetDeformableMeshTBNUpdate(nullptr, 1, true); }},
        {"SetDeformableMeshTransform", [=] { SetDeformableMeshTransform(nullptr, f); }},
        {"SetDeformableMeshAnimationData",
         [&w] { SetDeformableMeshAnimationData(nullptr, w.Out<float>(), w.Out<BoneWeight>(), 1); }},
        {"SetDeformableMeshBoneTransforms",
         [&w] { SetDeformableMeshBoneTransforms(nullptr, w.Out<float>()); }},
        {"ForceDeformableMeshSkeletalSkinning", [] { ForceDeformableMeshSkeletalSkinning(nullptr); }},
        {"UpdateSkeletalAnimation", [=] { UpdateSkeletalAnimation(none); }},
        {"SkinDeformableMeshes", [=] { SkinDeformableMeshes(none); }},
        // Triangle skin maps
        {"DestroyTriangleSkinMap", [] { DestroyTriangleSkinMap(nullptr); }},
        {"Bind", [] { Bind(nullptr, nullptr, nullptr, nullptr, nullptr); }},
        {"GetSkinInfo",
         [&w]
         {
             SkinCoordinates* c = w.Out<SkinCoordinates>();
             GetSkinInfo(nullptr, w.Out<int32_t>(), w.Out<int32_t>(), c, c, c);
         }},
        {"SetSkinInfo",
         [&w]
         {
             const SkinCoordinates* c = w.Out<SkinCoordinates>();
             SetSkinInfo(nullptr, w.ints, w.ints, c, c, c, 1);
         }},
        // Distance fields
        {"DestroyDistanceField", [=] { DestroyDistanceField(empty); }},
        {"StartBuildingDistanceField", [=] { StartBuildingDistanceField(empty, 0.01f, 2, f, i, 1, 0); }},
        {"GetDistanceFieldNodes", [&w, empty] { GetDistanceFieldNodes(empty, w.Out<DFNode>()); }},
        {"SetDistanceFieldNodes", [&w, empty] { SetDistanceFieldNodes(empty, w.Out<DFNode>(), 1); }},
    };
}

// A box of the wrong kind reads as no object: a task box where a batch is
// expected, a batch box where a task is expected.
std::vector<Call> WrongKindCalls(Witnesses& w)
{
    QuorHandle* const task = w.task;
    QuorHandle* const batch = w.batch;
    const int32_t* i = w.ints;
    const float* f = w.floats;
    return {
        {"AddBatch", [&w, task] { AddBatch(w.solver, task); }},
        {"RemoveBatch", [&w, task] { RemoveBatch(w.solver, task); }},
        {"EnableBatch", [=] { EnableBatch(task, false); }},
        {"SetActiveConstraints", [=] { SetActiveConstraints(task, 7); }},
        {"SetConstraintCount", [=] { SetConstraintCount(task, 7); }},
        {"SetDependency(task, batch)", [=] { SetDependency(task, batch); }},
        {"SetDistanceConstraints", [=] { SetDistanceConstraints(task, i, f, f, 1); }},
        {"SetTetherConstraints", [=] { SetTetherConstraints(task, i, f, f, 1); }},
        {"SetChainConstraints", [=] { SetChainConstraints(task, i, f, i, i, 1); }},
        {"SetBendingConstraints", [=] { SetBendingConstraints(task, i, f, f, 1); }},
        {"SetVolumeConstraints", [=] { SetVolumeConstraints(task, i, i, f, f, 1); }},
        {"SetAerodynamicConstraints", [=] { SetAerodynamicConstraints(task, i, f, 1); }},
        {"Schedule", [=] { Schedule(batch); }},
        {"Complete", [=] { Complete(batch); }},
        {"AddChild(batch, task)", [=] { AddChild(batch, task); }},
        {"AddChild(task, batch)", [=] { AddChild(task, batch); }},
        // A batch of one kind where another kind is expected is no batch of that
        // kind: the distance batch keeps its count and arrays.
        {"SetShapeMatchingConstraints",
         [=] { SetShapeMatchingConstraints(batch, i, i, i, i, f, nullptr, nullptr, nullptr, 1); }},
        {"CalculateRestShapeMatching(distance batch)",
         [&w, batch] { CalculateRestShapeMatching(w.solver, batch); }},
        {"CalculateRestShapeMatching(task)", [&w, task] { CalculateRestShapeMatching(w.solver, task); }},
        {"SetStretchShearConstraints", [=] { SetStretchShearConstraints(batch, i, i, f, nullptr, f, 1); }},
        {"SetBendTwistConstraints", [=] { SetBendTwistConstraints(batch, i, nullptr, f, 1); }},
        {"SetPinConstraints", [=] { SetPinConstraints(batch, i, nullptr, nullptr, nullptr, f, 1); }},
        {"SetStitchConstraints", [=] { SetStitchConstraints(batch, i, f, 1); }},
        {"SetSkinConstraints", [=] { SetSkinConstraints(batch, i, nullptr, nullptr, f, f, 1); }},
        {"SetTetherConstraints(distance batch)", [=] { SetTetherConstraints(batch, i, f, f, 1); }},
        {"SetShapeMatchingConstraints(task)",
         [=] { SetShapeMatchingConstraints(task, i, i, i, i, f, nullptr, nullptr, nullptr, 1); }},
        {"SetStretchShearConstraints(task)",
         [=] { SetStretchShearConstraints(task, i, i, f, nullptr, f, 1); }},
        {"SetBendTwistConstraints(task)", [=] { SetBendTwistConstraints(task, i, nullptr, f, 1); }},
        {"SetPinConstraints(task)", [=] { SetPinConstraints(task, i, nullptr, nullptr, nullptr, f, 1); }},
        {"SetStitchConstraints(task)", [=] { SetStitchConstraints(task, i, f, 1); }},
        {"SetSkinConstraints(task)", [=] { SetSkinConstraints(task, i, nullptr, nullptr, f, f, 1); }},
        // Collision boxes where a batch or a task goes.
        {"AddBatch(collider)", [&w] { AddBatch(w.solver, w.collider); }},
        {"EnableBatch(shape)", [&w] { EnableBatch(w.shape, false); }},
        {"Schedule(field)", [&w] { Schedule(w.field); }},
        {"AddChild(task, material)", [&w, task] { AddChild(task, w.material); }},
    };
}
} // namespace

TEST(NullHandles, EveryFunctionReturnsItsEmptyValueAndChangesNothing)
{
    Witnesses w;
    const SolverParameters solverBefore = Parameters(w.solver);
    for (const ResultCase& c : NullResults(w))
        EXPECT_EQ(c.call(), c.expected) << c.name;
    for (const Call& c : NullCalls(w))
        c.call();
    w.ExpectUntouched(solverBefore);
}

TEST(WrongKindBoxes, EveryFunctionTreatsThemLikeNull)
{
    Witnesses w;
    const SolverParameters solverBefore = Parameters(w.solver);
    EXPECT_EQ(GetBatchConstraintCount(w.task), 0);
    EXPECT_EQ(GetBatchConstraintForces(w.task, w.forces, 4, 0), 0);
    for (const Call& c : WrongKindCalls(w))
        c.call();
    Finish(CollisionDetection(w.solver, 0.01f)); // would take in a batch added by mistake
    w.ExpectUntouched(solverBefore);
}

// A task box as the second argument of SetDependency holds no batch, so it reads
// like NULL: the first batch's dependency is cleared (and nothing follows the
// task as if it were a batch).
TEST(WrongKindBoxes, TaskAsDependencyClearsTheDependency)
{
    Witnesses w;
    SetDependency(w.batch, w.other);
    ASSERT_NE(Quor::ObjHandle<Quor::ConstraintBatchBase>::Get(w.batch)->dependency, nullptr);
    SetDependency(w.batch, w.task);
    EXPECT_EQ(Quor::ObjHandle<Quor::ConstraintBatchBase>::Get(w.batch)->dependency, nullptr);
    Quor::Task* t = Quor::ObjHandle<Quor::Task>::Get(w.task);
    EXPECT_EQ(t->PendingWorkItems(), 1);
    EXPECT_FALSE(t->IsScheduled());
}

// Boxes that exist but hold nothing are treated like null ones.
TEST(NullHandles, EmptyBoxesAreIgnoredToo)
{
    Witnesses w;
    QuorHandle* hollow = Box(nullptr);
    AddBatch(w.solver, hollow);
    RemoveBatch(w.solver, hollow);
    Schedule(hollow);
    Complete(hollow);
    AddChild(hollow, w.task);
    AddChild(w.task, hollow);
    AddChild(hollow, hollow);
    Finish(CollisionDetection(w.solver, 0.01f));
    auto& distance = static_cast<Quor::BatchedConstraintGroup<Quor::DistanceConstraintData>&>(
        *Internal(w.solver)->GetConstraintGroup(QuorConstraintDistance));
    EXPECT_TRUE(distance.batches.empty());
    EXPECT_EQ(Quor::ObjHandle<Quor::Task>::Get(w.task)->PendingWorkItems(), 1);
    DestroyBatch(hollow);
}

// ---------------------------------------------------------------------------
// The tables above cannot fall behind the header: every function the header
// exports must have a case there, unless it takes no handle at all.

namespace
{
// Functions without a handle argument. Creation functions, the phase-word
// helpers and the functions of the process-wide task manager and profiler
// act on no object a host could pass as NULL; their edges are tested with
// their own subsystems (and the counts of GetProfilingInfo and
// GetPointCloudAnisotropy in CountArgumentTest.cpp).
const std::set<std::string> kTakeNoHandle = {
    "CreateSolver",
    "MakePhase",
    "GetGroupFromPhase",
    "GetFlagsFromPhase",
    "CompleteAll",
    "CreateEmpty",
    "GetMaxSystemConcurrency",
    "EnableProfiler",
    "ClearProfiler",
    "BeginSample",
    "EndSample",
    "GetProfilingInfoCount",
    "GetProfilingInfo",
    "CreateBatch",
    "BendingConstraintRest",
    "CreateCollisionMaterial",
    "CreateRigidbody",
    "CreateShape",
    "CreateCollider",
    "CreateHalfEdgeMesh",
    "CreateTriangleSkinMap",
    "CreateDistanceField",
    "GetPointCloudAnisotropy",
};

// The names the public header exports: each declaration starts a line with
// QUOR_API, and its name is the word before the first parenthesis (the
// declaration may run over several lines).
std::set<std::string> ExportedNames()
{
    std::ifstream header(QUOR_PUBLIC_HEADER);
    EXPECT_TRUE(header.good()) << "cannot read " << QUOR_PUBLIC_HEADER;
    std::set<std::string> names;
    std::string line;
    std::string pending;
    while (std::getline(header, line))
    {
        if (pending.empty() && line.rfind("QUOR_API ", 0) != 0)
            continue;
        pending += line + " ";
        const size_t paren = pending.find('(');
        if (paren == std::string::npos)
            continue;
        size_t end = paren;
        while (end > 0 && pending[end - 1] == ' ')
            --end;
        size_t begin = end;
        while (begin > 0 &&
               (std::isalnum(static_cast<unsigned char>(pending[begin - 1])) || pending[begin - 1] == '_'))
            --begin;
        names.insert(pending.substr(begin, end - begin));
        pending.clear();
    }
    return names;
}

// "AddBatch(null solver)" covers AddBatch.
std::string FunctionOf(const std::string& caseName)
{
    return caseName.substr(0, caseName.find('('));
}
} // namespace

TEST(NullHandles, EveryExportedFunctionWithAHandleHasACase)
{
    const std::set<std::string> exported = ExportedNames();
    // A parse that found nothing would make the check below pass vacuously.
    ASSERT_GT(exported.size(), 150u);
    for (const char* known : {"CreateSolver", "Step", "SetShapeDistanceField", "GetPointCloudAnisotropy"})
        EXPECT_EQ(exported.count(known), 1u) << known;

    Witnesses w;
    std::set<std::string> covered;
    for (const ResultCase& c : NullResults(w))
        covered.insert(FunctionOf(c.name));
    for (const Call& c : NullCalls(w))
        covered.insert(FunctionOf(c.name));

    for (const std::string& name : exported)
        if (!kTakeNoHandle.count(name))
        {
            EXPECT_TRUE(covered.count(name)) << name << " takes a handle but has no NULL-handle case";
        }
    // And the other way: a renamed or removed function leaves no stale entry.
    for (const std::string& name : covered)
        EXPECT_TRUE(exported.count(name)) << "case for " << name << ", which the header does not export";
    for (const std::string& name : kTakeNoHandle)
    {
        EXPECT_TRUE(exported.count(name)) << name << " is listed as handle-free but not exported";
        EXPECT_FALSE(covered.count(name)) << name << " has a NULL-handle case but is listed as handle-free";
    }
}

// A pin hangs on the collider in its box; a box of another kind in the
// colliders array gives that pin no collider, and the pin is skipped.
TEST(WrongKindBoxes, PinsOnBoxesOfAnotherKindHangOnNothing)
{
    Witnesses w;
    QuorHandle* pins = CreateBatch(QuorConstraintPin);
    QuorHandle* const colliders[4] = {w.task, w.shape, w.batch, w.collider};
    const int32_t indices[4] = {0, 1, 2, 3};
    alignas(16) QuorVector4 offsets[4] = {};
    alignas(16) QuorQuaternion darbouxs[4] = {};
    const float stiffnesses[8] = {};
    SetPinConstraints(pins, indices, offsets, darbouxs, colliders, stiffnesses, 4);
    const auto& data =
        *dynamic_cast<Quor::RawPinConstraintBatch&>(*Quor::ObjHandle<Quor::ConstraintBatchBase>::Get(pins))
             .data;
    ASSERT_EQ(data.colliders.size(), 4u);
    for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(data.colliders[static_cast<size_t>(k)].expired()) << "pin " << k;
    EXPECT_EQ(data.colliders[3].lock().get(), Quor::ObjHandle<Quor::Collider>::Get(w.collider));
    DestroyBatch(pins);
}

// The release functions do not look at what a box holds: each releases a box
// of any kind, dropping exactly its one reference, so an object that another
// owner still holds lives on and keeps working (the address sanitizer build
// sees a leaked box or a double release).
TEST(WrongKindBoxes, ReleaseFunctionsReleaseABoxOfAnyKind)
{
    QuorSolver* solver = CreateSolver(4);
    HostParticles particles(4);
    particles.Bind(solver);
    particles.ActivateAll(solver);

    // Owners besides the boxes: a collider holds a shape, a rigidbody and a
    // material; a solver holds a batch; a parent task holds a child.
    QuorHandle* collider = CreateCollider();
    QuorHandle* shape = CreateShape(QuorShapeSphere);
    QuorHandle* rigidbody = CreateRigidbody();
    QuorHandle* material = CreateCollisionMaterial();
    SetColliderShape(collider, shape);
    SetColliderRigidbody(collider, rigidbody);
    SetColliderMaterial(collider, material);
    QuorHandle* batch = CreateBatch(QuorConstraintDistance);
    AddBatch(solver, batch);
    QuorHandle* parent = CreateEmpty();
    QuorHandle* child = CreateEmpty();
    AddChild(parent, child);
    Schedule(child); // queued: it runs while its parent is waited for
    QuorHandle* field = CreateDistanceField();

    const Quor::Collider& c = *Quor::ObjHandle<Quor::Collider>::Get(collider);
    const std::weak_ptr<Quor::Shape> shapeAlive = c.shape;
    const std::weak_ptr<Quor::Rigidbody> rigidbodyAlive = c.rigidbody;
    const std::weak_ptr<Quor::CollisionMaterial> materialAlive = c.material;
    std::weak_ptr<Quor::DistanceField> fieldGone = Quor::ObjHandle<Quor::DistanceField>::Shared(field);

    // Every release function, each given a box of a kind that is not its own.
    DestroyCollider(shape);
    DestroyShape(rigidbody);
    DestroyRigidbody(material);
    DestroyCollisionMaterial(batch);
    DestroyBatch(child);
    DestroyShape(field); // the only owner: the field goes with its box

    EXPECT_FALSE(shapeAlive.expired());
    EXPECT_FALSE(rigidbodyAlive.expired());
    EXPECT_FALSE(materialAlive.expired());
    EXPECT_TRUE(fieldGone.expired());
    EXPECT_EQ(c.shape->GetShapeType(), QuorShapeSphere);
    RunFrame(solver, 0.01f); // takes in the batch whose box is gone
    EXPECT_EQ(GroupOf<Quor::DistanceConstraintData>(*Internal(solver), QuorConstraintDistance).batches.size(),
              1u);
    Schedule(parent);
    Complete(parent); // waits for the child, whose box is gone
    EXPECT_TRUE(Quor::ObjHandle<Quor::Task>::Get(parent)->IsComplete());

    DestroyDistanceField(parent);
    DestroyCollider(collider);
    DestroySolver(solver);
}

// A shape-matching batch without clusters reads no particle array, so its rest
// data can be recalculated in a solver with nothing bound: no checked-build
// stop, nothing written.
TEST(EmptyBatches, RestShapeMatchingWithoutClustersNeedsNoArrays)
{
    QuorSolver* solver = CreateSolver(4);
    QuorHandle* batch = CreateBatch(QuorConstraintShapeMatching);
    AddBatch(solver, batch);
    CalculateRestShapeMatching(solver, batch);
    EXPECT_EQ(GetBatchConstraintCount(batch), 0);
    DestroyBatch(batch);
    DestroySolver(solver);
}
