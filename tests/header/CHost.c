/* A minimal C host linked against the shared library through the public
 * header alone: it creates a solver, binds arrays, steps a falling particle
 * and checks the result. Exit code 0 means the interface works from C. */
#define _POSIX_C_SOURCE 200112L
#include "quor/quor.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Stops at the first failure: it prints the condition's text and line, then returns 1 from the
   enclosing function, which in main becomes the exit code. The do/while (0) wrapper makes it one
   statement, so it takes a semicolon and can sit under an if. */
#define CHECK(cond)                                                                                          \
    do                                                                                                       \
    {                                                                                                        \
        if (!(cond))                                                                                         \
        {                                                                                                    \
            fprintf(stderr, "CHost: check failed: %s (line %d)\n", #cond, __LINE__);                         \
            return 1;                                                                                        \
        }                                                                                                    \
    } while (0)

/* One block with room for four particles in each array. The vector arrays come first, so with
   16-byte vectors and a 16-byte aligned block they all start on 16-byte boundaries; keep the
   smaller scalar arrays after them. */
typedef struct Particles
{
    QuorVector4 positions[4];
    QuorVector4 previous[4];
    QuorVector4 velocities[4];
    QuorVector4 angular[4];
    QuorVector4 forces[4];
    QuorVector4 torques[4];
    QuorVector4 deltas[4];
    QuorVector4 inertia[4];
    QuorQuaternion orientations[4];
    QuorQuaternion previousOrientations[4];
    QuorQuaternion orientationDeltas[4];
    float inverseMasses[4];
    float inverseRotationalMasses[4];
    int32_t phases[4];
    int32_t counts[4];
    int32_t orientationCounts[4];
} Particles;

int main(void)
{
    SolverParameters parameters;
    QuorSolver* solver;
    Particles* p;
    QuorHandle* task;
    /* Indices of the particles to simulate. Only particle 0 is listed; the other three stay bound
       but idle, which the position check after the loop relies on. */
    int32_t active[1] = {0};
    int i;
    const float dt = 0.01f;

    CHECK(MakePhase(5, QuorPhaseSelfCollide) == (5 | QuorPhaseSelfCollide));

    /* A C host cannot catch a C++ exception: a failure comes back as NULL. */
    CHECK(CreateSolver(-1) == NULL);

    /* The 4 must match the length of the arrays in Particles, which are bound to this solver
       below. */
    solver = CreateSolver(4);
    CHECK(solver != NULL);
    GetSolverParameters(solver, &parameters);
    CHECK(parameters.mode == 0 && parameters.interpolation == 1);
    /* The expected fall further down is computed from the same 9.81, so a changed default shows up
       here first. */
    CHECK(fabsf(parameters.gravity[1] + 9.81f) < 1e-6f);

    {
        /* posix_memalign reports failure through its return value, and its memory is released with
           free. Going through a void pointer avoids passing a Particles** where a void** is
           expected. */
        void* memory = NULL;
        CHECK(posix_memalign(&memory, 16, sizeof(Particles)) == 0);
        p = (Particles*)memory;
    }
    /* The allocation comes uninitialised. Zeroed positions, velocities and forces leave gravity as
       the one cause of motion. */
    memset(p, 0, sizeof(Particles));
    for (i = 0; i < 4; ++i)
    {
        /* A quaternion of four zeros is no rotation, so both orientation arrays get the identity.
           The inverse mass of 1 goes to the idle particles too: they stay put because they are
           inactive, not because they are immovable. */
        p->orientations[i].w = 1.0f;
        p->previousOrientations[i].w = 1.0f;
        p->inverseMasses[i] = 1.0f;
    }
    /* The solver works on these arrays directly: the checks after the loop read p->positions
       without copying anything back. The block therefore has to outlive the solver's use of it. */
    SetParticlePositions(solver, p->positions);
    SetParticlePreviousPositions(solver, p->previous);
    SetParticleVelocities(solver, p->velocities);
    SetParticleAngularVelocities(solver, p->angular);
    SetParticleExternalForces(solver, p->forces);
    SetParticleExternalTorques(solver, p->torques);
    SetParticlePositionDeltas(solver, p->deltas);
    SetParticleOrientationDeltas(solver, p->orientationDeltas);
    SetParticleInverseInertiaTensors(solver, p->inertia);
    SetParticleOrientations(solver, p->orientations);
    SetParticlePreviousOrientations(solver, p->previousOrientations);
    SetParticleInverseMasses(solver, p->inverseMasses);
    SetParticleInverseRotationalMasses(solver, p->inverseRotationalMasses);
    SetParticlePhases(solver, p->phases);
    SetParticlePositionConstraintCounts(solver, p->counts);
    SetParticleOrientationConstraintCounts(solver, p->orientationCounts);
    CHECK(SetActiveParticles(solver, active, 1) == 1);

    for (i = 0; i < 10; ++i)
    {
        /* Detection is completed before Step is requested. Each call returns its own task handle,
           which is checked, completed and then destroyed. */
        task = CollisionDetection(solver, dt);
        CHECK(task != NULL);
        Complete(task);
        DestroyBatch(task);
        task = Step(solver, dt);
        CHECK(task != NULL);
        Complete(task);
        DestroyBatch(task);
    }
    /* Semi-implicit Euler: after n steps y = -g dt^2 n (n + 1) / 2. */
    CHECK(fabsf(p->positions[0].y - (-9.81f * dt * dt * 55.0f)) < 1e-4f);
    CHECK(p->positions[1].y == 0.0f); /* not active */

    /* A collider with a sphere, a rigidbody and a material, filed and taken out again. */
    {
        QuorHandle* collider = CreateCollider();
        QuorHandle* shape = CreateShape(QuorShapeSphere);
        QuorHandle* body = CreateRigidbody();
        QuorHandle* material = CreateCollisionMaterial();
        ColliderAdaptor ca;
        ShapeAdaptor sa;
        RigidbodyVelocityDelta velocity;
        /* The initialiser is positional, so its values depend on the field order of
           CollisionMaterial. */
        CollisionMaterial record = {0.5f, 0.6f, 0.0f, 0.0f, 0.0f, QuorCombineMaximum, QuorCombineAverage, 0};
        /* Clearing the records first gives the fields not set below a defined value. Rotation and
           scale then need real values, since zero is not neutral for either. */
        memset(&ca, 0, sizeof ca);
        memset(&sa, 0, sizeof sa);
        ca.rotation.w = 1.0f;
        ca.scale[0] = ca.scale[1] = ca.scale[2] = 1.0f;
        ca.boundsMin[0] = ca.boundsMin[1] = ca.boundsMin[2] = -1.0f;
        ca.boundsMax[0] = ca.boundsMax[1] = ca.boundsMax[2] = 1.0f;
        ca.phase = 1;
        sa.size[0] = 1.0f;
        /* Set explicitly because C does not promise that all-zero bytes form a null pointer. */
        sa.data.pointer = NULL;
        CHECK(collider && shape && body && material);
        CHECK(CreateShape(-1) == NULL);
        UpdateCollider(collider, &ca);
        UpdateShape(shape, &sa);
        UpdateCollisionMaterial(material, &record);
        /* Shape, body and material are attached before the collider is added, and the collider is
           removed before any of them is destroyed. */
        SetColliderShape(collider, shape);
        SetColliderRigidbody(collider, body);
        SetColliderMaterial(collider, material);
        AddCollider(collider);
        RemoveCollider(collider);
        /* No step runs while the collider is filed, so the body's velocity change must still be
           zero. */
        GetRigidbodyVelocity(body, &velocity);
        CHECK(velocity.linear[0] == 0.0f && velocity.angular[2] == 0.0f);
        DestroyCollisionMaterial(material);
        DestroyRigidbody(body);
        DestroyShape(shape);
        DestroyCollider(collider);
    }

    /* A half-edge mesh from a square whose two triangles each have their own three render
     * vertices: the seam welds, so 4 vertices, 6 face and 4 border half-edges. */
    {
        /* Render vertex 3 repeats the position of 0, and 4 repeats that of 2, so six vertices weld
           to four. */
        const float positions[18] = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 1, 0};
        const int32_t indices[6] = {0, 1, 2, 3, 4, 5};
        const float scale[3] = {2, 2, 2};
        /* Caller-owned outputs, sized for the expected counts: 6 + 4 half-edges, one map entry per
           render vertex, and four floats per welded vertex for the inverse orientations. */
        HalfEdge halfEdges[10];
        HalfEdgeVertex vertices[4];
        HalfEdgeFace faces[2];
        int32_t visualMap[6];
        float inverseOrientations[16];
        HalfEdgeMeshInfo meshInfo;
        QuorHalfEdgeMesh* mesh = CreateHalfEdgeMesh();
        CHECK(mesh != NULL);
        CHECK(GetHalfEdgeCount(NULL) == -1 && GetVertexCount(NULL) == -1 && GetFaceCount(NULL) == -1);
        /* Counting comes first so a host can size its arrays; they are then bound, and Generate
           fills them. */
        CalculatePrimitiveCounts(mesh, positions, indices, 6, 6);
        CHECK(GetHalfEdgeCount(mesh) == 10 && GetVertexCount(mesh) == 4 && GetFaceCount(mesh) == 2);
        SetHalfEdges(mesh, halfEdges, 10);
        SetVertices(mesh, vertices, 4);
        SetFaces(mesh, faces, 2);
        SetVisualMap(mesh, visualMap);
        SetInverseOrientations(mesh, inverseOrientations);
        Generate(mesh, positions, indices, 6, 6, scale);
        GetHalfEdgeMeshInfo(mesh, &meshInfo);
        CHECK(meshInfo.borderEdgeCount == 4 && meshInfo.closed == 0 && meshInfo.nonManifold == 0);
        /* Scale 2 turns the unit square into a 2 by 2 one, so the area is 4. The same scale moves
           vertex 1 from x = 1 to x = 2. */
        CHECK(fabsf(meshInfo.area - 4.0f) < 1e-6f);
        CHECK(visualMap[3] == visualMap[0] && visualMap[4] == visualMap[2]);
        CHECK(vertices[1].position[0] == 2.0f);
        /* Pairing is mutual: going to the opposite half-edge and back must return to half-edge 0. */
        CHECK(halfEdges[halfEdges[0].pair].pair == 0);
        CHECK(ValidateHalfEdgeMesh(mesh, 6));
        CHECK(!ValidateHalfEdgeMesh(NULL, 6));
        DestroyHalfEdgeMesh(mesh);
        DestroyHalfEdgeMesh(NULL);
    }

    /* A distance field of a tetrahedron, stored and loaded back through the C record. */
    {
        /* Corner at the origin with unit legs. The triangles are wound so that their normals point
           outwards; face 0, 2, 1, for instance, faces -z. */
        static const float vertices[12] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
        static const int32_t triangles[12] = {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3};
        QuorHandle* field = CreateDistanceField();
        QuorHandle* loaded = CreateDistanceField();
        DFNode* nodes = NULL;
        void* memory = NULL;
        int32_t count;
        CHECK(field && loaded);
        /* A null field counts as finished, so a loop like the one below would end rather than
           spin. */
        CHECK(ContinueBuildingDistanceField(NULL));
        StartBuildingDistanceField(field, 1e-4f, 3, vertices, triangles, 4, 4);
        /* The build advances inside the condition, one call at a time, until the call reports
           completion; the body has nothing to do. */
        while (!ContinueBuildingDistanceField(field))
        {
        }
        count = GetDistanceFieldNodeCount(field);
        CHECK(count > 1);
        /* The solid is where x, y, z are at least 0 and x + y + z is at most 1. The sum 0.3 lies
           inside and gives a negative distance; the sum 6 lies outside and gives a positive one. */
        CHECK(SampleDistanceField(field, 0.1f, 0.1f, 0.1f) < 0.0f);
        CHECK(SampleDistanceField(field, 2.0f, 2.0f, 2.0f) > 0.0f);
        CHECK(posix_memalign(&memory, 16, (size_t)count * sizeof(DFNode)) == 0);
        nodes = (DFNode*)memory;
        GetDistanceFieldNodes(field, nodes);
        /* The root is node 0 and its children start at index 1. */
        CHECK(nodes[0].firstChild == 1 && nodes[0].center.w > 0.0f);
        SetDistanceFieldNodes(loaded, nodes, count);
        CHECK(GetDistanceFieldNodeCount(loaded) == count);
        /* Exact equality is intended: the same nodes sampled at the same point must give the same
           float. */
        CHECK(SampleDistanceField(loaded, 0.3f, 0.2f, 0.1f) == SampleDistanceField(field, 0.3f, 0.2f, 0.1f));
        free(nodes);
        DestroyDistanceField(loaded);
        DestroyDistanceField(field);
    }

    /* The solver goes first, while the arrays bound to it still exist. */
    DestroySolver(solver);
    DestroySolver(NULL);
    free(p);
    printf("C host: ok\n");
    return 0;
}
