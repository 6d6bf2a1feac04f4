#pragma once
// A terrain given by a square grid of height samples that the host owns and
// keeps alive. The surface spans [0, size.x] x [0, size.z] in the collider's
// local xz plane, with heights up to size.y along local y; the transform's
// scale does not apply (size alone gives the dimensions).
#include "collision/Shape.h"
#include "collision/ShapeContact.h"
#include "math/MathTypes.h"

#include <cstdint>

namespace Quor
{
class HeightmapShape final : public Shape
{
public:
    int GetShapeType() const override { return QuorShapeHeightmap; }
    // Interpolated mode: one contact with the bilinear surface for a particle
    // above the footprint, whatever the distance; none outside it. Triangle
    // mode: one contact per triangle of the cells the particle's radius
    // reaches, none from a triangle the particle's centre lies on, nor from
    // one whose closest point is on an edge or corner it shares with a
    // strictly closer triangle (IsCoveredByACloserPrimitive). A
    // heightmap of fewer than 2 samples per side (or without samples) has no
    // cell and makes no contacts in either mode.
    void CalculateContacts(const Collider& collider, const Transform& transform, const Vector4& position,
                           const Vector4& velocity, const Quaternion& orientation, const Vector4& radii,
                           int particleIndex, float dt, ColliderRefs& colliders,
                           ContactList& contacts) const override;
    // size; heights = the data pointer (kept, not copied); both resolutions =
    // resolution; triangleBased = the heightmap flag byte.
    void FromAdaptor(const ShapeAdaptor& adaptor) override;

    // Row-major index of sample (u, v), each clamped to the border.
    int GetSampleIndex(int u, int v) const;
    // Scaled height of sample (u, v), clamped to the border.
    float SampleHeight(int u, int v) const;
    // Bilinear height at uv in [0, 1]^2 (written to outHeight), and the unit
    // normal of the cell's corner sample, from the slopes to its two
    // neighbours over the sample spacing.
    Vector4 GetInterpolatedHeightAndNormal(const Eigen::Vector2f& uv, float& outHeight) const;
    // Contact of local point x with triangle (a, b, c): point the closest
    // point, normal x - point (not normalised), distance its length.
    Contact GenerateContactWithTriangle(int particleIndex, const Collider& collider, const Vector4& a,
                                        const Vector4& b, const Vector4& c, const Vector4& x) const;

    Vector3 size = Vector3::Zero(); ///< extent along x, height scale along y, extent along z
    const float* heights = nullptr; ///< host-owned samples, resolutionU per row, resolutionV rows
    int32_t resolutionU = 0;        ///< samples along x
    int32_t resolutionV = 0;        ///< samples along z
    bool triangleBased = false;     ///< contacts from cell triangles instead of the interpolated surface

private:
    // The two triangles of cell (u, v) as contact candidates of local point x,
    // the first (P01, P11, P00) before the second (P00, P11, P10); none from
    // a triangle that x lies on.
    void GenerateContactsForCell(int u, int v, const Collider& collider, const Vector4& x,
                                 AlignedVector<MeshQueryScratch::Candidate>& out) const;
};
} // namespace Quor
