// CppAD checks every evaluation of the tape for NaN (and writes the variables that gave
// it to a temporary file) only where NDEBUG is not defined; the solvers rely on those
// reports whatever the build type. CppAD is built to allow such a mix of translation
// units (CPPAD_DEBUG_AND_RELEASE).
#undef NDEBUG
#include "solvers/abstract_newton.hpp"

#include "solvers/cppad_error_handler.hpp"
#include "solvers/held_cppad_memory.hpp"
#include "solvers/jacobian_colouring.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <limits>
#include <stdexcept>

namespace {

void log_operator_count(const char* title, const CppAD::ADFun<double>& tape) {
  spdlog::debug(title);
  spdlog::debug("Number of tape operators: {0:d}", tape.size_op());
}

bool all_finite(const AbstractNewton::SparseMatrix& m) {
  // x * 0 is 0 for every finite x and NaN for an infinite or NaN one: one sum, which
  // the compiler vectorises, tells whether any stored value is not finite.
  return (Eigen::Map<const Eigen::ArrayXd>(m.valuePtr(), m.nonZeros()) * 0.0).sum() == 0.0;
}

// The largest absolute residual: NaN when a residual is NaN, +0.0 when none is nonzero.
double largest_magnitude(const Eigen::VectorXd& r) {
  if (r.hasNaN()) return std::numeric_limits<double>::quiet_NaN();
  return r.size() == 0 ? 0.0 : r.cwiseAbs().maxCoeff();
}

// The taped laws square the parts of the difference of two potentials (complex_abs,
// complex_divide). With every variable at most 2^510 in magnitude those squares stay
// finite: (2 * 2^510)^2 * 2 = 2^1023. Beyond it a magnitude may overflow to infinity,
// and a current divided by it vanishes from its node's balance.
constexpr double kLargestVariable = 0x1p510;

bool within_range(const Eigen::VectorXd& variables) {
  return (variables.array().abs() <= kLargestVariable).all();  // false for NaN too
}

}  // namespace

AbstractNewton::AbstractNewton(ElectricalNetwork* network, bool optimize_tape)
    : AbstractSolver(network) {
  CppAD::ErrorHandler handler(cppad_error_handler);
  const CppADMemoryHold::Pause pause;
  // A construction that fails leaves the ports' taped currents as they were: the solver
  // before reads them, as does the next recording for a port its network does not list.
  const std::vector<Complex> taped = network->taped_currents();
  try {
    record(optimize_tape);
    take_values();
  } catch (...) {
    network->restore_taped_currents(taped);
    throw;
  }
}

void AbstractNewton::record(bool optimize_tape) {
  const Eigen::Index n = variables.size();
  ADVector ax = to_ad(variables);
  ADVector ap = to_ad(dynamic_parameters);
  if (!has_tape()) {
    // Nothing to record: the parameters' twins are constants and the tape stays empty.
    bind_twins(ax, ap);
  } else {
    try {
      CppAD::Independent(ax, 0, true, ap);
      bind_twins(ax, ap);
      ADVector ay(n);
      network->build_residuals(ay);
      tape_.Dependent(ax, ay);
    } catch (...) {
      // Only one recording can be active on a thread: leave none behind.
      CppAD::AD<double>::abort_recording();
      throw;
    }
  }
  log_operator_count("----- Tape evaluation -----", tape_);
  if (optimize_tape) {
    if (has_tape()) tape_.optimize("");
    log_operator_count("----- Tape optimization -----", tape_);
  }
}

Eigen::VectorXd AbstractNewton::compute_residuals() {
  if (!has_tape()) return Eigen::VectorXd();
  return tape_.Forward(0, variables);
}

const AbstractNewton::SparseMatrix& AbstractNewton::compute_sparse_jacobian() {
  const std::size_t n = static_cast<std::size_t>(variables.size());
  if (!pattern_analysed_) {
    // The sparsity computation's buffers serve once: not kept for later solves.
    const CppADMemoryHold::Pause pause;
    CppAD::sparse_rc<SizeVector> identity(n, n, n);
    for (std::size_t k = 0; k < n; ++k) identity.set(k, k, k);
    if (has_tape())
      tape_.for_jac_sparsity(identity, false, false, false, jacobian_pattern_);
    else
      jacobian_pattern_ = identity;
    if (has_tape()) {
      // The colouring sparse_jac_for would compute on its first call, found faster.
      if (jacobian_work_.color.size() == 0) colour_jacobian_columns(jacobian_pattern_, jacobian_work_);
      jacobian_values_ = ValueList(group_by_colour(jacobian_pattern_, jacobian_work_));
    } else {
      jacobian_values_ = ValueList(jacobian_pattern_);
    }
    lay_out_jacobian();
    spdlog::debug("----- Sparse pattern initialisation -----");
    spdlog::debug("n: {0:d} nnz: {1:d}", n, jacobian_pattern_.nnz());
  }
  if (has_tape())
    tape_.sparse_jac_for(30, variables, jacobian_values_, jacobian_pattern_, "cppad", jacobian_work_);

  const Eigen::VectorXd& values = jacobian_values_.val();
  double* stored = jacobian_.valuePtr();
  for (std::size_t k = 0; k < value_slot_.size(); ++k) stored[value_slot_[k]] = values[k];
  return jacobian_;
}

void AbstractNewton::lay_out_jacobian() {
  // Eigen sorts the entries into its compressed layout; assembling the entry numbers
  // themselves shows where each one lands. Every pattern entry is stored once.
  const std::size_t nnz = jacobian_values_.nnz();
  const SizeVector& rows = jacobian_values_.row();
  const SizeVector& cols = jacobian_values_.col();
  std::vector<Eigen::Triplet<double>> triplets;
  triplets.reserve(nnz);
  for (std::size_t k = 0; k < nnz; ++k)
    triplets.emplace_back(static_cast<int>(rows[k]), static_cast<int>(cols[k]), static_cast<double>(k));
  const auto n = static_cast<Eigen::Index>(variables.size());
  jacobian_ = SparseMatrix(n, n);
  jacobian_.setFromTriplets(triplets.begin(), triplets.end());
  value_slot_.resize(nnz);
  for (Eigen::Index p = 0; p < jacobian_.nonZeros(); ++p)
    value_slot_[static_cast<std::size_t>(jacobian_.valuePtr()[p])] = p;
}

double AbstractNewton::error_in_range(double error) const {
  return within_range(variables) ? error : std::numeric_limits<double>::quiet_NaN();
}

SolveResult AbstractNewton::solve(int max_iterations, double tolerance) {
  CppAD::ErrorHandler handler(cppad_error_handler);
  memory_hold_.take();
  if (has_tape()) tape_.new_dynamic(dynamic_parameters);
  Eigen::VectorXd residuals = compute_residuals();
  double err = largest_magnitude(residuals);
  int i = 0;
  for (;; ++i) {
    // Residuals within the tolerance end the solve only at variables where they can be
    // trusted. A NaN residual makes err NaN, which is never within the tolerance.
    if (!beyond_tolerance(err, tolerance)) err = error_in_range(err);
    if (residuals.size() == 0 || !beyond_tolerance(err, tolerance) || i >= max_iterations) break;
    const SparseMatrix& jacobian = compute_sparse_jacobian();
    if (!all_finite(jacobian))
      throw std::runtime_error(fmt::format("1 NaN value encountered at iteration {}. ", i));
    if (!pattern_analysed_) {
      lu_.analyzePattern(jacobian);
      pattern_analysed_ = true;
    }
    lu_.factorize(jacobian);
    if (lu_.info() != Eigen::Success)
      throw std::runtime_error(
          fmt::format("1 Decomposition failed, singular matrix at iteration {}. ", i) +
          lu_.lastErrorMessage());
    delta_ = lu_.solve(residuals);
    if (lu_.info() != Eigen::Success)
      throw std::runtime_error(fmt::format("1 Solving failed at iteration {}. ", i) +
                               lu_.lastErrorMessage());
    update_variables(delta_, residuals);
    err = largest_magnitude(residuals);
  }
  network->compute_currents();
  return {i, err};
}
