/*
 * Quor: a CPU particle physics engine (extended position-based dynamics).
 *
 * This is the library's only public header. It compiles as C99 and as C++.
 *
 * How a host uses the library
 *   - The host owns every per-particle array. It allocates them (16-byte
 *     aligned for arrays of QuorVector4 / QuorQuaternion, at least `capacity`
 *     elements each), hands the pointers to a solver with the Set* functions,
 *     and keeps them alive and unchanged while a task of that solver runs.
 *   - Each frame: UpdateFrame + ApplyFrame, then for every substep
 *     Complete(CollisionDetection(solver, dt)) and Complete(Step(solver, dt)),
 *     then ApplyPositionInterpolation. Release each returned task box with any
 *     of the box release functions (for example DestroyBatch).
 *   - Constraints reach the solver in batches: CreateBatch, the kind's Set*
 *     function, SetActiveConstraints, optionally SetDependency, AddBatch.
 *     The constraints of one batch are projected concurrently: no two of them
 *     may share a particle, except inside one packet of four (constraints
 *     4k .. 4k+3). Constraints that share particles go into different batches,
 *     ordered with SetDependency; otherwise results race and differ from run
 *     to run (see "Constraint batches").
 *
 * Conventions shared by every function
 *   - A call whose handle argument is NULL does nothing and returns 0, NULL or
 *     nothing. A box that holds nothing, or an object of another kind (a task
 *     box where a batch is expected, a batch box where a task is expected), is
 *     treated exactly like NULL. No other argument is validated unless its
 *     function says so: indices, counts and array sizes are the host's
 *     responsibility.
 *   - There are no error codes, and no C++ exception ever leaves a function.
 *     When a call fails inside the library (it runs out of memory), a function
 *     that creates something (CreateSolver, CreateBatch, CreateEmpty, Step,
 *     CollisionDetection) returns NULL and leaks nothing; any other function
 *     returns what it returns for a NULL handle, and the objects it was given
 *     stay valid to use and to release.
 *   - No function may change a solver, its arrays or its batches while a task
 *     built from that solver (Step, CollisionDetection) is in flight.
 *   - Units: lengths in world units, time in seconds, masses as inverse masses
 *     (0 = immovable).
 */
#ifndef QUOR_QUOR_H
#define QUOR_QUOR_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(_WIN32)
#if defined(QUOR_BUILDING_LIBRARY)
#define QUOR_API_ATTR __declspec(dllexport)
#else
#define QUOR_API_ATTR __declspec(dllimport)
#endif
#else
#define QUOR_API_ATTR __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define QUOR_API extern "C" QUOR_API_ATTR
#else
#define QUOR_API extern QUOR_API_ATTR
#endif

/* Compile-time checks that also work in strict C99. */
#if defined(__cplusplus)
#define QUOR_STATIC_ASSERT(cond, name) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QUOR_STATIC_ASSERT(cond, name) _Static_assert(cond, #name)
#else
#define QUOR_STATIC_ASSERT(cond, name) typedef char quor_static_assert_##name[(cond) ? 1 : -1]
#endif

/* ------------------------------------------------------------------------ */
/* Handles                                                                   */
/* ------------------------------------------------------------------------ */

/** A solver: one simulation world. Created by CreateSolver, released by DestroySolver. */
typedef struct QuorSolver QuorSolver;

/**
 * A box holding one shared reference to a library object: a task (from Step,
 * CollisionDetection, CreateEmpty) or a constraint batch (from CreateBatch).
 * The host owns the box; the object inside lives while anyone (the box, a
 * solver, a task graph) still refers to it. Any box release function
 * (DestroyBatch and its siblings) releases any box.
 */
typedef struct QuorHandle QuorHandle;

/* ------------------------------------------------------------------------ */
/* Records                                                                   */
/* ------------------------------------------------------------------------ */

/** A point or direction (x, y, z, w). Arrays of them must be 16-byte aligned. */
typedef struct QuorVector4
{
    float x, y, z, w;
} QuorVector4;

/** A rotation quaternion stored (x, y, z, w). Arrays of them must be 16-byte aligned. */
typedef struct QuorQuaternion
{
    float x, y, z, w;
} QuorQuaternion;

QUOR_STATIC_ASSERT(sizeof(QuorVector4) == 16, vector4_size);
QUOR_STATIC_ASSERT(sizeof(QuorQuaternion) == 16, quaternion_size);

/** Per-solver parameters: 10 words, copied whole by Set/GetSolverParameters. */
typedef struct SolverParameters
{
    int32_t mode;           /**< 0 = 3D, 1 = 2D (particles keep their z, rotate about z only). Default 0. */
    int32_t interpolation;  /**< 1 = renderable state interpolated between steps, 0 = copied. Default 1. */
    float gravity[3];       /**< Gravity acceleration, units/s^2. Default (0, -9.81, 0). */
    float damping;          /**< Velocities scale by (1 - clamp(damping, 0, 1))^dt each step. Default 0. */
    float shockPropagation; /**< Mass scaling along gravity in contact resolution. Default 0. */
    float maxAnisotropy;    /**< Upper bound on fluid particle anisotropy. Default 3. */
    float maxDepenetration; /**< Largest depenetration speed of contacts, units/s. Default 0.3. */
    /** Particles whose kinetic measure 0.5 (|v|^2 + |w|^2) is at most this stay where they started the
        step. Default 0.001. With small steps a particle at rest gains only |g| dt per step: for substeps
        shorter than about 1/220 s lower it (or set 0), or resting particles never start to fall. */
    float sleepThreshold;
} SolverParameters;

QUOR_STATIC_ASSERT(sizeof(SolverParameters) == 40, solver_parameters_size);
QUOR_STATIC_ASSERT(offsetof(SolverParameters, mode) == 0, solver_parameters_mode);
QUOR_STATIC_ASSERT(offsetof(SolverParameters, interpolation) == 4, solver_parameters_interpolation);
QUOR_STATIC_ASSERT(offsetof(SolverParameters, gravity) == 8, solver_parameters_gravity);
QUOR_STATIC_ASSERT(offsetof(SolverParameters, damping) == 20, solver_parameters_damping);
QUOR_STATIC_ASSERT(offsetof(SolverParameters, shockPropagation) == 24, solver_parameters_shock);
QUOR_STATIC_ASSERT(offsetof(SolverParameters, maxAnisotropy) == 28, solver_parameters_anisotropy);
QUOR_STATIC_ASSERT(offsetof(SolverParameters, maxDepenetration) == 32, solver_parameters_depenetration);
QUOR_STATIC_ASSERT(offsetof(SolverParameters, sleepThreshold) == 36, solver_parameters_sleep);

/** Per-group evaluation parameters: exactly 13 bytes, no padding. */
#pragma pack(push, 1)
typedef struct ConstraintGroupParameters
{
    int32_t evaluationOrder; /**< 0 = sequential (Gauss-Seidel), 1 = parallel (Jacobi), other = never
                                projected. */
    int32_t iterations;      /**< Projection passes per step the group asks for. Default 3. */
    float SORFactor;         /**< Relaxation factor applied to averaged corrections. Default 1. */
    uint8_t enabled; /**< 0 = the group is neither initialised, projected nor post-processed. Default 1. */
} ConstraintGroupParameters;
#pragma pack(pop)

QUOR_STATIC_ASSERT(sizeof(ConstraintGroupParameters) == 13, group_parameters_size);
QUOR_STATIC_ASSERT(offsetof(ConstraintGroupParameters, evaluationOrder) == 0, group_parameters_order);
QUOR_STATIC_ASSERT(offsetof(ConstraintGroupParameters, iterations) == 4, group_parameters_iterations);
QUOR_STATIC_ASSERT(offsetof(ConstraintGroupParameters, SORFactor) == 8, group_parameters_sor);
QUOR_STATIC_ASSERT(offsetof(ConstraintGroupParameters, enabled) == 12, group_parameters_enabled);

/** One finished profiling sample: 88 bytes, little-endian. */
typedef struct ProfileInfo
{
    double start;      /**< Start, microseconds since the last ClearProfiler. */
    double end;        /**< End, same unit. */
    uint32_t info;     /**< Bits 0-7 sample type, 8-15 nesting depth (0 = outermost), 16-31 thread index. */
    uint32_t reserved; /**< Not written. */
    char name[64];     /**< Name; names of 64 characters or more fill all 64 bytes with no terminator. */
} ProfileInfo;

QUOR_STATIC_ASSERT(sizeof(ProfileInfo) == 88, profile_info_size);
QUOR_STATIC_ASSERT(offsetof(ProfileInfo, start) == 0, profile_info_start);
QUOR_STATIC_ASSERT(offsetof(ProfileInfo, end) == 8, profile_info_end);
QUOR_STATIC_ASSERT(offsetof(ProfileInfo, info) == 16, profile_info_info);
QUOR_STATIC_ASSERT(offsetof(ProfileInfo, reserved) == 20, profile_info_reserved);
QUOR_STATIC_ASSERT(offsetof(ProfileInfo, name) == 24, profile_info_name);

/** How two materials' coefficients combine (CollisionMaterial.frictionCombine, .stickinessCombine).
    Of two materials the larger mode wins; a mode outside 0-3 combines to 0. */
typedef enum QuorCombineMode
{
    QuorCombineAverage = 0,  /**< (a + b) / 2 */
    QuorCombineMinimum = 1,  /**< min(a, b) */
    QuorCombineMultiply = 2, /**< a * b */
    QuorCombineMaximum = 3   /**< max(a, b) */
} QuorCombineMode;

/** A collision material: exactly 29 bytes, no padding, copied whole by UpdateCollisionMaterial. */
#pragma pack(push, 1)
typedef struct CollisionMaterial
{
    float dynamicFriction;     /**< [0] kinetic friction coefficient (>= 0). */
    float staticFriction;      /**< [4] static friction coefficient (>= 0). */
    float rollingFriction;     /**< [8] rolling friction coefficient (>= 0). */
    float stickiness;          /**< [12] adhesion strength (>= 0). Adhesion and the normal push are
                                    separate corrections that the solver averages, so a stickiness
                                    above the solver's maxDepenetration drags a resting particle into
                                    the collider: keep it at or below maxDepenetration (default 0.3). */
    float stickDistance;       /**< [16] distance over which adhesion acts, world units; also pads the
                                    broadphase box of a collider using the material. */
    int32_t frictionCombine;   /**< [20] QuorCombineMode for the three friction coefficients. */
    int32_t stickinessCombine; /**< [24] QuorCombineMode for the stickiness. */
    uint8_t rollingContacts;   /**< [28] 1: contacts also rotate the particle (rolling friction). The
                                    friction correction then uses the inverse masses that include
                                    the rotational term, so a ball set sliding ends up rolling at
                                    about 0.41 of its speed, where a rigid ball would keep 5/7. */
} CollisionMaterial;
#pragma pack(pop)

QUOR_STATIC_ASSERT(sizeof(CollisionMaterial) == 29, collision_material_size);
QUOR_STATIC_ASSERT(offsetof(CollisionMaterial, dynamicFriction) == 0, collision_material_dynamic);
QUOR_STATIC_ASSERT(offsetof(CollisionMaterial, staticFriction) == 4, collision_material_static);
QUOR_STATIC_ASSERT(offsetof(CollisionMaterial, rollingFriction) == 8, collision_material_rolling);
QUOR_STATIC_ASSERT(offsetof(CollisionMaterial, stickiness) == 12, collision_material_stickiness);
QUOR_STATIC_ASSERT(offsetof(CollisionMaterial, stickDistance) == 16, collision_material_stick_distance);
QUOR_STATIC_ASSERT(offsetof(CollisionMaterial, frictionCombine) == 20, collision_material_friction_mode);
QUOR_STATIC_ASSERT(offsetof(CollisionMaterial, stickinessCombine) == 24, collision_material_stick_mode);
QUOR_STATIC_ASSERT(offsetof(CollisionMaterial, rollingContacts) == 28, collision_material_rolling_contacts);

/** A collider's pose, bounds and contact settings: 80 bytes, read during UpdateCollider only. */
typedef struct ColliderAdaptor
{
    QuorQuaternion rotation; /**< [0] world orientation of the shape (unit quaternion x, y, z, w). */
    float translation[3];    /**< [16] world position of the shape's origin. */
    float scale[3];          /**< [28] scale of the shape along its own axes. */
    float boundsMin[3];      /**< [40] world-space box of the collider (the broadphase files it). */
    float boundsMax[3];      /**< [52] */
    int32_t id;              /**< [64] the host's identifier, reported as Contact.bodyB. */
    float thickness;         /**< [68] extra contact distance around the shape, world units. */
    int32_t phase;           /**< [72] particles whose group (phase & QuorPhaseGroupMask) equals this get no
                                  contacts with the collider. A new collider has phase 0 and particles
                                  default to group 0: give colliders and particles distinct groups, or
                                  nothing collides. */
    uint8_t isTrigger;       /**< [76] 1: contacts are reported but not solved. */
    uint8_t padding[3];      /**< [77] not read. */
} ColliderAdaptor;

QUOR_STATIC_ASSERT(sizeof(ColliderAdaptor) == 80, collider_adaptor_size);
QUOR_STATIC_ASSERT(offsetof(ColliderAdaptor, translation) == 16, collider_adaptor_translation);
QUOR_STATIC_ASSERT(offsetof(ColliderAdaptor, scale) == 28, collider_adaptor_scale);
QUOR_STATIC_ASSERT(offsetof(ColliderAdaptor, boundsMin) == 40, collider_adaptor_bounds_min);
QUOR_STATIC_ASSERT(offsetof(ColliderAdaptor, boundsMax) == 52, collider_adaptor_bounds_max);
QUOR_STATIC_ASSERT(offsetof(ColliderAdaptor, id) == 64, collider_adaptor_id);
QUOR_STATIC_ASSERT(offsetof(ColliderAdaptor, thickness) == 68, collider_adaptor_thickness);
QUOR_STATIC_ASSERT(offsetof(ColliderAdaptor, phase) == 72, collider_adaptor_phase);
QUOR_STATIC_ASSERT(offsetof(ColliderAdaptor, isTrigger) == 76, collider_adaptor_trigger);

/** A rigidbody's state: 68 bytes (no padding; four-byte alignment), read during UpdateRigidbody only. */
typedef struct RigidbodyAdaptor
{
    QuorQuaternion rotation;     /**< [0] world orientation of the body's principal axes. */
    float linearVelocity[3];     /**< [16] world units/s. */
    float angularVelocity[3];    /**< [28] radians/s, world axes. */
    float centerOfMass[3];       /**< [40] world position. */
    float inverseInertiaTensor[3]; /**< [52] diagonal of the inverse inertia in the principal frame. */
    float inverseMass;           /**< [64] 0: the body ignores impulses (kinematic). */
} RigidbodyAdaptor;

QUOR_STATIC_ASSERT(sizeof(RigidbodyAdaptor) == 68, rigidbody_adaptor_size);
QUOR_STATIC_ASSERT(offsetof(RigidbodyAdaptor, linearVelocity) == 16, rigidbody_adaptor_linear);
QUOR_STATIC_ASSERT(offsetof(RigidbodyAdaptor, angularVelocity) == 28, rigidbody_adaptor_angular);
QUOR_STATIC_ASSERT(offsetof(RigidbodyAdaptor, centerOfMass) == 40, rigidbody_adaptor_com);
QUOR_STATIC_ASSERT(offsetof(RigidbodyAdaptor, inverseInertiaTensor) == 52, rigidbody_adaptor_inertia);
QUOR_STATIC_ASSERT(offsetof(RigidbodyAdaptor, inverseMass) == 64, rigidbody_adaptor_inverse_mass);

/** A rigidbody's velocities after the impulses of a step: 24 bytes, written by GetRigidbodyVelocity. */
typedef struct RigidbodyVelocityDelta
{
    float linear[3];  /**< [0] world units/s. */
    float angular[3]; /**< [12] radians/s. */
} RigidbodyVelocityDelta;

QUOR_STATIC_ASSERT(sizeof(RigidbodyVelocityDelta) == 24, rigidbody_velocity_size);
QUOR_STATIC_ASSERT(offsetof(RigidbodyVelocityDelta, angular) == 12, rigidbody_velocity_angular);

/** Shape types, the code passed to CreateShape. */
typedef enum QuorShapeType
{
    QuorShapeSphere = 0,       /**< size.x = radius */
    QuorShapeBox = 1,          /**< size = full edge lengths */
    QuorShapeCapsule = 2,      /**< size.x = radius, size.y = height end to end, size.z = axis (0 x, 1 y, 2 z) */
    QuorShapeHeightmap = 3,
    QuorShapeTriangleMesh = 4,
    QuorShapeEdgeMesh = 5,
    QuorShapeDistanceField = 6
} QuorShapeType;

/**
 * A shape's parameters: 64 bytes, laid out for native pointers (8-byte aligned
 * on 64-bit hosts; on 32-bit hosts each pointer sits in the first four bytes of
 * its slot). Read during UpdateShape only; mesh and heightmap shapes take their
 * data from the pointers then.
 */
typedef struct ShapeAdaptor
{
    float center[3];       /**< [0] centre in the collider's local frame. */
    float size[3];         /**< [12] meaning per shape (see QuorShapeType). */
    union
    {
        const void* pointer; /**< [24] vertex positions (three floats each) or heightmap samples. */
        uint64_t slot;
    } data;
    union
    {
        const int32_t* pointer; /**< [32] triangle or edge indices (32-bit). */
        uint64_t slot;
    } indices;
    int32_t dataCount;     /**< [40] number of vertices or samples. */
    int32_t indexCount;    /**< [44] number of indices. */
    int32_t resolution;    /**< [48] heightmap samples per side. */
    int32_t unused;        /**< [52] not read. */
    uint8_t is2D;          /**< [56] 1: the shape is a 2D outline in its xy plane. */
    uint8_t heightmapFlag; /**< [57] read by heightmaps only. */
    uint8_t padding[6];    /**< [58] not read. */
} ShapeAdaptor;

QUOR_STATIC_ASSERT(sizeof(ShapeAdaptor) == 64, shape_adaptor_size);
QUOR_STATIC_ASSERT(offsetof(ShapeAdaptor, size) == 12, shape_adaptor_size_field);
QUOR_STATIC_ASSERT(offsetof(ShapeAdaptor, data) == 24, shape_adaptor_data);
QUOR_STATIC_ASSERT(offsetof(ShapeAdaptor, indices) == 32, shape_adaptor_indices);
QUOR_STATIC_ASSERT(offsetof(ShapeAdaptor, dataCount) == 40, shape_adaptor_data_count);
QUOR_STATIC_ASSERT(offsetof(ShapeAdaptor, indexCount) == 44, shape_adaptor_index_count);
QUOR_STATIC_ASSERT(offsetof(ShapeAdaptor, resolution) == 48, shape_adaptor_resolution);
QUOR_STATIC_ASSERT(offsetof(ShapeAdaptor, is2D) == 56, shape_adaptor_is2d);
QUOR_STATIC_ASSERT(offsetof(ShapeAdaptor, heightmapFlag) == 57, shape_adaptor_heightmap_flag);

/**
 * A contact between a particle (body A) and a collider or a second particle
 * (body B): 128 bytes, copied out by the contact queries. Positions are in the
 * solver's space. Four-byte alignment suffices for a host buffer of them.
 */
typedef struct Contact
{
    QuorVector4 point;       /**< [0] closest point on body B's surface. */
    QuorVector4 normal;      /**< [16] unit normal from body B towards body A. */
    QuorVector4 tangent;     /**< [32] first friction direction. */
    QuorVector4 bitangent;   /**< [48] second friction direction. */
    float distance;          /**< [64] signed gap between the surfaces (negative: overlap). */
    float normalImpulse;     /**< [68] accumulated normal impulse, never positive. */
    float tangentImpulse;    /**< [72] accumulated friction impulse along tangent. */
    float bitangentImpulse;  /**< [76] accumulated friction impulse along bitangent. */
    float stickImpulse;      /**< [80] accumulated adhesion impulse, never negative. */
    float rollingImpulse;    /**< [84] accumulated rolling-friction impulse. */
    int32_t bodyA;           /**< [88] particle index. */
    int32_t bodyB;           /**< [92] the collider's id, or the second particle's index. */
    float normalInvMassA;    /**< [96] effective inverse masses of A along normal, tangent, bitangent. */
    float tangentInvMassA;   /**< [100] */
    float bitangentInvMassA; /**< [104] */
    float normalInvMassB;    /**< [108] the same for body B. */
    float tangentInvMassB;   /**< [112] */
    float bitangentInvMassB; /**< [116] */
    double reserved;         /**< [120] always 0. */
} Contact;

QUOR_STATIC_ASSERT(sizeof(Contact) == 128, contact_size);
QUOR_STATIC_ASSERT(offsetof(Contact, normal) == 16, contact_normal);
QUOR_STATIC_ASSERT(offsetof(Contact, tangent) == 32, contact_tangent);
QUOR_STATIC_ASSERT(offsetof(Contact, bitangent) == 48, contact_bitangent);
QUOR_STATIC_ASSERT(offsetof(Contact, distance) == 64, contact_distance);
QUOR_STATIC_ASSERT(offsetof(Contact, normalImpulse) == 68, contact_normal_impulse);
QUOR_STATIC_ASSERT(offsetof(Contact, stickImpulse) == 80, contact_stick_impulse);
QUOR_STATIC_ASSERT(offsetof(Contact, rollingImpulse) == 84, contact_rolling_impulse);
QUOR_STATIC_ASSERT(offsetof(Contact, bodyA) == 88, contact_body_a);
QUOR_STATIC_ASSERT(offsetof(Contact, bodyB) == 92, contact_body_b);
QUOR_STATIC_ASSERT(offsetof(Contact, normalInvMassA) == 96, contact_normal_mass_a);
QUOR_STATIC_ASSERT(offsetof(Contact, normalInvMassB) == 108, contact_normal_mass_b);
QUOR_STATIC_ASSERT(offsetof(Contact, reserved) == 120, contact_reserved);

/** One cell of a solver's particle grid, as GetParticleGrid reports it: 28 bytes, no padding. */
#pragma pack(push, 1)
typedef struct GridCell
{
    float center[3]; /**< [0] centre of the cell's box, solver space. */
    float size[3];   /**< [12] edge lengths of the box (2^level on every axis). */
    int32_t count;   /**< [24] number of particles in the cell. */
} GridCell;
#pragma pack(pop)

QUOR_STATIC_ASSERT(sizeof(GridCell) == 28, grid_cell_size);
QUOR_STATIC_ASSERT(offsetof(GridCell, size) == 12, grid_cell_size_field);
QUOR_STATIC_ASSERT(offsetof(GridCell, count) == 24, grid_cell_count);

/** Constraint types: the index of a solver's constraint group, and the code passed to CreateBatch. */
typedef enum QuorConstraintType
{
    QuorConstraintTether = 0,
    QuorConstraintVolume = 1,
    QuorConstraintChain = 2,
    QuorConstraintBend = 3,
    QuorConstraintDistance = 4,
    QuorConstraintShapeMatching = 5,
    QuorConstraintBendTwist = 6,
    QuorConstraintStretchShear = 7,
    QuorConstraintPin = 8,
    QuorConstraintParticleCollision = 9,
    QuorConstraintDensity = 10,
    QuorConstraintCollision = 11,
    QuorConstraintSkin = 12,
    QuorConstraintAerodynamic = 13,
    QuorConstraintStitch = 14,
    QuorConstraintParticleFriction = 15,
    QuorConstraintFriction = 16,
    QuorConstraintTypeCount = 17
} QuorConstraintType;

/** Phase word flags (bits 24-31); bits 0-23 hold the particle's group. */
#define QuorPhaseSelfCollide 0x01000000     /**< same-group particles interact only if both carry it */
#define QuorPhaseFluid 0x02000000           /**< fluid particle: density constraints, buoyancy, anisotropy */
#define QuorPhaseOrientedContact 0x04000000 /**< pair contact normal follows a particle's orientation */
#define QuorPhaseGroupMask 0x00FFFFFF

/* ------------------------------------------------------------------------ */
/* Solver lifetime, capacity and parameters                                  */
/* ------------------------------------------------------------------------ */

/**
 * Creates a solver for `capacity` particles (0 is allowed). A negative capacity
 * returns NULL and leaks nothing. Takes a reference to the worker pool.
 */
QUOR_API QuorSolver* CreateSolver(int32_t capacity);
/** Destroys a solver and its groups; host arrays are not touched. NULL: nothing. */
QUOR_API void DestroySolver(QuorSolver* solver);
/** Sets the number of particles every bound array can hold; per-particle materials beyond it are dropped. */
QUOR_API void SetCapacity(QuorSolver* solver, int32_t capacity);
/** Copies the 10 parameter words into the solver. */
QUOR_API void SetSolverParameters(QuorSolver* solver, const SolverParameters* parameters);
/** Copies the solver's 10 parameter words out. */
QUOR_API void GetSolverParameters(QuorSolver* solver, SolverParameters* parameters);

/* ------------------------------------------------------------------------ */
/* Particle data. Each setter stores the pointer (it reads nothing now).     */
/* ------------------------------------------------------------------------ */

/**
 * Sets the particles that are simulated: takes the first min(count, capacity)
 * indices, sorts them ascending and keeps each index once (a particle listed
 * twice would be integrated twice). Returns how many were kept; 0 for NULL.
 * count <= 0 or NULL indices: no particle is active.
 */
QUOR_API int32_t SetActiveParticles(QuorSolver* solver, const int32_t* indices, int32_t count);
/** Phase words (group in bits 0-23, flags in 24-31), one per particle. */
QUOR_API void SetParticlePhases(QuorSolver* solver, int32_t* phases);
/** Positions; the step writes w = 0. */
QUOR_API void SetParticlePositions(QuorSolver* solver, QuorVector4* positions);
/** Rest positions, read by the constraint kinds that need a rest state. */
QUOR_API void SetRestPositions(QuorSolver* solver, QuorVector4* positions);
/** Previous positions; the step writes the positions it started from. */
QUOR_API void SetParticlePreviousPositions(QuorSolver* solver, QuorVector4* positions);
/** Renderable positions, written by ApplyPositionInterpolation. */
QUOR_API void SetRenderableParticlePositions(QuorSolver* solver, QuorVector4* positions);
/** Orientations (unit quaternions). */
QUOR_API void SetParticleOrientations(QuorSolver* solver, QuorQuaternion* orientations);
/** Rest orientations. */
QUOR_API void SetRestOrientations(QuorSolver* solver, QuorQuaternion* orientations);
/** Previous orientations; written by the step. */
QUOR_API void SetParticlePreviousOrientations(QuorSolver* solver, QuorQuaternion* orientations);
/** Renderable orientations, written by ApplyPositionInterpolation. */
QUOR_API void SetRenderableParticleOrientations(QuorSolver* solver, QuorQuaternion* orientations);
/** Linear velocities, units/s. */
QUOR_API void SetParticleVelocities(QuorSolver* solver, QuorVector4* velocities);
/** Angular velocities, radians/s (x, y, z). */
QUOR_API void SetParticleAngularVelocities(QuorSolver* solver, QuorVector4* angularVelocities);
/** Inverse masses; 0 = the particle ignores forces and corrections. */
QUOR_API void SetParticleInverseMasses(QuorSolver* solver, float* inverseMasses);
/** Inverse rotational masses; 0 = the orientation ignores torques. */
QUOR_API void SetParticleInverseRotationalMasses(QuorSolver* solver, float* inverseRotationalMasses);
/** Diagonals of the local inverse inertia tensors (x, y, z; w ignored). */
QUOR_API void SetParticleInverseInertiaTensors(QuorSolver* solver, QuorVector4* inverseInertiaTensors);
/** External forces, accumulated by the host and cleared by ResetForces. */
QUOR_API void SetParticleExternalForces(QuorSolver* solver, QuorVector4* forces);
/** External torques, accumulated by the host and cleared by ResetForces. */
QUOR_API void SetParticleExternalTorques(QuorSolver* solver, QuorVector4* torques);
/** Wind velocity at each particle (read by aerodynamic constraints), cleared by ResetForces. */
QUOR_API void SetParticleWinds(QuorSolver* solver, QuorVector4* winds);
/** Scratch accumulators for position corrections; must start zeroed. */
QUOR_API void SetParticlePositionDeltas(QuorSolver* solver, QuorVector4* deltas);
/** Scratch accumulators for orientation corrections; must start zeroed. */
QUOR_API void SetParticleOrientationDeltas(QuorSolver* solver, QuorQuaternion* deltas);
/** Counts of accumulated position corrections, one int per particle; must start zeroed. */
QUOR_API void SetParticlePositionConstraintCounts(QuorSolver* solver, int32_t* counts);
/** Counts of accumulated orientation corrections, one int per particle; must start zeroed. */
QUOR_API void SetParticleOrientationConstraintCounts(QuorSolver* solver, int32_t* counts);
/** Anisotropy axes, three QuorVector4 per particle (axis in x, y, z, radius in w). */
QUOR_API void SetParticleAnisotropies(QuorSolver* solver, QuorVector4* anisotropies);
/** Radii along the three principal axes (x, y, z); x is the particle's size for bounds. */
QUOR_API void SetParticlePrincipalRadii(QuorSolver* solver, QuorVector4* radii);
/** Normals, written for the particles of deformable triangles at the end of a frame. */
QUOR_API void SetParticleNormals(QuorSolver* solver, QuorVector4* normals);

/* ------------------------------------------------------------------------ */
/* Deformable triangles (three particle indices each)                        */
/* ------------------------------------------------------------------------ */

/** Number of deformable triangles; 0 for NULL. */
QUOR_API int32_t GetDeformableTriangleCount(QuorSolver* solver);
/**
 * Writes `count` triangles at triangle position `offset`, growing the list if
 * needed. count <= 0, NULL indices, a negative offset, or a range ending past
 * 715827882 triangles (INT32_MAX / 3), writes nothing.
 */
QUOR_API void SetDeformableTriangles(QuorSolver* solver, const int32_t* indices, int32_t count,
                                     int32_t offset);
/**
 * Removes up to `count` triangles from `offset` (count < 0: all, whatever the
 * offset). A negative offset with count >= 0 removes nothing. Returns how many
 * went; 0 for NULL.
 */
QUOR_API int32_t RemoveDeformableTriangles(QuorSolver* solver, int32_t count, int32_t offset);

/* ------------------------------------------------------------------------ */
/* Phase words                                                               */
/* ------------------------------------------------------------------------ */

/**
 * (group & 0x00FFFFFF) | flags; flags are already in bits 24-31. The group
 * also decides collisions with colliders: a collider whose phase equals a
 * particle's group never touches it. Particles and colliders both start in
 * group 0, so a scene that sets no phases has no collisions: give particles a
 * group other than their colliders' phase.
 */
QUOR_API int32_t MakePhase(int32_t group, int32_t flags);
/** phase & 0x00FFFFFF. */
QUOR_API int32_t GetGroupFromPhase(int32_t phase);
/** phase & 0xFF000000, not shifted. */
QUOR_API int32_t GetFlagsFromPhase(int32_t phase);

/* ------------------------------------------------------------------------ */
/* Stepping                                                                  */
/* ------------------------------------------------------------------------ */

/**
 * Starts contact generation for a step of `dt` seconds and returns its task box
 * (NULL for a NULL solver). A dt that is not a positive finite number (<= 0,
 * NaN, infinite) returns a box holding an empty task and changes nothing. Wait
 * for it with Complete; do not Schedule it. NULL for a solver means it could
 * not be started (out of memory); then nothing of it is in flight.
 */
QUOR_API QuorHandle* CollisionDetection(QuorSolver* solver, float dt);
/**
 * Starts one step of `dt` seconds and returns its task box (NULL for a NULL
 * solver). The step is already running on the library's worker threads (and on
 * the thread that waits for it): wait for it with Complete, or make it a child
 * of a task of your own. A dt that is not a positive finite number (<= 0, NaN,
 * infinite) would turn every particle's state to NaN: it returns a box holding
 * an empty task and changes nothing. NULL for a solver means the step could not
 * be built (out of memory); then nothing of it is in flight, though particles
 * it had already moved stay moved.
 *
 * Each solver runs its steps on one task that it rearms for the next step, so
 * that stepping allocates nothing once the solver's batches and parameters stop
 * changing: release the box (any release function) once the step is complete.
 * A box kept past the next Step or CollisionDetection of the same solver refers
 * to that newer step. Step and CollisionDetection wait for a step of the same
 * solver that is still in flight before they start.
 */
QUOR_API QuorHandle* Step(QuorSolver* solver, float dt);
/** Zeroes external forces, torques and winds of every particle below capacity. */
QUOR_API void ResetForces(QuorSolver* solver);

/* ------------------------------------------------------------------------ */
/* Reference frames and interpolation                                       */
/* ------------------------------------------------------------------------ */

/** Sets both frames to the given pose and zeroes the frame's velocities and accelerations. Pointers need no
 * alignment. */
QUOR_API void InitializeFrame(QuorSolver* solver, const QuorVector4* position, const QuorVector4* scale,
                              const QuorQuaternion* rotation);
/** Moves the frame to a new pose reached `dt` seconds after the last one (dt > 0). */
QUOR_API void UpdateFrame(QuorSolver* solver, const QuorVector4* position, const QuorVector4* scale,
                          const QuorQuaternion* rotation, float dt);
/**
 * Carries the frame's last motion into the particles: the world-space inertia
 * fractions keep particles in place in world space (1) or move them with the
 * frame (0); the other two scale the non-inertial accelerations. Completes before returning.
 */
QUOR_API void ApplyFrame(QuorSolver* solver, float worldLinearInertiaScale, float worldAngularInertiaScale,
                         float linearInertiaScale, float angularInertiaScale, float dt);
/**
 * Writes renderable positions and orientations (interpolated between the start
 * arrays and the current state by accumulatedTime / stepTime when interpolation
 * is on), then particle normals and principal axes. Completes before returning.
 */
QUOR_API void ApplyPositionInterpolation(QuorSolver* solver, QuorVector4* startPositions,
                                         QuorQuaternion* startOrientations, float stepTime,
                                         float accumulatedTime);

/* ------------------------------------------------------------------------ */
/* Bounds and inertia                                                        */
/* ------------------------------------------------------------------------ */

/** Writes the bounds of the active particles' renderable positions grown by their first radius (3 floats
 * each). */
QUOR_API void GetBounds(QuorSolver* solver, float* min, float* max);
/** Recomputes every particle's inverse inertia diagonal from its radii as a solid ellipsoid. */
QUOR_API void RecalculateInertiaTensors(QuorSolver* solver);

/* ------------------------------------------------------------------------ */
/* Tasks (process-wide worker pool)                                          */
/* ------------------------------------------------------------------------ */

/*
 * The task and profiler functions never let an exception reach the caller: a
 * box that cannot be made is NULL, and any other call that fails (memory, a
 * thread that cannot start) does nothing more. A box of another kind (a
 * constraint batch) is treated like NULL.
 */

/**
 * Queues a task box's task. Ignored for NULL, an empty box, a task already
 * scheduled, and a task that waits for another one: the boxes of Step and
 * CollisionDetection need no Schedule, their graphs queue themselves.
 */
QUOR_API void Schedule(QuorHandle* task);
/** Runs queued work on the calling thread until the box's task has completed. NULL: nothing. */
QUOR_API void Complete(QuorHandle* task);
/** Runs queued work on the calling thread until no scheduled task is in flight. */
QUOR_API void CompleteAll(void);
/**
 * A new task with no work, not scheduled: a parent that waits for children.
 * The box keeps the worker pool alive until it is released, also when no
 * solver exists yet, so a step's task added later belongs to the same pool.
 */
QUOR_API QuorHandle* CreateEmpty(void);
/**
 * Makes `parent` wait for `child`; adding the same child again counts once.
 * Either NULL or empty, or either already complete: nothing. A task has at
 * most one parent: a child that already has another parent is refused (a
 * build with QUOR_ASSERTS stops with a message, since the second parent would
 * not wait for it). A child that is `parent` itself or one of its parents,
 * grandparents and so on is refused as well: the two would wait for each
 * other for ever.
 */
QUOR_API void AddChild(QuorHandle* parent, QuorHandle* child);
/**
 * The number of hardware threads this process may run on (at least 1): the
 * CPUs in its affinity mask (taskset, cpusets) when the platform tells, else
 * all hardware threads. The worker pool uses min(this, QUOR_NUM_THREADS) - 1
 * workers, at most 7; the thread that waits in Complete is the extra one. The
 * environment variable QUOR_NUM_THREADS, a whole number >= 1 read when a pool
 * is created, caps the total thread count; it does not change this result.
 */
QUOR_API int32_t GetMaxSystemConcurrency(void);

/* ------------------------------------------------------------------------ */
/* Profiler (process-wide)                                                   */
/* ------------------------------------------------------------------------ */

/** Turns sample recording on or off; finished samples stay. */
QUOR_API void EnableProfiler(bool enabled);
/** Drops every sample and restarts the clock and the thread numbering. */
QUOR_API void ClearProfiler(void);
/** Opens a sample on the calling thread. A NULL `name` does nothing. */
QUOR_API void BeginSample(const char* name, uint8_t type);
/** Closes the calling thread's innermost open sample. */
QUOR_API void EndSample(void);
/** Number of finished samples. */
QUOR_API int32_t GetProfilingInfoCount(void);
/**
 * Sorts the finished samples by info (thread, depth, type) and copies up to `count` of them
 * (none for count <= 0 or a NULL buffer).
 */
QUOR_API void GetProfilingInfo(ProfileInfo* buffer, int32_t count);

/* ------------------------------------------------------------------------ */
/* Constraint groups                                                         */
/* ------------------------------------------------------------------------ */

/** Active constraints of a contact or density group (types 9, 10, 11, 15, 16); 0 for other types or NULL. */
QUOR_API int32_t GetConstraintCount(QuorSolver* solver, int32_t type);
/**
 * Copies the first `count` active constraint indices of such a group; nothing for other types,
 * count <= 0 or NULL out. A count above GetConstraintCount copies only the indices there are
 * (a build with QUOR_ASSERTS stops there: the count is the host's mistake).
 */
QUOR_API void GetActiveConstraintIndices(QuorSolver* solver, int32_t* out, int32_t count, int32_t type);
/** Copies the 13-byte record into the group `type` (0-16). */
QUOR_API void SetConstraintGroupParameters(QuorSolver* solver, int32_t type,
                                           const ConstraintGroupParameters* parameters);
/** Copies the group's 13-byte record out. */
QUOR_API void GetConstraintGroupParameters(QuorSolver* solver, int32_t type,
                                           ConstraintGroupParameters* parameters);

/* ------------------------------------------------------------------------ */
/* Constraint batches                                                        */
/*                                                                           */
/* All constraints of a batch are projected at once, in packets of four      */
/* (constraints 4k .. 4k+3) spread over the worker threads, and batches of   */
/* one type without a dependency between them run at the same time. The      */
/* solver's per-particle accumulators take no locks, so:                     */
/*   - no two constraints of one batch may share a particle, except two      */
/*     inside the same packet of four (a packet runs on one thread);         */
/*   - batches of one type that share particles must be ordered with         */
/*     SetDependency (this holds for both evaluation orders).                */
/* Breaking either rule races: results differ from run to run.               */
/* A batch takes part in one solver at a time.                               */
/*                                                                           */
/* Each worker takes the same contiguous share of every batch's packets,     */
/* step after step. Listing a batch's constraints by their lowest particle   */
/* index gives each worker one contiguous range of particles in every batch, */
/* which is what makes many workers pay off: a cloth whose packets are       */
/* listed in random order steps two to three times slower on eight workers.  */
/* The library keeps the host's order (it reads the host's arrays in place). */
/* ------------------------------------------------------------------------ */

/**
 * A new batch for types 0-8 and 12-14 (enabled, nothing active); NULL for any other type.
 * Every kind's Set*Constraints function declares `count` constraints (a negative count declares none;
 * kinds with multipliers allocate them for all `count` at once) and does nothing for a box that holds
 * no batch of its kind.
 */
QUOR_API QuorHandle* CreateBatch(int32_t type);
/** Releases a box (of any kind). The object lives on while a solver or graph refers to it. */
QUOR_API void DestroyBatch(QuorHandle* batch);
/**
 * Queues a batch for its group; it is projected after the next CollisionDetection.
 * Its constraints must not share particles (see the rules above). The solver
 * holds the batch from this call until the CollisionDetection after RemoveBatch
 * on it, or until the solver is destroyed; meanwhile AddBatch of that batch to
 * another solver does nothing. Adding it again to the solver that holds it
 * keeps it there once (and cancels a pending RemoveBatch).
 */
QUOR_API void AddBatch(QuorSolver* solver, QuorHandle* batch);
/**
 * Marks a batch for removal from `solver`; its group drops it at the next
 * CollisionDetection, and the batch is then free for any solver. A solver that
 * does not hold the batch is left alone (nothing happens).
 */
QUOR_API void RemoveBatch(QuorSolver* solver, QuorHandle* batch);
/** A disabled batch is not initialised, projected or post-processed and keeps its multipliers. */
QUOR_API void EnableBatch(QuorHandle* batch, bool enabled);
/** The declared constraint count (not the active count); 0 for NULL. */
QUOR_API int32_t GetBatchConstraintCount(QuorHandle* batch);
/**
 * Copies up to `count` constraint forces from constraint `offset` on (distance:
 * lambda / dt^2, negative under tension). Returns the number written; 0 for kinds without forces,
 * count <= 0, a negative offset or NULL out.
 */
QUOR_API int32_t GetBatchConstraintForces(QuorHandle* batch, float* out, int32_t count, int32_t offset);
/** Only constraints 0 .. count-1 are evaluated (clamped to 0 .. the declared count). */
QUOR_API void SetActiveConstraints(QuorHandle* batch, int32_t count);
/**
 * Changes the declared count (negative counts as 0); the batch's own per-constraint
 * arrays follow it: new multipliers start at 0, a lowered count drops those beyond it.
 * The host arrays must hold `count` constraints. Nothing for NULL.
 */
QUOR_API void SetConstraintCount(QuorHandle* batch, int32_t count);
/**
 * Makes `batch` start each pass only after `dependency` has finished it. A
 * `dependency` box that holds no batch (NULL, empty, or a task box) removes the
 * dependency. A dependency that would close a cycle is refused.
 */
QUOR_API void SetDependency(QuorHandle* batch, QuorHandle* dependency);

/* ------------------------------------------------------------------------ */
/* Distance, tether and chain constraints                                    */
/* The set functions of every kind: within one batch, no two constraints may */
/* share a particle except inside one packet of four (see "Constraint        */
/* batches"). A box that is not a batch of the function's kind is ignored.   */
/* ------------------------------------------------------------------------ */

/**
 * Distance constraints: indices (2 per constraint), rest lengths, stiffnesses
 * (2 per constraint: compliance, maximum compression). Arrays are referenced, not copied.
 */
QUOR_API void SetDistanceConstraints(QuorHandle* batch, const int32_t* indices, const float* restLengths,
                                     const float* stiffnesses, int32_t count);
/**
 * Tethers: indices (tethered, anchor), maxLengthScales (length, scale: the
 * maximum distance is their product), stiffnesses (1 compliance per constraint).
 */
QUOR_API void SetTetherConstraints(QuorHandle* batch, const int32_t* indices, const float* maxLengthScales,
                                   const float* stiffnesses, int32_t count);
/**
 * Chains solved exactly per evaluation: particle indices of all chains, lengths
 * (min, max segment length per chain), first index and particle count of each chain.
 */
QUOR_API void SetChainConstraints(QuorHandle* batch, const int32_t* indices, const float* lengths,
                                  const int32_t* firstIndex, const int32_t* numIndices, int32_t count);

/* ------------------------------------------------------------------------ */
/* Bending, volume and aerodynamic constraints (same particle rule as above) */
/* ------------------------------------------------------------------------ */

/** Bend triples (a, b, middle v), rest bends, stiffnesses (maximum bending, compliance). */
QUOR_API void SetBendingConstraints(QuorHandle* batch, const int32_t* indices, const float* restBends,
                                    const float* stiffnesses, int32_t count);
/**
 * Volume constraints over closed meshes: triangles (3 indices each, counter-clockwise
 * seen from outside), firstTriangle (count + 1 entries), rest volumes, (pressure, compliance) pairs.
 */
QUOR_API void SetVolumeConstraints(QuorHandle* batch, const int32_t* triangles, const int32_t* firstTriangle,
                                   const float* restVolumes, const float* pressureStiffness, int32_t count);
/**
 * Aerodynamic particles (one index each, below capacity: checked builds stop on
 * one that is not) with (area, drag, lift) coefficients.
 */
QUOR_API void SetAerodynamicConstraints(QuorHandle* batch, const int32_t* indices,
                                        const float* aerodynamicCoefficients, int32_t count);
/** Rest bend of three points (a, b, v as nine floats): |v - (a + b + v) / 3|. */
QUOR_API float BendingConstraintRest(const float* points);

/* ------------------------------------------------------------------------ */
/* Colliders, rigidbodies, shapes and collision materials                    */
/*                                                                           */
/* Each is a shared object held through a box (QuorHandle): a collider keeps */
/* its shape, rigidbody and material alive, the broadphase its colliders, a  */
/* solver its per-particle materials. Every function given a null box, or a  */
/* box of another kind (a shape where a collider is expected), does nothing. */
/* Record pointers must be valid; they are read during the call only. These  */
/* functions are called between steps, never while a step runs.             */
/* ------------------------------------------------------------------------ */

/** A new material: all coefficients 0, combine modes Average, no rolling contacts. */
QUOR_API QuorHandle* CreateCollisionMaterial(void);
/** Releases the box (the material lives on while colliders or solvers use it). */
QUOR_API void DestroyCollisionMaterial(QuorHandle* material);
/** Copies all eight fields of the 29-byte record into the material. */
QUOR_API void UpdateCollisionMaterial(QuorHandle* material, const CollisionMaterial* record);
/**
 * For k in [0, count): particle indices[k] uses the material in materials[k]
 * (a null entry clears it, an entry holding another kind of object leaves the
 * particle's material as it was). Indices outside the solver's capacity are skipped;
 * count <= 0, a null solver or null arrays do nothing.
 */
QUOR_API void SetCollisionMaterials(QuorSolver* solver, QuorHandle* const* materials, const int32_t* indices,
                                    int32_t count);

/** A new rigidbody: at rest, centre of mass at the origin, identity inverse inertia, inverse mass 1. */
QUOR_API QuorHandle* CreateRigidbody(void);
/** Releases the box. */
QUOR_API void DestroyRigidbody(QuorHandle* rigidbody);
/** Takes the body's pose, velocities, centre of mass and inverse inertia from the record. */
QUOR_API void UpdateRigidbody(QuorHandle* rigidbody, const RigidbodyAdaptor* adaptor);
/** The body's velocities, including the impulses particles gave it since UpdateRigidbody. */
QUOR_API void GetRigidbodyVelocity(QuorHandle* rigidbody, RigidbodyVelocityDelta* out);

/** A new shape of QuorShapeType `type`, zeroed; NULL for any other type. */
QUOR_API QuorHandle* CreateShape(int32_t type);
/** Releases the box. */
QUOR_API void DestroyShape(QuorHandle* shape);
/**
 * Takes the shape's parameters from the record. Sphere: centre, radius =
 * size[0]. Box: centre, full edge lengths = size. Capsule: centre, radius =
 * size[0], height end to end = size[1], axis = (int) size[2] (0 x, 1 y, 2 z).
 * A 2D shape (is2D) is an outline in its xy plane.
 */
QUOR_API void UpdateShape(QuorHandle* shape, const ShapeAdaptor* adaptor);

/** A new collider: id 0, no shape (so no contacts), rigidbody or material, phase 0, at the origin. */
QUOR_API QuorHandle* CreateCollider(void);
/** Releases the box. A collider still filed in the broadphase stays alive until RemoveCollider. */
QUOR_API void DestroyCollider(QuorHandle* collider);
/**
 * Takes pose, bounds, id, thickness, phase and trigger flag from the record.
 * Phase rule: particles whose group equals the collider's phase never touch
 * it, and both default to 0, so give them distinct groups (MakePhase). A
 * filed collider keeps its old broadphase cells: RemoveCollider, update, then
 * AddCollider again to move it.
 */
QUOR_API void UpdateCollider(QuorHandle* collider, const ColliderAdaptor* adaptor);
/** The collider's shape; a null box clears it, a box of another kind leaves it as it was. */
QUOR_API void SetColliderShape(QuorHandle* collider, QuorHandle* shape);
/** The body that receives the collider's contact impulses; a null box clears it, a box of another
    kind leaves it as it was. */
QUOR_API void SetColliderRigidbody(QuorHandle* collider, QuorHandle* rigidbody);
/** The collider's material; a null box clears it, a box of another kind leaves it as it was. */
QUOR_API void SetColliderMaterial(QuorHandle* collider, QuorHandle* material);

/* ------------------------------------------------------------------------ */
/* Collider broadphase (process-wide, shared by all solvers)                 */
/*                                                                           */
/* It lives while any solver does: add colliders after creating a solver.    */
/* ------------------------------------------------------------------------ */

/**
 * Files the collider under its bounds, swept by its rigidbody's velocity over
 * 0.02 s and padded by its material's stick distance. Filing a collider that
 * is already filed adds it again (remove it first).
 */
QUOR_API void AddCollider(QuorHandle* collider);
/** Takes the collider out of every cell it was filed in. */
QUOR_API void RemoveCollider(QuorHandle* collider);

/* ------------------------------------------------------------------------ */
/* Contacts and the particle grid                                            */
/*                                                                           */
/* CollisionDetection bins the active particles into the solver's particle   */
/* grid and finds this step's contacts; they stay as found until the next    */
/* CollisionDetection, and after a Step carry that step's impulses. The      */
/* order of contacts is the same whatever the number of worker threads.      */
/* ------------------------------------------------------------------------ */

/** Number of cells of the solver's particle grid; 0 for a null solver. */
QUOR_API int32_t GetParticleGridSize(QuorSolver* solver);
/** Writes one record per cell into `cells`, which must hold GetParticleGridSize of them. */
QUOR_API void GetParticleGrid(QuorSolver* solver, GridCell* cells);
/**
 * Copies the first `count` particle-collider contacts (bodyA the particle,
 * bodyB the collider's id) into `out`. GetConstraintCount(solver,
 * QuorConstraintCollision) gives their number; a larger count copies only the
 * contacts there are, a negative count nothing.
 */
QUOR_API void GetCollisionContacts(QuorSolver* solver, Contact* out, int32_t count);
/**
 * Copies the first `count` particle-particle contacts (normal from bodyB
 * towards bodyA) into `out`. GetConstraintCount(solver,
 * QuorConstraintParticleCollision) gives their number; a larger count copies
 * only the contacts there are, a negative count nothing.
 */
QUOR_API void GetParticleCollisionContacts(QuorSolver* solver, Contact* out, int32_t count);

/* ------------------------------------------------------------------------ */
/* Shape matching (same particle rule as above)                              */
/* ------------------------------------------------------------------------ */

/**
 * Shape-matching clusters (a soft body or rigid group each), `count` of them.
 * particleIndices: the particles of all clusters one after another (int32);
 * firstIndex[i]: where cluster i starts in particleIndices; numIndices[i]: its
 * particle count; orientAllParticles[i]: 0 turns only the cluster's first
 * particle with the cluster, any other value all of its particles.
 * materialParameters: 5 floats per cluster: stiffness (fraction of the way to
 * the goal shape per evaluation, 0..1), plastic yield (strain norm, unitless,
 * above which plastic flow starts), plastic creep (fraction of the strain
 * absorbed per evaluation; 0 or less: no plastic flow), plastic recovery (rate
 * per second at which the plastic deformation returns to rest; 0 or less: none),
 * maximum plastic deformation (largest Frobenius norm of the deformation minus
 * the identity). restComs (1 per cluster, written by
 * CalculateRestShapeMatching): rest centre of mass (x, y, z, in the units of
 * the rest positions) and mass sum (w). coms (1 per cluster, written by every
 * evaluation): current centre of mass (x, y, z). shapeOrientations (1 unit
 * quaternion x, y, z, w per cluster): the cluster's rotation from its rest
 * shape, read as the starting guess of each evaluation and written back;
 * start them at the identity. Arrays are referenced, not copied. Particles of
 * inverse mass 0 weigh 10000 and are not moved. Each cluster keeps its plastic
 * deformation across calls; new clusters start undeformed and without rest
 * data. The solver needs positions, rest positions, orientations, rest
 * orientations, inverse masses, inverse inertia tensors and the position
 * accumulators bound; while one is not, the batch is skipped. A particle
 * weighs in its cluster with its mass times the fourth lane of its rest
 * position: give clustered particles rest positions with w = 1 (w = 0 leaves
 * a particle out of its cluster's centre and shape, and a cluster of such
 * particles does nothing).
 */
QUOR_API void SetShapeMatchingConstraints(QuorHandle* batch, const int32_t* particleIndices,
                                          const int32_t* firstIndex, const int32_t* numIndices,
                                          const int32_t* orientAllParticles, const float* materialParameters,
                                          QuorVector4* restComs, QuorVector4* coms,
                                          QuorQuaternion* shapeOrientations, int32_t count);
/**
 * Computes every cluster's rest data (restComs and the inverse rest moment)
 * from the solver's rest positions, rest orientations, inverse masses and
 * inverse inertia tensors. Call it after SetShapeMatchingConstraints and
 * whenever those change; until then restComs hold what the host put there
 * (zeroed, they make the clusters skip). Nothing for a null solver or batch,
 * or a batch that is not a shape-matching batch.
 */
QUOR_API void CalculateRestShapeMatching(QuorSolver* solver, QuorHandle* batch);

/* ------------------------------------------------------------------------ */
/* Rods: stretch-shear and bend-twist (same particle rule as above)          */
/* ------------------------------------------------------------------------ */

/**
 * Stretch-shear constraints of Cosserat rod segments: each keeps the segment
 * from particle a to particle b at its rest length and along the z axis of its
 * frame, moving a, b and the orientation of a frame particle f (often a
 * itself: positions and orientations are corrected separately). Per constraint:
 * - particleIndices: 2 int32 (a, b);
 * - frameIndices: 1 int32 (f);
 * - restLengths: 1 float, the length from a to b at rest (length units; 0 is
 *   allowed and pulls a and b together);
 * - localOrientations: 1 unit quaternion (x, y, z, w), 16-byte aligned array:
 *   the fixed rotation from f's orientation to the segment's frame, whose z
 *   axis the segment follows (identity when f's own z axis runs along it);
 * - stiffnesses: 3 float compliances, (shear x, shear y, stretch z) in the
 *   segment's frame, in 1 / force: 1 / (G A) for shear, 1 / (E A) for stretch;
 *   0 is rigid.
 * The solver's orientations, inverse rotational masses (1 / moment of inertia)
 * and orientation deltas and counts must be bound. The multipliers are resized
 * to `count`, new ones 0. Arrays are referenced, not copied; no forces are reported.
 */
QUOR_API void SetStretchShearConstraints(QuorHandle* batch, const int32_t* particleIndices,
                                         const int32_t* frameIndices, const float* restLengths,
                                         const QuorQuaternion* localOrientations, const float* stiffnesses,
                                         int32_t count);
/**
 * Bend-twist constraints between neighbouring rod frames: each keeps conj(q1) q2,
 * the rotation from frame particle f1's orientation to f2's, at its rest value,
 * moving only the two orientations. Per constraint:
 * - frameIndices: 2 int32 (f1, f2);
 * - restDarbouxs: 1 unit quaternion (x, y, z, w), 16-byte aligned array: the
 *   rest value of conj(q1) q2 (identity for a straight, untwisted rod);
 *   either sign describes the same rest rotation;
 * - stiffnesses: 3 float compliances (bending about x, bending about y,
 *   twist about z, in f1's frame), in 1 / (force x length): L / (4 E I) for
 *   bending and L / (4 G J) for twist, with L the distance between the frames
 *   (the constraint measures half the angle); 0 is rigid.
 * The solver's orientations, inverse rotational masses and orientation deltas
 * and counts must be bound. The multipliers are resized to `count`, new ones 0.
 * Arrays are referenced, not copied; no forces are reported.
 */
QUOR_API void SetBendTwistConstraints(QuorHandle* batch, const int32_t* frameIndices,
                                      const QuorQuaternion* restDarbouxs, const float* stiffnesses,
                                      int32_t count);

/* ------------------------------------------------------------------------ */
/* Pins, stitches and skin (same particle rule as above)                     */
/* ------------------------------------------------------------------------ */

/**
 * Pins (batch of QuorConstraintPin): particle indices[i] is held at a point
 * fixed to the collider in colliders[i], and its orientation at a fixed
 * rotation relative to the collider's body. Every array holds `count` entries:
 *   - indices: one particle per pin; a particle is pinned by at most one pin
 *     of the batch.
 *   - offsets: the attachment point in the collider's local space, x, y, z
 *     (w not read). The world point is translation + R (offset * scale), R the
 *     collider's rotation: the offset is multiplied by the collider's scale
 *     (component by component), so for a scaled collider give the point
 *     divided by that scale.
 *   - restDarbouxs: quaternions (x, y, z, w), the rest value of
 *     conj(particle orientation) * body orientation, both taken in one space.
 *     A collider without a rigidbody counts as a body with the identity
 *     orientation, so its pins hold the particle's orientation at
 *     conj(restDarboux) whatever the collider's rotation; give the collider
 *     a rigidbody (inverse mass 0 for one the host animates) for the particle
 *     to turn with it.
 *   - colliders: collider boxes, read during this call: the batch keeps a
 *     reference that does not keep the collider alive. A pin whose collider
 *     is destroyed later, or whose entry is NULL or a box of another kind,
 *     does nothing; colliders itself may be NULL (no pin does anything).
 *   - stiffnesses: two per pin: positional compliance (inverse stiffness,
 *     units per newton; 0 = rigid) and rotational compliance (inverse
 *     rotational stiffness, per newton-unit; 0 = rigid).
 * The particle is pulled to where the attachment point will be at the end of
 * the step (its rigidbody's velocity at the point times dt); the orientation
 * part runs when the particle has an inverse rotational mass or the body an
 * inverse inertia. With a rigidbody the pin is two-way: the body's velocity
 * and angular velocity take the opposite impulse (scaled by the group's
 * SORFactor) and the orientation correction, so read them back with
 * GetRigidbodyVelocity. The pin works in the solver's reference frame: the
 * collider's world pose and body orientation are carried into it with the
 * current frame (UpdateFrame), and the impulses back out.
 * Sleeping applies to pinned particles too: a particle whose kinetic measure
 * 0.5 (|v|^2 + |w|^2) stays at or below SolverParameters.sleepThreshold is held
 * where it started the step, so with the default 0.001 a particle pinned to a
 * collider that moves slower than about 0.045 units/s (and turns slowly) does
 * not follow it. For pins on slow colliders set sleepThreshold below
 * 0.5 v^2, v the slowest speed the pinned particles must follow (0 turns
 * sleeping off). GetBatchConstraintForces reports four floats per pin:
 * rotational x, y, z and positional multipliers, over dt^2.
 */
QUOR_API void SetPinConstraints(QuorHandle* batch, const int32_t* indices, const QuorVector4* offsets,
                                const QuorQuaternion* restDarbouxs, QuorHandle* const* colliders,
                                const float* stiffnesses, int32_t count);
/**
 * Stitches (batch of QuorConstraintStitch): indices (2 per stitch, the two
 * particles sewn together), stiffnesses (1 compliance per stitch, 0 = rigid).
 * Each stitch is a distance constraint of rest length 0, shared between the
 * particles by their inverse masses.
 */
QUOR_API void SetStitchConstraints(QuorHandle* batch, const int32_t* indices, const float* stiffnesses,
                                   int32_t count);
/**
 * Skin constraints (batch of QuorConstraintSkin), one per skinned particle:
 *   - indices: the particle (inverse mass 0: not moved).
 *   - skinPoints: the animated skin position, x, y, z in solver space (w not read).
 *   - skinNormals: the unit skin normal there, pointing away from the body.
 *   - skinRadiiBackstop: three per constraint: skin radius (how far the
 *     particle may stray from its skin point), backstop radius and backstop
 *     distance (units): the particle is kept out of the sphere of the backstop
 *     radius centred (backstop radius + backstop distance) behind the skin
 *     point along the normal.
 *   - stiffnesses: one compliance per constraint for the skin radius (0 =
 *     rigid); the backstop is always hard.
 * Arrays are referenced, not copied; the host updates the skin points and
 * normals in place as its mesh animates.
 */
QUOR_API void SetSkinConstraints(QuorHandle* batch, const int32_t* indices, const QuorVector4* skinPoints,
                                 const QuorVector4* skinNormals, const float* skinRadiiBackstop,
                                 const float* stiffnesses, int32_t count);

/* ------------------------------------------------------------------------ */
/* Fluids                                                                     */
/* ------------------------------------------------------------------------ */

/*
 * Particles whose phase carries QuorPhaseFluid are fluid: the Density group
 * keeps each at its rest density (position-based fluids). Every function below
 * stores a pointer to a host array of `capacity` entries, indexed by particle;
 * the array is referenced, not copied, and stays bound until rebound. A null
 * array unbinds. Nothing happens for a null solver.
 *
 * While the Density group is enabled and the solver has fluid particles, the
 * density solve needs smoothing radii, rest densities, surface tension and
 * fluid data bound (besides positions and inverse masses); without one of them
 * it does nothing (a checked build stops, naming the array). User data
 * diffuses only when both diffusion and user data are bound. Every fluid
 * particle needs an inverse mass > 0 and a rest density > 0, and a smoothing
 * radius > 0 when it has fluid neighbours.
 *
 * Setting up a fluid: pack the particles on a lattice of spacing d and give
 * them a smoothing radius of about 2 d (fewer neighbours make the density
 * noisy, more make every solve slower), and a rest density equal to the
 * density the solve computes inside that lattice: mass x (the density kernel
 * summed over a particle and its lattice neighbours within the smoothing
 * radius). A rest density taken from anything else (mass / d^3, say) makes
 * the fluid swell or shrink from its packing at the first step. Particles
 * along a collider have no neighbours behind it and are short of their rest
 * density there; the solve holds a resting column within about 1 % of rest
 * density at 4 iterations with a time step of 1/120 s: at 1/60 s a column of
 * a dozen layers sits some 4 % above it (1 % at 16 iterations), and particles
 * wedged into corners creep into the colliders, which push them out only at
 * maxDepenetration.
 */

/** Smoothing radii (units): the reach of each fluid particle's density kernel. */
QUOR_API void SetParticleSmoothingRadii(QuorSolver* solver, float* radii);
/**
 * Buoyancy: gravity on a fluid particle is scaled by -buoyancy (-1: it falls
 * as any particle, 0: weightless, 1: it rises). Unbound, fluid particles fall
 * as buoyancy -1.
 */
QUOR_API void SetParticleBuoyancy(QuorSolver* solver, float* buoyancies);
/** Rest densities (mass per unit volume, > 0): the density the solve keeps. */
QUOR_API void SetParticleRestDensities(QuorSolver* solver, float* densities);
/** Viscosities (>= 0, about 0 to 1): how much neighbours' velocities are evened out per step. */
QUOR_API void SetParticleViscosities(QuorSolver* solver, float* viscosities);
/**
 * Surface tension (>= 0): the negative pressure a particle may take, as
 * 0.5 x surface tension, and the strength of the artificial pressure that
 * keeps particles from clumping. 0: particles are never pulled together.
 * The artificial pressure always repels (even at surface tension 0 a small
 * part of it remains), so fluid without surface tension slowly spreads.
 */
QUOR_API void SetParticleSurfaceTension(QuorSolver* solver, float* tensions);
/** Vorticity confinement (>= 0): how strongly swirls of the fluid are kept up. */
QUOR_API void SetParticleVorticityConfinement(QuorSolver* solver, float* confinements);
/**
 * Atmospheric drag (1/s, >= 0) towards the particle's wind, acting on
 * particles short of their rest density (at the surface), and atmospheric
 * pressure (>= 0) along the surface normal. Both pointers are stored.
 */
QUOR_API void SetParticleAtmosphericDragPressure(QuorSolver* solver, float* drag, float* pressure);
/**
 * Diffusion (>= 0): the rate at which user data spreads between neighbours.
 * Every application of the density solve (its iterations, each step) moves
 * about 2 x diffusion x dt x (rest density / mass) of the difference between a
 * particle and its neighbours; keep that well below 1, or user data
 * overshoots and diverges.
 */
QUOR_API void SetParticleDiffusion(QuorSolver* solver, float* diffusion);
/** Vorticities (16-byte aligned): written with each fluid particle's vorticity. */
QUOR_API void SetParticleVorticities(QuorSolver* solver, QuorVector4* vorticities);
/**
 * Fluid data (16-byte aligned), written by every density solve: for a fluid
 * particle x its density, y its multiplier, z the sum of its neighbours'
 * weighted kernel-gradient magnitudes (and its own kernel's), w the squared
 * norm of its constraint gradient that divides the multiplier: the sum of the
 * squares of those terms plus the squared length of the vector sum of the
 * neighbours' gradients; (0, 0, 0, 0) for other particles.
 */
QUOR_API void SetParticleFluidData(QuorSolver* solver, QuorVector4* data);
/**
 * User data (16-byte aligned): four floats per particle that diffuse between
 * fluid neighbours at their diffusion rate. The sum of volume x user data
 * (volume = mass / rest density) is kept: between neighbours of equal volume
 * what one gains the other loses, and a particle of twice the volume changes
 * half as much.
 */
QUOR_API void SetParticleUserData(QuorSolver* solver, QuorVector4* data);

/*
 * Velocity corrections. Once per step, after the velocities have been derived
 * from the positions, fluid particles get viscosity (neighbours' velocities
 * evened out), vorticity confinement (swirls kept up), atmospheric drag
 * towards their wind (only for particles short of their rest density, so at
 * the surface) and atmospheric pressure along their surface normal. On the
 * way each fluid particle's vorticity (the curl of the velocity field, 1/s) is
 * written to the vorticities array and its surface normal to the particle
 * normals: the gradient of the fluid's colour field scaled by the smoothing
 * radius, pointing into the fluid at its surface and vanishing inside it, so
 * that a positive pressure pushes the surface in. An unbound viscosity, confinement, drag or pressure array
 * counts as zero; without vorticities bound there is no confinement, without
 * normals no pressure, without winds the wind is zero. In 2D mode the
 * corrections stay in the plane. A Density group with no iterations solves
 * no densities in the step and makes no corrections either.
 *
 * Rendering. ApplyPositionInterpolation moves each fluid particle's
 * renderable position to the kernel-weighted mean of its fluid neighbours'
 * and writes its anisotropies: the principal axes of its neighbours' spread,
 * the longest with the particle's principal radius x (scaled by the frame's
 * largest scale), none shorter than 1 / maxAnisotropy of it. A fluid particle
 * without neighbours is a sphere of radius / maxAnisotropy; one whose
 * neighbours show no spread (a single neighbour at its smoothed position) a
 * sphere of its radius. With maxAnisotropy <= 1 every fluid particle is a
 * sphere of its radius and renderable positions are not smoothed. Needs
 * renderable positions, anisotropies, principal radii and smoothing radii
 * bound; without renderable positions or anisotropies nothing is written.
 */

/* ------------------------------------------------------------------------ */
/* Diffuse particles                                                        */
/* ------------------------------------------------------------------------ */

/* Advection of diffuse particles (spray, foam) through the fluid. */

/**
 * For each of `count` diffuse particles (spray, foam, bubbles), the average of
 * a per-particle quantity of the host over the solver's particles near it,
 * typically the velocities, to move the diffuse particle with the fluid.
 * Every particle in the solver's particle grid counts, fluid or not. At each
 * level of the grid (cell edge s = 2^level), the particles of the 2 x 2 x 2
 * block of cells nearest to the diffuse particle (2 x 2 in 2D mode) within s
 * of it are weighted by the poly6 kernel of support s; a diffuse particle on a
 * cell's centre plane takes the block on the upper side.
 *   - properties: one four-float vector per particle (capacity entries),
 *     16-byte aligned.
 *   - diffusePositions: `count` positions (x, y, z in solver space), 16-byte
 *     aligned.
 *   - propertiesOut: `count` four-float vectors, 16-byte aligned: the weighted
 *     average, (0, 0, 0, 0) when no particle is in range.
 *   - neighbourCounts: `count` ints, the particles that took part.
 * The grid is the one of the last CollisionDetection, the positions those the
 * solver holds now. Blocks until done. Must not run while a task of the solver
 * is in flight. Nothing happens for a null solver, any null array or
 * count <= 0.
 */
QUOR_API void InterpolateDiffuseParticles(QuorSolver* solver, const QuorVector4* properties,
                                          const QuorVector4* diffusePositions, QuorVector4* propertiesOut,
                                          int32_t* neighbourCounts, int32_t count);

/* ------------------------------------------------------------------------ */
/* Half-edge meshes                                                         */
/* ------------------------------------------------------------------------ */

/*
 * A half-edge mesh is the topology of a simulated surface (cloth, soft-body
 * skin): the triangles of a render mesh welded by position into shared
 * vertices and linked through half-edges, with border half-edges closing every
 * open boundary. The mesh object holds only pointers to host arrays and their
 * counts; the host owns the arrays, keeps them alive while the mesh (or a
 * deformable mesh built on it) is used, and typically stores them as an asset.
 *
 * Building one takes two calls: CalculatePrimitiveCounts sets the counts to
 * allocate (read them with GetVertexCount, GetHalfEdgeCount, GetFaceCount);
 * the host allocates and binds the arrays (SetHalfEdges, SetVertices, SetFaces
 * with those counts, SetVisualMap with one int per render vertex,
 * SetInverseOrientations with one quaternion per vertex), then calls Generate
 * with the same positions and indices.
 *
 * Half-edges 3f, 3f + 1 and 3f + 2 belong to face f: half-edge 3f + k ends at
 * the face's k-th corner and its next is 3f + (k + 1) mod 3. Border half-edges
 * follow all face half-edges in the array. A NULL mesh makes every function do
 * nothing; the three counts return -1 for it.
 *
 * Records loaded back from storage can be checked with ValidateHalfEdgeMesh.
 * The library never follows a stored index outside the bound counts (checked
 * builds stop with a message naming that function). Tearing a deformable mesh
 * adds vertices past the bound vertex count: give the vertex and inverse
 * orientation arrays room for them.
 */

/** One half-edge: 24 bytes, six little-endian int32. */
typedef struct HalfEdge
{
    int32_t index;        /**< [0] its own position in the half-edge array. */
    int32_t indexInFace;  /**< [4] 0, 1 or 2 within its face; -1 for a border half-edge. */
    int32_t face;         /**< [8] its face; -1 for a border half-edge. */
    int32_t nextHalfEdge; /**< [12] the next half-edge around the face, or for a border half-edge the
                               next border half-edge along the boundary. */
    int32_t pair;         /**< [16] the opposite half-edge (same edge, other direction). */
    int32_t endVertex;    /**< [20] the vertex it points to. */
} HalfEdge;

QUOR_STATIC_ASSERT(sizeof(HalfEdge) == 24, half_edge_size);
QUOR_STATIC_ASSERT(offsetof(HalfEdge, index) == 0, half_edge_index);
QUOR_STATIC_ASSERT(offsetof(HalfEdge, indexInFace) == 4, half_edge_index_in_face);
QUOR_STATIC_ASSERT(offsetof(HalfEdge, face) == 8, half_edge_face);
QUOR_STATIC_ASSERT(offsetof(HalfEdge, nextHalfEdge) == 12, half_edge_next);
QUOR_STATIC_ASSERT(offsetof(HalfEdge, pair) == 16, half_edge_pair);
QUOR_STATIC_ASSERT(offsetof(HalfEdge, endVertex) == 20, half_edge_end_vertex);

/** One welded vertex of a half-edge mesh: 20 bytes. */
typedef struct HalfEdgeVertex
{
    int32_t index;     /**< [0] its own position in the vertex array; -1 in a fresh record. */
    int32_t halfEdge;  /**< [4] one half-edge leaving the vertex (a border one on a boundary); -1 for a
                            vertex of no face. */
    float position[3]; /**< [8] rest position (the render position times Generate's scale). */
} HalfEdgeVertex;

QUOR_STATIC_ASSERT(sizeof(HalfEdgeVertex) == 20, half_edge_vertex_size);
QUOR_STATIC_ASSERT(offsetof(HalfEdgeVertex, index) == 0, half_edge_vertex_index);
QUOR_STATIC_ASSERT(offsetof(HalfEdgeVertex, halfEdge) == 4, half_edge_vertex_half_edge);
QUOR_STATIC_ASSERT(offsetof(HalfEdgeVertex, position) == 8, half_edge_vertex_position);

/** One triangle of a half-edge mesh: 8 bytes. */
typedef struct HalfEdgeFace
{
    int32_t index;    /**< [0] its own position in the face array. */
    int32_t halfEdge; /**< [4] the first of its three half-edges (3 x index). */
} HalfEdgeFace;

QUOR_STATIC_ASSERT(sizeof(HalfEdgeFace) == 8, half_edge_face_size);
QUOR_STATIC_ASSERT(offsetof(HalfEdgeFace, index) == 0, half_edge_face_index);
QUOR_STATIC_ASSERT(offsetof(HalfEdgeFace, halfEdge) == 4, half_edge_face_half_edge);

/** A half-edge mesh's summary: exactly 14 bytes, no padding, copied whole by GetHalfEdgeMeshInfo. */
#pragma pack(push, 1)
typedef struct HalfEdgeMeshInfo
{
    float volume;            /**< [0] signed enclosed volume (units^3), positive for counter-clockwise
                                  outward winding; meaningful for a closed mesh. */
    float area;              /**< [4] surface area (units^2). */
    int32_t borderEdgeCount; /**< [8] number of border half-edges. */
    uint8_t closed;          /**< [12] 1 when the mesh has no border half-edge. */
    uint8_t nonManifold;     /**< [13] 1 when Generate skipped a triangle: one that repeats a directed edge
                                  of an earlier one (a non-manifold edge or inconsistent winding), or
                                  whose three corners weld into one vertex. */
} HalfEdgeMeshInfo;
#pragma pack(pop)

QUOR_STATIC_ASSERT(sizeof(HalfEdgeMeshInfo) == 14, half_edge_mesh_info_size);
QUOR_STATIC_ASSERT(offsetof(HalfEdgeMeshInfo, volume) == 0, half_edge_mesh_info_volume);
QUOR_STATIC_ASSERT(offsetof(HalfEdgeMeshInfo, area) == 4, half_edge_mesh_info_area);
QUOR_STATIC_ASSERT(offsetof(HalfEdgeMeshInfo, borderEdgeCount) == 8, half_edge_mesh_info_border);
QUOR_STATIC_ASSERT(offsetof(HalfEdgeMeshInfo, closed) == 12, half_edge_mesh_info_closed);
QUOR_STATIC_ASSERT(offsetof(HalfEdgeMeshInfo, nonManifold) == 13, half_edge_mesh_info_non_manifold);

/** A half-edge mesh: a plain object created by CreateHalfEdgeMesh, released by DestroyHalfEdgeMesh. */
typedef struct QuorHalfEdgeMesh QuorHalfEdgeMesh;

/** A new empty mesh: no arrays bound, counts 0, info (0, 0, 0, closed, manifold). NULL if out of memory. */
QUOR_API QuorHalfEdgeMesh* CreateHalfEdgeMesh(void);
/** Destroys the mesh; the host's arrays are not touched. NULL: nothing. */
QUOR_API void DestroyHalfEdgeMesh(QuorHalfEdgeMesh* mesh);
/** Binds the half-edge array and its count (a negative count binds 0 records). Reads nothing now. */
QUOR_API void SetHalfEdges(QuorHalfEdgeMesh* mesh, HalfEdge* halfEdges, int32_t count);
/** Binds the vertex array and its count (a negative count binds 0 records). Reads nothing now. */
QUOR_API void SetVertices(QuorHalfEdgeMesh* mesh, HalfEdgeVertex* vertices, int32_t count);
/** Binds the face array and its count (a negative count binds 0 records). Reads nothing now. */
QUOR_API void SetFaces(QuorHalfEdgeMesh* mesh, HalfEdgeFace* faces, int32_t count);
/** Binds the rest normals: 3 floats per render vertex, indexed like the visual map; any alignment. */
QUOR_API void SetNormals(QuorHalfEdgeMesh* mesh, float* normals);
/** Binds the rest tangents: 4 floats per render vertex, indexed like the visual map; any alignment. */
QUOR_API void SetTangents(QuorHalfEdgeMesh* mesh, float* tangents);
/**
 * Binds the rest inverse orientations: one quaternion (x, y, z, w) per vertex, any alignment.
 * Generate writes them; a NULL array is not written.
 */
QUOR_API void SetInverseOrientations(QuorHalfEdgeMesh* mesh, float* inverseOrientations);
/** Binds the visual map: one int per render vertex, its welded vertex. Generate writes it; NULL is not
 * written. */
QUOR_API void SetVisualMap(QuorHalfEdgeMesh* mesh, int32_t* visualMap);
/** Number of half-edges the bound array holds; -1 for NULL. */
QUOR_API int32_t GetHalfEdgeCount(QuorHalfEdgeMesh* mesh);
/** Number of vertices the bound array holds; -1 for NULL. */
QUOR_API int32_t GetVertexCount(QuorHalfEdgeMesh* mesh);
/** Number of faces the bound array holds; -1 for NULL. */
QUOR_API int32_t GetFaceCount(QuorHalfEdgeMesh* mesh);
/** Copies the 14-byte summary of the last Generate into `info`. NULL mesh or NULL info: nothing. */
QUOR_API void GetHalfEdgeMeshInfo(QuorHalfEdgeMesh* mesh, HalfEdgeMeshInfo* info);
/**
 * Sets the mesh's counts to what Generate will need for the same render mesh: faces = indexCount / 3,
 * vertices = the number of distinct positions among positions[0 .. vertexCount - 1] (exact equality;
 * a position with a NaN coordinate is a vertex of its own), half-edges = indexCount plus one border
 * half-edge per directed edge, between welded vertices, that no triangle runs the other way (not
 * counting triangles that Generate skips). `positions` holds 3 floats per render vertex, `indices`
 * three per triangle. A negative count, a NULL array that a count needs, or an index outside
 * 0 .. vertexCount - 1 sets all three counts to 0.
 */
QUOR_API void CalculatePrimitiveCounts(QuorHalfEdgeMesh* mesh, const float* positions, const int32_t* indices,
                                       int32_t vertexCount, int32_t indexCount);
/**
 * Builds the mesh into the bound arrays from the same input as CalculatePrimitiveCounts: welds equal
 * positions (vertex positions are the render positions times `scale`, 3 floats; NULL means 1, 1, 1),
 * writes face half-edges, pairs and border half-edges, the visual map (render vertex -> welded vertex),
 * the rest inverse orientations and the summary (area, signed volume, border count, closed). A triangle
 * that repeats a directed edge of an earlier one (non-manifold edge, inconsistent winding), or whose
 * corners all weld into one vertex, is skipped: it sets info.nonManifold and later faces move up.
 * Slots not written keep their contents; counts do not change. Nothing at all changes when an index lies
 * outside 0 .. vertexCount - 1, when the bound counts do not fit (the mesh's vertex count above
 * vertexCount, its face count not indexCount / 3, fewer half-edges than 3 per triangle) or when the
 * bound arrays cannot hold the result.
 */
QUOR_API void Generate(QuorHalfEdgeMesh* mesh, const float* positions, const int32_t* indices,
                       int32_t vertexCount, int32_t indexCount, const float* scale);
/**
 * Checks records a host loaded (for example from a stored asset) before the library follows them:
 * true when every index the library can follow lies in range of the bound counts. That is every
 * field of the faces in use (a face slot whose index is its own position; slots of skipped triangles
 * are not), of every vertex (half-edge -1 for a vertex of no face), of every half-edge reachable from
 * those through next and pair (face -1 or a face in use, indexInFace -1 .. 2), and the first
 * renderVertexCount entries of the visual map when it is bound. False for NULL.
 */
QUOR_API bool ValidateHalfEdgeMesh(QuorHalfEdgeMesh* mesh, int32_t renderVertexCount);

/* ------------------------------------------------------------------------ */
/* Deformable meshes                                                        */
/* ------------------------------------------------------------------------ */

/* Render meshes that follow particles or a skeleton; tearing. */

/*
 * A deformable mesh is a render mesh of the host (positions, normals,
 * tangents, colours and texture coordinates in host arrays) that follows a
 * solver's particles. Render vertex v maps to the half-edge vertex
 * h = visualMap[v] of the simulated object's half-edge mesh, and h to the
 * particle particleIndices[h]. The mesh writes normals and tangents from the
 * particles (SkinDeformableMeshes), skins its vertices to bones
 * (UpdateSkeletalAnimation, ForceDeformableMeshSkeletalSkinning) and can be
 * torn at a vertex (TearDeformableMeshAtVertex). Every array is the host's:
 * the mesh keeps the pointers, never copies or frees them, and the host keeps
 * them alive while the mesh may read them. The solver owns its meshes: they
 * die with it.
 *
 * Render arrays: vertices and normals are three floats per vertex, tangents
 * and colours four floats per vertex, texture coordinates two floats per
 * vertex, none of them with an alignment requirement; triangle indices are
 * three ints per triangle, and render triangle t is the half-edge mesh's face
 * t. Arrays a tear may grow (every bound render array, and the half-edge
 * mesh's visual map, normals and tangents) hold maxVertexCount entries; the
 * half-edge mesh's vertex and inverse-orientation arrays must have room for
 * one more vertex per tear.
 *
 * Matrices are 16 floats in column-major order, taken as affine transforms
 * (the last row is not read). None of these functions may run while a Step
 * or CollisionDetection task of the mesh's solver is in flight.
 */

/** A deformable mesh, owned by the solver that created it. */
typedef struct QuorDeformableMesh QuorDeformableMesh;
/* Declared with the triangle skin maps below. */
struct QuorTriangleSkinMap;

/** Skinning weights of one render vertex: four bones and their weights, 32 bytes. */
typedef struct BoneWeight
{
    int32_t boneIndices[4]; /**< bones, each below the mesh's bone count where its weight is not 0 */
    float weights[4];       /**< blend weights, usually summing to 1; a 0 weight ignores its bone */
} BoneWeight;

QUOR_STATIC_ASSERT(sizeof(BoneWeight) == 32, bone_weight_size);
QUOR_STATIC_ASSERT(offsetof(BoneWeight, boneIndices) == 0, bone_weight_indices);
QUOR_STATIC_ASSERT(offsetof(BoneWeight, weights) == 16, bone_weight_weights);

/**
 * Creates a deformable mesh on `solver`, mapped through `halfEdgeMesh` (may be
 * NULL: the mesh then only stores what it is given). skinBatch: a box holding
 * the skin-constraint batch that skins the particles to this mesh, kept
 * alive by the mesh; NULL or a box of another kind gives none. transform: the
 * mesh's local-to-solver matrix (16 floats; NULL reads as the identity).
 * particleIndices: one particle per half-edge vertex (may be NULL, set it
 * later). maxVertexCount: the room in the render arrays; vertexCount: the
 * render vertices in use now (both clamped to >= 0, vertexCount to at most
 * maxVertexCount). The render arrays start unset. NULL solver (or no memory):
 * NULL.
 */
QUOR_API QuorDeformableMesh* CreateDeformableMesh(QuorSolver* solver, QuorHalfEdgeMesh* halfEdgeMesh,
                                                  QuorHandle* skinBatch, const float* transform,
                                                  const int32_t* particleIndices, int32_t maxVertexCount,
                                                  int32_t vertexCount);
/**
 * Destroys `mesh` if it belongs to `solver` (later meshes keep their order);
 * a mesh of another solver, or NULL, is left alone. Meshes of this solver
 * that took `mesh` as their skin-map source forget it.
 */
QUOR_API void DestroyDeformableMesh(QuorSolver* solver, QuorDeformableMesh* mesh);
/**
 * Binds the render arrays (see above for their layouts); each may be NULL,
 * which leaves that attribute alone in every operation.
 */
QUOR_API void SetDeformableMeshData(QuorDeformableMesh* mesh, int32_t* triangles, float* vertices,
                                    float* normals, float* tangents, float* colours, float* uv0, float* uv1,
                                    float* uv2, float* uv3);
/** Binds the particle of each half-edge vertex (NULL unbinds: the particle-driven update does nothing). */
QUOR_API void SetDeformableMeshParticleIndices(QuorDeformableMesh* mesh, const int32_t* particleIndices);
/**
 * Ties the mesh (the target) to `sourceMesh` through `skinMap`, both stored as
 * given (NULL unbinds); the host keeps them alive while they are bound.
 * Destroying the source mesh unbinds it (and the map) from the meshes of its
 * solver.
 */
QUOR_API void SetDeformableMeshSkinMap(QuorDeformableMesh* mesh, QuorDeformableMesh* sourceMesh,
                                       struct QuorTriangleSkinMap* skinMap);
/**
 * How SkinDeformableMeshes writes normals and tangents. normalUpdate 0:
 * normals[v] = N * the particle normal (as ApplyPositionInterpolation left
 * it), tangents rotated from the rest tangent by the particle's orientation;
 * 1: normals and tangents both rotated from their rest values by the
 * particle's orientation relative to its rest orientation; any other value:
 * neither. N is the normal matrix, the inverse transpose of the transform's
 * 3x3 part. Tangents are written only when updateTangents is true (their
 * fourth float never). A new mesh has 0 and false.
 */
QUOR_API void SetDeformableMeshTBNUpdate(QuorDeformableMesh* mesh, int32_t normalUpdate, bool updateTangents);
/** The mesh's local-to-solver matrix (16 floats, column-major; NULL: nothing changes). */
QUOR_API void SetDeformableMeshTransform(QuorDeformableMesh* mesh, const float* transform);
/**
 * Skeleton: `boneCount` bind-pose matrices (16 floats each) and one
 * BoneWeight per current render vertex, both copied. The bone transforms
 * start equal to the bind poses. boneCount <= 0 or NULL bindPoses: no bones
 * (skeletal skinning does nothing); NULL weights: no weights (likewise).
 */
QUOR_API void SetDeformableMeshAnimationData(QuorDeformableMesh* mesh, const float* bindPoses,
                                             const BoneWeight* weights, int32_t boneCount);
/**
 * Copies one matrix per bone (as many as the last SetDeformableMeshAnimationData
 * gave; none without bones) into the bone transforms. NULL: nothing.
 */
QUOR_API void SetDeformableMeshBoneTransforms(QuorDeformableMesh* mesh, const float* boneTransforms);
/**
 * Skeletal skinning of this mesh, finished before it returns: with
 * skin[b] = boneTransform[b] * bindPose[b] and, per render vertex,
 * S = sum of weight_k * skin[bone_k], vertices[v] = T * S * (rest position of
 * its half-edge vertex), normals[v] = N * normalised(S * rest normal) and
 * tangents[v].xyz = N * S * rest tangent (T the mesh transform, N its normal
 * matrix; rest values from the half-edge mesh). Needs the half-edge mesh,
 * bones, weights and the vertex array; normals and tangents are written only
 * where both the array and the rest values are bound.
 */
QUOR_API void ForceDeformableMeshSkeletalSkinning(QuorDeformableMesh* mesh);
/** Skeletal skinning of every mesh of the solver, in parallel; finished before it returns. */
QUOR_API void UpdateSkeletalAnimation(QuorSolver* solver);
/**
 * The particle-driven update of every mesh of the solver (normals and
 * tangents as SetDeformableMeshTBNUpdate chooses), in parallel; finished
 * before it returns. Call it after ApplyPositionInterpolation, which computes
 * the particle normals it reads. Positions are not written here: the host
 * places its render vertices (or skin constraints and skin maps do).
 */
QUOR_API void SkinDeformableMeshes(QuorSolver* solver);
/**
 * Tears the mesh at half-edge vertex `vertex` along the plane through
 * planePoint with normal planeNormal (three floats each; the normal need not
 * be unit length). The faces around the vertex whose render centroid lies on
 * the normal's side get their own copy of the vertex: each of their render
 * corners at it is duplicated (every bound attribute, the rest normal and
 * tangent, the visual map entry and the bone weights copied) at the next
 * render index, and the half-edge vertex is split. Returns false with nothing
 * changed when the vertex is out of range, the normal is zero or not finite,
 * the plane leaves no face on its other side, vertexCount plus the new render
 * vertices would reach maxVertexCount, or the split fails. On success writes
 * the indices of the half-edges whose end vertex or pairing changed (sorted,
 * no repeats), at most *inOutCount of them, into outIndices and the number
 * written into *inOutCount (a negative *inOutCount, or a NULL outIndices,
 * takes none; NULL inOutCount: nothing is written). NULL mesh, planePoint or
 * planeNormal: false.
 */
QUOR_API bool TearDeformableMeshAtVertex(QuorDeformableMesh* mesh, int32_t vertex, const float* planePoint,
                                         const float* planeNormal, int32_t* outIndices, int32_t* inOutCount);

/* ------------------------------------------------------------------------ */
/* Triangle skin maps                                                       */
/* ------------------------------------------------------------------------ */

/* Binding of a detailed render mesh to the triangles of a simulated one. */

/**
 * A skin map: for each bound vertex of a target render mesh, the triangle of
 * a source mesh that carries it and three coordinate triples. Created by
 * CreateTriangleSkinMap, released by DestroyTriangleSkinMap. It keeps no
 * reference to either mesh.
 */
typedef struct QuorTriangleSkinMap QuorTriangleSkinMap;

/**
 * One coordinate triple of a skin binding, 12 bytes. With weights
 * (u, v, 1 - u - v) on a source triangle's corners, the point it stands for
 * is P + h * N, P the weighted sum of the corner positions and N the weighted
 * sum of the corner unit normals (N itself not normalised). A target vertex
 * is reproduced from its position triple; its normal and tangent are the
 * directions from there to the points of its normal and tangent triples
 * (bound 0.1 mesh units along the vertex normal and tangent).
 */
typedef struct SkinCoordinates
{
    float u; /**< weight of the triangle's first corner */
    float v; /**< weight of the second corner */
    float h; /**< height along N: the point lies h * |N| mesh units above P */
} SkinCoordinates;

QUOR_STATIC_ASSERT(sizeof(SkinCoordinates) == 12, skin_coordinates_size);
QUOR_STATIC_ASSERT(offsetof(SkinCoordinates, u) == 0, skin_coordinates_u);
QUOR_STATIC_ASSERT(offsetof(SkinCoordinates, v) == 4, skin_coordinates_v);
QUOR_STATIC_ASSERT(offsetof(SkinCoordinates, h) == 8, skin_coordinates_h);

/** A new, empty skin map (NULL if it cannot be allocated). */
QUOR_API QuorTriangleSkinMap* CreateTriangleSkinMap(void);

/** Frees the map and its lists. NULL: nothing. */
QUOR_API void DestroyTriangleSkinMap(QuorTriangleSkinMap* map);

/**
 * Binds every target render vertex whose mask is not 0 to the best source
 * triangle that shares a mask bit: the face of the source's half-edge mesh
 * (equal to the source render triangle of that index) that contains the
 * vertex's projection, whose normal field agrees with the vertex normal, and
 * that lies closest relative to its size. Both meshes are taken through the
 * inverse of their transforms. sourceMasks: one per source render vertex;
 * targetMasks: one per target render vertex (the host's contract: both cover
 * every render vertex). Replaces the whole binding; runs on the calling
 * thread. Leaves the map empty when either mesh or either mask array is NULL,
 * when the source has no half-edge mesh (or its records point outside their
 * arrays) or no render triangles, or when the target's vertices, normals or
 * tangents are not set. Faces whose corners or render vertices lie outside
 * their arrays carry no vertex. Not while SkinDeformableMeshes may read the
 * map (a mesh tied to it with SetDeformableMeshSkinMap). NULL map: nothing.
 * A source whose half-edge mesh skipped non-manifold triangles has its later
 * faces moved up, so face and render-triangle indices differ from the first
 * skipped one on (HalfEdgeMeshInfo.nonManifold says so): bind manifold sources.
 */
QUOR_API void Bind(QuorTriangleSkinMap* map, QuorDeformableMesh* sourceMesh, QuorDeformableMesh* targetMesh,
                   const uint32_t* sourceMasks, const uint32_t* targetMasks);

/** Number of bound target vertices (the length of every list); 0 for NULL. */
QUOR_API int32_t GetSkinnedVertexCount(QuorTriangleSkinMap* map);

/**
 * Copies the binding out: per bound vertex, in ascending target-vertex
 * order, the target render vertex, the source triangle (half-edge face, equal
 * to the source render triangle of that index) and its position, normal and
 * tangent triples. Each buffer holds at least GetSkinnedVertexCount entries; a
 * NULL buffer is skipped. NULL map: nothing.
 */
QUOR_API void GetSkinInfo(QuorTriangleSkinMap* map, int32_t* vertices, int32_t* triangles,
                          SkinCoordinates* positions, SkinCoordinates* normals, SkinCoordinates* tangents);

/**
 * Replaces the binding with the first `count` entries of the buffers (for
 * example a binding the host stored). The entries are taken as they are; each
 * vertex and triangle index is checked against the meshes wherever the
 * binding is used with them. count <= 0, or any NULL buffer with count > 0,
 * leaves the map empty. NULL map: nothing.
 */
QUOR_API void SetSkinInfo(QuorTriangleSkinMap* map, const int32_t* vertices, const int32_t* triangles,
                          const SkinCoordinates* positions, const SkinCoordinates* normals,
                          const SkinCoordinates* tangents, int32_t count);

/* ------------------------------------------------------------------------ */
/* Distance fields                                                          */
/* ------------------------------------------------------------------------ */

/* Adaptive signed distance fields: incremental build, store and load. */

/*
 * A distance field is an adaptive octree of cubic cells over a closed triangle
 * mesh, with the signed distance to the mesh (positive on the side its normals
 * face) stored at the eight corners of every cell. A sample interpolates
 * trilinearly in the leaf cell the point falls into. The field lives in a box
 * (CreateDistanceField); any box release function (DestroyDistanceField and its
 * siblings) releases the box, and the field lives on while a distance-field
 * shape still refers to it. A box holding another kind of object is treated
 * like NULL.
 *
 * Concurrency: sampling only reads, and a step samples a field attached to a
 * shape from several worker threads at once. Building (StartBuildingDistanceField,
 * ContinueBuildingDistanceField) and loading (SetDistanceFieldNodes) change the
 * field: they must not overlap a step, or any other call, that samples the same
 * field. A field sampled while its build is under way answers with 0 at the
 * corners of cells not yet computed.
 */

/**
 * One cell of a distance field: 64 bytes, also the form in which the host
 * stores a field and loads it back (little-endian). Corner and child k are on
 * the positive side along x when bit 2 of k is set, along y for bit 1 and along
 * z for bit 0: corner k lies at center +- h on each axis, child k is centred at
 * center +- h/2 with half-size h/2. Arrays of nodes must be 16-byte aligned.
 */
typedef struct DFNode
{
    float distances[8];  /**< [0] signed distance at corner k, world units. */
    QuorVector4 center;  /**< [32] x, y, z: the cell's centre; w: h, half the cell's edge length. */
    int32_t firstChild;  /**< [48] index of the first of the cell's 8 children (stored
                              consecutively); -1 (any negative value) for a leaf. */
    int32_t padding[3];  /**< [52] never read: a load does not copy them, a dump hands out what the
                              field holds there. */
} DFNode;

QUOR_STATIC_ASSERT(sizeof(DFNode) == 64, df_node_size);
QUOR_STATIC_ASSERT(offsetof(DFNode, distances) == 0, df_node_distances);
QUOR_STATIC_ASSERT(offsetof(DFNode, center) == 32, df_node_center);
QUOR_STATIC_ASSERT(offsetof(DFNode, firstChild) == 48, df_node_first_child);
QUOR_STATIC_ASSERT(offsetof(DFNode, padding) == 52, df_node_padding);

/** A new, empty distance field in a box (NULL if memory runs out). It samples as 3.4028235e38. */
QUOR_API QuorHandle* CreateDistanceField(void);
/** Releases a box (of any kind): drops its reference, then frees it. NULL: nothing. */
QUOR_API void DestroyDistanceField(QuorHandle* field);
/**
 * Discards the field's nodes and any build under way and starts building from
 * a closed mesh: vertexCount positions of three floats and triangleCount
 * triangles of three vertex indices (each in [0, vertexCount)), both read and
 * copied during this call only. A cell shallower than maxDepth (the root is
 * depth 0) is split into 8 children when the surface may pass through it and
 * the mean squared error of its interpolation at the centres of its faces and
 * edges and at its own centre exceeds maxError (distance units squared).
 * maxDepth < 0 builds nothing. A negative count, or a NULL array, counts as
 * empty. NULL field: nothing.
 */
QUOR_API void StartBuildingDistanceField(QuorHandle* field, float maxError, int32_t maxDepth,
                                         const float* vertices, const int32_t* triangles, int32_t vertexCount,
                                         int32_t triangleCount);
/**
 * Processes one cell of the build (8 to 28 exact distance queries); true once
 * the build has finished (a build ending with N nodes returns true on its
 * (N + 1)-th call) and whenever no build is under way. NULL field: true.
 */
QUOR_API bool ContinueBuildingDistanceField(QuorHandle* field);
/** The number of nodes (cells) the field holds. NULL field: 0. */
QUOR_API int32_t GetDistanceFieldNodeCount(QuorHandle* field);
/**
 * Copies the field's nodes, GetDistanceFieldNodeCount records of 64 bytes
 * each, into the host's buffer. NULL field or buffer: nothing.
 */
QUOR_API void GetDistanceFieldNodes(QuorHandle* field, DFNode* nodes);
/**
 * Replaces the field's nodes by copies of count records (bytes 0 to 51 of each),
 * as GetDistanceFieldNodes gave them; ends any build under way. Count 0 empties
 * the field. The array is checked first: every inner node's 8 children must lie
 * inside it and no node may be its own descendant. A malformed array, a
 * negative count, or a NULL array with count > 0 is refused and leaves the
 * field empty (a build with QUOR_ASSERTS stops with a message saying why).
 * NULL field: nothing.
 */
QUOR_API void SetDistanceFieldNodes(QuorHandle* field, const DFNode* nodes, int32_t count);
/**
 * The signed distance at (x, y, z), interpolated in the leaf cell holding the
 * point (extrapolated from a boundary cell outside the root). An empty field
 * gives 3.4028235e38. NULL field: 0.
 */
QUOR_API float SampleDistanceField(QuorHandle* field, float x, float y, float z);

/* ------------------------------------------------------------------------ */
/* Mesh-based shapes                                                        */
/* ------------------------------------------------------------------------ */

/* Heightmap, triangle-mesh, edge-mesh and distance-field colliders. */

/*
 * What UpdateShape reads for each of these shapes (ShapeAdaptor):
 * - heightmap (QuorShapeHeightmap): size = (extent along local x, height scale,
 *   extent along local z); data = resolution x resolution floats, row after row
 *   along x, kept by pointer (the host keeps them alive and unchanged while the
 *   shape is in use); heightmapFlag 0 = contacts with the bilinear surface, 1 =
 *   with the two triangles of each cell. The collider's scale does not apply.
 *   Fewer than 2 samples per side make no contacts.
 * - triangle mesh (QuorShapeTriangleMesh): data = dataCount vertices (three
 *   floats each), indices = indexCount ints, three per triangle; both copied.
 * - edge mesh (QuorShapeEdgeMesh): the same with two indices per edge; is2D = 1
 *   for an outline in the local xy plane, which particles meet at their
 *   projection onto z = 0.
 * A NULL pointer or a count below 1 reads as no data. A triangle or edge
 * naming a vertex outside [0, dataCount) is ignored (checked builds stop
 * there). Mesh contacts come one per nearby triangle or edge; a triangle
 * (an edge) whose closest point is on an edge or corner (an end) it shares
 * with a closer one adds none. Heightmap triangles likewise.
 * - distance field (QuorShapeDistanceField): reads nothing; the field comes
 *   from SetShapeDistanceField.
 */

/**
 * Makes `shape` (a box holding a distance-field shape) collide through the
 * field in `field` (a distance-field box): the shape keeps a reference, so the
 * field lives while the shape uses it; sampling a field while it is built or
 * loaded is not allowed (see Distance fields). A shape of another type, a box
 * of another kind or NULL for either: nothing. A shape without a field, or
 * with a field without nodes, makes no contacts.
 */
QUOR_API void SetShapeDistanceField(QuorHandle* shape, QuorHandle* field);

/* ------------------------------------------------------------------------ */
/* Point-cloud analysis                                                      */
/* ------------------------------------------------------------------------ */

/**
 * Principal-axis ellipsoid of `count` points (3 floats each): writes the
 * centroid (3 floats), orientation (quaternion x y z w) and radii (3 floats,
 * the widest = radius, none below radius / maxAnisotropy). The axis of least
 * spread points to the side of referenceNormal. With radius <= 0 or
 * maxAnisotropy <= 0 the radii are all `radius` and the orientation the
 * identity; the centroid is still written. With count <= 0 or NULL points the
 * centroid is left as it was. A NULL output is not written; a NULL
 * referenceNormal prefers neither side.
 */
QUOR_API void GetPointCloudAnisotropy(const float* points, int32_t count, float maxAnisotropy, float radius,
                                      const float* referenceNormal, float* centroid, float* orientation,
                                      float* radii);

#endif /* QUOR_QUOR_H */
