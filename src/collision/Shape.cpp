/*
 * Turns a shape type code into a default-constructed object of the matching concrete class,
 * returned through the base type; its dimensions are filled in afterwards by FromAdaptor.
 */
#include "collision/Shape.h"

#include "collision/DistanceFieldShape.h"
#include "collision/EdgeMeshShape.h"
#include "collision/HeightmapShape.h"
#include "collision/PrimitiveShapes.h"
#include "collision/TriangleMeshShape.h"

namespace Quor
{
std::shared_ptr<Shape> MakeShape(int type)
{
    switch (type)
    {
    case QuorShapeSphere:
        return std::make_shared<SphereShape>();
    case QuorShapeBox:
        return std::make_shared<BoxShape>();
    case QuorShapeCapsule:
        return std::make_shared<CapsuleShape>();
    case QuorShapeHeightmap:
        return std::make_shared<HeightmapShape>();
    case QuorShapeTriangleMesh:
        return std::make_shared<TriangleMeshShape>();
    case QuorShapeEdgeMesh:
        return std::make_shared<EdgeMeshShape>();
    case QuorShapeDistanceField:
        return std::make_shared<DistanceFieldShape>();
    // An unknown code raises no assert or exception here, so the caller must test the pointer
    // before calling through it.
    default:
        return nullptr;
    }
}
} // namespace Quor
