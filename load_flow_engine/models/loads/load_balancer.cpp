#include "models/loads/load_balancer.hpp"

namespace {
ComplexMatrix balancer_admittance(Complex z2, Complex ym, double k) {
  const double a = 1.0 / (k * k) + 1.0;
  const Complex d = z2 + a / ym;
  const Complex o = -1.0 / (k * ym);
  ComplexMatrix z(3, 3);
  z << d, o, o, o, d, o, o, o, d;
  return z.partialPivLu().inverse();
}
}  // namespace

LoadBalancer::LoadBalancer(Complex z2, Complex ym, double k)
    : Load(4), y_matrix(balancer_admittance(z2, ym, k)) {
  incidence_matrix << 1, 0, 0, -1, 0, 1, 0, -1, 0, 0, 1, -1;
}

void LoadBalancer::push_parameters(std::vector<double>& values) { y_matrix.push(values); }

void LoadBalancer::bind_parameters(const ADVector& ad_values, Eigen::VectorXd& values, int& index) {
  y_matrix.bind(ad_values, values, index);
}

// Without a twin (no binding has set it) the matrix's AD twin is empty: the tape then
// takes the own value as constants. With one, it is what the last binding of twins set,
// which may refer to the tape of an earlier recording until the next binds it again.
template <class R>
CMatrix<R> LoadBalancer::admittance() const {
  if constexpr (is_ad_v<R>) {
    if (!y_matrix.twinned()) return y_matrix.own_value().cast<ADComplex>();
  }
  return value_of<R>(y_matrix);
}

template <class R>
void LoadBalancer::law() {
  using C = std::complex<R>;
  CVector<R> u(3);
  for (int i = 0; i < 3; ++i) {
    C sum = complex_zero<R>();
    for (int j = 0; j < 4; ++j) sum += potential_of<R>(ports[j]) * R(incidence_matrix(i, j));
    u[i] = sum;
  }
  const CVector<R> phase = admittance<R>() * u;
  C neutral = complex_zero<R>();
  for (int i = 0; i < 3; ++i) {
    current_of<R>(ports[i]) = phase[i];
    neutral -= phase[i];
  }
  current_of<R>(ports[3]) = neutral;
}

template void LoadBalancer::law<double>();
template void LoadBalancer::law<ADScalar>();
