// Engine elements made outside the module, for the module's tests: the tests put them
// into objects of CyElement and CyBranch, which then own them.
#include "models/core/branch.hpp"

#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace {

int destroyed = 0;

class TestElement : public ElementImpl<TestElement> {
 public:
  using ElementImpl::ElementImpl;
  ~TestElement() override { ++destroyed; }
  void compute_currents(bool) override {}
};

class TestBranch : public Branch {
 public:
  using Branch::Branch;
  ~TestBranch() override { ++destroyed; }
  void compute_currents(bool) override {}
};

/// Throws the exception numbered `kind`: bad_alloc, bad_cast, bad_typeid, domain_error,
/// invalid_argument, ios_base::failure, out_of_range, overflow_error, range_error,
/// underflow_error, runtime_error, logic_error, then something that is no std::exception.
[[noreturn]] void throw_kind(int kind) {
  switch (kind) {
    case 0: throw std::bad_alloc();
    case 1: throw std::bad_cast();
    case 2: throw std::bad_typeid();
    case 3: throw std::domain_error("3 domain");
    case 4: throw std::invalid_argument("4 invalid argument");
    case 5: throw std::ios_base::failure("5 ios");
    case 6: throw std::out_of_range("6 out of range");
    case 7: throw std::overflow_error("7 overflow");
    case 8: throw std::range_error("8 range");
    case 9: throw std::underflow_error("9 underflow");
    case 10: throw std::runtime_error("1 runtime");
    case 11: throw std::logic_error("11 logic");
    default: throw kind;
  }
}

/// An element of one port whose equations and backward step throw.
class ThrowingElement : public ElementImpl<ThrowingElement> {
 public:
  explicit ThrowingElement(int kind) : ElementImpl(1), kind_(kind) {}
  ~ThrowingElement() override { ++destroyed; }
  void compute_currents(bool) override {}
  void push_equations(ADVector&, int&) override { throw_kind(kind_); }
  void backward_step() override { throw_kind(kind_); }

 private:
  int kind_;
};

}  // namespace

extern "C" {

/// An element of n ports; `potentials` (n values, or null) start its nodes.
__attribute__((visibility("default"))) Element* lfe_test_element(int n, const Complex* potentials) {
  return new TestElement(n, potentials);
}

/// An element of one port whose equations and backward step throw exception `kind`.
__attribute__((visibility("default"))) Element* lfe_test_throwing_element(int kind) {
  return new ThrowingElement(kind);
}

/// A branch of n1 ports on side 1, n2 on side 2 and n3 on neither.
__attribute__((visibility("default"))) Element* lfe_test_branch(int n1, int n2, int n3) {
  return new TestBranch(n1, n2, n3);
}

/// Sets the numeric current of a port.
__attribute__((visibility("default"))) void lfe_test_set_current(Element* e, int port, double re,
                                                                  double im) {
  e->ports[port].current = Complex(re, im);
}

/// Marks the node of a port as the potential reference.
__attribute__((visibility("default"))) void lfe_test_mark_reference(Element* e, int port) {
  e->ports[port].connection->reference = true;
}

/// Whether two ports of two elements are on one node.
__attribute__((visibility("default"))) int lfe_test_same_node(const Element* a, int i,
                                                               const Element* b, int j) {
  return a->ports[i].connection == b->ports[j].connection;
}

/// Copies the own values of an element's parameters, as a solver would take them, into
/// out[0 .. capacity); returns how many doubles there are.
__attribute__((visibility("default"))) int lfe_test_parameters(Element* e, double* out, int capacity) {
  std::vector<double> values;
  e->push_parameters(values);
  for (int k = 0; k < capacity && k < static_cast<int>(values.size()); ++k) out[k] = values[k];
  return static_cast<int>(values.size());
}

/// The number of test elements destroyed so far.
__attribute__((visibility("default"))) int lfe_test_destroyed() { return destroyed; }
}
