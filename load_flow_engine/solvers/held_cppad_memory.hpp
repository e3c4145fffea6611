#pragma once
// While alive, CppAD keeps the memory its objects give back, for the same thread to take
// again; afterwards that memory goes back to the system. A Newton solve holds it: every
// Jacobian widens the tape's Taylor coefficients to 30 directions and every residual
// evaluation narrows them again, and without the hold each widening takes fresh pages
// from the system.
#include <cppad/utility/thread_alloc.hpp>

class HeldCppADMemory {
 public:
  HeldCppADMemory() { CppAD::thread_alloc::hold_memory(true); }
  ~HeldCppADMemory() {
    CppAD::thread_alloc::hold_memory(false);
    CppAD::thread_alloc::free_available(CppAD::thread_alloc::thread_num());
  }
  HeldCppADMemory(const HeldCppADMemory&) = delete;
  HeldCppADMemory& operator=(const HeldCppADMemory&) = delete;
};
