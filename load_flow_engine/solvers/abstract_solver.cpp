#include "solvers/abstract_solver.hpp"

#include <algorithm>
#include <stdexcept>

namespace {

ElectricalNetwork* checked(ElectricalNetwork* network) {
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

void AbstractSolver::bind_network(const ADVector& ad_variables, const ADVector& ad_parameters) {
  {
    BindingScope scope(vectors_);
    binding_ = scope.binding();
    network->bind_values(ad_variables, variables, ad_parameters, dynamic_parameters);
  }
  initial_variables = variables;
}

void AbstractSolver::get_variables(double* out) const {
  std::copy(variables.data(), variables.data() + variables.size(), out);
}

void AbstractSolver::set_variables(const double* in) {
  std::copy(in, in + variables.size(), variables.data());
}

void AbstractSolver::reset_inputs() { variables = initial_variables; }
