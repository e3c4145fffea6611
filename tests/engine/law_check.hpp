#pragma once
// Test helpers for element laws: a plain CppAD tape of one element's currents and
// equations, a fixed-current element to load nodes with, and complex comparisons.
#include <gtest/gtest.h>

#include "models/core/element.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

/// An element whose port currents are whatever the test sets.
class FixedCurrents : public ElementImpl<FixedCurrents> {
 public:
  using ElementImpl::ElementImpl;
  void compute_currents(bool) override {}
};

/// Records `element`'s taped port currents (real, imaginary part per port) followed by
/// its own equations, with the distinct non-reference nodes of its ports, its own
/// variables and its parameters as the tape's independent variables, bound in that
/// order to `values`. The numeric law then reads the same `values`.
class LawTape {
 public:
  explicit LawTape(Element& element) : element_(element) {
    std::vector<double> start;
    for (Port& p : element.ports) {
      Connection* node = p.connection.get();
      if (node->reference || std::find(nodes_.begin(), nodes_.end(), node) != nodes_.end()) continue;
      nodes_.push_back(node);
      node->push_variables(start);
    }
    const std::size_t before = start.size();
    element.push_variables(start);
    nb_equations_ = static_cast<int>(start.size() - before);
    parameters_at_ = static_cast<int>(start.size());
    element.push_parameters(start);

    values = Eigen::Map<Eigen::VectorXd>(start.data(), static_cast<Eigen::Index>(start.size()));
    ADVector x = values.cast<ADScalar>();
    CppAD::Independent(x);
    int index = 0;
    for (Connection* node : nodes_) node->bind_variables(x, values, index);
    element.bind_variables(x, values, index);
    element.bind_parameters(x, values, index);
    EXPECT_EQ(index, values.size());
    element.compute_currents(true);
    ADVector y(2 * element.nb_ports() + nb_equations_);
    int k = 0;
    for (Port& p : element.ports) {
      y[k++] = p.ad_current.real();
      y[k++] = p.ad_current.imag();
    }
    element.push_equations(y, k);
    EXPECT_EQ(k, y.size());
    tape_.Dependent(x, y);
  }

  /// The taped outputs at the present values.
  std::vector<double> taped() { return tape_.Forward(0, point()); }

  /// The numeric port currents at `x` (flattened as the taped ones).
  std::vector<double> numeric(const std::vector<double>& x) {
    for (std::size_t i = 0; i < x.size(); ++i) values[static_cast<Eigen::Index>(i)] = x[i];
    element_.compute_currents(false);
    std::vector<double> out;
    for (const Port& p : element_.ports) {
      out.push_back(p.current.real());
      out.push_back(p.current.imag());
    }
    return out;
  }

  /// Checks that the taped currents equal the numeric ones at the present values and
  /// that the tape's Jacobian of the currents equals their central finite difference.
  void expect_law_and_jacobian(double tolerance = 1e-7) {
    const std::vector<double> x = point();
    const std::vector<double> ad = taped();
    const std::vector<double> num = numeric(x);
    for (std::size_t i = 0; i < num.size(); ++i) EXPECT_NEAR(ad[i], num[i], 1e-12 * (1 + std::abs(num[i]))) << i;

    const std::size_t n = x.size();
    const std::vector<double> jac = tape_.Jacobian(x);
    for (std::size_t j = 0; j < n; ++j) {
      const double h = 1e-6 * std::max(1.0, std::abs(x[j]));
      std::vector<double> xp = x, xm = x;
      xp[j] += h;
      xm[j] -= h;
      const std::vector<double> fp = numeric(xp), fm = numeric(xm);
      // Rounding of the largest current spoils a difference quotient by about eps * scale / h.
      double scale = 0;
      for (std::size_t i = 0; i < fp.size(); ++i) scale = std::max({scale, std::abs(fp[i]), std::abs(fm[i])});
      for (std::size_t i = 0; i < num.size(); ++i) {
        const double fd = (fp[i] - fm[i]) / (2 * h);
        const double rounding = 1e-15 * scale / h;
        EXPECT_NEAR(jac[i * n + j], fd, tolerance * (1 + std::abs(fd)) + rounding)
            << "output " << i << " input " << j;
      }
    }
    numeric(x);  // leave the values at the point
  }

  int nb_equations() const { return nb_equations_; }
  /// The element's parameters, as bound in `values`.
  std::vector<double> parameters() const { return {values.data() + parameters_at_, values.data() + values.size()}; }

  Eigen::VectorXd values;

 private:
  std::vector<double> point() const { return {values.data(), values.data() + values.size()}; }

  Element& element_;
  std::vector<Connection*> nodes_;
  int nb_equations_ = 0;
  int parameters_at_ = 0;
  CppAD::ADFun<double> tape_;
};

/// Sets the own potential of each port's node in order.
inline void set_potentials(Element& element, std::initializer_list<Complex> potentials) {
  int k = 0;
  for (const Complex& v : potentials) element.ports[k++].connection->potential.set_value(v);
}

inline void expect_complex_near(const Complex& actual, const Complex& expected, double tolerance = 1e-12) {
  EXPECT_NEAR(actual.real(), expected.real(), tolerance * (1 + std::abs(expected))) << actual << " vs " << expected;
  EXPECT_NEAR(actual.imag(), expected.imag(), tolerance * (1 + std::abs(expected))) << actual << " vs " << expected;
}

template <class A, class B>
void expect_matrix_near(const A& actual, const B& expected, double tolerance = 1e-12) {
  ASSERT_EQ(actual.rows(), expected.rows());
  ASSERT_EQ(actual.cols(), expected.cols());
  for (Eigen::Index i = 0; i < actual.rows(); ++i)
    for (Eigen::Index j = 0; j < actual.cols(); ++j)
      EXPECT_NEAR(std::abs(Complex(actual(i, j)) - Complex(expected(i, j))), 0.0, tolerance)
          << "entry (" << i << ", " << j << ")";
}

/// The port currents of an element, in port order.
inline std::vector<Complex> currents_of(const Element& element) {
  std::vector<Complex> out;
  for (const Port& p : element.ports) out.push_back(p.current);
  return out;
}
