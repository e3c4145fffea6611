#pragma once
// Constant-admittance loads: J_i = y_i * U_i.
#include "models/loads/load.hpp"

template <class T>
class AbstractAdmittanceLoad : public PhaseLoad<T> {
 public:
  /// n ports; reads one admittance per phase (star) or branch (delta) from `admittances`,
  /// an array of `count` items.
  AbstractAdmittanceLoad(int n, const Complex* admittances, int count)
      : PhaseLoad<T>(n, admittances, count, "admittances") {}

  const std::vector<BoundComplex>& admittances() const { return this->values_; }
  void update_admittances(const Complex* values, int count) {
    this->update_values(values, count, "admittances");
  }

  template <class R>
  std::complex<R> phase_current(int i, const std::complex<R>& u) const {
    return value_of<R>(this->values_[i]) * u;
  }
};

class AdmittanceLoad final : public AbstractAdmittanceLoad<AdmittanceLoad> {
 public:
  static constexpr bool delta = false;
  using AbstractAdmittanceLoad::AbstractAdmittanceLoad;
};

class DeltaAdmittanceLoad final : public AbstractAdmittanceLoad<DeltaAdmittanceLoad> {
 public:
  static constexpr bool delta = true;
  using AbstractAdmittanceLoad::AbstractAdmittanceLoad;
};
