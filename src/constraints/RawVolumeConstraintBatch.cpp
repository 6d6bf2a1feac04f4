/*
 * Holds closed meshes at a target volume by moving their particles along the volume gradient.
 * Evaluation rebuilds one gradient map per constraint from the current positions, derives a
 * multiplier step from it and accumulates a correction per map entry. The apply step takes its
 * particles from those same maps, so it must run after evaluation and before they are cleared.
 */
#include "constraints/RawVolumeConstraintBatch.h"

#include "constraints/Corrections.h"

#include <algorithm>

namespace Quor
{
void VolumeGradientMap::Clear()
{
    // Without entries the slots are already all zero, so the fill can be skipped.
    if (m_particles.empty())
        return;
    std::fill(m_slots.begin(), m_slots.end(), 0);
    m_particles.clear();
    m_gradients.clear();
}

void VolumeGradientMap::Reserve(int n)
{
    if (n <= 0)
        return;
    m_particles.reserve(static_cast<size_t>(n));
    m_gradients.reserve(static_cast<size_t>(n));
    // The smallest power of two, from 16 up, that is at least 2n: n = 20 gives 64.
    size_t slots = 16;
    while (slots < 2 * static_cast<size_t>(n))
        slots *= 2;
    if (slots <= m_slots.size())
        return;
    m_slots.assign(slots, 0);
    m_mask = static_cast<uint32_t>(slots - 1);
    // Ends at 32 minus the base-two logarithm of the table size, so Home returns a slot inside the
    // table: 64 slots give 26, which keeps the top 6 bits.
    m_shift = 32;
    for (size_t s = slots; s > 1; s /= 2)
        --m_shift;
    // Re-insert the entries already present into the larger table.
    for (size_t e = 0; e < m_particles.size(); ++e)
    {
        uint32_t slot = Home(m_particles[e]);
        // Entries are distinct, so looking for a free slot is enough and no particle needs
        // comparing.
        while (m_slots[slot] != 0)
            slot = (slot + 1) & m_mask;
        m_slots[slot] = static_cast<int>(e) + 1;
    }
}

Vector4& VolumeGradientMap::operator[](int particle)
{
    // Growth comes before hashing because it changes the mask and shift, and it guarantees a free
    // slot that ends the probe below. With 16 entries in 32 slots, the next call reserves 34 and
    // the table becomes 128.
    if (2 * (m_particles.size() + 1) > m_slots.size())
        Reserve(std::max<int>(16, 2 * static_cast<int>(m_particles.size() + 1)));
    uint32_t slot = Home(particle);
    for (;;)
    {
        const int entry = m_slots[slot];
        if (entry == 0)
            break;
        if (m_particles[static_cast<size_t>(entry - 1)] == particle)
            return m_gradients[static_cast<size_t>(entry - 1)];
        slot = (slot + 1) & m_mask;
    }
    m_particles.push_back(particle);
    m_gradients.push_back(Vector4::Zero());
    m_slots[slot] = static_cast<int>(m_particles.size());
    // A later insertion may move the array, so the reference must be used before the next new
    // particle is added.
    return m_gradients.back();
}

float ComputeVolumeGradients(const Vector4* positions, const int32_t* triangles, int first, int last,
                             VolumeGradientMap& gradients)
{
    gradients.Clear();
    float volume = 0.0f;
    for (int t = first; t < last; ++t)
    {
        const int a = triangles[3 * t], b = triangles[3 * t + 1], c = triangles[3 * t + 2];
        const Vector4& pa = positions[a];
        const Vector4& pb = positions[b];
        const Vector4& pc = positions[c];
        // cross3 ignores the fourth lanes and leaves a zero there.
        const Vector4 ab = pa.cross3(pb);
        // Signed volume of the tetrahedron between the origin and the triangle; over a closed mesh
        // the parts outside cancel. Corners at the three unit points give 1/6.
        volume += ab.head<3>().dot(pc.head<3>()) / 6.0f;
        gradients[a] += pb.cross3(pc);
        gradients[b] += pc.cross3(pa);
        gradients[c] += ab;
    }
    return volume;
}

float SolveVolumeConstraint(float volume, float targetVolume, const VolumeGradientMap& gradients,
                            const float* invMasses, float alphaTilde, float lambda)
{
    const float C = volume - targetVolume;
    float S = 0.0f;
    // Fixed particles, with inverse mass 0, add nothing to the sum.
    for (int e = 0; e < gradients.Size(); ++e)
        S += invMasses[gradients.Particle(e)] * gradients.Gradient(e).squaredNorm();
    return (-C - alphaTilde * lambda) / (alphaTilde + S + float_epsilon);
}

void RawVolumeConstraintBatch::EvaluateConstraint(Group& group, int start, int count, float dt)
{
    ParticleArrays& solver = *group.particles;
    const float dtSquared = dt * dt;
    // The owned arrays are sized by the set function; a count raised later with
    // SetConstraintCount must not let evaluation run past them.
    const int end = std::min({start + count, static_cast<int>(data->lambdas.size()),
                              static_cast<int>(data->particleGradients.size())});
    for (int i = start; i < end; ++i)
    {
        VolumeGradientMap& gradients = data->particleGradients[static_cast<size_t>(i)];
        const float volume = ComputeVolumeGradients(solver.positions, data->triangles, data->firstTriangle[i],
                                                    data->firstTriangle[i + 1], gradients);
        const float pressure = data->pressureStiffness[2 * i];
        const float alphaTilde = data->pressureStiffness[2 * i + 1] / dtSquared;
        float& lambda = data->lambdas[static_cast<size_t>(i)];
        // Pressure 1.5 and rest volume 2 give a target of 3; a current volume of 2.5 then makes C
        // = -0.5 and, with lambda at 0, a positive step that inflates the mesh.
        const float deltaLambda = SolveVolumeConstraint(volume, pressure * data->restVolumes[i], gradients,
                                                        solver.invMasses, alphaTilde, lambda);
        for (int e = 0; e < gradients.Size(); ++e)
        {
            const int k = gradients.Particle(e);
            AccumulateCorrection(solver, k, (deltaLambda * solver.invMasses[k]) * gradients.Gradient(e));
        }
        lambda += deltaLambda;
    }
}

void RawVolumeConstraintBatch::ApplyConstraint(Group& group, int start, int count, float /*dt*/)
{
    ParticleArrays& solver = *group.particles;
    const float factor = group.parameters.SORFactor;
    const int end = std::min(start + count, static_cast<int>(data->particleGradients.size()));
    for (int i = start; i < end; ++i)
    {
        const VolumeGradientMap& gradients = data->particleGradients[static_cast<size_t>(i)];
        // Each particle has one entry however many triangles share it, so a constraint applies its
        // delta once.
        for (int e = 0; e < gradients.Size(); ++e)
            solver.ApplyPositionDelta(gradients.Particle(e), factor);
    }
}
} // namespace Quor
