/*
 * Turns relative wind into an immediate velocity change for each particle a constraint names. The
 * batch loop reads a particle's state and coefficients, passes them to a free function that
 * touches no solver state, and adds the result only when that function returns true.
 */
#include "constraints/RawAerodynamicConstraintBatch.h"

#include "core/Assert.h"

#include <algorithm>
#include <cmath>

namespace Quor
{
bool AerodynamicVelocityChange(const Vector4& velocity, const Vector4& wind, const Vector4& normal,
                               float invMass, float area, float drag, float lift, float dt, Vector4& change)
{
    // Negated comparisons, here and for the speed below, make a NaN skip as well.
    if (!(invMass > 0.0f))
        return false;
    const Vector3 r = (velocity - wind).head<3>();
    const float speedSquared = r.squaredNorm();
    if (!(speedSquared >= float_epsilon * float_epsilon))
        return false;

    const Vector3 u = r / std::sqrt(speedSquared);
    Vector3 n = normal.head<3>();
    // A cloth face meets the wind from either side; the side facing the flow counts.
    if (n.dot(u) < 0.0f)
        n = -n;
    const float cosTheta = n.dot(u);
    const float factor = std::min(speedSquared * 0.5f * area * invMass * dt, max_aerodynamic_factor);

    // Equals cosTheta * u - n for unit u: with u = (1, 0, 0) and n = (0.6, 0.8, 0) it is (0, -0.8,
    // 0), normalised to (0, -1, 0). When n is parallel to u it is zero and stays so, leaving drag
    // alone.
    Vector3 l = n.cross(u).cross(u);
    const float lSquared = l.squaredNorm();
    if (lSquared > 0.0f)
        l /= std::sqrt(lSquared);

    change.head<3>() = (lift * l - drag * u) * (cosTheta * factor);
    change.w() = 0.0f;
    return true;
}

void RawAerodynamicConstraintBatch::EvaluateConstraint(Group& group, int start, int count, float dt)
{
    ParticleArrays& solver = *group.particles;
    QUOR_ASSERT(count <= 0 || (solver.velocities && solver.winds && solver.normals && solver.invMasses),
                "aerodynamic constraints need velocities, winds, normals and inverse masses bound");
    for (int i = start; i < start + count; ++i)
    {
        const int k = data->particleIndices[i];
        QUOR_ASSERT(k >= 0 && k < solver.capacity,
                    "aerodynamic particle index out of range (must be below capacity)");
        const float* coefficients = data->aerodynamicCoefficients + 3 * i;
        // A skipped constraint (fixed particle, no relative wind) leaves its
        // particle untouched, and the loop goes on with the next one.
        Vector4 change;
        // The sum is written back at once, so a particle listed twice has its second change
        // computed from the already updated velocity.
        if (AerodynamicVelocityChange(solver.velocities[k], solver.winds[k], solver.normals[k],
                                      solver.invMasses[k], coefficients[0], coefficients[1], coefficients[2],
                                      dt, change))
            solver.velocities[k] += change;
    }
}
} // namespace Quor
