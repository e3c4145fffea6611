/*
 * Keeps a thread-local chain of binding scopes, each remembering the scope it replaced, so
 * destroying a nested scope restores the outer one; it also sets a list of bound complex values
 * from an array, in order.
 */
#include "models/core/bound_value.hpp"

namespace {
// The innermost scope of the bindings being made on this thread.
thread_local const BindingScope* current_scope = nullptr;
}  // namespace

BindingScope::BindingScope(std::shared_ptr<const void> storage, BindingParts parts)
    : binding_(std::make_shared<Binding>(Binding{std::move(storage)})), previous_(current_scope), parts_(parts) {
  current_scope = this;
}

BindingScope::~BindingScope() { current_scope = previous_; }

const BindingScope* BindingScope::current() { return current_scope; }

void update_bound_values(std::vector<BoundComplex>& list, const Complex* values) {
  for (std::size_t k = 0; k < list.size(); ++k) list[k].set_value(values[k]);
}
