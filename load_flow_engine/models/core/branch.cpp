/*
 * Splits an element's ports into side 1 (the first n1) and side 2 (the next n2), keeping plain
 * pointers to them in ports1 and ports2; the n3 ports after that belong to neither side. Every
 * operation checks its indices or sizes before it reads or writes anything. Reads copy each side's
 * potentials or numeric currents into caller buffers or new vectors. Writes set numeric or taped
 * currents side by side, and a short vector leaves the side's last port to close the sum.
 */
#include "models/core/branch.hpp"

#include <limits>
#include <string>

namespace {
int total_ports(int n1, int n2, int n3) {
  if (n1 < 0 || n2 < 0 || n3 < 0) throw std::invalid_argument("a branch has non-negative side counts");
  // Summed as long long so three int counts cannot overflow before the check: 2147483647 + 1 + 0
  // throws instead of wrapping.
  const long long total = static_cast<long long>(n1) + n2 + n3;
  if (total > std::numeric_limits<int>::max())
    throw std::invalid_argument("a branch of " + std::to_string(total) + " ports has too many ports");
  return static_cast<int>(total);
}

void read_potentials(const std::vector<Port*>& side, int size, Complex* out) {
  for (int k = 0; k < size; ++k) out[k] = side[k]->get_potential();
}

void read_currents(const std::vector<Port*>& side, int size, Complex* out) {
  for (int k = 0; k < size; ++k) out[k] = side[k]->current;
}
}  // namespace

Branch::Branch(int n1, int n2, int n3) : Element(total_ports(n1, n2, n3)) {
  ports1.reserve(n1);
  ports2.reserve(n2);
  // The pointers stay valid because the ports vector is allocated once and never moves.
  for (int k = 0; k < n1; ++k) ports1.push_back(&ports[k]);
  // Side 2 takes places n1 .. n1+n2-1. With n1=2, n2=2, n3=1, port 4 is on neither list.
  for (int k = n1; k < n1 + n2; ++k) ports2.push_back(&ports[k]);
}

const std::vector<Port*>& Branch::side_ports(int side) const {
  if (side != 1 && side != 2) throw std::out_of_range("a branch side is 1 or 2");
  return side == 1 ? ports1 : ports2;
}

void Branch::connect_side(Element& element, const std::vector<std::pair<int, int>>& connections,
                          bool beginning) {
  const std::vector<Port*>& side = beginning ? ports1 : ports2;
  // Every pair is checked first, so a bad index throws before any port has been joined.
  for (const auto& [i, j] : connections) {
    check_index(i, static_cast<long long>(side.size()), "side port index");
    check_index(j, element.nb_ports(), "port index of the other element");
  }
  // Passing the other element's port as `at` keeps that port's node potential.
  for (const auto& [i, j] : connections) join(element.ports[j], *side[i]);
}

void Branch::get_side_potentials(int size1, int size2, Complex* out1, Complex* out2) const {
  // A size below the side count reads only that many leading ports; a larger one throws.
  check_size(size1, n1(), "size1");
  check_size(size2, n2(), "size2");
  read_potentials(ports1, size1, out1);
  read_potentials(ports2, size2, out2);
}

void Branch::get_side_currents(int size1, int size2, Complex* out1, Complex* out2) const {
  check_size(size1, n1(), "size1");
  check_size(size2, n2(), "size2");
  read_currents(ports1, size1, out1);
  read_currents(ports2, size2, out2);
}

template <class R>
CVector<R> Branch::side_potentials(int side) const {
  const std::vector<Port*>& list = side_ports(side);
  CVector<R> v(list.size());
  for (std::size_t k = 0; k < list.size(); ++k) v[k] = potential_of<R>(*list[k]);
  return v;
}

ComplexVector Branch::side_currents(int side) const {
  const std::vector<Port*>& list = side_ports(side);
  ComplexVector v(static_cast<Eigen::Index>(list.size()));
  for (std::size_t k = 0; k < list.size(); ++k) v[k] = list[k]->current;
  return v;
}

template <class R>
void Branch::set_currents(const std::vector<Port*>& side, const CVector<R>& currents) {
  const auto n = static_cast<Eigen::Index>(side.size());
  for (Eigen::Index k = 0; k < currents.size(); ++k) current_of<R>(*side[k]) = currents[k];
  // With three side ports and currents {a, b}, ports 0 and 1 get a and b, and port 2 gets -(a+b).
  if (currents.size() < n) {
    std::complex<R> closing = complex_zero<R>();
    for (Eigen::Index k = 0; k < currents.size(); ++k) closing -= currents[k];
    current_of<R>(*side[n - 1]) = closing;
  }
}

template <class R>
void Branch::set_side_currents(const CVector<R>& currents1, const CVector<R>& currents2) {
  check_size(currents1.size(), n1(), "side-1 currents");
  check_size(currents2.size(), n2(), "side-2 currents");
  set_currents<R>(ports1, currents1);
  set_currents<R>(ports2, currents2);
}

// Only these scalars are instantiated, so the templates need no definition in the header.
template CVector<double> Branch::side_potentials<double>(int) const;
template CVector<ADScalar> Branch::side_potentials<ADScalar>(int) const;
template void Branch::set_side_currents<double>(const ComplexVector&, const ComplexVector&);
template void Branch::set_side_currents<ADScalar>(const ADComplexVector&, const ADComplexVector&);
