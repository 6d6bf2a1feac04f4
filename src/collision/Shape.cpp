#include "collision/Shape.h"

#include "collision/PrimitiveShapes.h"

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
    default:
        // The mesh shapes (heightmap, triangle and edge meshes, distance
        // fields) have no class yet; like an unknown code they make no shape.
        return nullptr;
    }
}
} // namespace Quor
