#include "models/core/bound_value.hpp"

namespace {
// The innermost scope of the bindings being made on this thread.
thread_local BindingScope* current_scope = nullptr;
}  // namespace

BindingScope::BindingScope(std::shared_ptr<const void> storage)
    : binding_(std::make_shared<Binding>(Binding{std::move(storage)})), previous_(current_scope) {
  current_scope = this;
}

BindingScope::~BindingScope() {
  // Last binding first: a value bound twice in the scope ends where it was before both.
  for (auto note = notes_.rbegin(); note != notes_.rend(); ++note)
    note->bind_back(note->value, note->pointer, note->bound, note->binding);
  current_scope = previous_;
}

void BindingScope::keep() noexcept {
  for (Note& note : notes_)
    if (note.binding != nullptr && note.binding != binding_) note.binding->taken_over = true;
  notes_.clear();
}

BindingScope* BindingScope::current() { return current_scope; }

void update_bound_values(std::vector<BoundComplex>& list, const Complex* values) {
  for (std::size_t k = 0; k < list.size(); ++k) list[k].set_value(values[k]);
}
