// The smoothing kernels of the density solve: their closed forms in 2D and 3D,
// their support, and the normalisations that make each integrate to one.
#include "particles/SphKernels.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Quor;

namespace
{
constexpr double kPi = 3.14159265358979323846;

SphPoly6Kernel Poly6(bool planar)
{
    SphPoly6Kernel k;
    k.norm = planar ? kPoly6Norm2D : kPoly6Norm3D;
    k.is2D = planar;
    return k;
}

SphSpikyKernel Spiky(bool planar)
{
    SphSpikyKernel k;
    k.norm = planar ? kSpikyNorm2D : kSpikyNorm3D;
    k.is2D = planar;
    return k;
}

// Composite Simpson rule of f over [0, h].
template <typename F> double Integrate(F f, double h, int intervals = 4000)
{
    const double step = h / intervals;
    double sum = f(0.0) + f(h);
    for (int i = 1; i < intervals; ++i)
        sum += (i % 2 ? 4.0 : 2.0) * f(i * step);
    return sum * step / 3.0;
}
} // namespace

TEST(SphKernelsTest, NormsAreTheClosedFormConstants)
{
    EXPECT_NEAR(kPoly6Norm3D, 315.0 / (64.0 * kPi), 1e-6);
    EXPECT_NEAR(kPoly6Norm2D, 4.0 / kPi, 1e-6);
    EXPECT_NEAR(kSpikyNorm3D, -45.0 / kPi, 1e-5);
    EXPECT_NEAR(kSpikyNorm2D, -30.0 / kPi, 1e-5);
    // At the centre of a unit support the kernels are their norms.
    EXPECT_FLOAT_EQ(Poly6(false).W(0, 1), kPoly6Norm3D);
    EXPECT_FLOAT_EQ(Poly6(true).W(0, 1), kPoly6Norm2D);
    EXPECT_FLOAT_EQ(Spiky(false).W(0, 1), kSpikyNorm3D);
    EXPECT_FLOAT_EQ(Spiky(true).W(0, 1), kSpikyNorm2D);
}

TEST(SphKernelsTest, MatchClosedFormsInsideTheSupport)
{
    // Supports other than 1 catch a wrong power of h; the 2D forms have one
    // power fewer than the 3D ones.
    struct Case
    {
        double r, h;
    };
    const Case cases[] = {{0.0, 0.5}, {0.1, 0.5}, {0.3, 2.0}, {1.7, 2.0}, {0.05, 0.1}, {2.9, 3.0}};
    for (bool planar : {false, true})
        for (const Case& c : cases)
        {
            const double h = c.h, r = c.r;
            const double poly6 = planar ? 4.0 / kPi * std::pow(h * h - r * r, 3) / std::pow(h, 8)
                                        : 315.0 / (64.0 * kPi) * std::pow(h * h - r * r, 3) / std::pow(h, 9);
            const double spiky = planar ? -30.0 / kPi * (h - r) * (h - r) / std::pow(h, 5)
                                        : -45.0 / kPi * (h - r) * (h - r) / std::pow(h, 6);
            const float rf = static_cast<float>(r), hf = static_cast<float>(h);
            EXPECT_NEAR(Poly6(planar).W(rf, hf), poly6, 1e-5 * std::abs(poly6) + 1e-7)
                << "2D " << planar << " r " << r << " h " << h;
            EXPECT_NEAR(Spiky(planar).W(rf, hf), spiky, 1e-5 * std::abs(spiky) + 1e-7)
                << "2D " << planar << " r " << r << " h " << h;
        }
}

TEST(SphKernelsTest, VanishFromTheEdgeOfTheSupportOn)
{
    for (bool planar : {false, true})
        for (float h : {0.1f, 1.0f, 3.0f})
            for (float f : {1.0f, 1.0001f, 1.5f, 10.0f})
            {
                EXPECT_EQ(Poly6(planar).W(f * h, h), 0.0f) << planar << " " << h << " " << f;
                EXPECT_EQ(Spiky(planar).W(f * h, h), 0.0f) << planar << " " << h << " " << f;
            }
}

TEST(SphKernelsTest, IntegrateToOneOverTheirSupport)
{
    for (bool planar : {false, true})
        for (double h : {0.25, 1.0, 2.5})
        {
            const SphPoly6Kernel poly6 = Poly6(planar);
            const SphSpikyKernel spiky = Spiky(planar);
            // The area of the circle, or the surface of the sphere, of radius r.
            const auto shell = [planar](double r) { return planar ? 2.0 * kPi * r : 4.0 * kPi * r * r; };
            const double poly6Mass = Integrate(
                [&](double r) { return shell(r) * poly6.W(static_cast<float>(r), static_cast<float>(h)); },
                h);
            // The spiky kernel itself is K(r) = -integral of W from r to h (it
            // is 0 at h); by parts, its integral over the support is that of
            // -W times the disc's area (2D) or the ball's volume (3D) within r.
            const auto inner = [planar](double r)
            { return planar ? kPi * r * r : 4.0 / 3.0 * kPi * r * r * r; };
            const double spikyMass = Integrate(
                [&](double r) { return -inner(r) * spiky.W(static_cast<float>(r), static_cast<float>(h)); },
                h);
            EXPECT_NEAR(poly6Mass, 1.0, 1e-3) << "2D " << planar << " h " << h;
            EXPECT_NEAR(spikyMass, 1.0, 1e-3) << "2D " << planar << " h " << h;
        }
}
