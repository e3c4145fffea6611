#pragma once
// The load bases. A load has ports and a law from port potentials to port currents,
// and no variables or equations of its own; its law values are dynamic parameters.
//
// Star loads: ports 0 .. n-2 are the phases, port n-1 the neutral; phase i sees
// U_i = V(i) - V(n-1). Delta loads: branch i runs from port i to port (i+1) mod n
// and sees U_i = V(i) - V((i+1) mod n).
#include "models/core/element.hpp"
#include "models/core/sweep_state.hpp"

#include <vector>

class LoadBase : public Element {
 public:
  /// Writes the load's inner currents, one per phase or branch, into `currents` (room
  /// for `size` items): star loads copy the last computed currents of every port but the
  /// neutral; delta loads compute their branch currents afresh from the present potentials.
  virtual void get_inner_currents(Complex* currents, int size) const;

 protected:
  /// n >= 1 ports, each on a node of its own at potential 0.
  explicit LoadBase(int n);
};

/// The family root: compute_currents and backward_step run T's law, written once
/// over the scalar as `template <class R> void law()`.
template <class T>
class Load : public LoadBase {
 public:
  void compute_currents(bool ad) override {
    if (ad)
      self().template law<ADScalar>();
    else
      self().template law<double>();
  }
  void backward_step() override { self().template law<double>(); }

 protected:
  using LoadBase::LoadBase;

 private:
  T& self() { return static_cast<T&>(*this); }
};

// ---- Helpers shared by the loads ----

/// Rejects an array that cannot hold `needed` items (too small, or null when needed).
void check_array(const void* data, int count, int needed, const char* what);

/// The branch currents of a numeric delta law: one vector per thread, reused by every
/// delta load, so that the law allocates nothing once it has grown to the largest load.
std::vector<Complex>& numeric_branches();

/// One unbound value per item of values[0 .. needed), after checking the array.
std::vector<BoundComplex> read_bound_values(const Complex* values, int count, int needed,
                                            const char* what);

/// A load whose law gives each phase (star) or branch (delta) its current from its
/// own voltage and its own bound value: J_i = T::phase_current<R>(i, U_i).
/// T says its connection by `static constexpr bool delta`.
template <class T>
class PhaseLoad : public Load<T> {
 public:
  /// n - 1 phases for a star load, n branches for a delta load.
  int nb_phases() const { return T::delta ? this->nb_ports() : this->nb_ports() - 1; }

  void push_parameters(std::vector<double>& values) override { push_bound_values(values_, values); }
  void bind_parameters(const ADVector& ad_values, Eigen::VectorXd& values, int& index) override {
    bind_bound_values(values_, ad_values, values, index);
  }

  void get_inner_currents(Complex* currents, int size) const override {
    if (!T::delta) return LoadBase::get_inner_currents(currents, size);
    check_array(currents, size, nb_phases(), "inner currents");
    for (int i = 0; i < nb_phases(); ++i) currents[i] = branch_current<double>(i);
  }

  /// The law on the load's own ports.
  template <class R>
  void law() {
    law_on<R>(own_ports<R>(*this));
  }

  void backward_step() final { law<double>(); }
  /// Sets no potential.
  double forward_step() final { return 0.0; }

  // On the flat state of a network's sweeps (see SweepStep).
  static constexpr SweepSteps kSweepSteps{SweepStep::backward_step_on, SweepStep::prefetch_step_data,
                                          SweepStep::prefetch_step_targets};
  void backward_step_on(SweepState& state, int first) { law_on<double>(SlotPorts{state, first}); }
  // A numeric read of a bound value reads its pointer and flag, its first bytes, and then
  // the solver's entries they point to: two stages, the second asked for once the first
  // has arrived. The entries of consecutive loads lie far apart in the solver's vector.
  void prefetch_step_data(bool) const {
    for (const BoundComplex& value : values_) __builtin_prefetch(&value);
  }
  void prefetch_step_targets() const {
    for (const BoundComplex& value : values_) __builtin_prefetch(value.solver_entries());
  }

  /// Star: each phase port takes J_i as soon as it is computed, then the neutral minus
  /// their sum. Delta: every J_i first, then port j takes J_j - J_(j-1).
  template <class R, class Ports>
  void law_on(const Ports& ports) {
    if constexpr (!T::delta) {
      star_law<R>(ports);
    } else if constexpr (is_ad_v<R>) {
      std::vector<ADComplex> branches;
      delta_law<R>(ports, branches);
    } else {
      delta_law<R>(ports, numeric_branches());
    }
  }

 protected:
  PhaseLoad(int n, const Complex* values, int count, const char* what)
      : Load<T>(n), values_(read_bound_values(values, count, nb_phases(), what)) {
    this->set_sweep_kernel(&kSweepKernel<PhaseLoad>);
  }

  /// The voltage of phase or branch i, numeric or taped, on the load's own ports (which
  /// it only reads) or on the given ones.
  template <class R>
  std::complex<R> phase_voltage(int i) const {
    return phase_voltage<R>(own<R>(), i);
  }
  template <class R, class Ports>
  std::complex<R> phase_voltage(const Ports& ports, int i) const {
    const int n = this->nb_ports();
    const int other = T::delta ? (i + 1) % n : n - 1;
    return ports.potential(i) - ports.potential(other);
  }

  template <class R, class Ports>
  std::complex<R> branch_current(const Ports& ports, int i) const {
    return static_cast<const T&>(*this).template phase_current<R>(i, phase_voltage<R>(ports, i));
  }
  template <class R>
  std::complex<R> branch_current(int i) const {
    return branch_current<R>(own<R>(), i);
  }

  /// Sets every value from values[0 .. size of the list), after checking the array.
  void update_values(const Complex* values, int count, const char* what) {
    check_array(values, count, static_cast<int>(values_.size()), what);
    update_bound_values(values_, values);
  }

  /// One value per phase or branch; filled once, never resized.
  std::vector<BoundComplex> values_;

 private:
  /// The load's own ports for reading their potentials in a const member.
  template <class R>
  auto own() const {
    return own_ports<R>(const_cast<PhaseLoad&>(*this));
  }

  template <class R, class Ports>
  void star_law(const Ports& ports) {
    const int phases = nb_phases();
    for (int i = 0; i < phases; ++i) ports.current(i) = branch_current<R>(ports, i);
    // The neutral: on the tape each phase current subtracted from 0; numerically minus
    // their sum, and 0 when there is no phase.
    std::complex<R>& neutral = ports.current(phases);
    if constexpr (is_ad_v<R>) {
      neutral = complex_zero<R>();
      for (int i = 0; i < phases; ++i) neutral -= ports.current(i);
    } else {
      Complex sum(0.0, 0.0);
      for (int i = 0; i < phases; ++i) sum += ports.current(i);
      neutral = phases == 0 ? Complex(0.0, 0.0) : -sum;
    }
  }

  /// All branch currents first: a failing phase leaves every port as it was.
  template <class R, class Ports>
  void delta_law(const Ports& ports, std::vector<std::complex<R>>& branches) {
    const int n = this->nb_ports();
    branches.resize(n);
    for (int i = 0; i < n; ++i) branches[i] = branch_current<R>(ports, i);
    for (int p = 0; p < n; ++p) ports.current(p) = branches[p] - branches[(p - 1 + n) % n];
  }
};
