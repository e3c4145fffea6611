#pragma once
// The scalar and container types every engine file uses. Include this header
// before any other Eigen header: CppAD's Eigen support must come first.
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
