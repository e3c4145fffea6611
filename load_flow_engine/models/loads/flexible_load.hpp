#pragma once
// Flexible loads: power loads whose drawn power is what each phase's flexible
// parameter makes of its theoretical power at the present voltage magnitude.
#include "models/loads/flexible_parameter.hpp"
#include "models/loads/load.hpp"

/// Rejects a parameter list shorter than `needed` or holding a null pointer.
std::vector<FlexibleParameter*> checked_parameters(std::vector<FlexibleParameter*> parameters,
                                                   int needed);

template <class T>
class AbstractFlexibleLoad : public PhaseLoad<T> {
 public:
  /// n ports; one theoretical power per phase (star) or branch (delta) read from
  /// `powers`, an array of `count` items; `parameters` (taken over) gives each phase's
  /// flexible parameter, which the load uses but does not own.
  AbstractFlexibleLoad(int n, const Complex* powers, int count,
                       std::vector<FlexibleParameter*> parameters)
      : PhaseLoad<T>(n, powers, count, "powers"),
        parameters(checked_parameters(std::move(parameters), this->nb_phases())) {}

  /// The flexible parameter of each phase or branch; not owned, possibly shared.
  std::vector<FlexibleParameter*> parameters;

  /// The theoretical powers; dynamic parameters of the tape.
  const std::vector<BoundComplex>& powers() const { return this->values_; }
  void update_powers(const Complex* values, int count) {
    this->update_values(values, count, "powers");
  }

  /// The power each phase or branch draws at its present voltage, into powers[0 .. count).
  virtual void get_powers(Complex* powers, int size) const {
    check_array(powers, size, this->nb_phases(), "powers");
    for (int i = 0; i < this->nb_phases(); ++i)
      powers[i] = phase_power<double>(i, magnitude(this->template phase_voltage<double>(i)));
  }

  template <class R>
  std::complex<R> phase_current(int i, const std::complex<R>& u) const {
    return std::conj(divide(phase_power<R>(i, magnitude(u)), u));
  }

 private:
  template <class R>
  std::complex<R> phase_power(int i, const R& u) const {
    return parameters[i]->compute_power(u, value_of<R>(this->values_[i]));
  }
};

class FlexibleLoad final : public AbstractFlexibleLoad<FlexibleLoad> {
 public:
  static constexpr bool delta = false;
  using AbstractFlexibleLoad::AbstractFlexibleLoad;
};

class DeltaFlexibleLoad final : public AbstractFlexibleLoad<DeltaFlexibleLoad> {
 public:
  static constexpr bool delta = true;
  using AbstractFlexibleLoad::AbstractFlexibleLoad;
};
