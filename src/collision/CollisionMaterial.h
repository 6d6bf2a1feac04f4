#pragma once

namespace Quor
{
// Per-particle collision material. Its fields arrive with the collider
// subsystem; the solver already keeps one shared slot per particle.
class CollisionMaterial
{
public:
    virtual ~CollisionMaterial() = default;
};
} // namespace Quor
