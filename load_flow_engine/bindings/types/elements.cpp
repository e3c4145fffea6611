// CyElement and CyBranch: the methods every element and every two-sided element has.
#include "bindings/kit.hpp"
#include "models/core/branch.hpp"

namespace lfe::py {

// Each registration names the Python method, its parameters in call order and a lambda whose first
// argument is the wrapper's engine object; for CyBranch that object is taken as a Branch, although
// the wrapper's pointer holds an Element.
LFE_FAMILY(elements) {
  method<CyElement>("connect", params(Wrapper<CyElement>("cy_element"), Pairs("connections")),
                    [](Element& self, Element& other, const Connections& connections) {
                      self.connect(other, connections);
                    });
  // The engine gets the array's data and its item count, narrowed to the int it takes.
  method<CyElement>("connect_ports", params(IntArray("ports")), [](Element& self, Span<int> ports) {
    self.connect_ports(ports.data(), static_cast<int>(ports.size()));
  });
  method<CyElement>("disconnect", params(), [](Element& self) { self.disconnect(); });
  method<CyElement>("get_potentials", params(Int("n")), [](Element& self, int n) {
    // The result array is made with n items before the engine writes into it, so the caller's n
    // sets both the array's size and how many values the engine fills; n = 3 gives three complex
    // potentials.
    ComplexResult potentials(n);
    self.get_potentials(n, potentials.data());
    return potentials;
  });
  method<CyElement>("get_currents", params(Int("n")), [](Element& self, int n) {
    ComplexResult currents(n);
    self.get_currents(n, currents.data());
    return currents;
  });
  method<CyElement>("get_port_potential", params(Int("index")),
                    [](Element& self, int index) { return self.get_port_potential(index); });
  method<CyElement>("get_port_current", params(Int("index")),
                    [](Element& self, int index) { return self.get_port_current(index); });

  method<CyBranch>("connect_side",
                   params(Wrapper<CyElement>("element"), Pairs("connections"), Bool("beginning")),
                   [](Branch& self, Element& other, const Connections& connections, bool beginning) {
                     self.connect_side(other, connections, beginning);
                   });
  method<CyBranch>("get_side_potentials", params(Int("n1"), Int("n2")),
                   [](Branch& self, int n1, int n2) {
                     // The two sides are sized separately, so n1 and n2 may differ; both arrays
                     // are moved into the returned pair, which gives the method two results.
                     ComplexResult potentials1(n1), potentials2(n2);
                     self.get_side_potentials(n1, n2, potentials1.data(), potentials2.data());
                     return std::make_pair(std::move(potentials1), std::move(potentials2));
                   });
  method<CyBranch>("get_side_currents", params(Int("n1"), Int("n2")),
                   [](Branch& self, int n1, int n2) {
                     // Same layout as get_side_potentials: the first array holds n1 items, the
                     // second n2.
                     ComplexResult currents1(n1), currents2(n2);
                     self.get_side_currents(n1, n2, currents1.data(), currents2.data());
                     return std::make_pair(std::move(currents1), std::move(currents2));
                   });
}

}  // namespace lfe::py
