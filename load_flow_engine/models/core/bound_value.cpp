#include "models/core/bound_value.hpp"

namespace {
// The liveness flag of the binding in progress on this thread.
thread_local std::shared_ptr<const bool> current_alive;
}  // namespace

BindingScope::BindingScope(std::shared_ptr<const bool> alive) : previous_(std::move(current_alive)) {
  current_alive = std::move(alive);
}

BindingScope::~BindingScope() { current_alive = std::move(previous_); }

const std::shared_ptr<const bool>& BindingScope::current() { return current_alive; }

void update_bound_values(std::vector<BoundComplex>& list, const Complex* values) {
  for (std::size_t k = 0; k < list.size(); ++k) list[k].set_value(values[k]);
}
