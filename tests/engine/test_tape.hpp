#pragma once
// Test support: a two-port admittance element and a small recorder that lays out,
// binds and tapes a circuit's residuals the way the network does (node potentials,
// then element variables; element parameters as dynamic parameters; every element's AD
// port currents, then each non-reference node's balance, then each element's equations).
#include "models/core/element.hpp"

#include <gtest/gtest.h>

#include <set>

namespace circuit {

/// Draws y * (V0 - V1) at port 0 and its opposite at port 1.
class Admittance : public ElementImpl<Admittance> {
 public:
  explicit Admittance(Complex y) : ElementImpl(2), y(y) {}
  void compute_currents(bool ad) override {
    if (ad)
      law<ADScalar>();
    else
      law<double>();
  }
  Complex y;

 private:
  template <class R>
  void law() {
    const std::complex<R> current =
        std::complex<R>(R(y.real()), R(y.imag())) * (potential_of<R>(ports[0]) - potential_of<R>(ports[1]));
    current_of<R>(ports[0]) = current;
    current_of<R>(ports[1]) = -current;
  }
};

/// Expects an element that has no variables, parameters or equations and whose ports
/// carry zero current in both forms and after a backward step.
inline void expect_draws_nothing(Element& e) {
  auto scramble = [&] {
    for (Port& p : e.ports) {
      p.current = Complex(9, 9);
      p.ad_current = ADComplex(9.0, 9.0);
    }
  };
  scramble();
  e.compute_currents(false);
  e.compute_currents(true);
  for (const Port& p : e.ports) {
    EXPECT_EQ(p.current, Complex(0, 0));
    EXPECT_TRUE(CppAD::Constant(p.ad_current.real()) && CppAD::Constant(p.ad_current.imag()));
    EXPECT_EQ(CppAD::Value(p.ad_current.real()), 0.0);
    EXPECT_EQ(CppAD::Value(p.ad_current.imag()), 0.0);
  }
  scramble();
  e.backward_step();
  for (const Port& p : e.ports) EXPECT_EQ(p.current, Complex(0, 0));
  std::vector<double> values;
  e.push_variables(values);
  e.push_parameters(values);
  EXPECT_TRUE(values.empty());
  ADVector residuals(0);
  int index = 0;
  e.push_equations(residuals, index);
  EXPECT_EQ(index, 0);
}

/// Expects push_equations and bind_variables of an element with `entries` of each to
/// reject vectors one entry short before writing or binding anything (`first` is the
/// element's first variable).
inline void expect_short_vectors_rejected(Element& e, int entries, const BoundComplex& first) {
  ADVector residuals = ADVector::Constant(entries - 1, ADScalar(7.0));
  int index = 0;
  EXPECT_THROW(e.push_equations(residuals, index), std::out_of_range);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(CppAD::Value(residuals[0]), 7.0);
  Eigen::VectorXd x = Eigen::VectorXd::Zero(entries - 1);
  EXPECT_THROW(e.bind_variables(x.cast<ADScalar>(), x, index), std::out_of_range);
  EXPECT_EQ(index, 0);
  EXPECT_FALSE(first.bound());
}

/// The taped residuals of a list of joined elements. The elements stay bound to
/// `variables` and `parameters`: set a quantity with set_value to place the solution.
class TapedCircuit {
 public:
  explicit TapedCircuit(std::vector<Element*> list) : elements(std::move(list)) {
    std::set<const Connection*> seen;
    int nb_ports = 0;
    for (Element* e : elements)
      for (Port& p : e->ports) {
        ++nb_ports;
        if (seen.insert(p.connection.get()).second) nodes.push_back(p.connection);
      }
    std::vector<double> x0, p0;
    for (auto& node : nodes) node->push_variables(x0);
    for (Element* e : elements) {
      e->push_variables(x0);
      e->push_parameters(p0);
    }
    variables = Eigen::Map<Eigen::VectorXd>(x0.data(), Eigen::Index(x0.size()));
    parameters = Eigen::Map<Eigen::VectorXd>(p0.data(), Eigen::Index(p0.size()));
    ADVector ax = variables.cast<ADScalar>(), ap = parameters.cast<ADScalar>();
    CppAD::Independent(ax, ap);
    try {
      const BindingScope scope(alive_);
      int ix = 0, ip = 0;
      for (auto& node : nodes) node->bind_variables(ax, variables, ix);
      for (Element* e : elements) {
        e->bind_variables(ax, variables, ix);
        e->bind_parameters(ap, parameters, ip);
      }
      for (Element* e : elements) e->compute_currents(true);
      ADVector ay(x0.size() + 2 * nb_ports);
      int index = 0;
      for (auto& node : nodes) node->push_equations(ay, index);
      for (Element* e : elements) e->push_equations(ay, index);
      nb_equations = index;
      for (Element* e : elements)
        for (Port& p : e->ports) {
          ay[index++] = p.ad_current.real();
          ay[index++] = p.ad_current.imag();
        }
      tape_.Dependent(ax, ay);
    } catch (...) {
      *alive_ = false;
      ADScalar::abort_recording();
      throw;
    }
  }
  ~TapedCircuit() { *alive_ = false; }
  TapedCircuit(const TapedCircuit&) = delete;
  TapedCircuit& operator=(const TapedCircuit&) = delete;

  /// The residuals at the present variables and parameters.
  Eigen::VectorXd residuals() { return evaluate().head(variables.size()); }

  /// Expects zero residuals, and numeric port currents equal to the taped ones.
  void expect_solution(double tolerance = 1e-9) {
    ASSERT_EQ(nb_equations, variables.size()) << "as many equations as variables";
    const Eigen::VectorXd y = evaluate();
    for (Eigen::Index i = 0; i < variables.size(); ++i) EXPECT_NEAR(y[i], 0.0, tolerance) << "residual " << i;
    Eigen::Index at = variables.size();
    for (Element* e : elements) {
      e->compute_currents(false);
      for (const Port& p : e->ports) {
        EXPECT_NEAR(p.current.real(), y[at++], 1e-12);
        EXPECT_NEAR(p.current.imag(), y[at++], 1e-12);
      }
    }
  }

  /// The rank of the residuals' Jacobian at the present variables.
  Eigen::Index jacobian_rank() {
    tape_.new_dynamic(parameters);
    const Eigen::VectorXd all = tape_.Jacobian(variables);
    const Eigen::Index n = variables.size();
    using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    const RowMajor jacobian = Eigen::Map<const RowMajor>(all.data(), all.size() / n, n).topRows(n);
    return Eigen::FullPivLU<RowMajor>(jacobian).rank();
  }

  std::vector<Element*> elements;
  std::vector<std::shared_ptr<Connection>> nodes;
  Eigen::VectorXd variables, parameters;
  Eigen::Index nb_equations = 0;

 private:
  Eigen::VectorXd evaluate() {
    tape_.new_dynamic(parameters);
    return tape_.Forward(0, variables);
  }
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  CppAD::ADFun<double> tape_;
};

}  // namespace circuit
