/*
 * Parameter plumbing and test helpers shared by the transformer kinds, plus the single-phase
 * backward step. The three parameters go out and come back in the fixed order z2, ym, k. run_test
 * writes the test potentials, has the concrete kind compute its numeric currents, and sums the
 * side-1 active power.
 */
#include "models/transformers/transformer_base.hpp"

TransformerBase::TransformerBase(int n1, int n2, const Complex& z2, const Complex& ym, const Complex& k)
    : Branch(n1, n2), z2(z2), ym(ym), k(k) {}

void TransformerBase::push_parameters(std::vector<double>& values) {
  // The order z2, ym, k here must match the order in bind_parameters, or each value lands in the
  // wrong parameter.
  push_together(values, z2, ym, k);
}

void TransformerBase::bind_parameters(const ADVector& ad_values, Eigen::VectorXd& values, int& index) {
  bind_together(ad_values, values, index, z2, ym, k);
}

void TransformerBase::update_transformer_parameters(const Complex& z2_value, const Complex& ym_value,
                                                    const Complex& k_value) {
  z2.set_value(z2_value);
  ym.set_value(ym_value);
  k.set_value(k_value);
}

std::pair<double, double> TransformerBase::run_test(const TestPotentials& potentials) {
  for (const auto& [port, potential] : potentials) set_node_potential(*port, potential);
  compute_currents(false);
  double power = 0.0;
  for (const Port* p : ports1) {
    const Complex v = p->get_potential();
    const Complex i = p->current;
    // This is Re(v conj(i)), the active power entering the port; for v = 1+1j and i = 2 it gives
    // 2.
    power += v.real() * i.real() + v.imag() * i.imag();
  }
  return {power, std::abs(ports1[0]->current)};
}

double TransformerBase::short_circuit_voltage(double ulv, double sn, double divisor) const {
  // For example, |z2| = 0.1, sn = 1000 and ulv = 100 give 0.1 * 1000 / 10000 = 0.01.
  return std::abs(z2.get_value()) / divisor * sn / (ulv * ulv);
}

void single_phase_backward(Branch& branch, const Complex& ratio, const Complex& ym) {
  Port& lv0 = *branch.ports2[0];
  // The LV current is the negative of the port's other currents, so it balances them; the second
  // LV port carries the return current.
  const Complex i2 = -other_currents(lv0);
  lv0.current = i2;
  branch.ports2[1]->current = -i2;
  const Complex u1 = branch.ports1[0]->get_potential() - branch.ports1[1]->get_potential();
  // This is the HV law of single_phase_currents, using the LV current just found.
  const Complex i1 = ym * u1 - std::conj(ratio) * i2;
  branch.ports1[0]->current = i1;
  branch.ports1[1]->current = -i1;
}
