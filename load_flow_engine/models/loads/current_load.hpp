#pragma once
// Constant-current loads: J_i = (I_i * U_i) / |U_i|, the magnitude of I_i at the angle
// of I_i measured from that of U_i.
#include "models/loads/load.hpp"

template <class T>
class AbstractCurrentLoad : public PhaseLoad<T> {
 public:
  /// n ports; reads one current per phase (star) or branch (delta) from `currents`,
  /// an array of `count` items.
  AbstractCurrentLoad(int n, const Complex* currents, int count)
      : PhaseLoad<T>(n, currents, count, "currents") {}

  const std::vector<BoundComplex>& currents() const { return this->values_; }
  void update_currents(const Complex* values, int count) {
    this->update_values(values, count, "currents");
  }

  template <class R>
  std::complex<R> phase_current(int i, const std::complex<R>& u) const {
    const std::complex<R> product = value_of<R>(this->values_[i]) * u;
    const R m = magnitude(u);
    return {product.real() / m, product.imag() / m};
  }
};

class CurrentLoad final : public AbstractCurrentLoad<CurrentLoad> {
 public:
  static constexpr bool delta = false;
  using AbstractCurrentLoad::AbstractCurrentLoad;
};

class DeltaCurrentLoad final : public AbstractCurrentLoad<DeltaCurrentLoad> {
 public:
  static constexpr bool delta = true;
  using AbstractCurrentLoad::AbstractCurrentLoad;
};
