// The network and the solvers: CyElectricalNetwork, the bases CyAbstractSolver and
// CyAbstractNewton, and CyNewton, CyNewtonGoldstein and CyBackwardForward.
//
// A solver's variable count n sizes the arrays of get_variables, get_residuals and
// get_jacobian: the engine is asked for n first, then for the values.
#include "bindings/kit.hpp"
#include "solvers/backward_forward.hpp"
#include "solvers/newton.hpp"
#include "solvers/newton_goldstein.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace lfe::py {

LFE_FAMILY(network_solvers) {
  // Only the first nb_elements items of `elements` are read (and kept alive).
  constructor<CyElectricalNetwork>(
      params(ObjectArray<CyElement>("elements"), Int("nb_elements")), Keeps{"elements"},
      [](Objects<CyElement> elements, int nb_elements) {
        // A negative count is refused first; otherwise it would reach reserve, which takes an
        // unsigned size.
        if (nb_elements < 0)
          throw std::invalid_argument("nb_elements " + std::to_string(nb_elements) +
                                      " is negative");
        // A count beyond the array's length is refused with the array's name, its length and the
        // count asked for; nb_elements = 5 with three elements fails here.
        if (nb_elements > elements.size()) too_short("elements", elements.size(), nb_elements);
        std::vector<Element*> list;
        list.reserve(nb_elements);
        // The engine network gets raw pointers to the held Element objects, which stay valid
        // because Keeps holds the elements array for the network wrapper's life.
        for (int i = 0; i < nb_elements; ++i) list.push_back(&elements[i]);
        return new ElectricalNetwork(std::move(list));
      });

  // Each solver gets a pointer to the network's engine object; Keeps holds the network wrapper, so
  // that pointer stays valid until the solver wrapper is deallocated.
  constructor<CyNewton>(params(Wrapper<CyElectricalNetwork>("network"), Bool("optimize_tape")),
                        Keeps{"network"}, [](ElectricalNetwork& network, bool optimize_tape) {
                          return new Newton(&network, optimize_tape);
                        });
  constructor<CyNewtonGoldstein>(
      params(Wrapper<CyElectricalNetwork>("network"), Bool("optimize_tape"), Double("m1"),
             Double("m2")),
      Keeps{"network"},
      [](ElectricalNetwork& network, bool optimize_tape, double m1, double m2) {
        return new NewtonGoldstein(&network, optimize_tape, m1, m2);
      });
  constructor<CyBackwardForward>(params(Wrapper<CyElectricalNetwork>("network")),
                                 Keeps{"network"}, [](ElectricalNetwork& network) {
                                   return new BackwardForward(&network);
                                 });

  method<CyAbstractSolver>(
      "solve_load_flow", params(Int("max_iterations"), Double("tolerance")),
      [](AbstractSolver& self, int max_iterations, double tolerance) {
        const SolveResult result = self.solve_load_flow(max_iterations, tolerance);
        // The iteration count is narrowed to int and returned with the residual as a pair of two
        // results.
        return std::make_pair(static_cast<int>(result.iterations), result.residual);
      });
  method<CyAbstractSolver>("reset_inputs", params(), [](AbstractSolver& self) { self.reset_inputs(); });
  method<CyAbstractSolver>("get_variables", params(), [](AbstractSolver& self) {
    DoubleResult variables(self.get_nb_variables());
    self.get_variables(variables.data());
    return variables;
  });
  method<CyAbstractSolver>("set_variables", params(DoubleArray("variables")),
                           [](AbstractSolver& self, Span<double> variables) {
                             // Only the first get_nb_variables() items are passed, so any extra
                             // items in a longer array are ignored.
                             self.set_variables(variables.first(self.get_nb_variables()));
                           });

  method<CyAbstractNewton>("save_matrix", params(String("prefix")),
                           [](AbstractNewton& self, const std::string& prefix) {
                             self.save_matrix(prefix);
                           });
  method<CyAbstractNewton>("get_jacobian", params(), [](AbstractNewton& self) {
    const int n = self.get_nb_variables();
    // n * n is computed in Py_ssize_t so that a large variable count does not overflow int: n =
    // 50000 needs 2 500 000 000 items. Square carries the flat array with n, the length of a side;
    // n = 4 gives 16 items.
    Square jacobian{DoubleResult(Py_ssize_t(n) * n), n};
    self.get_jacobian(jacobian.array.data());
    return jacobian;
  });
  method<CyAbstractNewton>("get_residuals", params(), [](AbstractNewton& self) {
    DoubleResult residuals(self.get_nb_variables());
    self.get_residuals(residuals.data());
    return residuals;
  });
  method<CyAbstractNewton>("analyse_jacobian", params(),
                           [](AbstractNewton& self) { return self.analyse_jacobian(); });

  // Only CyNewtonGoldstein has update_params, which takes the same m1 and m2 as its constructor.
  method<CyNewtonGoldstein>("update_params", params(Double("m1"), Double("m2")),
                            [](NewtonGoldstein& self, double m1, double m2) {
                              self.update_params(m1, m2);
                            });
}

}  // namespace lfe::py
