#include "models/core/bound_value.hpp"

namespace {
// What the values being bound on this thread share.
thread_local std::shared_ptr<Binding> current_binding;
}  // namespace

BindingScope::BindingScope(std::shared_ptr<const void> storage)
    : binding_(std::make_shared<Binding>(Binding{std::move(storage)})), previous_(std::move(current_binding)) {
  current_binding = binding_;
}

BindingScope::~BindingScope() { current_binding = std::move(previous_); }

const std::shared_ptr<Binding>& BindingScope::current() { return current_binding; }

void update_bound_values(std::vector<BoundComplex>& list, const Complex* values) {
  for (std::size_t k = 0; k < list.size(); ++k) list[k].set_value(values[k]);
}
