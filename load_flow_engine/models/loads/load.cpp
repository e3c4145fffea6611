/*
 * Holds the shared groundwork of the loads. The base constructor rejects port counts below one.
 * The default inner currents copy the last computed current of every port except the last one. The
 * array helpers check a caller's array before a load reads it or fills it.
 */
#include "models/loads/load.hpp"

#include <string>

namespace {
int port_count(int n) {
  // n = 0 or a negative n throws here, before Element is built with it.
  if (n < 1) throw std::invalid_argument("a load has at least one port, got " + std::to_string(n));
  return n;
}
}  // namespace

LoadBase::LoadBase(int n) : Element(port_count(n)) {}

void LoadBase::get_inner_currents(Complex* currents, int size) const {
  const int phases = nb_ports() - 1;
  check_array(currents, size, phases, "inner currents");
  // With a single port, phases is 0, so nothing is written and any nonnegative size passes the
  // check.
  for (int i = 0; i < phases; ++i) currents[i] = ports[i].current;
}

std::vector<Complex>& numeric_branches() {
  thread_local std::vector<Complex> branches;
  return branches;
}

void check_array(const void* data, int count, int needed, const char* what) {
  if (count < needed)
    throw std::invalid_argument(std::string(what) + ": the array holds " + std::to_string(count) +
                                " items, " + std::to_string(needed) + " needed");
  // When needed is 0, a null array is accepted.
  if (needed > 0 && data == nullptr) throw std::invalid_argument(std::string(what) + ": no array");
}

std::vector<BoundComplex> read_bound_values(const Complex* values, int count, int needed,
                                            const char* what) {
  check_array(values, count, needed, what);
  std::vector<BoundComplex> list;
  list.reserve(needed);
  // One BoundComplex is made per item in array order, so values[i] becomes phase or branch i.
  for (int i = 0; i < needed; ++i) list.emplace_back(values[i]);
  return list;
}
