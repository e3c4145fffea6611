#pragma once
// Constant-power loads: J_i = conj(S_i / U_i).
#include "models/loads/load.hpp"

template <class T>
class AbstractPowerLoad : public PhaseLoad<T> {
 public:
  /// n ports; reads one power per phase (star) or branch (delta) from `powers`,
  /// an array of `count` items.
  AbstractPowerLoad(int n, const Complex* powers, int count)
      : PhaseLoad<T>(n, powers, count, "powers") {}

  const std::vector<BoundComplex>& powers() const { return this->values_; }
  void update_powers(const Complex* values, int count) {
    this->update_values(values, count, "powers");
  }

  template <class R>
  std::complex<R> phase_current(int i, const std::complex<R>& u) const {
    return std::conj(divide(value_of<R>(this->values_[i]), u));
  }
};

class PowerLoad final : public AbstractPowerLoad<PowerLoad> {
 public:
  static constexpr bool delta = false;
  using AbstractPowerLoad::AbstractPowerLoad;
};

class DeltaPowerLoad final : public AbstractPowerLoad<DeltaPowerLoad> {
 public:
  static constexpr bool delta = true;
  using AbstractPowerLoad::AbstractPowerLoad;
};
