#include "models/core/bound_value.hpp"

namespace {
// The owner of the vectors being bound on this thread.
thread_local std::shared_ptr<const void> current_storage;
}  // namespace

BindingScope::BindingScope(std::shared_ptr<const void> storage) : previous_(std::move(current_storage)) {
  current_storage = std::move(storage);
}

BindingScope::~BindingScope() { current_storage = std::move(previous_); }

const std::shared_ptr<const void>& BindingScope::current() { return current_storage; }

void update_bound_values(std::vector<BoundComplex>& list, const Complex* values) {
  for (std::size_t k = 0; k < list.size(); ++k) list[k].set_value(values[k]);
}
