#pragma once
// Complex magnitude and division on the tape, and the small overload set that
// lets an element law be written once over the scalar (double or ADScalar).
// The taped forms never compare or branch on values: a recorded tape stays valid
// for every later value of the variables and parameters.
#include "models/core/ad.hpp"

/// |z| recorded as two products, one sum and one square root (0 at z = 0).
inline ADScalar complex_abs(const ADComplex& z) {
  return CppAD::sqrt(z.real() * z.real() + z.imag() * z.imag());
}

/// x / b for a real constant x: w = conj(b) / |b|^2, then x * w. NaN parts at b = 0.
inline ADComplex complex_divide(double x, const ADComplex& b) {
  const ADScalar d = b.real() * b.real() + b.imag() * b.imag();
  const ADScalar wr = b.real() / d;
  const ADScalar wi = -b.imag() / d;
  return {x * wr, x * wi};
}

/// a / b: the reciprocal of b by the real form, then the complex product a * w.
inline ADComplex complex_divide(const ADComplex& a, const ADComplex& b) {
  const ADComplex w = complex_divide(1.0, b);
  return {a.real() * w.real() - a.imag() * w.imag(), a.imag() * w.real() + a.real() * w.imag()};
}

// Numeric forms: the standard library's complex arithmetic.
inline double magnitude(const Complex& z) { return std::abs(z); }
inline Complex divide(const Complex& a, const Complex& b) { return a / b; }
inline Complex divide(double x, const Complex& b) { return x / b; }

// Taped forms.
inline ADScalar magnitude(const ADComplex& z) { return complex_abs(z); }
inline ADComplex divide(const ADComplex& a, const ADComplex& b) { return complex_divide(a, b); }
inline ADComplex divide(double x, const ADComplex& b) { return complex_divide(x, b); }

/// The complex zero of scalar R: 0.0 or the AD constant 0 (both parts).
template <class R>
inline std::complex<R> complex_zero() {
  return std::complex<R>(R(0.0), R(0.0));
}
