// Exported skin-map functions. The handle is the map itself (a plain object, not a box); every
// function checks it for null and forwards. The coordinate records are three packed floats, the
// same layout the map reads and writes.
#include "quor/quor.h"

#include "api/Boundary.h"
#include "mesh/Mesh.h"
#include "mesh/TriangleSkinMap.h"

namespace
{
using Quor::TriangleSkinMap;

// The handle is the map's address under an opaque type. The cast verifies nothing, so only handles
// from CreateTriangleSkinMap may come here.
TriangleSkinMap* AsMap(QuorTriangleSkinMap* handle)
{
    return reinterpret_cast<TriangleSkinMap*>(handle);
}

// Views the records as one run of floats: record i starts at float 3 * i, so record 2 covers
// floats 6 to 8.
float* Floats(SkinCoordinates* records)
{
    return reinterpret_cast<float*>(records);
}

// Read-only counterpart, chosen by overload when SetSkinInfo passes its const records.
const float* Floats(const SkinCoordinates* records)
{
    return reinterpret_cast<const float*>(records);
}
} // namespace

extern "C"
{
    // The host owns the new map and must release it with DestroyTriangleSkinMap.
    QUOR_API_ATTR QuorTriangleSkinMap* CreateTriangleSkinMap(void)
    {
        return Quor::Guarded(nullptr,
                             [] { return reinterpret_cast<QuorTriangleSkinMap*>(new TriangleSkinMap()); });
    }

    // Deleting a null pointer does nothing, so no check is needed. The handle must not be used
    // afterwards.
    QUOR_API_ATTR void DestroyTriangleSkinMap(QuorTriangleSkinMap* map)
    {
        delete AsMap(map);
    }

    // Only the map is checked here; meshes and masks go on to the map as given, null ones
    // included.
    QUOR_API_ATTR void Bind(QuorTriangleSkinMap* map, QuorDeformableMesh* sourceMesh,
                            QuorDeformableMesh* targetMesh, const uint32_t* sourceMasks,
                            const uint32_t* targetMasks)
    {
        if (!map)
            return;
        Quor::Guarded(
            [&]
            {
                AsMap(map)->Bind(reinterpret_cast<const Quor::Mesh*>(sourceMesh),
                                 reinterpret_cast<const Quor::Mesh*>(targetMesh), sourceMasks, targetMasks);
            });
    }

    // Call this before GetSkinInfo to learn how many entries its buffers need.
    QUOR_API_ATTR int32_t GetSkinnedVertexCount(QuorTriangleSkinMap* map)
    {
        return map ? AsMap(map)->GetSkinnedVertexCount() : 0;
    }

    // The buffers belong to the host and come without a length, so the map must not be rebound or
    // refilled between the count query and this call.
    QUOR_API_ATTR void GetSkinInfo(QuorTriangleSkinMap* map, int32_t* vertices, int32_t* triangles,
                                   SkinCoordinates* positions, SkinCoordinates* normals,
                                   SkinCoordinates* tangents)
    {
        if (map)
            AsMap(map)->GetSkinInfo(vertices, triangles, Floats(positions), Floats(normals),
                                    Floats(tangents));
    }

    // A single count is passed for all five arrays, so each has to be filled to that same length.
    QUOR_API_ATTR void SetSkinInfo(QuorTriangleSkinMap* map, const int32_t* vertices,
                                   const int32_t* triangles, const SkinCoordinates* positions,
                                   const SkinCoordinates* normals, const SkinCoordinates* tangents,
                                   int32_t count)
    {
        if (!map)
            return;
        Quor::Guarded(
            [&]
            {
                AsMap(map)->SetSkinInfo(vertices, triangles, Floats(positions), Floats(normals),
                                        Floats(tangents), count);
            });
    }
}
