// Exported functions: adaptive signed distance fields. A null box, and a box
// holding another kind of object, give nothing through ObjHandle, so such a
// call does nothing and returns what the header lists for NULL.
#include "api/Boundary.h"
#include "api/ObjHandle.h"
#include "core/Assert.h"
#include "fields/DistanceField.h"

#include <cfloat>
#include <memory>

using namespace Quor;

extern "C"
{
    QUOR_API_ATTR QuorHandle* CreateDistanceField(void)
    {
        return Guarded(nullptr,
                       []
                       {
                           return ObjHandle<DistanceField>::Create(std::allocate_shared<DistanceField>(
                               Eigen::aligned_allocator<DistanceField>()));
                       });
    }

    QUOR_API_ATTR void DestroyDistanceField(QuorHandle* field)
    {
        Guarded([&] { ReleaseHandle(field); });
    }

    QUOR_API_ATTR void StartBuildingDistanceField(QuorHandle* field, float maxError, int32_t maxDepth,
                                                  const float* vertices, const int32_t* triangles,
                                                  int32_t vertexCount, int32_t triangleCount)
    {
        if (DistanceField* f = ObjHandle<DistanceField>::Get(field))
            Guarded(
                [&]
                { f->StartBuilding(maxError, maxDepth, vertices, triangles, vertexCount, triangleCount); });
    }

    QUOR_API_ATTR bool ContinueBuildingDistanceField(QuorHandle* field)
    {
        DistanceField* f = ObjHandle<DistanceField>::Get(field);
        // A build that runs out of memory cannot go on; reporting it finished keeps a
        // host that loops until true from looping for ever.
        return f ? Guarded(true, [&] { return f->ContinueBuilding(); }) : true;
    }

    QUOR_API_ATTR int32_t GetDistanceFieldNodeCount(QuorHandle* field)
    {
        const DistanceField* f = ObjHandle<DistanceField>::Get(field);
        return f ? f->GetDistanceFieldNodeCount() : 0;
    }

    QUOR_API_ATTR void GetDistanceFieldNodes(QuorHandle* field, ::DFNode* nodes)
    {
        const DistanceField* f = ObjHandle<DistanceField>::Get(field);
        if (f && nodes)
            f->GetDistanceFieldNodes(reinterpret_cast<Quor::DFNode*>(nodes));
    }

    QUOR_API_ATTR void SetDistanceFieldNodes(QuorHandle* field, const ::DFNode* nodes, int32_t count)
    {
        DistanceField* f = ObjHandle<DistanceField>::Get(field);
        if (!f)
            return;
        Guarded(
            [&]
            {
                const char* fault =
                    f->SetDistanceFieldNodes(reinterpret_cast<const Quor::DFNode*>(nodes), count);
                QUOR_ASSERT(fault == nullptr, fault);
                (void)fault;
            });
    }

    QUOR_API_ATTR float SampleDistanceField(QuorHandle* field, float x, float y, float z)
    {
        const DistanceField* f = ObjHandle<DistanceField>::Get(field);
        return f ? f->Sample(Vector4(x, y, z, 0.0f)).w() : 0.0f;
    }
}
