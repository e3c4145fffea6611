#pragma once
// Helpers shared by the engine tests:
//   - complex comparisons, node potentials and port currents;
//   - ElementTape: one element's port currents (and equations) recorded on a plain CppAD
//     tape, checked against its numeric law and a central finite difference;
//   - TapedCircuit: the residuals of a small network recorded through ElectricalNetwork,
//     to check hand-computed solutions;
//   - in namespace test_support (their names clash with the engine's classes): stand-in
//     elements for network and solver tests, and a capture of the default logger.
#include <gtest/gtest.h>

#include "models/network/electrical_network.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

// ---- Values and comparisons ----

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

/// Each value turned and scaled by a random amount of about `spread` (a fixed-seed draw
/// keeps a well-conditioned set of potentials well conditioned).
inline std::vector<Complex> perturbed(std::vector<Complex> values, std::mt19937& rng, double spread = 0.1) {
  std::uniform_real_distribution<double> draw(-spread, spread);
  for (Complex& v : values) v *= std::polar(1.0 + draw(rng), draw(rng));
  return values;
}

/// Writes complex values into a vector of doubles from entry `at` on (real, imaginary part).
inline void set_entries(Eigen::VectorXd& values, Eigen::Index at, const std::vector<Complex>& z) {
  for (const Complex& v : z) {
    values[at++] = v.real();
    values[at++] = v.imag();
  }
}

/// The numeric port currents of an element, in port order.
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

inline bool is_finite(const Complex& z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

/// Each part within `tolerance` times (1 + |expected|).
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

// ---- Elements and element checks ----

/// An element whose port currents are whatever the test sets.
class FixedCurrents : public ElementImpl<FixedCurrents> {
 public:
  using ElementImpl::ElementImpl;
  void compute_currents(bool) override {}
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

// ---- One element on a tape ----

/// Dynamic parameters held outside the element (the flexible parameters of a load).
struct ExtraParameters {
  std::function<void(std::vector<double>&)> push;
  std::function<void(const ADVector&, Eigen::VectorXd&, int&)> bind;
};

/// Records an element's taped port currents (real, imaginary part per port) followed by
/// its own equations. The tape's independent variables are the potentials of the
/// element's distinct non-reference nodes, its own variables, its parameters and then the
/// `extra` parameters, bound in that order to `values` as a solver binds them: the
/// numeric law reads the same `values`.
class ElementTape {
  // First: shared with the values bound to it, which may outlive this object.
  std::shared_ptr<Eigen::VectorXd> storage_ = std::make_shared<Eigen::VectorXd>();

 public:
  explicit ElementTape(Element& element, std::vector<ExtraParameters> extra = {})
      : values(*storage_), element_(element) {
    std::vector<Connection*> nodes;
    std::vector<double> start;
    for (Port& p : element.ports) {
      Connection* node = p.connection.get();
      if (std::find(nodes.begin(), nodes.end(), node) != nodes.end()) continue;
      nodes.push_back(node);
      node->push_variables(start);  // nothing for the reference node
    }
    const std::size_t before = start.size();
    element.push_variables(start);
    nb_equations_ = static_cast<int>(start.size() - before);
    parameters_at_ = static_cast<int>(start.size());
    element.push_parameters(start);
    parameters_end_ = static_cast<int>(start.size());
    for (const ExtraParameters& e : extra) e.push(start);

    values = Eigen::Map<Eigen::VectorXd>(start.data(), static_cast<Eigen::Index>(start.size()));
    ADVector x = values.cast<ADScalar>();
    CppAD::Independent(x);
    ADVector y(2 * element.nb_ports() + nb_equations_);
    try {
      BindingScope scope(storage_);
      int index = 0;
      for (Connection* node : nodes) node->bind_variables(x, values, index);
      element.bind_variables(x, values, index);
      element.bind_parameters(x, values, index);
      for (const ExtraParameters& e : extra) e.bind(x, values, index);
      EXPECT_EQ(index, values.size());
      element.compute_currents(true);
      int k = 0;
      for (Port& p : element.ports) {
        y[k++] = p.ad_current.real();
        y[k++] = p.ad_current.imag();
      }
      element.push_equations(y, k);
      EXPECT_EQ(k, y.size());
    } catch (...) {
      ADScalar::abort_recording();
      throw;
    }
    fun.Dependent(x, y);
  }
  ElementTape(const ElementTape&) = delete;
  ElementTape& operator=(const ElementTape&) = delete;

  /// The taped outputs (currents, then equations) at the present values.
  std::vector<double> taped() { return fun.Forward(0, point()); }

  /// The numeric port currents at the present values (flattened as the taped ones).
  std::vector<double> numeric_currents() {
    element_.compute_currents(false);
    std::vector<double> out;
    for (const Port& p : element_.ports) {
      out.push_back(p.current.real());
      out.push_back(p.current.imag());
    }
    return out;
  }

  /// The taped currents equal the numeric ones at the present values, and the tape's
  /// Jacobian of the currents equals their central finite difference.
  void expect_matches_numeric(double tolerance = 1e-7) {
    const std::vector<double> x = point();
    const std::vector<double> ad = taped();
    const std::vector<double> num = numeric_currents();
    for (std::size_t i = 0; i < num.size(); ++i)
      EXPECT_NEAR(ad[i], num[i], 1e-12 * (1 + std::abs(num[i]))) << "current " << i;

    const std::size_t n = x.size();
    const std::vector<double> jac = fun.Jacobian(x);
    for (std::size_t j = 0; j < n; ++j) {
      const double h = 1e-6 * std::max(1.0, std::abs(x[j]));
      values[j] = x[j] + h;
      const std::vector<double> up = numeric_currents();
      values[j] = x[j] - h;
      const std::vector<double> down = numeric_currents();
      values[j] = x[j];
      // Rounding of the largest current spoils a difference quotient by about eps * scale / h.
      double scale = 0;
      for (std::size_t i = 0; i < up.size(); ++i) scale = std::max({scale, std::abs(up[i]), std::abs(down[i])});
      for (std::size_t i = 0; i < num.size(); ++i) {
        const double fd = (up[i] - down[i]) / (2 * h);
        EXPECT_NEAR(jac[i * n + j], fd, tolerance * (1 + std::abs(fd)) + 1e-15 * scale / h)
            << "d current " << i << " / d x " << j;
      }
    }
    numeric_currents();  // leave the currents at the point
  }

  int nb_equations() const { return nb_equations_; }
  /// The element's own parameters, as bound in `values`.
  std::vector<double> parameters() const {
    return {values.data() + parameters_at_, values.data() + parameters_end_};
  }

  /// The point of evaluation: bound potentials, variables and parameters read these entries.
  Eigen::VectorXd& values;
  CppAD::ADFun<double> fun;

 private:
  std::vector<double> point() const { return {values.data(), values.data() + values.size()}; }

  Element& element_;
  int nb_equations_ = 0;
  int parameters_at_ = 0;
  int parameters_end_ = 0;
};

// ---- A small network on a tape ----

/// The residuals of a network of joined elements, recorded by ElectricalNetwork on a
/// plain CppAD tape, followed by every element's taped port currents. The network stays
/// bound to `variables` and `parameters`: place a solution with set_value.
class TapedCircuit {
  // First: shared with the values bound to it, which may outlive this object.
  std::shared_ptr<std::pair<Eigen::VectorXd, Eigen::VectorXd>> storage_ =
      std::make_shared<std::pair<Eigen::VectorXd, Eigen::VectorXd>>();

 public:
  explicit TapedCircuit(std::vector<Element*> elements)
      : network(std::move(elements)), variables(storage_->first), parameters(storage_->second) {
    const auto [x0, p0] = network.initial_values();
    variables = Eigen::Map<const Eigen::VectorXd>(x0.data(), Eigen::Index(x0.size()));
    parameters = Eigen::Map<const Eigen::VectorXd>(p0.data(), Eigen::Index(p0.size()));
    ADVector ax = variables.cast<ADScalar>(), ap = parameters.cast<ADScalar>();
    CppAD::Independent(ax, ap);
    try {
      {
        BindingScope scope(storage_);
        network.bind_values(ax, variables, ap, parameters);
      }
      // A residual that no equation writes stays NaN, so a system that is not square fails.
      ADVector residuals = ADVector::Constant(variables.size(), ADScalar(std::numeric_limits<double>::quiet_NaN()));
      network.build_residuals(residuals);
      Eigen::Index nb_outputs = residuals.size();
      for (const Element* e : network.elements) nb_outputs += 2 * e->nb_ports();
      ADVector ay(nb_outputs);
      ay.head(residuals.size()) = residuals;
      Eigen::Index at = residuals.size();
      for (Element* e : network.elements)
        for (Port& p : e->ports) {
          ay[at++] = p.ad_current.real();
          ay[at++] = p.ad_current.imag();
        }
      tape_.Dependent(ax, ay);
      tape_.check_for_nan(false);
    } catch (...) {
      ADScalar::abort_recording();
      throw;
    }
  }
  TapedCircuit(const TapedCircuit&) = delete;
  TapedCircuit& operator=(const TapedCircuit&) = delete;

  /// The residuals at the present variables and parameters.
  Eigen::VectorXd residuals() { return evaluate().head(variables.size()); }

  /// Expects zero residuals, and numeric port currents (ElectricalNetwork::compute_currents)
  /// equal to the taped ones.
  void expect_solution(double tolerance = 1e-9) {
    const Eigen::VectorXd y = evaluate();
    for (Eigen::Index i = 0; i < variables.size(); ++i) EXPECT_NEAR(y[i], 0.0, tolerance) << "residual " << i;
    network.compute_currents();
    Eigen::Index at = variables.size();
    for (Element* e : network.elements)
      for (const Port& p : e->ports) {
        EXPECT_NEAR(p.current.real(), y[at++], 1e-12);
        EXPECT_NEAR(p.current.imag(), y[at++], 1e-12);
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

  ElectricalNetwork network;
  Eigen::VectorXd& variables;
  Eigen::VectorXd& parameters;

 private:
  Eigen::VectorXd evaluate() {
    tape_.new_dynamic(parameters);
    return tape_.Forward(0, variables);
  }
  CppAD::ADFun<double> tape_;
};

// ---- Stand-ins for network and solver tests, and a log capture ----

namespace test_support {

/// A symmetric n x n matrix, row by row: `self` on the diagonal, `mutual` elsewhere
/// (a line of n conductors).
inline std::vector<Complex> symmetric_matrix(int n, Complex self, Complex mutual) {
  std::vector<Complex> m(static_cast<std::size_t>(n) * n, mutual);
  for (int k = 0; k < n; ++k) m[static_cast<std::size_t>(k) * (n + 1)] = self;
  return m;
}

/// Fixed voltage u between port 0 and port 1; its current (a variable) enters at port 0.
class Source : public ElementImpl<Source> {
 public:
  explicit Source(Complex u, const Complex* potentials = nullptr)
      : ElementImpl(2, potentials), voltage(u) {}
  void push_variables(std::vector<double>& values) override { current.push(values); }
  void push_parameters(std::vector<double>& values) override { voltage.push(values); }
  void bind_variables(const ADVector& ad, Eigen::VectorXd& values, int& index) override {
    current.bind(ad, values, index);
  }
  void bind_parameters(const ADVector& ad, Eigen::VectorXd& values, int& index) override {
    voltage.bind(ad, values, index);
  }
  void compute_currents(bool ad) override { ad ? law<ADScalar>() : law<double>(); }
  void push_equations(ADVector& residuals, int& index) override {
    push_complex_equation(residuals, index,
                          ports[0].get_ad_potential() - ports[1].get_ad_potential() - voltage.ad_value);
  }
  BoundComplex voltage;
  BoundComplex current;

 private:
  template <class R>
  void law() {
    const std::complex<R> i = value_of<R>(current);
    current_of<R>(ports[0]) = i;
    current_of<R>(ports[1]) = -i;
  }
};

/// Two-port element whose current entering port 0 is f(y, v0 - v1), leaving at port 1.
template <class Law>
class TwoPort : public ElementImpl<TwoPort<Law>> {
 public:
  explicit TwoPort(Complex y, const Complex* potentials = nullptr)
      : ElementImpl<TwoPort<Law>>(2, potentials), parameter(y) {}
  void push_parameters(std::vector<double>& values) override { parameter.push(values); }
  void bind_parameters(const ADVector& ad, Eigen::VectorXd& values, int& index) override {
    parameter.bind(ad, values, index);
  }
  void compute_currents(bool ad) override { ad ? law<ADScalar>() : law<double>(); }
  void backward_step() override { law<double>(); }
  BoundComplex parameter;

 private:
  template <class R>
  void law() {
    auto& p = this->ports;
    const std::complex<R> i =
        Law::current(value_of<R>(parameter), potential_of<R>(p[0]) - potential_of<R>(p[1]));
    current_of<R>(p[0]) = i;
    current_of<R>(p[1]) = -i;
  }
};

struct AdmittanceLaw {
  template <class C>
  static C current(const C& y, const C& v) { return y * v; }
};
struct PowerLaw {
  template <class C>
  static C current(const C& s, const C& v) { return std::conj(divide(s, v)); }
};
using Admittance = TwoPort<AdmittanceLaw>;
using PowerLoad = TwoPort<PowerLaw>;

/// Marks its node as the potential reference.
class Reference : public ElementImpl<Reference> {
 public:
  Reference() : ElementImpl(1) { ports[0].connection->reference = true; }
  void compute_currents(bool ad) override { draw_no_current(*this, ad); }
  void backward_step() override { draw_no_current(*this, false); }
};

/// n ports, no current.
class Bus : public ElementImpl<Bus> {
 public:
  explicit Bus(int n, const Complex* potentials = nullptr) : ElementImpl(n, potentials) {}
  void compute_currents(bool ad) override { draw_no_current(*this, ad); }
};

/// u between node a (source port 0) and the reference; y1 from a to b; a load from b to
/// the reference, an admittance y2 or a constant power s. Elements: source, y1, load, ref.
/// Flat start: both nodes start at u.
template <class Load>
struct Feeder {
  Feeder(Complex u, Complex y1, Complex load_parameter)
      : flat{u, u}, source(u, flat), line(y1, flat), load(load_parameter) {
    source.connect(line, {{0, 0}});
    line.connect(load, {{1, 0}});
    source.connect(reference, {{1, 0}});
    load.connect(reference, {{1, 0}});
  }
  ElectricalNetwork network() { return ElectricalNetwork({&source, &line, &load, &reference}); }
  Complex flat[2];
  Source source;
  Admittance line;
  Load load;
  Reference reference;
  // Variables: node a (2), node b (2), the source current (2).
  static constexpr int kVariables = 6;
};
using Divider = Feeder<Admittance>;
using PowerFeeder = Feeder<PowerLoad>;

/// Returns the scripted forward errors in turn (the last one again and again) and
/// records the order of its steps in a shared log.
class Scripted : public ElementImpl<Scripted> {
 public:
  Scripted(std::string name, std::vector<double> errors, std::vector<std::string>* log)
      : ElementImpl(1), name_(std::move(name)), errors_(std::move(errors)), log_(log) {}
  void compute_currents(bool) override {}
  void backward_step() override { log_->push_back("b:" + name_); }
  double forward_step() override {
    log_->push_back("f:" + name_);
    const double e = errors_.empty() ? 0.0 : errors_.front();
    if (errors_.size() > 1) errors_.erase(errors_.begin());
    return e;
  }

 private:
  std::string name_;
  std::vector<double> errors_;
  std::vector<std::string>* log_;
};

/// Records every message of the default logger while alive, then restores the logger.
class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace)
      : previous_(spdlog::default_logger()), sink_(std::make_shared<Sink>()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(level);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// The messages logged at the given level.
  std::vector<std::string> at(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const auto& [l, text] : sink_->messages)
      if (l == level) out.push_back(text);
    return out;
  }
  std::size_t count() const { return sink_->messages.size(); }
  void clear() { sink_->messages.clear(); }

  /// Removes the files that CppAD's NaN check wrote and named in the reports logged so
  /// far; returns how many reports named one.
  int remove_nan_files() const {
    int named = 0;
    for (const auto& [l, text] : sink_->messages) {
      const std::string key = "file_name = ";
      const auto at = text.find(key);
      if (at == std::string::npos) continue;
      const auto end = text.find('\n', at);
      std::remove(text.substr(at + key.size(), end - at - key.size()).c_str());
      ++named;
    }
    return named;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<std::pair<spdlog::level::level_enum, std::string>> messages;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      messages.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
  };
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace test_support
