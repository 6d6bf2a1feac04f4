#pragma once
// The smoothing kernels of the fluid density solve (Mueller et al. 2003,
// "Particle-based fluid simulation for interactive applications"; Macklin and
// Mueller 2013, "Position based fluids"): poly6 for densities, the derivative
// of the spiky kernel for the density gradient, whose magnitude does not
// vanish as two particles approach each other (the poly6 gradient does, and
// lets particles clump).
#include <algorithm>

namespace Quor
{
// The normalisations make each kernel integrate to one over its support (a
// disc of radius h in 2D, a ball in 3D). The spiky norms are those of the
// kernel's radial derivative, hence negative.
constexpr float kPoly6Norm3D = 1.5666814f;  // 315 / (64 pi)
constexpr float kPoly6Norm2D = 1.2732395f;  // 4 / pi
constexpr float kSpikyNorm3D = -14.323944f; // -3 * 15 / pi
constexpr float kSpikyNorm2D = -9.549296f;  // -3 * 10 / pi

// poly6: norm (h^2 - r^2)^3 / h^9 in 3D, / h^8 in 2D; 0 from r = h on.
struct SphPoly6Kernel
{
    float norm = kPoly6Norm3D;
    bool is2D = false;

    float W(float r, float h) const
    {
        const float rc = std::min(r, h);
        const float d = h * h - rc * rc;
        const float h2 = h * h;
        const float h4 = h2 * h2;
        const float h8 = h4 * h4;
        return norm * d * d * d / (is2D ? h8 : h8 * h);
    }
};

// Radial derivative of the spiky kernel: norm (h - r)^2 / h^6 in 3D, / h^5 in
// 2D; a gradient magnitude (negative: the kernel falls with distance), 0 from
// r = h on.
struct SphSpikyKernel
{
    float norm = kSpikyNorm3D;
    bool is2D = false;

    float W(float r, float h) const
    {
        const float d = h - std::min(r, h);
        const float h2 = h * h;
        const float h5 = h2 * h2 * h;
        return norm * d * d / (is2D ? h5 : h5 * h);
    }
};
} // namespace Quor
