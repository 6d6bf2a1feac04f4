#include "collision/HeightmapShape.h"

#include "collision/ShapeContact.h"
#include "math/MathUtils.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace Quor
{
namespace
{
// The cells [first, last] of `cells` cells that the interval [lo, hi] (in
// cell units) reaches, each end truncated toward zero as a cell coordinate.
// The ends are clamped before the conversion, which cannot represent every
// float; in range this is exactly the truncation. False when none is reached
// (or the interval is not a number, as for a heightmap of zero extent).
bool CellRange(float lo, float hi, int cells, int& first, int& last)
{
    if (!(lo <= hi))
        return false;
    const float limit = static_cast<float>(cells);
    first = std::max(static_cast<int>(std::clamp(lo, -1.0f, limit)), 0);
    last = std::min(static_cast<int>(std::clamp(hi, -1.0f, limit)), cells - 1);
    return first <= last;
}
} // namespace

void HeightmapShape::FromAdaptor(const ShapeAdaptor& adaptor)
{
    size = Vector3(adaptor.size[0], adaptor.size[1], adaptor.size[2]);
    heights = static_cast<const float*>(adaptor.data.pointer);
    resolutionU = adaptor.resolution;
    resolutionV = adaptor.resolution;
    triangleBased = adaptor.heightmapFlag != 0;
}

int HeightmapShape::GetSampleIndex(int u, int v) const
{
    return std::clamp(v, 0, resolutionV - 1) * resolutionU + std::clamp(u, 0, resolutionU - 1);
}

float HeightmapShape::SampleHeight(int u, int v) const
{
    return size.y() * heights[GetSampleIndex(u, v)];
}

Vector4 HeightmapShape::GetInterpolatedHeightAndNormal(const Eigen::Vector2f& uv, float& outHeight) const
{
    const float fu = static_cast<float>(resolutionU - 1) * uv.x();
    const float fv = static_cast<float>(resolutionV - 1) * uv.y();
    const float cu = std::floor(fu), cv = std::floor(fv);
    const int iu = static_cast<int>(cu), iv = static_cast<int>(cv);
    const float tu = fu - cu, tv = fv - cv;
    const float h00 = SampleHeight(iu, iv);
    const float h10 = SampleHeight(iu + 1, iv);
    const float h01 = SampleHeight(iu, iv + 1);
    const float h11 = SampleHeight(iu + 1, iv + 1);
    outHeight = (h11 * tu + h01 * (1.0f - tu)) * tv + (h10 * tu + h00 * (1.0f - tu)) * (1.0f - tv);

    // (0, h01 - h00, sz) x (sx, h10 - h00, 0) over the spacing of the samples
    // themselves: the slope of the surface is the rise between neighbouring
    // samples over the distance between them, size / (resolution - 1).
    const float sx = size.x() / static_cast<float>(resolutionU - 1);
    const float sz = size.z() / static_cast<float>(resolutionV - 1);
    const Vector4 n(-sz * (h10 - h00), sx * sz, -sx * (h01 - h00), 0.0f);
    const float length = n.norm();
    return length > 0.0f ? Vector4(n / length) : Vector4(0.0f, 1.0f, 0.0f, 0.0f);
}

Contact HeightmapShape::GenerateContactWithTriangle(int particleIndex, const Collider& collider,
                                                    const Vector4& a, const Vector4& b, const Vector4& c,
                                                    const Vector4& x) const
{
    Contact contact(particleIndex, collider.id);
    contact.point = NearestPointOnTri(a, b, c, x);
    contact.normal = x - contact.point;
    contact.distance = contact.normal.norm();
    return contact;
}

void HeightmapShape::GenerateContactsForCell(int u, int v, const Collider& collider, const Vector4& x,
                                             AlignedVector<MeshQueryScratch::Candidate>& out) const
{
    const float cw = size.x() / static_cast<float>(resolutionU - 1);
    const float cl = size.z() / static_cast<float>(resolutionV - 1);
    const auto corner = [&](int cu, int cv)
    { return Vector4(cw * static_cast<float>(cu), SampleHeight(cu, cv), cl * static_cast<float>(cv), 0.0f); };
    const Vector4 p00 = corner(u, v), p10 = corner(u + 1, v), p01 = corner(u, v + 1),
                  p11 = corner(u + 1, v + 1);
    const int32_t i00 = GetSampleIndex(u, v), i10 = GetSampleIndex(u + 1, v), i01 = GetSampleIndex(u, v + 1),
                  i11 = GetSampleIndex(u + 1, v + 1);
    const struct
    {
        const Vector4 *a, *b, *c;
        int32_t ia, ib, ic;
    } triangles[2] = {{&p01, &p11, &p00, i01, i11, i00}, {&p00, &p11, &p10, i00, i11, i10}};
    for (const auto& t : triangles)
    {
        const Contact c = GenerateContactWithTriangle(0, collider, *t.a, *t.b, *t.c, x);
        // A centre on the triangle has no direction to be pushed along.
        if (c.distance > FLT_EPSILON)
            out.push_back({c.point,
                           c.normal / c.distance,
                           c.distance,
                           {t.ia, t.ib, t.ic},
                           3,
                           ClosestFeature(*t.a, *t.b, *t.c, c.point)});
    }
}

void HeightmapShape::CalculateContacts(const Collider& collider, const Transform& transform,
                                       const Vector4& position, const Vector4& /*velocity*/,
                                       const Quaternion& orientation, const Vector4& radii, int particleIndex,
                                       float /*dt*/, ColliderRefs& colliders, ContactList& contacts) const
{
    if (!heights || resolutionU < 2 || resolutionV < 2)
        return;
    Vector4 x = position;
    transform.InverseTransformPointUnscaled(x);
    x.w() = 0.0f;

    if (!triangleBased)
    {
        const float u = x.x() / size.x(), v = x.z() / size.z();
        // Written so that NaN (a zero extent) is outside too.
        if (!(u >= 0.0f && u <= 1.0f && v >= 0.0f && v <= 1.0f))
            return;
        float h;
        const Vector4 n = GetInterpolatedHeightAndNormal(Eigen::Vector2f(u, v), h);
        Vector4 point = x;
        point.y() = h;
        AppendShapeContact(collider, transform, point, n, x.y() - h, orientation, radii, particleIndex,
                           colliders, contacts);
        return;
    }

    const float cw = size.x() / static_cast<float>(resolutionU - 1);
    const float cl = size.z() / static_cast<float>(resolutionV - 1);
    const float r = radii.x();
    int uLow, uHigh, vLow, vHigh;
    if (!CellRange((x.x() - r) / cw, (x.x() + r) / cw, resolutionU - 1, uLow, uHigh) ||
        !CellRange((x.z() - r) / cl, (x.z() + r) / cl, resolutionV - 1, vLow, vHigh))
        return;
    // The cells' triangles as candidates first: a triangle whose closest
    // point is on an edge or corner shared with a closer triangle adds no
    // contact (see IsCoveredByACloserPrimitive), as for triangle meshes.
    AlignedVector<MeshQueryScratch::Candidate>& candidates = MeshQueryScratch::ForThisThread().candidates;
    candidates.clear();
    for (int u = uLow; u <= uHigh; ++u)
        for (int v = vLow; v <= vHigh; ++v)
            GenerateContactsForCell(u, v, collider, x, candidates);
    for (const MeshQueryScratch::Candidate& c : candidates)
        if (!IsCoveredByACloserPrimitive(c, candidates))
            AppendShapeContact(collider, transform, c.closest, c.normal, c.distance, orientation, radii,
                               particleIndex, colliders, contacts);
}
} // namespace Quor
