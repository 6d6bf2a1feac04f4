#pragma once
#include "constraints/ConstraintGroup.h"
#include "constraints/ConstraintType.h"
#include "constraints/ParticleArrays.h"
#include "math/Bounds.h"
#include "math/MathTypes.h"
#include "math/MathUtils.h"
#include "math/Transform.h"
#include "core/TeamLoops.h"
#include "solver/StepPlan.h"
#include "quor/quor.h"

#include <array>
#include <exception>
#include <memory>
#include <vector>

namespace Quor
{
class TaskManager;
class Task;
class TeamTask;
class ParticleGrid;
class ColliderGrid;
class CollisionMaterial;
class DensityConstraintGroup;
class Mesh;
class HalfEdgeMesh;
class CookedSkinConstraintBatch;

// Thrown (as a pointer) by the solver's constructor for a negative capacity.
class SolverInitializationException : public std::exception
{
public:
    const char* what() const noexcept override
    {
        return "Quor solver could not be initialized. Make sure constructor parameters are within the "
               "allowed "
               "ranges.";
    }
};

// One simulation world: pointers to the host's particle arrays, a few arrays of
// its own, the seventeen constraint groups, the particle grid, parameters, the
// reference frame and the particles' bounds.
class Solver : public ParticleArrays
{
public:
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    explicit Solver(int capacity);
    ~Solver();
    Solver(const Solver&) = delete;
    Solver& operator=(const Solver&) = delete;

    // --- object and particle data ------------------------------------------------
    ConstraintGroupBase* GetConstraintGroup(int type) const { return constraintGroups[type].get(); }
    DensityConstraintGroup& GetDensityGroup() const;
    ParticleGrid& GetParticleGrid() const { return *particleGrid; }
    // The density group's diffuse-particle interpolation over this solver's
    // particle grid and positions.
    void InterpolateDiffuseParticles(const Vector4* properties, const Vector4* diffusePositions,
                                     Vector4* propertiesOut, int* neighbourCounts, int count) const;
    void SetCapacity(int n);
    int SetActiveParticles(const int* indices, int count);
    void SetCollisionMaterial(int index, std::shared_ptr<CollisionMaterial> material);
    void SetDeformableTriangles(const int* indices, int count, int offset);
    int RemoveDeformableTriangles(int count, int offset);
    int GetDeformableTriangleCount() const { return static_cast<int>(deformableTriangles.size() / 3); }
    int ActiveCount() const { return static_cast<int>(activeParticles.size()); }

    // --- step pipeline -----------------------------------------------------------
    std::shared_ptr<Task> CollisionDetection(float dt);
    // Runs the step plan on the worker team; returns the task that completes
    // with the step. Waits first for the previous step of this solver, if the
    // host has not.
    std::shared_ptr<Task> Step(float dt);
    void ApplyInternalForces(float dt);
    void ResetForces();

    // The per-particle passes over positions [begin, end) of the active list,
    // with the constants PrepareStepConstants computed for the step.
    void PrepareStepConstants(float dt);
    void PredictRange(int begin, int end);
    void UpdateVelocitiesRange(int begin, int end);
    void UpdatePositionsRange(int begin, int end);
    // Both passes in one sweep, for steps without internal forces between them.
    void UpdateVelocitiesAndPositionsRange(int begin, int end);
    // Whether ApplyInternalForces changes anything this step.
    bool HasInternalForces() const;

    // The plan of the last step (for tests and benchmarks).
    const StepPlan& GetStepPlan() const { return m_plan; }

    // --- reference frames and interpolation -------------------------------------
    void InitializeFrame(const Vector4& position, const Vector4& scale, const Quaternion& rotation);
    void UpdateFrame(const Vector4& position, const Vector4& scale, const Quaternion& rotation, float dt);
    void ApplyFrame(float worldLinearInertiaScale, float worldAngularInertiaScale, float linearInertiaScale,
                    float angularInertiaScale, float dt);
    void ApplyPositionInterpolation(const Vector4* startPositions, const Quaternion* startOrientations,
                                    float stepTime, float accumulatedTime);
    void UpdateParticleNormals();

    // --- bounds, principal axes and inertia ------------------------------------
    void UpdateBounds(const std::shared_ptr<Task>& after);
    std::shared_ptr<Task> UpdatePrincipalAxes();
    void RecalculateInertiaTensors();
    // The per-range boxes of the last UpdateBounds (entry 0 holds their union).
    const AlignedVector<Bounds>& GetBoundsChunks() const { return m_boundsChunks; }

    // --- deformable meshes ---------------------------------------------------------
    // A new mesh owned by this solver (SolverMeshes.cpp).
    Mesh* CreateDeformableMesh(HalfEdgeMesh* halfEdge, std::shared_ptr<CookedSkinConstraintBatch> skinBatch,
                               const Matrix4& transform, const int32_t* particleIndices, int maxVertexCount,
                               int vertexCount);
    // Destroys `mesh` if it is one of this solver's; false otherwise.
    bool DestroyDeformableMesh(Mesh* mesh);
    // Skeletal skinning of every mesh, in parallel; complete on return.
    void UpdateSkeletalAnimation();
    // The particle-driven update of every mesh, in parallel, after `after`;
    // returns the task that completes it (empty when there is nothing to run
    // and no `after`).
    std::shared_ptr<Task> SkinDeformableMeshes(const std::shared_ptr<Task>& after);
    int GetDeformableMeshCount() const { return static_cast<int>(meshes.size()); }
    Mesh* GetDeformableMesh(int index) const { return meshes[static_cast<size_t>(index)].get(); }

    // --- fields ------------------------------------------------------------------
    std::shared_ptr<TaskManager> taskManager;
    AlignedVector<Matrix4> worldInverseInertiaTensors;
    std::vector<int> activeParticles;
    std::vector<int> deformableTriangles;
    std::vector<std::shared_ptr<CollisionMaterial>> collisionMaterials;
    std::vector<int> evaluationOrder;
    std::vector<std::unique_ptr<ConstraintGroupBase>> constraintGroups;
    std::unique_ptr<ParticleGrid> particleGrid;
    std::shared_ptr<ColliderGrid> colliderGrid;
    std::vector<std::unique_ptr<Mesh>> meshes;
    Vector4 frameAngularAcceleration = Vector4::Zero();
    Vector4 frameLinearAcceleration = Vector4::Zero();
    Vector4 frameAngularVelocity = Vector4::Zero();
    Vector4 frameLinearVelocity = Vector4::Zero();
    Transform previousFrame;
    Transform currentFrame;
    Vector4 dimensionMask = Vector4::Ones();
    SolverParameters parameters;
    Bounds bounds;

private:
    void WaitForStep();
    void WaitForDetection();
    int DetectionTeamSize() const;

    // What the per-particle passes of a step read, computed once per step.
    struct StepConstants
    {
        EIGEN_MAKE_ALIGNED_OPERATOR_NEW
        Vector4 gravity = Vector4::Zero();
        Vector4 mask = Vector4::Ones();
        const float* buoyancies = nullptr;
        float dt = 0.0f;
        float damping = 1.0f;
        float sleepThreshold = 0.0f;
        bool planar = false;
    };
    StepConstants m_step;
    StepPlan m_plan;
    // One task serves every step: it is rearmed when the last step is over, so
    // that a step allocates nothing.
    std::shared_ptr<TeamTask> m_stepTask;
    // Collision detection likewise: one task, run twice per detection (the
    // grid, then the contacts), each time over a list of loops kept here.
    std::shared_ptr<TeamTask> m_detectionTask;
    TeamLoops m_gridLoops;
    TeamLoops m_contactLoops;

    // Bounds chunks reused between calls so that repeated queries do not
    // allocate once the list has reached its size.
    AlignedVector<Bounds> m_boundsChunks;
};

// 4-ary in-place union of `bounds`; returns the task that completes it.
std::shared_ptr<Task> BoundsReduction(AlignedVector<Bounds>& bounds, const std::shared_ptr<Task>& after);

// Default solver parameters.
SolverParameters DefaultSolverParameters();
} // namespace Quor
