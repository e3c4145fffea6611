#pragma once
// The scalar and container types every engine file uses. Include this header
// before any other Eigen or CppAD header: CppAD's Eigen support must come first, and
// so must the choice of CppAD's checks below.
//
// The engine keeps NDEBUG undefined where it uses CppAD, for CppAD's NaN check and its
// reports of misuse (CPPAD_ASSERT_KNOWN, through the installed error handler). Without
// NDEBUG, CppAD would also check its own inner consistency (CPPAD_ASSERT_UNKNOWN) at
// every operator of every sweep over the tape; those checks guard against faults inside
// CppAD, not against anything a caller does, and are left out. The checked expression is
// still evaluated, since a few of them do work that CppAD relies on (they store a value
// and check where it went); the compiler drops those that only compare.
#include <cppad/core/cppad_assert.hpp>
#undef CPPAD_ASSERT_UNKNOWN
#define CPPAD_ASSERT_UNKNOWN(exp) \
  { static_cast<void>(exp); }

#include <cppad/example/cppad_eigen.hpp>
#include <cppad/cppad.hpp>

#include <Eigen/Dense>

#include <complex>
#include <type_traits>

using ADScalar = CppAD::AD<double>;
using Complex = std::complex<double>;
using ADComplex = std::complex<ADScalar>;

/// The solver's vector of AD numbers (variables or dynamic parameters, or residuals).
using ADVector = Eigen::Matrix<ADScalar, Eigen::Dynamic, 1>;

/// Complex vectors and matrices over a real scalar R (double or ADScalar).
template <class R>
using CVector = Eigen::Matrix<std::complex<R>, Eigen::Dynamic, 1>;
template <class R>
using CMatrix = Eigen::Matrix<std::complex<R>, Eigen::Dynamic, Eigen::Dynamic>;

using ComplexVector = CVector<double>;
using ComplexMatrix = CMatrix<double>;
using ADComplexVector = CVector<ADScalar>;
using ADComplexMatrix = CMatrix<ADScalar>;

/// True when a law is instantiated for the tape rather than for numbers.
template <class R>
inline constexpr bool is_ad_v = std::is_same_v<R, ADScalar>;
