// Exported functions of the mesh-based shapes. Heightmaps, triangle and edge
// meshes are made and updated through the generic shape functions; only the
// distance-field shape needs a call of its own, to attach its field.
#include "api/Boundary.h"
#include "api/ObjHandle.h"
#include "collision/DistanceFieldShape.h"
#include "fields/DistanceField.h"

#include <memory>

using namespace Quor;

extern "C"
{
    QUOR_API_ATTR void SetShapeDistanceField(QuorHandle* shape, QuorHandle* field)
    {
        // Attaching a field to a shape that cannot use it, or a box that holds
        // no field, would corrupt the shape or crash its next contact query:
        // such a call does nothing, as for NULL.
        Shape* s = ObjHandle<Shape>::Get(shape);
        if (!s || s->GetShapeType() != QuorShapeDistanceField)
            return;
        std::shared_ptr<DistanceField> f = ObjHandle<DistanceField>::Shared(field);
        if (!f)
            return;
        // Copying and assigning a shared reference cannot throw.
        static_cast<DistanceFieldShape*>(s)->distanceField = std::move(f);
    }
}
