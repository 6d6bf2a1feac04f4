// QuorHost: the host-side code every Quor host ends up writing, in one header.
//
// It uses nothing but the public interface (quor/quor.h) and is not part of
// libquor: the demo and the public-interface benchmarks share it, and a host
// may copy it. What it provides:
//
//   AlignedArray<T>     an owning, zeroed, 16-byte aligned array (the library
//                       reads four-float arrays with aligned loads).
//   Particles           one aligned array for every per-particle field, zeroed,
//                       orientations identity, and Bind() making every Set* call.
//   ConstraintTable     constraints of one kind as particle tuples plus up to two
//                       per-constraint float attributes.
//   ColourConstraints   greedy graph colouring: no two constraints of one colour
//                       share a particle.
//   ConstraintBatches   a table split into one batch per colour, each owning its
//                       host arrays, with SetDependency between colours that
//                       share particles, added to a solver.
//   BatchSet            batches of the kinds whose records are not float tables:
//                       ShapeMatchingClusters, RodBatches and PinBatch.
//   Builders            cloth grids, ropes, icospheres (closed, outward
//                       counter-clockwise), aerodynamic constraints and
//                       Cosserat rods along a polyline.
//   DiffuseParticles    spray and foam: spawned at fast surface fluid, carried
//                       by the fluid or ballistic, aged and removed.
//   Simulation          a solver, its particles and its batches, released in the
//                       right order.
//   FrameDriver         the frame sequence: UpdateFrame/ApplyFrame, then per
//                       substep CollisionDetection + Step, then
//                       ApplyPositionInterpolation.
//
// Everything is inline so a program only has to put this folder on its include
// path.
#pragma once

#include "quor/quor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace QuorHost
{
// ---------------------------------------------------------------------------
// Small vector operations on the interface's four-float record (w is carried
// along but ignored by the 3D operations).

inline QuorVector4 Vec(float x, float y, float z, float w = 0.0f)
{
    return QuorVector4{x, y, z, w};
}
inline QuorVector4 operator+(const QuorVector4& a, const QuorVector4& b)
{
    return Vec(a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w);
}
inline QuorVector4 operator-(const QuorVector4& a, const QuorVector4& b)
{
    return Vec(a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w);
}
inline QuorVector4 operator*(const QuorVector4& a, float s)
{
    return Vec(a.x * s, a.y * s, a.z * s, a.w * s);
}
inline float Dot3(const QuorVector4& a, const QuorVector4& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline QuorVector4 Cross3(const QuorVector4& a, const QuorVector4& b)
{
    return Vec(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}
inline float Length3(const QuorVector4& a)
{
    return std::sqrt(Dot3(a, a));
}
inline QuorVector4 Normalized3(const QuorVector4& a)
{
    const float length = Length3(a);
    return length > 0.0f ? a * (1.0f / length) : Vec(0, 0, 0);
}

// Unit quaternions (x, y, z, w) as the interface stores them; `Multiply(a, b)`
// turns by b first, then by a.
inline QuorQuaternion IdentityRotation()
{
    return QuorQuaternion{0.0f, 0.0f, 0.0f, 1.0f};
}
inline QuorQuaternion Multiply(const QuorQuaternion& a, const QuorQuaternion& b)
{
    return QuorQuaternion{
        a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
        a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}
inline QuorQuaternion Conjugate(const QuorQuaternion& q)
{
    return QuorQuaternion{-q.x, -q.y, -q.z, q.w};
}
// The rotation by `angle` radians about `axis` (normalised here).
inline QuorQuaternion AxisAngle(const QuorVector4& axis, float angle)
{
    const QuorVector4 a = Normalized3(axis) * std::sin(0.5f * angle);
    return QuorQuaternion{a.x, a.y, a.z, std::cos(0.5f * angle)};
}
inline QuorVector4 Rotate(const QuorQuaternion& q, const QuorVector4& v)
{
    // v + 2 u x (u x v + w v), u the vector part: no matrix needed.
    const QuorVector4 u = Vec(q.x, q.y, q.z);
    const QuorVector4 t = Cross3(u, v) * 2.0f;
    return Vec(v.x, v.y, v.z) + t * q.w + Cross3(u, t);
}
// The shortest rotation taking direction `from` to direction `to` (both
// normalised here). Opposite directions turn half a turn about an axis
// perpendicular to `from`.
inline QuorQuaternion RotationBetween(const QuorVector4& from, const QuorVector4& to)
{
    const QuorVector4 a = Normalized3(from), b = Normalized3(to);
    const float d = Dot3(a, b);
    if (d < -0.9999f)
    {
        const QuorVector4 side = std::fabs(a.x) < 0.9f ? Vec(1, 0, 0) : Vec(0, 1, 0);
        return AxisAngle(Cross3(a, side), 3.14159265f);
    }
    const QuorVector4 c = Cross3(a, b);
    const float s = std::sqrt(2.0f * (1.0f + d));
    return QuorQuaternion{c.x / s, c.y / s, c.z / s, 0.5f * s};
}

// ---------------------------------------------------------------------------
// AlignedArray: owns `size` zero-initialised elements in 16-byte aligned
// storage. T must be trivially copyable (the interface's records and scalars).
template <typename T> class AlignedArray
{
public:
    AlignedArray() = default;
    explicit AlignedArray(std::size_t size) { Resize(size); }
    ~AlignedArray() { std::free(m_data); }
    AlignedArray(const AlignedArray&) = delete;
    AlignedArray& operator=(const AlignedArray&) = delete;
    AlignedArray(AlignedArray&& other) noexcept : m_data(other.m_data), m_size(other.m_size)
    {
        other.m_data = nullptr;
        other.m_size = 0;
    }
    AlignedArray& operator=(AlignedArray&& other) noexcept
    {
        std::swap(m_data, other.m_data);
        std::swap(m_size, other.m_size);
        return *this;
    }

    // Drops the contents: the new elements are all zero.
    void Resize(std::size_t size)
    {
        std::free(m_data);
        m_data = nullptr;
        m_size = 0;
        if (size == 0)
            return;
        // aligned_alloc wants a size that is a multiple of the alignment.
        const std::size_t bytes = (size * sizeof(T) + 15) / 16 * 16;
        m_data = static_cast<T*>(std::aligned_alloc(16, bytes));
        if (!m_data)
            throw std::bad_alloc();
        std::memset(static_cast<void*>(m_data), 0, bytes);
        m_size = size;
    }

    T* data() { return m_data; }
    const T* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    T& operator[](std::size_t i) { return m_data[i]; }
    const T& operator[](std::size_t i) const { return m_data[i]; }
    T* begin() { return m_data; }
    T* end() { return m_data + m_size; }

private:
    T* m_data = nullptr;
    std::size_t m_size = 0;
};

// Particles start in this group and colliders keep phase 0. A collider never
// touches the particles whose group equals its phase, and both start at 0 in
// the library, so a scene that set no phases would have no collisions.
constexpr int32_t kDefaultParticleGroup = 1;

// ---------------------------------------------------------------------------
// Particles: every per-particle array a solver can be given, `capacity`
// elements each (anisotropies: three per particle), zeroed, with identity
// orientations. Bind() hands all of them to a solver, so no stage ever finds
// an array missing.
class Particles
{
public:
    explicit Particles(int capacity) : m_capacity(capacity)
    {
        const std::size_t n = static_cast<std::size_t>(std::max(capacity, 0));
        for (AlignedArray<QuorVector4>* a :
             {&positions, &restPositions, &previousPositions, &renderablePositions, &velocities,
              &angularVelocities, &inverseInertiaTensors, &externalForces, &externalTorques, &winds,
              &positionDeltas, &principalRadii, &normals})
            a->Resize(n);
        anisotropies.Resize(3 * n);
        for (AlignedArray<QuorQuaternion>* a : {&orientations, &restOrientations, &previousOrientations,
                                                &renderableOrientations, &orientationDeltas})
            a->Resize(n);
        inverseMasses.Resize(n);
        inverseRotationalMasses.Resize(n);
        phases.Resize(n);
        for (int32_t& phase : phases)
            phase = MakePhase(kDefaultParticleGroup, 0);
        positionConstraintCounts.Resize(n);
        orientationConstraintCounts.Resize(n);
        // Orientation deltas are accumulators and stay zero; real orientations start at identity.
        for (AlignedArray<QuorQuaternion>* a :
             {&orientations, &restOrientations, &previousOrientations, &renderableOrientations})
            for (QuorQuaternion& q : *a)
                q = QuorQuaternion{0.0f, 0.0f, 0.0f, 1.0f};
    }

    int Capacity() const { return m_capacity; }

    // Places particle i at p, at rest, with the given inverse mass and size.
    // The previous, rest and renderable positions start at the same place so
    // that the first frame renders and interpolates from a defined state.
    void Place(int i, const QuorVector4& p, float inverseMass, float radius = 0.01f)
    {
        const QuorVector4 position = Vec(p.x, p.y, p.z, 0.0f);
        positions[i] = position;
        previousPositions[i] = position;
        restPositions[i] = position;
        renderablePositions[i] = position;
        velocities[i] = Vec(0, 0, 0);
        inverseMasses[i] = inverseMass;
        principalRadii[i] = Vec(radius, radius, radius);
    }

    // Places points[k] as particle first + k, each with its own inverse mass.
    void PlaceAll(const std::vector<QuorVector4>& points, const std::vector<float>& inverseMassOf,
                  int first = 0, float radius = 0.01f)
    {
        for (std::size_t k = 0; k < points.size(); ++k)
            Place(first + static_cast<int>(k), points[k], inverseMassOf[k], radius);
    }
    void PlaceAll(const std::vector<QuorVector4>& points, float inverseMass, int first = 0,
                  float radius = 0.01f)
    {
        PlaceAll(points, std::vector<float>(points.size(), inverseMass), first, radius);
    }

    // A pinned particle ignores forces and corrections; it stays where the
    // host puts it (the host may move it between frames).
    void Pin(int i) { inverseMasses[i] = 0.0f; }

    // Gives particle i the orientation q (also as its previous, rest and
    // renderable orientation) and an inverse rotational mass: rods turn
    // their particles, shape matching turns them with their cluster.
    void Orient(int i, const QuorQuaternion& q, float inverseRotationalMass)
    {
        orientations[i] = q;
        previousOrientations[i] = q;
        restOrientations[i] = q;
        renderableOrientations[i] = q;
        angularVelocities[i] = Vec(0, 0, 0);
        inverseRotationalMasses[i] = inverseRotationalMass;
    }

    // The inverse inertia tensor of particle i as a solid sphere of its mass
    // and radius (1 / (2/5 m r^2) about every axis; 0 for a fixed particle).
    // Shape matching weighs each particle's own rotation by its inertia, and a
    // zero inverse inertia there is an infinite inertia that holds the
    // cluster's rotation where it is.
    void SetSphereInertia(int i)
    {
        const float w = inverseMasses[i], r = principalRadii[i].x;
        const float inverse = w > 0.0f && r > 0.0f ? w / (0.4f * r * r) : 0.0f;
        inverseInertiaTensors[i] = Vec(inverse, inverse, inverse);
    }

    // Makes every Set* call of the interface with these arrays.
    void Bind(QuorSolver* solver)
    {
        SetParticlePhases(solver, phases.data());
        SetParticlePositions(solver, positions.data());
        SetRestPositions(solver, restPositions.data());
        SetParticlePreviousPositions(solver, previousPositions.data());
        SetRenderableParticlePositions(solver, renderablePositions.data());
        SetParticleOrientations(solver, orientations.data());
        SetRestOrientations(solver, restOrientations.data());
        SetParticlePreviousOrientations(solver, previousOrientations.data());
        SetRenderableParticleOrientations(solver, renderableOrientations.data());
        SetParticleVelocities(solver, velocities.data());
        SetParticleAngularVelocities(solver, angularVelocities.data());
        SetParticleInverseMasses(solver, inverseMasses.data());
        SetParticleInverseRotationalMasses(solver, inverseRotationalMasses.data());
        SetParticleInverseInertiaTensors(solver, inverseInertiaTensors.data());
        SetParticleExternalForces(solver, externalForces.data());
        SetParticleExternalTorques(solver, externalTorques.data());
        SetParticleWinds(solver, winds.data());
        SetParticlePositionDeltas(solver, positionDeltas.data());
        SetParticleOrientationDeltas(solver, orientationDeltas.data());
        SetParticlePositionConstraintCounts(solver, positionConstraintCounts.data());
        SetParticleOrientationConstraintCounts(solver, orientationConstraintCounts.data());
        SetParticleAnisotropies(solver, anisotropies.data());
        SetParticlePrincipalRadii(solver, principalRadii.data());
        SetParticleNormals(solver, normals.data());
    }

    AlignedArray<QuorVector4> positions, restPositions, previousPositions, renderablePositions;
    AlignedArray<QuorVector4> velocities, angularVelocities, inverseInertiaTensors;
    AlignedArray<QuorVector4> externalForces, externalTorques, winds;
    AlignedArray<QuorVector4> positionDeltas, principalRadii, normals, anisotropies;
    AlignedArray<QuorQuaternion> orientations, restOrientations, previousOrientations, renderableOrientations;
    AlignedArray<QuorQuaternion> orientationDeltas;
    AlignedArray<float> inverseMasses, inverseRotationalMasses;
    AlignedArray<int32_t> phases, positionConstraintCounts, orientationConstraintCounts;

private:
    int m_capacity;
};

// ---------------------------------------------------------------------------
// ConstraintTable: constraints of one kind. Constraint i touches the particle
// tuple particles[offsets[i] .. offsets[i + 1]) and owns attributesA[i *
// strideA ..] and attributesB[i * strideB ..]. What the tuple and the
// attributes mean depends on the kind (see ConstraintBatches::Submit):
//
//   Distance      (i1, i2)            A: rest length           B: compliance, max compression
//   Bend          (a, b, middle v)    A: rest bend             B: max bending, compliance
//   Tether        (tethered, anchor)  A: length, scale         B: compliance
//   Chain         (p0 .. pN-1)        A: min, max segment      B: -
//   Volume        (3 per triangle)    A: rest volume           B: pressure, compliance
//   Aerodynamic   (p)                 A: area, drag, lift      B: -
struct ConstraintTable
{
    ConstraintTable() = default;
    ConstraintTable(int inStrideA, int inStrideB) : strideA(inStrideA), strideB(inStrideB) {}

    int Count() const { return static_cast<int>(offsets.size()) - 1; }
    int TupleSize(int i) const { return offsets[i + 1] - offsets[i]; }
    const int32_t* Tuple(int i) const { return particles.data() + offsets[i]; }

    void Add(std::initializer_list<int32_t> tuple, std::initializer_list<float> a = {},
             std::initializer_list<float> b = {})
    {
        if (static_cast<int>(a.size()) != strideA || static_cast<int>(b.size()) != strideB)
            throw std::invalid_argument(
                "ConstraintTable::Add: attribute count does not match the table's stride");
        Add(tuple.begin(), static_cast<int>(tuple.size()), a.begin(), b.begin());
    }

    // a must hold strideA floats and b strideB floats.
    void Add(const int32_t* tuple, int tupleSize, const float* a, const float* b)
    {
        particles.insert(particles.end(), tuple, tuple + tupleSize);
        offsets.push_back(static_cast<int32_t>(particles.size()));
        attributesA.insert(attributesA.end(), a, a + strideA);
        attributesB.insert(attributesB.end(), b, b + strideB);
    }

    int strideA = 0;
    int strideB = 0;
    std::vector<int32_t> particles;
    std::vector<int32_t> offsets{0};
    std::vector<float> attributesA;
    std::vector<float> attributesB;
};

// ---------------------------------------------------------------------------
// Greedy graph colouring. Constraints are taken in table order; each gets the
// smallest colour that no already coloured constraint sharing one of its
// particles has. The result never puts two constraints that share a particle
// in one colour, which is what lets a batch be projected by many threads
// without locks on the per-particle accumulators.
struct Colouring
{
    std::vector<int> colourOf; // per constraint
    int colourCount = 0;
};

inline Colouring ColourConstraints(const ConstraintTable& table, int particleCount)
{
    const int count = table.Count();
    Colouring result;
    result.colourOf.assign(static_cast<std::size_t>(count), -1);

    // Particle -> constraints touching it (compressed rows).
    std::vector<int> rowStart(static_cast<std::size_t>(particleCount) + 1, 0);
    for (int32_t p : table.particles)
        ++rowStart[static_cast<std::size_t>(p) + 1];
    for (int p = 0; p < particleCount; ++p)
        rowStart[p + 1] += rowStart[p];
    std::vector<int> fill(rowStart.begin(), rowStart.end() - 1);
    std::vector<int> touching(table.particles.size());
    for (int i = 0; i < count; ++i)
        for (int k = table.offsets[i]; k < table.offsets[i + 1]; ++k)
            touching[fill[table.particles[k]]++] = i;

    // forbidden[c] == i + 1 marks colour c as taken by a neighbour of constraint i.
    std::vector<int> forbidden;
    for (int i = 0; i < count; ++i)
    {
        for (int k = table.offsets[i]; k < table.offsets[i + 1]; ++k)
        {
            const int p = table.particles[k];
            for (int r = rowStart[p]; r < rowStart[p + 1]; ++r)
            {
                const int c = result.colourOf[touching[r]];
                if (c >= 0)
                    forbidden[c] = i + 1;
            }
        }
        int colour = 0;
        while (colour < static_cast<int>(forbidden.size()) && forbidden[colour] == i + 1)
            ++colour;
        if (colour == static_cast<int>(forbidden.size()))
            forbidden.push_back(0);
        result.colourOf[i] = colour;
        result.colourCount = std::max(result.colourCount, colour + 1);
    }
    return result;
}

// Which colours must wait for the one before them. Batches of a pass run
// concurrently unless chained, and each batch can wait for one other batch
// only, so colours are chained c-1 -> c. Colour c must run after every earlier
// colour it shares a particle with; waiting for c-1 covers colour k < c only
// if every colour in (k, c] waits for its predecessor, so the whole run from
// the earliest sharing colour up to c is chained. With a greedy colouring every
// colour shares particles with all earlier ones and this is a full chain; the
// general rule also stays correct for colourings made any other way.
inline std::vector<bool> ChainedColours(const ConstraintTable& table, const Colouring& colouring,
                                        int particleCount)
{
    const int colours = colouring.colourCount;
    // Smallest colour seen at each particle, then for each colour the smallest
    // earlier colour it meets at any of its particles.
    std::vector<int> smallestAt(static_cast<std::size_t>(particleCount), colours);
    for (int i = 0; i < table.Count(); ++i)
        for (int k = table.offsets[i]; k < table.offsets[i + 1]; ++k)
            smallestAt[table.particles[k]] = std::min(smallestAt[table.particles[k]], colouring.colourOf[i]);
    std::vector<int> earliestShared(static_cast<std::size_t>(colours), colours);
    for (int i = 0; i < table.Count(); ++i)
    {
        const int c = colouring.colourOf[i];
        for (int k = table.offsets[i]; k < table.offsets[i + 1]; ++k)
            if (smallestAt[table.particles[k]] < c)
                earliestShared[c] = std::min(earliestShared[c], smallestAt[table.particles[k]]);
    }
    std::vector<bool> waits(static_cast<std::size_t>(colours), false);
    for (int c = 1; c < colours; ++c)
        if (earliestShared[c] < c)
            for (int j = earliestShared[c] + 1; j <= c; ++j)
                waits[j] = true;
    return waits;
}

// ---------------------------------------------------------------------------
// ConstraintBatches: one kind's constraints, coloured and split into one batch
// per colour. Each batch owns the host arrays its batch object points at, so
// they live exactly as long as the batch box; attributes may be edited between
// frames (the library reads them at every evaluation).
class ConstraintBatches
{
public:
    ConstraintBatches(QuorConstraintType type, const ConstraintTable& table, int particleCount)
        : m_type(type), m_source(table)
    {
        const Colouring colouring = ColourConstraints(table, particleCount);
        m_location.resize(static_cast<std::size_t>(table.Count()));
        m_batches.resize(static_cast<std::size_t>(colouring.colourCount));
        for (Batch& batch : m_batches)
            batch.table = ConstraintTable(table.strideA, table.strideB);
        // Within a colour, constraints go in by their lowest particle index:
        // the library splits each batch into contiguous runs of packets, one
        // per thread, so a thread then works on one contiguous range of
        // particles, pass after pass.
        std::vector<int> order(static_cast<std::size_t>(table.Count()));
        std::vector<int32_t> lowest(order.size());
        for (int i = 0; i < table.Count(); ++i)
        {
            order[i] = i;
            const int32_t* tuple = table.Tuple(i);
            lowest[i] = table.TupleSize(i) > 0 ? *std::min_element(tuple, tuple + table.TupleSize(i)) : 0;
        }
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return lowest[a] < lowest[b]; });
        for (int i : order)
        {
            Batch& batch = m_batches[colouring.colourOf[i]];
            m_location[i] = {colouring.colourOf[i], batch.table.Count()};
            batch.table.Add(table.Tuple(i), table.TupleSize(i), table.attributesA.data() + i * table.strideA,
                            table.attributesB.data() + i * table.strideB);
        }
        const std::vector<bool> waits = ChainedColours(table, colouring, particleCount);
        for (std::size_t c = 0; c < m_batches.size(); ++c)
        {
            Batch& batch = m_batches[c];
            batch.handle = CreateBatch(type);
            Submit(batch);
            SetActiveConstraints(batch.handle, batch.table.Count());
            if (c > 0 && waits[c])
                SetDependency(batch.handle, m_batches[c - 1].handle);
        }
    }

    ~ConstraintBatches()
    {
        // The solver keeps its own references; the batch objects die with the
        // last of them, after the solver stops reading these arrays.
        for (Batch& batch : m_batches)
            DestroyBatch(batch.handle);
    }
    ConstraintBatches(const ConstraintBatches&) = delete;
    ConstraintBatches& operator=(const ConstraintBatches&) = delete;

    void AddTo(QuorSolver* solver)
    {
        for (Batch& batch : m_batches)
            AddBatch(solver, batch.handle);
    }
    void RemoveFrom(QuorSolver* solver)
    {
        for (Batch& batch : m_batches)
            RemoveBatch(solver, batch.handle);
    }

    QuorConstraintType Type() const { return m_type; }
    int BatchCount() const { return static_cast<int>(m_batches.size()); }
    QuorHandle* BatchHandle(int batch) const { return m_batches[batch].handle; }
    int ConstraintCount() const { return m_source.Count(); }
    // The constraints as they were given, in their original order.
    const ConstraintTable& Source() const { return m_source; }

    // The attributes of original constraint i inside its batch's arrays.
    float* AttributesA(int i)
    {
        const Location& at = m_location[i];
        return m_batches[at.batch].table.attributesA.data() + at.index * m_source.strideA;
    }
    float* AttributesB(int i)
    {
        const Location& at = m_location[i];
        return m_batches[at.batch].table.attributesB.data() + at.index * m_source.strideB;
    }

private:
    struct Batch
    {
        ConstraintTable table;
        std::vector<int32_t> starts; // chain first indices / volume first triangles
        std::vector<int32_t> sizes;  // chain particle counts
        QuorHandle* handle = nullptr;
    };
    struct Location
    {
        int batch;
        int index;
    };

    void Submit(Batch& batch)
    {
        ConstraintTable& t = batch.table;
        const int n = t.Count();
        switch (m_type)
        {
        case QuorConstraintDistance:
            SetDistanceConstraints(batch.handle, t.particles.data(), t.attributesA.data(),
                                   t.attributesB.data(), n);
            break;
        case QuorConstraintBend:
            SetBendingConstraints(batch.handle, t.particles.data(), t.attributesA.data(),
                                  t.attributesB.data(), n);
            break;
        case QuorConstraintTether:
            SetTetherConstraints(batch.handle, t.particles.data(), t.attributesA.data(), t.attributesB.data(),
                                 n);
            break;
        case QuorConstraintChain:
            batch.starts.assign(t.offsets.begin(), t.offsets.end() - 1);
            batch.sizes.resize(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i)
                batch.sizes[i] = t.TupleSize(i);
            SetChainConstraints(batch.handle, t.particles.data(), t.attributesA.data(), batch.starts.data(),
                                batch.sizes.data(), n);
            break;
        case QuorConstraintVolume:
            // The tuple of a volume constraint is its triangles, three indices each.
            batch.starts.resize(static_cast<std::size_t>(n) + 1);
            for (int i = 0; i <= n; ++i)
                batch.starts[i] = t.offsets[i] / 3;
            SetVolumeConstraints(batch.handle, t.particles.data(), batch.starts.data(), t.attributesA.data(),
                                 t.attributesB.data(), n);
            break;
        case QuorConstraintAerodynamic:
            SetAerodynamicConstraints(batch.handle, t.particles.data(), t.attributesA.data(), n);
            break;
        default:
            throw std::invalid_argument("ConstraintBatches: no table layout for this constraint type");
        }
    }

    QuorConstraintType m_type;
    ConstraintTable m_source;
    std::vector<Batch> m_batches;
    std::vector<Location> m_location;
};

// ---------------------------------------------------------------------------
// Builders.

// Cloth: an nx * ny grid, particle (i, j) = j * nx + i at origin + i * spacing
// * uAxis + j * spacing * vAxis.
struct ClothDesc
{
    int nx = 32;
    int ny = 32;
    float spacing = 0.05f;
    QuorVector4 origin = Vec(0, 0, 0);
    QuorVector4 uAxis = Vec(1, 0, 0);
    QuorVector4 vAxis = Vec(0, 0, 1);
    float inverseMass = 1.0f;        // per particle
    float compliance = 0.0f;         // structural distance compliance (0 = inextensible)
    float shearCompliance = 1.0e-6f; // diagonal distance compliance
    float maxCompression = 0.0f;     // as a fraction of the rest length
    float bendCompliance = 1.0e-5f;
    float maxBending = 0.0f;               // extra distance from the centroid allowed without correction
    std::vector<std::pair<int, int>> pins; // grid cells (i, j) whose particles are pinned
};

struct Cloth
{
    int nx = 0;
    int ny = 0;
    std::vector<QuorVector4> positions;
    std::vector<float> inverseMasses; // the description's inverse mass, 0 for pins
    ConstraintTable distances{1, 2};
    ConstraintTable bends{1, 2};
    std::vector<int32_t> triangles; // counter-clockwise about uAxis x vAxis
    int Index(int i, int j) const { return j * nx + i; }
    int Count() const { return nx * ny; }
};

// Rest bend of the triple (a, b, middle v) from the library's own definition.
inline float RestBend(const QuorVector4& a, const QuorVector4& b, const QuorVector4& v)
{
    const float points[9] = {a.x, a.y, a.z, b.x, b.y, b.z, v.x, v.y, v.z};
    return BendingConstraintRest(points);
}

// Structural edges (along rows and columns) and shear edges (both diagonals),
// bend triples along rows and columns, two triangles per cell. Every family is
// added row by row, which serves twice: greedy colouring alternates two colours
// per family of edges (three per family of triples), and the constraints of a
// batch come in particle order, so the chunks that different threads take
// touch separate stretches of the particle arrays instead of sharing cache lines.
inline Cloth BuildClothGrid(const ClothDesc& d)
{
    Cloth cloth;
    cloth.nx = d.nx;
    cloth.ny = d.ny;
    cloth.positions.resize(static_cast<std::size_t>(d.nx) * d.ny);
    for (int j = 0; j < d.ny; ++j)
        for (int i = 0; i < d.nx; ++i)
            cloth.positions[cloth.Index(i, j)] =
                d.origin + d.uAxis * (i * d.spacing) + d.vAxis * (j * d.spacing);
    cloth.inverseMasses.assign(cloth.positions.size(), d.inverseMass);
    for (const auto& pin : d.pins)
        cloth.inverseMasses[cloth.Index(pin.first, pin.second)] = 0.0f;

    auto edge = [&](int a, int b, float compliance)
    {
        const float rest = Length3(cloth.positions[a] - cloth.positions[b]);
        cloth.distances.Add({a, b}, {rest}, {compliance, d.maxCompression * rest});
    };
    for (int j = 0; j < d.ny; ++j)
        for (int i = 0; i + 1 < d.nx; ++i)
            edge(cloth.Index(i, j), cloth.Index(i + 1, j), d.compliance);
    for (int j = 0; j + 1 < d.ny; ++j)
        for (int i = 0; i < d.nx; ++i)
            edge(cloth.Index(i, j), cloth.Index(i, j + 1), d.compliance);
    for (int j = 0; j + 1 < d.ny; ++j)
        for (int i = 0; i + 1 < d.nx; ++i)
            edge(cloth.Index(i, j), cloth.Index(i + 1, j + 1), d.shearCompliance);
    for (int j = 0; j + 1 < d.ny; ++j)
        for (int i = 0; i + 1 < d.nx; ++i)
            edge(cloth.Index(i + 1, j), cloth.Index(i, j + 1), d.shearCompliance);

    auto bend = [&](int a, int b, int v)
    {
        const float rest = RestBend(cloth.positions[a], cloth.positions[b], cloth.positions[v]);
        cloth.bends.Add({a, b, v}, {rest}, {d.maxBending, d.bendCompliance});
    };
    for (int j = 0; j < d.ny; ++j)
        for (int i = 1; i + 1 < d.nx; ++i)
            bend(cloth.Index(i - 1, j), cloth.Index(i + 1, j), cloth.Index(i, j));
    for (int j = 1; j + 1 < d.ny; ++j)
        for (int i = 0; i < d.nx; ++i)
            bend(cloth.Index(i, j - 1), cloth.Index(i, j + 1), cloth.Index(i, j));

    for (int j = 0; j + 1 < d.ny; ++j)
        for (int i = 0; i + 1 < d.nx; ++i)
        {
            const int a = cloth.Index(i, j), b = cloth.Index(i + 1, j);
            const int c = cloth.Index(i + 1, j + 1), e = cloth.Index(i, j + 1);
            cloth.triangles.insert(cloth.triangles.end(), {a, b, c, a, c, e});
        }
    return cloth;
}

// Aerodynamic constraints for every particle of a cloth: each particle stands
// for an equal share of the cloth's area.
inline ConstraintTable BuildAerodynamics(const Cloth& cloth, float spacing, float drag, float lift)
{
    ConstraintTable table(3, 0);
    const float area = static_cast<float>(cloth.nx - 1) * static_cast<float>(cloth.ny - 1) * spacing *
                       spacing / static_cast<float>(cloth.Count());
    for (int p = 0; p < cloth.Count(); ++p)
        table.Add({p}, {area, drag, lift});
    return table;
}

// Rope: `segments` + 1 particles from `start` along `direction` (normalised
// here) at `spacing`. Both a rope of distance constraints and a single chain
// constraint over the same particles are built; a scene uses one of them.
struct Rope
{
    std::vector<QuorVector4> positions;
    ConstraintTable distances{1, 2};
    ConstraintTable chain{2, 0};
    int Count() const { return static_cast<int>(positions.size()); }
};

inline Rope BuildRope(const QuorVector4& start, const QuorVector4& direction, int segments, float spacing,
                      float compliance = 0.0f, float minSegmentFraction = 0.5f, int firstParticle = 0)
{
    Rope rope;
    const QuorVector4 step = Normalized3(direction) * spacing;
    for (int k = 0; k <= segments; ++k)
        rope.positions.push_back(start + step * static_cast<float>(k));
    std::vector<int32_t> all;
    for (int k = 0; k <= segments; ++k)
        all.push_back(firstParticle + k);
    for (int k = 0; k < segments; ++k)
        rope.distances.Add({firstParticle + k, firstParticle + k + 1}, {spacing}, {compliance, 0.0f});
    const float lengths[2] = {minSegmentFraction * spacing, spacing};
    rope.chain.Add(all.data(), static_cast<int>(all.size()), lengths, nullptr);
    return rope;
}

// Rod: a Cosserat rod along a polyline, particle firstParticle + k at
// points[k]. Segment k runs from node k to node k + 1 and its frame is node
// k's orientation, whose z axis runs along the segment; the frames are carried
// from segment to segment by the shortest turn, so the rod starts untwisted.
// The rest Darboux value of joint k (segments k and k + 1) is the turn between
// their frames, so the rod's rest shape is the polyline. The last node carries
// no frame.
struct Rod
{
    int firstParticle = 0;
    std::vector<QuorVector4> positions;
    std::vector<QuorQuaternion> orientations; // per node; the last repeats the one before
    std::vector<float> restLengths;           // per segment
    std::vector<QuorQuaternion> restDarbouxs; // per joint between segments k and k + 1
    int Count() const { return static_cast<int>(positions.size()); }
    int Segments() const { return static_cast<int>(restLengths.size()); }
};

inline Rod BuildRod(const std::vector<QuorVector4>& points, int firstParticle = 0)
{
    Rod rod;
    rod.firstParticle = firstParticle;
    rod.positions = points;
    QuorVector4 previous = Vec(0, 0, 1);
    QuorQuaternion frame = IdentityRotation();
    for (std::size_t k = 0; k + 1 < points.size(); ++k)
    {
        const QuorVector4 along = points[k + 1] - points[k];
        frame = Multiply(RotationBetween(previous, along), frame);
        previous = along;
        rod.orientations.push_back(frame);
        rod.restLengths.push_back(Length3(along));
    }
    rod.orientations.push_back(frame);
    for (std::size_t k = 0; k + 2 < points.size(); ++k)
        rod.restDarbouxs.push_back(Multiply(Conjugate(rod.orientations[k]), rod.orientations[k + 1]));
    return rod;
}

// ---------------------------------------------------------------------------
// BatchSet: batches of one or more kinds that a host fills itself, for the
// kinds whose records (quaternions, collider boxes, per-cluster outputs) do
// not fit a ConstraintTable. Like ConstraintBatches it owns the host arrays
// and the batch boxes; Simulation::Adopt adds it to the solver and keeps it.
class BatchSet
{
public:
    BatchSet() = default;
    virtual ~BatchSet()
    {
        for (QuorHandle* batch : m_batches)
            DestroyBatch(batch);
    }
    BatchSet(const BatchSet&) = delete;
    BatchSet& operator=(const BatchSet&) = delete;

    // Adds every batch to the solver; kinds with rest data computed by the
    // solver compute it here.
    virtual void AddTo(QuorSolver* solver)
    {
        for (QuorHandle* batch : m_batches)
            AddBatch(solver, batch);
    }

    int BatchCount() const { return static_cast<int>(m_batches.size()); }
    QuorHandle* BatchHandle(int batch) const { return m_batches[batch]; }
    int ConstraintCount() const { return m_constraints; }

protected:
    // A new batch of `type` after its Set* call with `count` constraints:
    // all of them active, and run after `after` (null: no order) in each pass.
    QuorHandle* Keep(QuorHandle* batch, int count, QuorHandle* after = nullptr)
    {
        SetActiveConstraints(batch, count);
        if (after)
            SetDependency(batch, after);
        m_batches.push_back(batch);
        m_constraints += count;
        return batch;
    }

private:
    std::vector<QuorHandle*> m_batches;
    int m_constraints = 0;
};

// Shape-matching material of one cluster (see SetShapeMatchingConstraints):
// stiffness per evaluation, and plastic flow once the strain norm passes
// `yield` (creep 0: an elastic cluster).
struct ClusterMaterial
{
    float stiffness = 1.0f;
    float yield = 0.0f;
    float creep = 0.0f;
    float recovery = 0.0f;
    float maxDeformation = 0.0f;
};

// ShapeMatchingClusters: clusters of particles, each pulled towards its rest
// shape turned (and, when plastic, deformed) to fit the particles. Clusters
// may overlap: they are coloured like constraints, one batch per colour,
// colours that share particles run one after the other. The rest shape is the
// solver's rest positions, taken in when the set is added to the solver; their
// w must be 1 (Particles::Place leaves it 0), as the library sums each
// cluster's mass from m * w of its rest positions.
class ShapeMatchingClusters : public BatchSet
{
public:
    struct Cluster
    {
        std::vector<int32_t> particles;
        ClusterMaterial material;
        bool orientAllParticles = true;
    };

    ShapeMatchingClusters(const std::vector<Cluster>& clusters, int particleCount)
    {
        ConstraintTable table(0, 0);
        for (const Cluster& cluster : clusters)
            table.Add(cluster.particles.data(), static_cast<int>(cluster.particles.size()), nullptr, nullptr);
        const Colouring colouring = ColourConstraints(table, particleCount);
        const std::vector<bool> waits = ChainedColours(table, colouring, particleCount);
        m_parts.resize(static_cast<std::size_t>(colouring.colourCount));
        m_location.resize(clusters.size());
        for (std::size_t i = 0; i < clusters.size(); ++i)
        {
            Part& part = m_parts[colouring.colourOf[i]];
            m_location[i] = {colouring.colourOf[i], static_cast<int>(part.first.size())};
            const Cluster& cluster = clusters[i];
            part.first.push_back(static_cast<int32_t>(part.indices.size()));
            part.sizes.push_back(static_cast<int32_t>(cluster.particles.size()));
            part.indices.insert(part.indices.end(), cluster.particles.begin(), cluster.particles.end());
            part.orientAll.push_back(cluster.orientAllParticles ? 1 : 0);
            const ClusterMaterial& m = cluster.material;
            part.materials.insert(part.materials.end(),
                                  {m.stiffness, m.yield, m.creep, m.recovery, m.maxDeformation});
        }
        QuorHandle* previous = nullptr;
        for (std::size_t c = 0; c < m_parts.size(); ++c)
        {
            Part& part = m_parts[c];
            const std::size_t n = part.first.size();
            part.restComs.Resize(n);
            part.coms.Resize(n);
            part.shapes.Resize(n);
            for (QuorQuaternion& q : part.shapes)
                q = IdentityRotation();
            QuorHandle* batch = CreateBatch(QuorConstraintShapeMatching);
            SetShapeMatchingConstraints(batch, part.indices.data(), part.first.data(), part.sizes.data(),
                                        part.orientAll.data(), part.materials.data(), part.restComs.data(),
                                        part.coms.data(), part.shapes.data(), static_cast<int32_t>(n));
            previous = Keep(batch, static_cast<int>(n), c > 0 && waits[c] ? previous : nullptr);
        }
    }

    void AddTo(QuorSolver* solver) override
    {
        for (int b = 0; b < BatchCount(); ++b)
            CalculateRestShapeMatching(solver, BatchHandle(b));
        BatchSet::AddTo(solver);
    }

    // Cluster i's centre of mass and rotation from its rest shape, as the
    // last evaluation left them.
    const QuorVector4& Centre(int i) const { return m_parts[m_location[i].first].coms[m_location[i].second]; }
    const QuorQuaternion& Orientation(int i) const
    {
        return m_parts[m_location[i].first].shapes[m_location[i].second];
    }

private:
    struct Part
    {
        std::vector<int32_t> indices, first, sizes, orientAll;
        std::vector<float> materials;
        AlignedArray<QuorVector4> restComs, coms;
        AlignedArray<QuorQuaternion> shapes;
    };
    std::vector<Part> m_parts;
    std::vector<std::pair<int, int>> m_location; // (batch, index) per cluster
};

// Compliances of rod segments and joints (see SetStretchShearConstraints and
// SetBendTwistConstraints); 0 is rigid.
struct RodCompliance
{
    float shear = 0.0f;
    float stretch = 0.0f;
    float bend = 1.0e-4f;
    float twist = 1.0e-3f;
};

// RodBatches: the stretch-shear constraints of every segment and the
// bend-twist constraints of every joint of some rods. Neighbouring segments
// share a node, so each kind goes in two batches, even segments (joints) of
// every rod, then the odd ones after them.
class RodBatches : public BatchSet
{
public:
    RodBatches(const std::vector<Rod>& rods, const RodCompliance& compliance)
    {
        QuorHandle* previous = nullptr;
        for (int parity = 0; parity < 2; ++parity)
        {
            Kind& s = m_stretchShear[parity];
            std::vector<QuorQuaternion> identities;
            for (const Rod& rod : rods)
                for (int k = parity; k < rod.Segments(); k += 2)
                {
                    const int32_t a = rod.firstParticle + k;
                    s.indices.insert(s.indices.end(), {a, a + 1});
                    s.frames.push_back(a);
                    s.lengths.push_back(rod.restLengths[k]);
                    s.compliances.insert(s.compliances.end(),
                                         {compliance.shear, compliance.shear, compliance.stretch});
                    identities.push_back(IdentityRotation());
                }
            s.Store(identities);
            const int32_t count = static_cast<int32_t>(s.lengths.size());
            QuorHandle* batch = CreateBatch(QuorConstraintStretchShear);
            SetStretchShearConstraints(batch, s.indices.data(), s.frames.data(), s.lengths.data(),
                                       s.rotations.data(), s.compliances.data(), count);
            previous = Keep(batch, count, previous);
        }
        previous = nullptr;
        for (int parity = 0; parity < 2; ++parity)
        {
            Kind& b = m_bendTwist[parity];
            std::vector<QuorQuaternion> darbouxs;
            for (const Rod& rod : rods)
                for (int k = parity; k + 1 < rod.Segments(); k += 2)
                {
                    const int32_t a = rod.firstParticle + k;
                    b.frames.insert(b.frames.end(), {a, a + 1});
                    b.compliances.insert(b.compliances.end(),
                                         {compliance.bend, compliance.bend, compliance.twist});
                    darbouxs.push_back(rod.restDarbouxs[k]);
                }
            b.Store(darbouxs);
            const int32_t count = static_cast<int32_t>(darbouxs.size());
            QuorHandle* batch = CreateBatch(QuorConstraintBendTwist);
            SetBendTwistConstraints(batch, b.frames.data(), b.rotations.data(), b.compliances.data(), count);
            previous = Keep(batch, count, previous);
        }
    }

private:
    struct Kind
    {
        std::vector<int32_t> indices, frames;
        std::vector<float> lengths, compliances;
        AlignedArray<QuorQuaternion> rotations; // local orientations or rest Darboux values
        void Store(const std::vector<QuorQuaternion>& values)
        {
            rotations.Resize(values.size());
            std::copy(values.begin(), values.end(), rotations.begin());
        }
    };
    Kind m_stretchShear[2], m_bendTwist[2];
};

// PinBatch: particles held at points fixed to colliders (see
// SetPinConstraints). Each pin is given in world space at the collider's
// present pose: the offset and rest Darboux value are worked out from it.
// A particle is pinned at most once. A pinned orientation turns with the
// collider only if the collider has a rigidbody (Colliders::MakeDynamic, with
// inverse mass 0 for one the host animates).
class PinBatch : public BatchSet
{
public:
    struct Pin
    {
        int32_t particle = 0;
        QuorHandle* collider = nullptr;
        QuorVector4 colliderCentre = Vec(0, 0, 0);
        QuorQuaternion colliderRotation = IdentityRotation();
        QuorVector4 point = Vec(0, 0, 0);                // where the particle is held, world space
        QuorQuaternion orientation = IdentityRotation(); // the particle's orientation there
        float compliance = 0.0f;
        float rotationalCompliance = 0.0f;
    };

    explicit PinBatch(const std::vector<Pin>& pins)
    {
        const std::size_t n = pins.size();
        m_offsets.Resize(n);
        m_restDarbouxs.Resize(n);
        for (std::size_t i = 0; i < n; ++i)
        {
            const Pin& pin = pins[i];
            m_indices.push_back(pin.particle);
            m_colliders.push_back(pin.collider);
            m_offsets[i] = Rotate(Conjugate(pin.colliderRotation), pin.point - pin.colliderCentre);
            m_restDarbouxs[i] = Multiply(Conjugate(pin.orientation), pin.colliderRotation);
            m_stiffnesses.insert(m_stiffnesses.end(), {pin.compliance, pin.rotationalCompliance});
        }
        QuorHandle* batch = CreateBatch(QuorConstraintPin);
        SetPinConstraints(batch, m_indices.data(), m_offsets.data(), m_restDarbouxs.data(),
                          m_colliders.data(), m_stiffnesses.data(), static_cast<int32_t>(n));
        Keep(batch, static_cast<int>(n));
    }

private:
    std::vector<int32_t> m_indices;
    std::vector<QuorHandle*> m_colliders;
    std::vector<float> m_stiffnesses;
    AlignedArray<QuorVector4> m_offsets;
    AlignedArray<QuorQuaternion> m_restDarbouxs;
};

// Closed triangle mesh.
struct TriangleMesh
{
    std::vector<QuorVector4> vertices;
    std::vector<int32_t> triangles;                 // counter-clockwise seen from outside
    std::vector<std::pair<int32_t, int32_t>> edges; // each undirected edge once

    // Signed enclosed volume: sum of (a x b) . c / 6, positive for outward
    // counter-clockwise triangles. This is the volume constraints' own measure.
    float Volume() const
    {
        double volume = 0.0;
        for (std::size_t t = 0; t + 2 < triangles.size(); t += 3)
        {
            const QuorVector4& a = vertices[triangles[t]];
            const QuorVector4& b = vertices[triangles[t + 1]];
            const QuorVector4& c = vertices[triangles[t + 2]];
            volume += Dot3(Cross3(a, b), c) / 6.0;
        }
        return static_cast<float>(volume);
    }
};

// Icosphere: an icosahedron whose triangles are split into four `subdivisions`
// times, every vertex pushed onto the sphere. 10 * 4^s + 2 vertices.
inline TriangleMesh BuildIcosphere(const QuorVector4& center, float radius, int subdivisions)
{
    const float t = (1.0f + std::sqrt(5.0f)) / 2.0f;
    std::vector<QuorVector4> unit = {Vec(-1, t, 0), Vec(1, t, 0), Vec(-1, -t, 0), Vec(1, -t, 0),
                                     Vec(0, -1, t), Vec(0, 1, t), Vec(0, -1, -t), Vec(0, 1, -t),
                                     Vec(t, 0, -1), Vec(t, 0, 1), Vec(-t, 0, -1), Vec(-t, 0, 1)};
    for (QuorVector4& v : unit)
        v = Normalized3(v);
    std::vector<int32_t> faces = {0, 11, 5,  0, 5,  1, 0, 1, 7, 0, 7,  10, 0, 10, 11, 1, 5, 9, 5, 11,
                                  4, 11, 10, 2, 10, 7, 6, 7, 1, 8, 3,  9,  4, 3,  4,  2, 3, 2, 6, 3,
                                  6, 8,  3,  8, 9,  4, 9, 5, 2, 4, 11, 6,  2, 10, 8,  6, 7, 9, 8, 1};
    for (int s = 0; s < subdivisions; ++s)
    {
        std::map<std::pair<int32_t, int32_t>, int32_t> midpoints;
        auto midpoint = [&](int32_t a, int32_t b)
        {
            const std::pair<int32_t, int32_t> key(std::min(a, b), std::max(a, b));
            auto found = midpoints.find(key);
            if (found != midpoints.end())
                return found->second;
            unit.push_back(Normalized3(unit[a] + unit[b]));
            const int32_t index = static_cast<int32_t>(unit.size()) - 1;
            midpoints.emplace(key, index);
            return index;
        };
        std::vector<int32_t> finer;
        for (std::size_t f = 0; f < faces.size(); f += 3)
        {
            const int32_t a = faces[f], b = faces[f + 1], c = faces[f + 2];
            const int32_t ab = midpoint(a, b), bc = midpoint(b, c), ca = midpoint(c, a);
            finer.insert(finer.end(), {a, ab, ca, b, bc, ab, c, ca, bc, ab, bc, ca});
        }
        faces.swap(finer);
    }

    // Wind every face counter-clockwise seen from outside: its normal must
    // point away from the centre (the sphere is convex, so this is exact).
    for (std::size_t f = 0; f < faces.size(); f += 3)
    {
        const QuorVector4& a = unit[faces[f]];
        const QuorVector4 normal = Cross3(unit[faces[f + 1]] - a, unit[faces[f + 2]] - a);
        if (Dot3(normal, a + unit[faces[f + 1]] + unit[faces[f + 2]]) < 0.0f)
            std::swap(faces[f + 1], faces[f + 2]);
    }

    TriangleMesh mesh;
    for (const QuorVector4& v : unit)
        mesh.vertices.push_back(center + v * radius);
    mesh.triangles = faces;
    std::map<std::pair<int32_t, int32_t>, bool> seen;
    for (std::size_t f = 0; f < faces.size(); f += 3)
        for (int k = 0; k < 3; ++k)
        {
            const int32_t a = faces[f + k], b = faces[f + (k + 1) % 3];
            if (seen.emplace(std::make_pair(std::min(a, b), std::max(a, b)), true).second)
                mesh.edges.emplace_back(std::min(a, b), std::max(a, b));
        }
    return mesh;
}

// Volume constraint over a closed mesh whose particles start at `firstParticle`.
// The rest volume is the mesh's signed volume (the same wherever a closed mesh sits).
inline ConstraintTable BuildVolumeConstraint(const TriangleMesh& mesh, int firstParticle, float pressure,
                                             float compliance)
{
    ConstraintTable table(1, 2);
    std::vector<int32_t> triangles(mesh.triangles);
    for (int32_t& index : triangles)
        index += firstParticle;
    const float rest = mesh.Volume();
    const float pressureStiffness[2] = {pressure, compliance};
    table.Add(triangles.data(), static_cast<int>(triangles.size()), &rest, pressureStiffness);
    return table;
}

inline ConstraintTable BuildEdgeDistances(const TriangleMesh& mesh, int firstParticle, float compliance,
                                          float maxCompression = 0.0f)
{
    ConstraintTable table(1, 2);
    for (const auto& edge : mesh.edges)
    {
        const float rest = Length3(mesh.vertices[edge.first] - mesh.vertices[edge.second]);
        table.Add({edge.first + firstParticle, edge.second + firstParticle}, {rest},
                  {compliance, maxCompression * rest});
    }
    return table;
}

// ---------------------------------------------------------------------------
// Measurements a host reports.

// Largest relative elongation (length / rest - 1) over two-particle constraints
// whose first attribute is the rest length (distance constraints).
inline float MaxStretch(const QuorVector4* positions, const ConstraintTable& pairs)
{
    float worst = 0.0f;
    for (int i = 0; i < pairs.Count(); ++i)
    {
        const int32_t* p = pairs.Tuple(i);
        const float rest = pairs.attributesA[static_cast<std::size_t>(i) * pairs.strideA];
        if (rest > 0.0f)
            worst = std::max(worst, Length3(positions[p[0]] - positions[p[1]]) / rest - 1.0f);
    }
    return worst;
}

// Largest relative segment elongation of chain constraints (max segment length in attribute A[1]).
inline float MaxChainStretch(const QuorVector4* positions, const ConstraintTable& chains)
{
    float worst = 0.0f;
    for (int i = 0; i < chains.Count(); ++i)
    {
        const int32_t* p = chains.Tuple(i);
        const float rest = chains.attributesA[static_cast<std::size_t>(i) * chains.strideA + 1];
        for (int k = 0; k + 1 < chains.TupleSize(i); ++k)
            worst = std::max(worst, Length3(positions[p[k]] - positions[p[k + 1]]) / rest - 1.0f);
    }
    return worst;
}

// Largest relative segment elongation of some rods.
inline float MaxRodStretch(const QuorVector4* positions, const std::vector<Rod>& rods)
{
    float worst = 0.0f;
    for (const Rod& rod : rods)
        for (int k = 0; k < rod.Segments(); ++k)
        {
            const int a = rod.firstParticle + k;
            if (rod.restLengths[k] > 0.0f)
                worst = std::max(worst, Length3(positions[a + 1] - positions[a]) / rod.restLengths[k] - 1.0f);
        }
    return worst;
}

// Sum of m |v|^2 / 2 over the given particles with a finite mass.
inline double KineticEnergy(const Particles& particles, const std::vector<int32_t>& indices)
{
    double energy = 0.0;
    for (int32_t p : indices)
    {
        const float w = particles.inverseMasses[p];
        if (w > 0.0f)
            energy += 0.5 * Dot3(particles.velocities[p], particles.velocities[p]) / w;
    }
    return energy;
}

// ---------------------------------------------------------------------------
// Colliders: primitive colliders filed in the broadphase, each with its own
// shape and optionally a rigidbody and a material. Poses are world space; the
// world box the broadphase files is computed from the shape. Colliders keep
// phase 0 (see kDefaultParticleGroup).
class Colliders
{
public:
    Colliders() = default;
    ~Colliders()
    {
        for (Entry& e : m_entries)
        {
            RemoveCollider(e.collider);
            DestroyCollider(e.collider);
            DestroyShape(e.shape);
            DestroyRigidbody(e.rigidbody);
            DestroyCollisionMaterial(e.material);
        }
    }
    Colliders(const Colliders&) = delete;
    Colliders& operator=(const Colliders&) = delete;

    // A box of full edge lengths `size`; returns its index.
    int AddBox(const QuorVector4& centre, const QuorVector4& size, const QuorQuaternion& rotation, int32_t id)
    {
        return Add(QuorShapeBox, centre, size, rotation, id);
    }
    int AddSphere(const QuorVector4& centre, float radius, int32_t id)
    {
        return Add(QuorShapeSphere, centre, Vec(radius, 0, 0), QuorQuaternion{0, 0, 0, 1}, id);
    }
    // A capsule along its local axis (0 x, 1 y, 2 z), height end to end.
    int AddCapsule(const QuorVector4& centre, float radius, float height, int axis,
                   const QuorQuaternion& rotation, int32_t id)
    {
        return Add(QuorShapeCapsule, centre, Vec(radius, height, static_cast<float>(axis)), rotation, id);
    }

    // Gives collider k a rigidbody of the given inverse mass (a solid of
    // uniform density, inverse inertia from `size` as a box), at rest.
    void MakeDynamic(int k, float inverseMass)
    {
        Entry& e = m_entries[k];
        if (!e.rigidbody)
            e.rigidbody = CreateRigidbody();
        RigidbodyAdaptor a;
        std::memset(&a, 0, sizeof(a));
        a.rotation = e.rotation;
        for (int i = 0; i < 3; ++i)
            a.centerOfMass[i] = (&e.centre.x)[i];
        const float x = e.extent.x * 2, y = e.extent.y * 2, z = e.extent.z * 2;
        a.inverseInertiaTensor[0] = 12.0f * inverseMass / (y * y + z * z);
        a.inverseInertiaTensor[1] = 12.0f * inverseMass / (x * x + z * z);
        a.inverseInertiaTensor[2] = 12.0f * inverseMass / (x * x + y * y);
        a.inverseMass = inverseMass;
        e.body = a;
        UpdateRigidbody(e.rigidbody, &a);
        SetColliderRigidbody(e.collider, e.rigidbody);
    }
    // Sets the velocity of collider k's rigidbody (made by MakeDynamic), with
    // its centre of mass and rotation at the collider's pose.
    void SetVelocity(int k, const QuorVector4& linear, const QuorVector4& angular)
    {
        Entry& e = m_entries[k];
        if (!e.rigidbody)
            return;
        for (int i = 0; i < 3; ++i)
        {
            e.body.linearVelocity[i] = (&linear.x)[i];
            e.body.angularVelocity[i] = (&angular.x)[i];
            e.body.centerOfMass[i] = (&e.centre.x)[i];
        }
        e.body.rotation = e.rotation;
        UpdateRigidbody(e.rigidbody, &e.body);
    }
    // Friction and stickiness of collider k.
    void SetMaterial(int k, const CollisionMaterial& record)
    {
        Entry& e = m_entries[k];
        if (!e.material)
            e.material = CreateCollisionMaterial();
        UpdateCollisionMaterial(e.material, &record);
        SetColliderMaterial(e.collider, e.material);
    }
    // Moves collider k (and its rigidbody's centre of mass) and files it anew.
    void Move(int k, const QuorVector4& centre, const QuorQuaternion& rotation)
    {
        Entry& e = m_entries[k];
        e.centre = centre;
        e.rotation = rotation;
        RemoveCollider(e.collider);
        Update(e);
        AddCollider(e.collider);
    }
    // The velocities collider k's rigidbody has gained; zero without one.
    RigidbodyVelocityDelta Velocity(int k) const
    {
        RigidbodyVelocityDelta v;
        std::memset(&v, 0, sizeof(v));
        GetRigidbodyVelocity(m_entries[k].rigidbody, &v);
        return v;
    }
    const QuorVector4& Centre(int k) const { return m_entries[k].centre; }
    const QuorQuaternion& Rotation(int k) const { return m_entries[k].rotation; }
    int Count() const { return static_cast<int>(m_entries.size()); }
    // Collider k's box, for constraints that refer to it (pins).
    QuorHandle* Handle(int k) const { return m_entries[k].collider; }

private:
    struct Entry
    {
        QuorHandle* collider = nullptr;
        QuorHandle* shape = nullptr;
        QuorHandle* rigidbody = nullptr;
        QuorHandle* material = nullptr;
        int type = 0;
        QuorVector4 centre{};
        QuorQuaternion rotation{0, 0, 0, 1};
        QuorVector4 size{};
        // Half extents of the shape in its own frame.
        QuorVector4 extent{};
        int32_t id = 0;
        RigidbodyAdaptor body{};
    };

    int Add(int type, const QuorVector4& centre, const QuorVector4& size, const QuorQuaternion& rotation,
            int32_t id)
    {
        Entry e;
        e.type = type;
        e.centre = centre;
        e.rotation = rotation;
        e.size = size;
        e.id = id;
        if (type == QuorShapeBox)
            e.extent = Vec(0.5f * size.x, 0.5f * size.y, 0.5f * size.z);
        else if (type == QuorShapeSphere)
            e.extent = Vec(size.x, size.x, size.x);
        else
        {
            const float half = std::max(0.5f * size.y, size.x);
            e.extent = Vec(size.x, size.x, size.x);
            (&e.extent.x)[static_cast<int>(size.z)] = half;
        }
        e.shape = CreateShape(type);
        ShapeAdaptor sa;
        std::memset(&sa, 0, sizeof(sa));
        sa.size[0] = size.x;
        sa.size[1] = size.y;
        sa.size[2] = size.z;
        UpdateShape(e.shape, &sa);
        e.collider = CreateCollider();
        SetColliderShape(e.collider, e.shape);
        Update(e);
        AddCollider(e.collider);
        m_entries.push_back(e);
        return static_cast<int>(m_entries.size()) - 1;
    }

    // The collider's record from its pose: the world box holds the rotated
    // shape's box.
    static void Update(const Entry& e)
    {
        ColliderAdaptor a;
        std::memset(&a, 0, sizeof(a));
        a.rotation = e.rotation;
        const float qx = e.rotation.x, qy = e.rotation.y, qz = e.rotation.z, qw = e.rotation.w;
        const float R[3][3] = {
            {1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy - qz * qw), 2 * (qx * qz + qy * qw)},
            {2 * (qx * qy + qz * qw), 1 - 2 * (qx * qx + qz * qz), 2 * (qy * qz - qx * qw)},
            {2 * (qx * qz - qy * qw), 2 * (qy * qz + qx * qw), 1 - 2 * (qx * qx + qy * qy)}};
        const float h[3] = {e.extent.x, e.extent.y, e.extent.z};
        for (int i = 0; i < 3; ++i)
        {
            const float r = std::fabs(R[i][0]) * h[0] + std::fabs(R[i][1]) * h[1] + std::fabs(R[i][2]) * h[2];
            a.translation[i] = (&e.centre.x)[i];
            a.scale[i] = 1.0f;
            a.boundsMin[i] = (&e.centre.x)[i] - r;
            a.boundsMax[i] = (&e.centre.x)[i] + r;
        }
        a.id = e.id;
        UpdateCollider(e.collider, &a);
    }

    std::vector<Entry> m_entries;
};

// ---------------------------------------------------------------------------
// Fluid: the per-particle fluid arrays (all bound by Bind) and the packing a
// fluid is set up with. Particles sit on a cubic lattice of spacing d with a
// smoothing radius of 2 d and a rest density equal to the density the solve
// finds inside that lattice, mass x the density kernel summed over the
// particle and its lattice neighbours.

// The density kernel sum of a particle of unit mass inside an endless cubic
// lattice of the given spacing, with the given smoothing radius (3D).
inline float FluidLatticeDensity(float spacing, float smoothingRadius)
{
    const float h = smoothingRadius, h2 = h * h;
    const float norm = 315.0f / (64.0f * 3.14159265f) / (h2 * h2 * h2 * h2 * h);
    const int reach = static_cast<int>(std::ceil(h / spacing));
    float sum = 0.0f;
    for (int x = -reach; x <= reach; ++x)
        for (int y = -reach; y <= reach; ++y)
            for (int z = -reach; z <= reach; ++z)
            {
                const float r2 = spacing * spacing * static_cast<float>(x * x + y * y + z * z);
                if (r2 < h2)
                {
                    const float d = h2 - r2;
                    sum += norm * d * d * d;
                }
            }
    return sum;
}

class FluidArrays
{
public:
    explicit FluidArrays(int capacity)
    {
        const std::size_t n = static_cast<std::size_t>(std::max(capacity, 0));
        for (std::vector<float>* a : {&smoothingRadii, &restDensities, &surfaceTension, &viscosities,
                                      &vorticityConfinement, &drag, &pressure, &diffusion})
            a->assign(n, 0.0f);
        buoyancy.assign(n, -1.0f);
        for (AlignedArray<QuorVector4>* a : {&vorticities, &fluidData, &userData})
            a->Resize(n);
    }

    // Makes particle i fluid of the given lattice spacing: smoothing radius
    // 2 x spacing, rest density from the lattice and the particle's inverse
    // mass, particle radius half the spacing, phase group `group`.
    void MakeFluid(Particles& particles, int i, float spacing, int32_t group = kDefaultParticleGroup)
    {
        const float h = 2.0f * spacing;
        smoothingRadii[i] = h;
        restDensities[i] = FluidLatticeDensity(spacing, h) / particles.inverseMasses[i];
        const float r = 0.5f * spacing;
        particles.principalRadii[i] = Vec(r, r, r);
        particles.phases[i] = MakePhase(group, QuorPhaseFluid | QuorPhaseSelfCollide);
    }

    void Bind(QuorSolver* solver)
    {
        SetParticleSmoothingRadii(solver, smoothingRadii.data());
        SetParticleRestDensities(solver, restDensities.data());
        SetParticleSurfaceTension(solver, surfaceTension.data());
        SetParticleViscosities(solver, viscosities.data());
        SetParticleVorticityConfinement(solver, vorticityConfinement.data());
        SetParticleAtmosphericDragPressure(solver, drag.data(), pressure.data());
        SetParticleDiffusion(solver, diffusion.data());
        SetParticleBuoyancy(solver, buoyancy.data());
        SetParticleVorticities(solver, vorticities.data());
        SetParticleFluidData(solver, fluidData.data());
        SetParticleUserData(solver, userData.data());
    }

    std::vector<float> smoothingRadii, restDensities, surfaceTension, viscosities, vorticityConfinement, drag,
        pressure, diffusion, buoyancy;
    AlignedArray<QuorVector4> vorticities, fluidData, userData;
};

// A closed glass box: six slabs of the given thickness whose inner faces are
// the faces of [0, size.x] x [0, size.y] x [0, size.z].
inline void AddClosedBox(Colliders& colliders, const QuorVector4& size, float thickness = 1.0f)
{
    const float t = thickness;
    const QuorVector4 c = Vec(0.5f * size.x, 0.5f * size.y, 0.5f * size.z);
    const QuorQuaternion identity{0, 0, 0, 1};
    colliders.AddBox(Vec(c.x, -0.5f * t, c.z), Vec(size.x + 2 * t, t, size.z + 2 * t), identity, 0);
    colliders.AddBox(Vec(c.x, size.y + 0.5f * t, c.z), Vec(size.x + 2 * t, t, size.z + 2 * t), identity, 0);
    colliders.AddBox(Vec(-0.5f * t, c.y, c.z), Vec(t, size.y + 2 * t, size.z + 2 * t), identity, 0);
    colliders.AddBox(Vec(size.x + 0.5f * t, c.y, c.z), Vec(t, size.y + 2 * t, size.z + 2 * t), identity, 0);
    colliders.AddBox(Vec(c.x, c.y, -0.5f * t), Vec(size.x + 2 * t, size.y + 2 * t, t), identity, 0);
    colliders.AddBox(Vec(c.x, c.y, size.z + 0.5f * t), Vec(size.x + 2 * t, size.y + 2 * t, t), identity, 0);
}

// ---------------------------------------------------------------------------
// DiffuseParticles: spray and foam for a fluid, in a pool of fixed capacity.
// The library only averages a quantity of the fluid at points the host names
// (InterpolateDiffuseParticles); where diffuse particles appear, how they
// move, how long they live and when they go is the host's. One simple rule:
//
//   Spawning: a fluid particle emits one diffuse particle per frame while it
//     is fast (speed >= minSpeed) and at the surface (density <=
//     maxDensityRatio x rest density: inside the bulk a particle has
//     neighbours all round and sits at its rest density, at a free surface
//     air replaces half of them). That is where a real flow breaks up and
//     entrains air. The diffuse particle starts at the fluid particle with its
//     velocity, both jittered a little so that a stream of them fans out. At
//     most maxPerFrame are born per frame, the candidates taken round-robin
//     so that a big splash does not always feed the same particles.
//   Moving: a diffuse particle with fluid particles in range (neighbour count
//     > 0) takes their kernel-weighted mean velocity: foam carried by the
//     water. One with none flies ballistically under gravity: spray.
//   Ageing: each lives for 0.5 to 1.5 x lifetime (its own, from a hash of its
//     serial number) and is removed when that runs out or when it leaves the
//     box [lo, hi]. Removal keeps the survivors in order.
//
// Everything is decided by the fluid's state and the particles' serial
// numbers, so the same run gives the same diffuse particles. The pool never
// allocates after construction.
class DiffuseParticles
{
public:
    struct Rule
    {
        float minSpeed = 2.0f;        // units/s
        float maxDensityRatio = 0.8f; // density / rest density
        float lifetime = 1.0f;        // s, the mean
        float velocityJitter = 0.15f; // spread of the start velocity, a fraction of the speed
        float positionJitter = 0.01f; // spread of the start position, units
        int maxPerFrame = 64;
    };

    DiffuseParticles(int capacity, const Rule& rule, const QuorVector4& lo, const QuorVector4& hi)
        : m_rule(rule), m_lo(lo), m_hi(hi)
    {
        const std::size_t n = static_cast<std::size_t>(std::max(capacity, 0));
        m_positions.Resize(n);
        m_velocities.Resize(n);
        m_interpolated.Resize(n);
        m_neighbours.assign(n, 0);
        m_age.assign(n, 0.0f);
        m_lifetime.assign(n, 0.0f);
    }

    int Capacity() const { return static_cast<int>(m_positions.size()); }
    int Count() const { return m_count; }
    const QuorVector4& Position(int i) const { return m_positions[static_cast<std::size_t>(i)]; }
    const QuorVector4& Velocity(int i) const { return m_velocities[static_cast<std::size_t>(i)]; }
    // The fluid particles that carried diffuse particle i in the last Advance
    // (0: it flew free).
    int Neighbours(int i) const { return m_neighbours[static_cast<std::size_t>(i)]; }
    // How much of its life diffuse particle i has left, 1 at birth to 0.
    float Life(int i) const
    {
        const std::size_t k = static_cast<std::size_t>(i);
        return std::max(0.0f, 1.0f - m_age[k] / m_lifetime[k]);
    }

    // Emits diffuse particles at the listed fluid particles that pass the
    // rule. `fluidData` and `restDensities` are the arrays bound to the
    // solver (x of fluidData: the density). Returns how many were born.
    int Spawn(const QuorVector4* positions, const QuorVector4* velocities, const QuorVector4* fluidData,
              const float* restDensities, const std::vector<int32_t>& fluid)
    {
        const int n = static_cast<int>(fluid.size());
        if (n == 0)
            return 0;
        int born = 0;
        const float minSpeed2 = m_rule.minSpeed * m_rule.minSpeed;
        const int start = m_cursor % n;
        int k = 0;
        for (; k < n && born < m_rule.maxPerFrame && m_count < Capacity(); ++k)
        {
            const int32_t p = fluid[static_cast<std::size_t>((start + k) % n)];
            const QuorVector4& v = velocities[p];
            if (Dot3(v, v) < minSpeed2 || !(fluidData[p].x <= m_rule.maxDensityRatio * restDensities[p]))
                continue;
            const std::size_t i = static_cast<std::size_t>(m_count++);
            const float speed = Length3(v);
            const uint32_t serial = m_serial++;
            const QuorVector4 kick = Vec(Signed(serial, 0), Signed(serial, 1), Signed(serial, 2));
            const QuorVector4 offset = Vec(Signed(serial, 3), Signed(serial, 4), Signed(serial, 5));
            m_positions[i] = positions[p] + offset * m_rule.positionJitter;
            m_positions[i].w = 0.0f;
            m_velocities[i] = v + kick * (m_rule.velocityJitter * speed);
            m_velocities[i].w = 0.0f;
            m_age[i] = 0.0f;
            m_lifetime[i] = m_rule.lifetime * (1.0f + Signed(serial, 6) * 0.5f);
            m_neighbours[i] = 0;
            ++born;
        }
        // The next frame looks first at the candidates this one did not reach.
        m_cursor = (start + k) % n;
        return born;
    }

    // Moves the diffuse particles on by dt: carried by the fluid where
    // `properties` (the particles' velocities, one per solver particle) are
    // averaged from particles in range, ballistic under `gravity` elsewhere;
    // then ages them and removes the expired and those outside the box. Call
    // it between frames, not while a task of the solver is in flight.
    void Advance(QuorSolver* solver, const QuorVector4* properties, const QuorVector4& gravity, float dt)
    {
        if (m_count == 0)
            return;
        InterpolateDiffuseParticles(solver, properties, m_positions.data(), m_interpolated.data(),
                                    m_neighbours.data(), m_count);
        int kept = 0;
        for (int j = 0; j < m_count; ++j)
        {
            const std::size_t i = static_cast<std::size_t>(j);
            QuorVector4 v = m_neighbours[i] > 0 ? m_interpolated[i] : m_velocities[i] + gravity * dt;
            v.w = 0.0f;
            const QuorVector4 x = m_positions[i] + v * dt;
            const float age = m_age[i] + dt;
            const bool inside = x.x >= m_lo.x && x.y >= m_lo.y && x.z >= m_lo.z && x.x <= m_hi.x &&
                                x.y <= m_hi.y && x.z <= m_hi.z;
            if (age >= m_lifetime[i] || !inside)
                continue;
            const std::size_t to = static_cast<std::size_t>(kept++);
            m_positions[to] = x;
            m_velocities[to] = v;
            m_age[to] = age;
            m_lifetime[to] = m_lifetime[i];
            m_neighbours[to] = m_neighbours[i];
        }
        m_count = kept;
    }

private:
    // A number in [-1, 1) from the serial number and a channel: an integer
    // hash (Wang's), so neighbouring serials give unrelated jitters.
    static float Signed(uint32_t serial, uint32_t channel)
    {
        uint32_t h = serial * 7u + channel;
        h = (h ^ 61u) ^ (h >> 16);
        h *= 9u;
        h ^= h >> 4;
        h *= 0x27d4eb2du;
        h ^= h >> 15;
        return static_cast<float>(h >> 8) / 8388608.0f - 1.0f;
    }

    Rule m_rule;
    QuorVector4 m_lo, m_hi;
    AlignedArray<QuorVector4> m_positions, m_velocities, m_interpolated;
    std::vector<int32_t> m_neighbours;
    std::vector<float> m_age, m_lifetime;
    int m_count = 0;
    int m_cursor = 0;
    uint32_t m_serial = 0;
};

// ---------------------------------------------------------------------------
// Simulation: a solver, the particle arrays bound to it and the batches added
// to it. Destruction order matters: the solver goes first (it stops reading
// the arrays and drops its batch references), the arrays last.
class Simulation
{
public:
    explicit Simulation(int capacity) : m_particles(capacity)
    {
        m_solver = CreateSolver(capacity);
        m_particles.Bind(m_solver);
    }
    ~Simulation()
    {
        m_batches.clear(); // releases the host boxes; the solver still holds the batches
        m_sets.clear();
        DestroySolver(m_solver);
    }
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    QuorSolver* Solver() const { return m_solver; }
    Particles& GetParticles() { return m_particles; }
    const Particles& GetParticles() const { return m_particles; }
    int Capacity() const { return m_particles.Capacity(); }

    // Simulates the particles 0 .. count-1 (or the given list).
    void ActivateRange(int count)
    {
        std::vector<int32_t> all(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
            all[i] = i;
        Activate(all);
    }
    void Activate(const std::vector<int32_t>& indices)
    {
        m_active = indices;
        SetActiveParticles(m_solver, m_active.data(), static_cast<int32_t>(m_active.size()));
    }
    const std::vector<int32_t>& Active() const { return m_active; }

    // Colours the table into batches, adds them to the solver, and keeps them.
    ConstraintBatches& AddConstraints(QuorConstraintType type, const ConstraintTable& table)
    {
        m_batches.push_back(std::make_unique<ConstraintBatches>(type, table, m_particles.Capacity()));
        m_batches.back()->AddTo(m_solver);
        return *m_batches.back();
    }
    // Adds a set of batches the host filled itself to the solver, and keeps it.
    template <typename Set> Set& Adopt(std::unique_ptr<Set> set)
    {
        Set& kept = *set;
        kept.AddTo(m_solver);
        m_sets.push_back(std::move(set));
        return kept;
    }
    int ConstraintCount() const
    {
        int count = 0;
        for (const auto& batches : m_batches)
            count += batches->ConstraintCount();
        for (const auto& set : m_sets)
            count += set->ConstraintCount();
        return count;
    }
    int BatchCount() const
    {
        int count = 0;
        for (const auto& batches : m_batches)
            count += batches->BatchCount();
        for (const auto& set : m_sets)
            count += set->BatchCount();
        return count;
    }

    void SetGroup(QuorConstraintType type, int iterations, int evaluationOrder = 0, float sorFactor = 1.0f)
    {
        ConstraintGroupParameters parameters;
        GetConstraintGroupParameters(m_solver, type, &parameters);
        parameters.iterations = iterations;
        parameters.evaluationOrder = evaluationOrder;
        parameters.SORFactor = sorFactor;
        parameters.enabled = 1;
        SetConstraintGroupParameters(m_solver, type, &parameters);
    }

    SolverParameters GetParameters() const
    {
        SolverParameters parameters;
        GetSolverParameters(m_solver, &parameters);
        return parameters;
    }
    void SetParameters(const SolverParameters& parameters) { SetSolverParameters(m_solver, &parameters); }

private:
    Particles m_particles;
    QuorSolver* m_solver = nullptr;
    std::vector<int32_t> m_active;
    std::vector<std::unique_ptr<ConstraintBatches>> m_batches;
    std::vector<std::unique_ptr<BatchSet>> m_sets;
};

// ---------------------------------------------------------------------------
// Task boxes from Step and CollisionDetection start by themselves: wait for
// them, then release the box (any box release function releases any box).
inline void CompleteAndRelease(QuorHandle* task)
{
    Complete(task);
    DestroyBatch(task);
}

// The pose of the object that owns the simulation.
struct Pose
{
    QuorVector4 position = Vec(0, 0, 0);
    QuorVector4 scale = Vec(1, 1, 1);
    QuorQuaternion rotation = QuorQuaternion{0, 0, 0, 1};
};

// FrameDriver: one frame = UpdateFrame + ApplyFrame, then `substeps` steps of
// frameTime / substeps (CollisionDetection + Step each, completed and
// released), then ApplyPositionInterpolation for the render state.
class FrameDriver
{
public:
    FrameDriver(QuorSolver* solver, Particles& particles, int substeps, float frameTime)
        : m_solver(solver), m_particles(particles), m_substeps(substeps), m_frameTime(frameTime)
    {
    }

    // How much of the owner's motion reaches the particles (see ApplyFrame).
    // The default lets them move rigidly with the owner (world-space inertia 0)
    // while feeling its accelerations in full, like a cape on a running figure.
    // With a static owner these change nothing.
    void SetInertia(float worldLinear, float worldAngular, float linear, float angular)
    {
        m_inertia[0] = worldLinear;
        m_inertia[1] = worldAngular;
        m_inertia[2] = linear;
        m_inertia[3] = angular;
    }

    // Starts tracking the owner at `pose` and produces the render state (and
    // the particle normals that aerodynamics reads) before the first step.
    void Initialize(const Pose& pose = Pose())
    {
        InitializeFrame(m_solver, &pose.position, &pose.scale, &pose.rotation);
        ApplyPositionInterpolation(m_solver, m_particles.previousPositions.data(),
                                   m_particles.previousOrientations.data(), 0.0f, 0.0f);
    }

    // Called before each substep's CollisionDetection with the substep's
    // index in the frame and its length: the place to move animated colliders
    // in steps of dt, so that what they carry (pins, contacts) moves smoothly
    // instead of jumping once a frame. Empty: no call.
    void SetBeforeSubstep(std::function<void(int substep, float dt)> beforeSubstep)
    {
        m_beforeSubstep = std::move(beforeSubstep);
    }

    void Advance(const Pose& pose = Pose())
    {
        const auto start = std::chrono::steady_clock::now();
        const float dt = SubstepTime();
        UpdateFrame(m_solver, &pose.position, &pose.scale, &pose.rotation, m_frameTime);
        ApplyFrame(m_solver, m_inertia[0], m_inertia[1], m_inertia[2], m_inertia[3], m_frameTime);
        for (int s = 0; s < m_substeps; ++s)
        {
            if (m_beforeSubstep)
                m_beforeSubstep(s, dt);
            CompleteAndRelease(CollisionDetection(m_solver, dt));
            CompleteAndRelease(Step(m_solver, dt));
        }
        // The frame ends exactly on a step, so the render state is the state
        // of that step (accumulated time = step time). A host with a variable
        // frame time would pass its leftover time to blend from the start of
        // the last step, which is what the previous arrays hold.
        ApplyPositionInterpolation(m_solver, m_particles.previousPositions.data(),
                                   m_particles.previousOrientations.data(), dt, dt);
        m_lastFrameMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        ++m_frames;
    }

    float SubstepTime() const { return m_frameTime / static_cast<float>(m_substeps); }
    float FrameTime() const { return m_frameTime; }
    int Substeps() const { return m_substeps; }
    int Frames() const { return m_frames; }
    double LastFrameMs() const { return m_lastFrameMs; }

private:
    QuorSolver* m_solver;
    Particles& m_particles;
    int m_substeps;
    float m_frameTime;
    float m_inertia[4] = {0.0f, 0.0f, 1.0f, 1.0f};
    std::function<void(int, float)> m_beforeSubstep;
    int m_frames = 0;
    double m_lastFrameMs = 0.0;
};
} // namespace QuorHost
