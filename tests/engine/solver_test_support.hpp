#pragma once
// Small elements and helpers shared by the network and solver tests: a source with a
// current variable, an admittance, a constant-power load, a reference, an isolated
// bus, and a log capture on spdlog's default logger.
#include "models/network/electrical_network.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
  void compute_currents(bool ad) override {
    if (ad)
      ports[0].ad_current = complex_zero<ADScalar>();
    else
      ports[0].current = Complex(0, 0);
  }
  void backward_step() override { ports[0].current = Complex(0, 0); }
};

/// n ports, no current.
class Bus : public ElementImpl<Bus> {
 public:
  explicit Bus(int n, const Complex* potentials = nullptr) : ElementImpl(n, potentials) {}
  void compute_currents(bool ad) override {
    for (Port& port : ports) {
      if (ad)
        port.ad_current = complex_zero<ADScalar>();
      else
        port.current = Complex(0, 0);
    }
  }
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
