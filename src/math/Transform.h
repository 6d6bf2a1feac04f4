#pragma once
// Placeholder until the geometry types land.
#include "math/MathTypes.h"
namespace Quor { struct Transform { EIGEN_MAKE_ALIGNED_OPERATOR_NEW Vector4 translation = Vector4::Zero(), scale = Vector4::Ones(); Quaternion rotation = Quaternion::Identity(); Matrix4 rotationMatrix = Matrix4::Identity(), inverseRotationMatrix = Matrix4::Identity(); }; }
