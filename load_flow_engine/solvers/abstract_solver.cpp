/*
 * Holds a solver's variables and dynamic parameters in shared vectors that the network binds to.
 * bind_twins binds them to AD twins while recording, and take_values then binds them to plain
 * values. Once a later solver binds, values_taken_over reports it, and every accessor here refuses
 * with kValuesTakenOver. The constructor fills the vectors from the network's initial values.
 */
#include "solvers/abstract_solver.hpp"

#include <algorithm>
#include <stdexcept>

namespace {

ElectricalNetwork* checked(ElectricalNetwork* network) {
  // A null network throws here, in the initialiser list, before the constructor body dereferences
  // it.
  if (network == nullptr) throw std::invalid_argument("a solver needs a network");
  return network;
}

Eigen::VectorXd to_eigen(const std::vector<double>& values) {
  return Eigen::Map<const Eigen::VectorXd>(values.data(), static_cast<Eigen::Index>(values.size()));
}

}  // namespace

ADVector to_ad(const Eigen::VectorXd& values) { return values.cast<ADScalar>(); }

AbstractSolver::AbstractSolver(ElectricalNetwork* network_)
    : vectors_(std::make_shared<SolverVectors>()),
      network(checked(network_)),
      variables(vectors_->variables),
      dynamic_parameters(vectors_->dynamic_parameters) {
  const auto [x, p] = network->initial_values();
  variables = to_eigen(x);
  dynamic_parameters = to_eigen(p);
}

const char* const AbstractSolver::kValuesTakenOver =
    "2 A solver built after this one has bound its values: this solver no longer sees them. "
    "Build a new solver to solve the network.";

void AbstractSolver::bind_twins(const ADVector& ad_variables, const ADVector& ad_parameters) {
  const BindingScope scope(vectors_, BindingParts::twins);
  network->bind_values(ad_variables, variables, ad_parameters, dynamic_parameters);
}

void AbstractSolver::take_values() {
  // This is the snapshot that reset_inputs restores.
  initial_variables = variables;
  // Binding pointers allocates nothing and every region fits (the values pushed these
  // vectors' entries): from here the construction cannot fail.
  const BindingScope scope(vectors_, BindingParts::pointers);
  // Passing empty AD vectors binds only the plain values, with no twins.
  network->bind_values(ADVector(), variables, ADVector(), dynamic_parameters);
  binding_ = scope.binding();
}

void AbstractSolver::refuse_if_taken_over() const {
  if (values_taken_over()) throw std::runtime_error(kValuesTakenOver);
}

void AbstractSolver::get_variables(double* out) const {
  refuse_if_taken_over();
  std::copy(variables.data(), variables.data() + variables.size(), out);
}

void AbstractSolver::set_variables(const double* in) {
  refuse_if_taken_over();
  // in must hold at least variables.size() doubles; no length is checked.
  std::copy(in, in + variables.size(), variables.data());
}

void AbstractSolver::reset_inputs() {
  refuse_if_taken_over();
  variables = initial_variables;
}
