#pragma once
// A single-phase voltage regulator between an input phase (port 0, neutral port 1) and
// an output phase (port 2, neutral port 3, joined to the input neutral). Its ratio is
// tap * e^(j phi), the tap being a solver variable that follows the output voltage
// through the characteristic 1 + u_range * tanh(alpha * (u_ref - |U2|) / u_ref).
#include "models/transformers/transformer_base.hpp"

#include <optional>

class SingleVoltageRegulator : public Branch {
 public:
  SingleVoltageRegulator(const Complex& z2, const Complex& ym, double u_ref, double u_range, double alpha,
                         double phi);

  void push_variables(std::vector<double>& values) override;
  void push_parameters(std::vector<double>& values) override;
  void bind_variables(const ADVector& ad_values, Eigen::VectorXd& values, int& index) override;
  void bind_parameters(const ADVector& ad_values, Eigen::VectorXd& values, int& index) override;
  void compute_currents(bool ad) override;
  void push_equations(ADVector& residuals, int& index) override;
  void backward_step() override;
  double forward_step() override;

  /// The tap the characteristic gives for the output voltage magnitude u_out.
  double compute_tap(double u_out) const;
  double get_tap() const { return tap.get_value(); }
  /// Sets z2, ym and u_ref, then re-initialises the tap and the output potential from
  /// the present input voltage (when it is not 0).
  void update_parameters(const Complex& z2, const Complex& ym, double u_ref);

  BoundComplex z2;
  BoundComplex ym;
  BoundReal u_ref;
  const double u_range;
  const double alpha;
  const double phi;
  BoundReal tap;

 private:
  template <class R>
  void currents();
  /// The ratio tap * (cos phi, sin phi).
  template <class R>
  std::complex<R> ratio(const R& tap_value) const;
  Complex input_voltage() const;
  /// When |U1| > 0, u_ref / |U1| clamped to [1 - u_range, 1 + u_range] (lower bound
  /// first); otherwise none.
  std::optional<double> initial_tap() const;
};
