#pragma once
// Shared helpers of the load tests: setting node potentials, reading port currents,
// and a plain CppAD tape of an element's currents as a function of its node potentials
// and its dynamic parameters, all bound the way a solver binds them.
#include <gtest/gtest.h>

#include "models/core/element.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

inline const double kPi = std::acos(-1.0);

inline Complex polar_deg(double magnitude, double degrees) {
  return std::polar(magnitude, degrees * kPi / 180.0);
}

/// Port k of `e` takes potentials[k] (ports beyond the list keep theirs).
inline void set_potentials(Element& e, const std::vector<Complex>& potentials) {
  if (potentials.size() > e.ports.size()) throw std::logic_error("more potentials than ports");
  for (std::size_t k = 0; k < potentials.size(); ++k)
    e.ports[k].connection->potential.set_value(potentials[k]);
}

inline std::vector<Complex> port_currents(const Element& e) {
  std::vector<Complex> out;
  for (const Port& p : e.ports) out.push_back(p.current);
  return out;
}

inline Complex sum_of(const std::vector<Complex>& values) {
  Complex sum(0.0, 0.0);
  for (const Complex& v : values) sum += v;
  return sum;
}

/// |a - b| within `rel` of the larger magnitude (or of 1 near zero).
inline void expect_close(Complex a, Complex b, double rel = 1e-12) {
  const double scale = std::max({1.0, std::abs(a), std::abs(b)});
  EXPECT_LE(std::abs(a - b), rel * scale) << a << " vs " << b;
}

/// Dynamic parameters held outside the element (the flexible parameters of a load).
struct ExtraParameters {
  std::function<void(std::vector<double>&)> push;
  std::function<void(const ADVector&, Eigen::VectorXd&, int&)> bind;
};

/// The currents of `element` recorded on a tape whose independent variables are the
/// potentials of the element's non-reference nodes, then the element's dynamic
/// parameters, then the `extra` ones (each bound as a solver binds them).
class TapedElement {
 public:
  explicit TapedElement(Element& element, std::vector<ExtraParameters> extra = {})
      : element_(element), alive_(std::make_shared<bool>(true)) {
    std::vector<Connection*> nodes;
    for (Port& p : element.ports)
      if (std::find(nodes.begin(), nodes.end(), p.connection.get()) == nodes.end())
        nodes.push_back(p.connection.get());
    std::vector<double> start;
    for (Connection* c : nodes) c->push_variables(start);
    element.push_parameters(start);
    for (const ExtraParameters& e : extra) e.push(start);

    values = Eigen::Map<Eigen::VectorXd>(start.data(), static_cast<Eigen::Index>(start.size()));
    ADVector x(values.size());
    for (Eigen::Index k = 0; k < x.size(); ++k) x[k] = values[k];
    CppAD::Independent(x);
    try {
      BindingScope scope(alive_);
      int index = 0;
      for (Connection* c : nodes) c->bind_variables(x, values, index);
      element.bind_parameters(x, values, index);
      for (const ExtraParameters& e : extra) e.bind(x, values, index);
      element.compute_currents(true);
    } catch (...) {
      ADScalar::abort_recording();
      *alive_ = false;  // the values die with this unfinished object
      throw;
    }
    ADVector y(2 * element.nb_ports());
    for (int k = 0; k < element.nb_ports(); ++k) {
      y[2 * k] = element.ports[k].ad_current.real();
      y[2 * k + 1] = element.ports[k].ad_current.imag();
    }
    fun.Dependent(x, y);
  }
  ~TapedElement() { *alive_ = false; }

  /// The point of evaluation: bound potentials and parameters read these entries.
  Eigen::VectorXd values;
  CppAD::ADFun<double> fun;

  std::vector<double> taped_currents() {
    return fun.Forward(0, std::vector<double>(values.data(), values.data() + values.size()));
  }
  std::vector<double> numeric_currents() {
    element_.compute_currents(false);
    std::vector<double> out;
    for (const Port& p : element_.ports) {
      out.push_back(p.current.real());
      out.push_back(p.current.imag());
    }
    return out;
  }

  /// The taped law equals the numeric law at the present point, and the tape's Jacobian
  /// equals a central finite difference of the numeric law.
  void expect_matches_numeric(double rel = 1e-7) {
    const std::vector<double> taped = taped_currents(), numeric = numeric_currents();
    ASSERT_EQ(taped.size(), numeric.size());
    for (std::size_t i = 0; i < taped.size(); ++i)
      EXPECT_NEAR(taped[i], numeric[i], 1e-12 * std::max(1.0, std::abs(numeric[i]))) << "current " << i;

    const std::vector<double> x(values.data(), values.data() + values.size());
    const std::vector<double> jac = fun.Jacobian(x);
    const std::size_t n = x.size();
    for (std::size_t j = 0; j < n; ++j) {
      const double h = 1e-6 * std::max(1.0, std::abs(x[j]));
      values[j] = x[j] + h;
      const std::vector<double> up = numeric_currents();
      values[j] = x[j] - h;
      const std::vector<double> down = numeric_currents();
      values[j] = x[j];
      for (std::size_t i = 0; i < up.size(); ++i) {
        const double fd = (up[i] - down[i]) / (2 * h);
        EXPECT_NEAR(jac[i * n + j], fd, rel * std::max(1.0, std::abs(fd)))
            << "d current " << i << " / d x " << j;
      }
    }
    numeric_currents();
  }

 private:
  Element& element_;
  std::shared_ptr<bool> alive_;
};
