#pragma once
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace Quor
{
// The volume gradient of each particle of one closed mesh: a map from particle
// index to the sum of its gradient terms, rebuilt at every evaluation.
//
// Stored flat so that a rebuild allocates nothing once the map has seen its
// mesh: the entries live in two parallel arrays in order of first appearance
// (which is also the iteration order), and an open-addressing table of entry
// numbers finds a particle's entry. Clearing keeps every array's storage.
// Aligned to a cache line because neighbouring maps are rebuilt by different
// threads at the same time.
class alignas(64) VolumeGradientMap
{
public:
    // Empties the map; keeps its storage.
    void Clear();
    // Makes room for `n` distinct particles without further allocation.
    void Reserve(int n);
    // The gradient of `particle`, created at zero on first use. Grows the map
    // when it is full, which stops happening once it has seen its mesh.
    Vector4& operator[](int particle);

    int Size() const { return static_cast<int>(m_particles.size()); }
    int Particle(int entry) const { return m_particles[static_cast<size_t>(entry)]; }
    const Vector4& Gradient(int entry) const { return m_gradients[static_cast<size_t>(entry)]; }
    // Room for entries and the table size: unchanged from one rebuild to the
    // next once the map has seen its mesh, since nothing is reallocated.
    size_t EntryCapacity() const { return std::min(m_particles.capacity(), m_gradients.capacity()); }
    size_t SlotCount() const { return m_slots.size(); }

private:
    // Fibonacci hashing: the top bits of the product, which depend on every
    // bit of the index (strided indices would crowd the low bits).
    uint32_t Home(int particle) const { return (static_cast<uint32_t>(particle) * 2654435769u) >> m_shift; }

    std::vector<int> m_particles;
    AlignedVector<Vector4> m_gradients;
    // Entry number + 1 per slot; 0 marks a free slot. Its size is a power of
    // two kept at least twice the entry count, so probes stay short.
    std::vector<int> m_slots;
    uint32_t m_mask = 0;
    uint32_t m_shift = 32;
};

// Keeps the volume of a closed triangle mesh at pressure times its rest volume.
struct VolumeConstraintData : LambdaConstraintData<float>
{
    // Host array, three particle indices per triangle, the triangles of all
    // constraints one after another; counter-clockwise seen from outside.
    const int32_t* triangles = nullptr;
    // Host array, count + 1 entries: constraint i uses triangles
    // firstTriangle[i] .. firstTriangle[i + 1] - 1.
    const int32_t* firstTriangle = nullptr;
    // Host array, one per constraint.
    const float* restVolumes = nullptr;
    // Host array, two per constraint: (pressure, compliance).
    const float* pressureStiffness = nullptr;
    // Owned, one per constraint; its size follows count.
    std::vector<VolumeGradientMap> particleGradients;

    // The maps follow the count with the multipliers; a new map is empty (it
    // is rebuilt at every evaluation anyway).
    void Resize(int32_t n) override
    {
        LambdaConstraintData<float>::Resize(n);
        particleGradients.resize(static_cast<size_t>(count));
    }
};

// The signed volume of triangles [first, last) of `triangles`, the sum of
// (a x b) . c / 6, and in `gradients` each particle's sum of the cross products
// of its triangles' other two corners (the volume gradient times 6; the
// correction is weighed with these plain cross products). Clears `gradients`
// first.
float ComputeVolumeGradients(const Vector4* positions, const int32_t* triangles, int first, int last,
                             VolumeGradientMap& gradients);

// The multiplier step of one volume constraint (XPBD, Macklin et al. 2016):
// (-C - alphaTilde * lambda) / (alphaTilde + sum of w |g|^2 + epsilon) with
// C = volume - pressure * restVolume.
float SolveVolumeConstraint(float volume, float targetVolume, const VolumeGradientMap& gradients,
                            const float* invMasses, float alphaTilde, float lambda);

class RawVolumeConstraintBatch : public ConstraintBatch<VolumeConstraintData>
{
public:
    ConstraintType GetConstraintType() const override { return Volume; }
    void EvaluateConstraint(Group& group, int start, int count, float dt) override;
    void ApplyConstraint(Group& group, int start, int count, float dt) override;
};
} // namespace Quor
