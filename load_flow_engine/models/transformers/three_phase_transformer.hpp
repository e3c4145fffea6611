#pragma once
// A three-phase two-winding transformer: HV windings in delta ("D", 3 ports) or wye
// ("Y", 4 ports: a, b, c, neutral), LV windings in delta ("d"), wye ("y") or zigzag
// ("z"), with a clock number giving the LV phase displacement in steps of 30 degrees.
// The windings and the clock become six constant real matrices; row i of each belongs
// to winding pair i (phase a, b, c).
#include "models/transformers/transformer_base.hpp"

#include <string>

class ThreePhaseTransformer : public Transformer<ThreePhaseTransformer> {
 public:
  /// Throws std::runtime_error "Bad HV winding: <whv>" or "Bad LV winding: <wlv>" (HV
  /// first) and std::invalid_argument when n1 or n2 does not match its winding.
  ThreePhaseTransformer(int n1, int n2, const std::string& whv, const std::string& wlv,
                        const Complex& z2, const Complex& ym, double k, int clock);

  void compute_currents(bool ad) override;
  /// Throws: the three-phase transformer has no backward-forward method.
  void backward_step() override;
  std::pair<double, double> compute_open_circuit_parameters(double uhv, double ulv, double sn) override;
  std::pair<double, double> compute_short_circuit_parameters(double uhv, double ulv, double sn) override;

  Eigen::Matrix3d hv_current_map;  // HV port currents from the HV winding currents
  Eigen::MatrixXd hv_incidence;    // 3 x n1: HV winding voltages from the HV potentials
  Eigen::Matrix3d lv_current_map;  // LV port currents from the LV winding currents
  Eigen::Matrix3d voltage_coupling;  // HV winding voltages driving each LV winding
  Eigen::MatrixXd lv_incidence;      // 3 x n2: LV winding voltages from the LV potentials
  Eigen::Matrix3d current_coupling;  // how the LV winding currents load the HV windings
  double clock_sign = 1.0;
  const int clock;
  const std::string whv;
  const std::string wlv;

 private:
  template <class R>
  void currents();
  /// Side 1 then side 2 potentials of the balanced test sets (phases, then the
  /// neutrals at 0 where a side has four ports).
  std::pair<double, double> run_three_phase_test(const Complex (&hv)[3], const Complex (&lv)[3]);
};
