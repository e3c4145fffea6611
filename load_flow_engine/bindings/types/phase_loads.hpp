#pragma once
// What the constant and the flexible load types share: the number of values a load of n
// ports takes, and the update of the single value of a load of one phase.
#include "bindings/kit.hpp"

#include <complex>
#include <stdexcept>
#include <string>

namespace lfe::py {

/// The number of phases (star: n - 1) or branches (delta: n) of a load of engine class L
/// with n ports; wide, as n may be any int (n - 1 of the smallest int is negative).
template <class L>
Py_ssize_t values_of(int n) {
  return L::delta ? Py_ssize_t{n} : Py_ssize_t{n} - 1;
}

/// Declares method `name`(double complex `value`) of type T: sets, through the array
/// update `update`, the value of a load of at most one phase.
template <TypeId T, class L>
void single_value_update(const char* name, const char* value,
                         void (L::*update)(const std::complex<double>*, int), int line = __builtin_LINE()) {
  method<T>(
      name, params(DoubleComplex(value)),
      [update, name](L& load, std::complex<double> item) {
        if (load.nb_phases() > 1)
          throw std::invalid_argument(std::string(name) + "() serves loads of one value; this load has " +
                                      std::to_string(load.nb_phases()));
        (load.*update)(&item, 1);
      },
      line);
}

}  // namespace lfe::py
