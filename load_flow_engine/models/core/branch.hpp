#pragma once
// Two-sided elements (switches, lines, transformers, the regulator): side 1 is the
// first n1 ports, side 2 the next n2; n3 further ports belong to neither side.
#include "models/core/element.hpp"

class Branch : public Element {
 public:
  Branch(int n1, int n2, int n3 = 0);

  std::vector<Port*> ports1;
  std::vector<Port*> ports2;

  /// Joins side 1 (`beginning`) or side 2 to `element`: for each pair (i, j), in order,
  /// join(port j of `element`, side port i): the potential of the other element's port
  /// survives.
  void connect_side(Element& element, const std::vector<std::pair<int, int>>& connections,
                    bool beginning);
  void get_side_potentials(int size1, int size2, Complex* out1, Complex* out2) const;
  void get_side_currents(int size1, int size2, Complex* out1, Complex* out2) const;

  /// Potentials of the side's ports (0 on the reference node), numeric or taped.
  template <class R>
  CVector<R> side_potentials(int side) const;
  /// Numeric currents of the side's ports.
  ComplexVector side_currents(int side) const;
  /// Sets the side ports' currents (numeric or taped); a vector shorter than its side
  /// leaves the side's last port minus the sum of the given currents.
  template <class R>
  void set_side_currents(const CVector<R>& currents1, const CVector<R>& currents2);

  /// Backward step of a branch that carries each conductor's current straight through
  /// (n1 == n2), on its own ports or a sweep's slots: side-2 port k takes the current that
  /// balances its node, side-1 port k the opposite one.
  template <class Ports>
  void carry_currents_through(const Ports& ports) {
    const int n = n1();
    for (int k = 0; k < n2(); ++k) ports.current(n + k) = -ports.other_currents(n + k);
    for (int k = 0; k < n; ++k) ports.current(k) = -ports.current(n + k);
  }

  const std::vector<Port*>& side_ports(int side) const;
  int n1() const { return static_cast<int>(ports1.size()); }
  int n2() const { return static_cast<int>(ports2.size()); }

 private:
  template <class R>
  static void set_currents(const std::vector<Port*>& side, const CVector<R>& currents);
};
