#pragma once
// A rigid pose with a non-uniform scale: local points map to the parent space
// as translation + R·(scale ⊙ p). The rotation's 4×4 matrix and its transpose
// are cached because shapes move every particle they test into local space and
// back; a quaternion rotation per particle would cost more than a 4×4 product.
#include "math/MathTypes.h"

namespace Quor
{
struct Transform
{
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    Vector4 translation;           ///< local origin in the parent space; fourth lane always 0
    Vector4 scale;                 ///< per-axis scale; fourth lane always 1
    Quaternion rotation;           ///< orientation (x, y, z, w); assumed unit length, never normalised here
    Matrix4 rotationMatrix;        ///< rotation in the upper-left 3×3 block, identity elsewhere
    Matrix4 inverseRotationMatrix; ///< transpose of rotationMatrix

    /// The identity transform.
    Transform()
        : translation(Vector4::Zero()), scale(Vector4::Ones()), rotation(Quaternion::Identity()),
          rotationMatrix(Matrix4::Identity()), inverseRotationMatrix(Matrix4::Identity())
    {
    }

    /// Copies the three values, then fixes the fourth lanes (translation 0, scale 1) so that the
    /// fourth lane of every vector passed through the transform is its own, and derives both
    /// matrices from the rotation.
    Transform(const Vector4& inTranslation, const Vector4& inScale, const Quaternion& inRotation)
        : translation(inTranslation), scale(inScale), rotation(inRotation)
    {
        translation.w() = 0.0f;
        scale.w() = 1.0f;
        rotationMatrix.setIdentity();
        rotationMatrix.topLeftCorner<3, 3>() = rotation.toRotationMatrix();
        inverseRotationMatrix = rotationMatrix.transpose();
    }

    Transform(const Transform&) = default;
    Transform(Transform&&) = default;
    Transform& operator=(const Transform&) = default;
    Transform& operator=(Transform&&) = default;

    /// v = translation + R·v
    void TransformPointUnscaled(Vector4& ioV) const { ioV = translation + rotationMatrix * ioV; }

    /// v = Rᵀ·(v − translation)
    void InverseTransformPointUnscaled(Vector4& ioV) const
    {
        ioV = inverseRotationMatrix * (ioV - translation);
    }

    /// v = R·v
    void TransformDirection(Vector4& ioV) const { ioV = rotationMatrix * ioV; }

    /// v = R·(scale ⊙ v)
    void TransformVector(Vector4& ioV) const { ioV = rotationMatrix * ioV.cwiseProduct(scale); }

    /// v = (Rᵀ·v) ⊘ scale
    void InverseTransformVector(Vector4& ioV) const
    {
        ioV = (inverseRotationMatrix * ioV).cwiseQuotient(scale);
    }

    /// v = (Rᵀ·(v − translation)) ⊘ scale
    void InverseTransformPoint(Vector4& ioV) const
    {
        ioV = (inverseRotationMatrix * (ioV - translation)).cwiseQuotient(scale);
    }

    /// The transform that undoes this one exactly when the scale is uniform. It is an ordinary
    /// scale-then-rotate transform, so with a non-uniform scale it is only approximate (the exact
    /// inverse would have to rotate before scaling).
    Transform Inverse() const;

    /// Blends towards `other`: translation and scale linearly, rotation by slerp, each with its own
    /// parameter (0 keeps this transform's value, 1 takes other's).
    Transform Interpolate(const Transform& other, float positionT, float scaleT, float rotationT) const;
};
} // namespace Quor
