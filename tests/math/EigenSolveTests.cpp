// Symmetric 3×3 eigen-decomposition, checked against its defining equation A·v = λ·v, against a
// double-precision reference (Eigen's SelfAdjointEigenSolver), and for the basis properties its
// callers rely on (largest first, orthonormal, right-handed).
#include "math/MathUtils.h"
#include "math/RandomGeometry.h"

#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>

namespace Quor
{
namespace
{
// The closed form computes φ from √(q³ − r²), a difference that cancels near a repeated root; its
// eigenvalue error there grows like √float_epsilon·‖A‖ (≈ 3.5e-4·‖A‖), observed up to 2e-4·‖A‖ on
// random inputs. Away from repeated roots it stays at a few float_epsilon.
const double kRepeatedRootTolerance = 4.0 * std::sqrt(double(float_epsilon)); // ≈ 1.4e-3, relative to ‖A‖
const double kSeparatedTolerance = 32.0 * double(float_epsilon); // ≈ 3.8e-6, relative to ‖A‖
// Orthonormality: products of unit vectors built in single precision; the short-remainder
// cut-off in EigenSolve bounds the skew to about 10·float_epsilon.
const double kBasisTolerance = 32.0 * double(float_epsilon);

struct Decomposition
{
    Vector3 values;
    Matrix3 vectors;
};

Decomposition Solve(const Matrix3& a)
{
    Decomposition d;
    EigenSolve(a, d.values, d.vectors);
    return d;
}

// Properties every output of EigenSolve must have, whatever the matrix.
void ExpectWellFormed(const Matrix3& a, const Decomposition& d, double valueTolerance)
{
    const Eigen::Matrix3d ad = a.cast<double>();
    const Eigen::Matrix3d v = d.vectors.cast<double>();
    const double norm = std::max(ad.norm(), 1e-30);

    EXPECT_GE(d.values.x(), d.values.y());
    EXPECT_GE(d.values.y(), d.values.z());
    EXPECT_LE((v.transpose() * v - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(), kBasisTolerance)
        << "columns not orthonormal:\n"
        << v;
    EXPECT_NEAR(v.determinant(), 1.0, kBasisTolerance) << "basis not right-handed";
    for (int k = 0; k < 3; ++k)
    {
        const double residual = (ad * v.col(k) - double(d.values[k]) * v.col(k)).norm() / norm;
        EXPECT_LE(residual, valueTolerance) << "A·v ≠ λ·v for column " << k << "\n" << a;
    }
}

TEST(EigenSolve, RandomSymmetricMatricesMatchDoublePrecisionReference)
{
    MathTest::RandomGeometry rng(11);
    for (int n = 0; n < 20000; ++n)
    {
        const Matrix3 a = rng.Symmetric();
        const Decomposition d = Solve(a);
        ExpectWellFormed(a, d, kRepeatedRootTolerance);

        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> reference(a.cast<double>());
        const double norm = a.cast<double>().norm();
        for (int k = 0; k < 3; ++k)
        {
            // The reference sorts ascending.
            const double expected = reference.eigenvalues()[2 - k];
            EXPECT_NEAR(d.values[k], expected, kRepeatedRootTolerance * norm);

            // An eigenvector is only defined up to sign, and only as well as its value is separated
            // from the others: perturbation theory bounds sin(angle) by the error over the gap.
            double gap = 1e30;
            for (int j = 0; j < 3; ++j)
                if (j != 2 - k)
                    gap = std::min(gap, std::fabs(expected - reference.eigenvalues()[j]));
            // The worst case seen over 2e5 random matrices is about 45·float_epsilon.
            const double sinAngle =
                reference.eigenvectors().col(2 - k).cross(d.vectors.col(k).cast<double>()).norm();
            EXPECT_LE(sinAngle * gap / norm, 128.0 * double(float_epsilon)) << a;
        }
    }
}

// Matrices Q·diag(λ)·Qᵀ with a chosen spectrum, at very different scales: repeated values must still
// give an orthonormal right-handed basis of eigenvectors.
TEST(EigenSolve, PrescribedSpectraIncludingRepeatedValues)
{
    struct Case
    {
        const char* name;
        Vector3 spectrum;
        double tolerance;
    };
    const Case cases[] = {
        {"distinct", {3.0f, 1.0f, -2.0f}, kSeparatedTolerance},
        {"positive semi-definite", {1.0f, 0.3f, 0.0f}, kSeparatedTolerance},
        {"upper pair", {2.0f, 2.0f, -1.0f}, kRepeatedRootTolerance},
        {"lower pair", {2.0f, -1.0f, -1.0f}, kRepeatedRootTolerance},
        {"nearly equal pair", {1.0f, 1.001f, -1.0f}, kRepeatedRootTolerance},
        {"rank one", {1.0f, 0.0f, 0.0f}, kRepeatedRootTolerance},
        {"isotropic", {1.5f, 1.5f, 1.5f}, kSeparatedTolerance},
    };
    MathTest::RandomGeometry rng(12);
    for (const Case& c : cases)
        for (float scale : {1e-3f, 1.0f, 1e3f})
        {
            SCOPED_TRACE(testing::Message() << c.name << " at scale " << scale);
            for (int n = 0; n < 2000; ++n)
            {
                const Matrix3 q = rng.Rotation().toRotationMatrix();
                Matrix3 a = q * (c.spectrum * scale).asDiagonal() * q.transpose();
                a = (0.5f * (a + a.transpose())).eval();
                const Decomposition d = Solve(a);
                ExpectWellFormed(a, d, c.tolerance);

                Vector3 sorted = c.spectrum * scale;
                std::sort(sorted.data(), sorted.data() + 3, std::greater<float>());
                const double norm = a.cast<double>().norm();
                for (int k = 0; k < 3; ++k)
                    EXPECT_NEAR(d.values[k], sorted[k], c.tolerance * norm + 1e-30);
                if (testing::Test::HasFailure())
                    return;
            }
        }
}

// An isotropic neighbourhood (a fluid particle inside a regular lattice) has a covariance equal to
// a multiple of the identity up to rounding. With eigenvalue estimates one ulp apart, EigenVector
// returns the same axis for two of them; the basis must still be complete.
TEST(EigenSolve, NearlyScalarMatrixStillGivesACompleteBasis)
{
    Matrix3 a = Matrix3::Identity() * 1.5f;
    a(1, 1) = a(2, 2) = 1.50000012f;
    a(1, 2) = a(2, 1) = -7.4505806e-09f;
    const Decomposition d = Solve(a);
    ExpectWellFormed(a, d, kSeparatedTolerance);
}

TEST(EigenSolve, DiagonalMatrixSortsValuesAndPermutesAxes)
{
    const Matrix3 a = Vector3(3.0f, 1.0f, 2.0f).asDiagonal();
    const Decomposition d = Solve(a);
    EXPECT_NEAR(d.values.x(), 3.0f, 1e-6f);
    EXPECT_NEAR(d.values.y(), 2.0f, 1e-6f);
    EXPECT_NEAR(d.values.z(), 1.0f, 1e-6f);
    // Largest first; the column signs follow from the cross-product construction and make the
    // basis right-handed.
    EXPECT_TRUE(d.vectors.col(0).isApprox(Vector3(1, 0, 0), 1e-6f)) << d.vectors;
    EXPECT_TRUE(d.vectors.col(1).isApprox(Vector3(0, 0, -1), 1e-6f)) << d.vectors;
    EXPECT_TRUE(d.vectors.col(2).isApprox(Vector3(0, 1, 0), 1e-6f)) << d.vectors;
}

TEST(EigenSolve, ZeroMatrixGivesZeroValuesAndABasis)
{
    EXPECT_EQ(EigenVector(Matrix3::Zero(), 0.0f), Vector3(1, 0, 0));
    const Decomposition d = Solve(Matrix3::Zero());
    EXPECT_EQ(d.values, Vector3::Zero());
    ExpectWellFormed(Matrix3::Zero(), d, kSeparatedTolerance);
}

// Covariances of tiny clouds: the cross products of the rows have squared lengths in the subnormal
// range, which must not cost the eigenvectors their unit length.
TEST(EigenSolve, TinyMatricesKeepUnitEigenvectors)
{
    MathTest::RandomGeometry rng(13);
    for (int n = 0; n < 500; ++n)
    {
        const Matrix3 q = rng.Rotation().toRotationMatrix();
        Matrix3 a = q * Vector3(3e-11f, 2e-11f, 1e-11f).asDiagonal() * q.transpose();
        a = (0.5f * (a + a.transpose())).eval();
        const Vector3 v = EigenVector(a, 0.0f);
        EXPECT_NEAR(v.norm(), 1.0f, 1e-6f);
        const Decomposition d = Solve(a);
        EXPECT_LE((d.vectors.transpose() * d.vectors - Matrix3::Identity()).cwiseAbs().maxCoeff(), 1e-5f);
    }
}

TEST(EigenValues, RoundingNeverBreaksTheOrder)
{
    // Near the ends of φ's range two of the three closed-form values meet; their order must hold.
    MathTest::RandomGeometry rng(14);
    for (int n = 0; n < 5000; ++n)
    {
        const Matrix3 q = rng.Rotation().toRotationMatrix();
        const float l = rng.Uniform(-2.0f, 2.0f);
        Matrix3 a = q * Vector3(l, l, rng.Uniform(-2.0f, 2.0f)).asDiagonal() * q.transpose();
        a = (0.5f * (a + a.transpose())).eval();
        const Vector3 v = EigenValues(a);
        EXPECT_GE(v.x(), v.y());
        EXPECT_GE(v.y(), v.z());
    }
}
} // namespace
} // namespace Quor
