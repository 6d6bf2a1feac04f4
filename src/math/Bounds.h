#pragma once
// Placeholder until the geometry types land.
#include "math/MathTypes.h"
namespace Quor { struct Bounds { EIGEN_MAKE_ALIGNED_OPERATOR_NEW Vector4 min = Vector4(FLT_MAX,FLT_MAX,FLT_MAX,0), max = Vector4(-FLT_MAX,-FLT_MAX,-FLT_MAX,0); }; }
