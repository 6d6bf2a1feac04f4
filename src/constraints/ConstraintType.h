#pragma once

namespace Quor
{
// Index of a solver's constraint group and the code of a batch kind. The solver
// creates its groups in exactly this order.
enum ConstraintType : int
{
    Tether = 0,
    Volume = 1,
    Chain = 2,
    Bend = 3,
    Distance = 4,
    ShapeMatching = 5,
    BendTwist = 6,
    StretchShear = 7,
    Pin = 8,
    ParticleCollision = 9,
    Density = 10,
    Collision = 11,
    Skin = 12,
    Aerodynamic = 13,
    Stitch = 14,
    ParticleFriction = 15,
    Friction = 16,
    ConstraintTypeCount = 17
};
} // namespace Quor
