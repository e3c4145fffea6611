/*
 * Counts the holders of CppAD's process-wide memory hold under one mutex. The first take turns the
 * hold on, and the last release turns it off and frees what was kept. A Pause turns the hold off
 * and then restores it from the count.
 */
#include "solvers/held_cppad_memory.hpp"

#include "models/core/ad.hpp"

#include <mutex>

namespace {
std::mutex holders_mutex;
int holders = 0;
}  // namespace

void CppADMemoryHold::take() {
  if (held_) return;
  const std::lock_guard<std::mutex> lock(holders_mutex);
  // Post-increment means only the holder that raises the count from 0 switches the hold on.
  if (holders++ == 0) CppAD::thread_alloc::hold_memory(true);
  held_ = true;
}

void CppADMemoryHold::release() {
  if (!held_) return;
  const std::lock_guard<std::mutex> lock(holders_mutex);
  held_ = false;
  if (--holders == 0) {
    CppAD::thread_alloc::hold_memory(false);
    // Only the memory kept for the calling thread is freed.
    CppAD::thread_alloc::free_available(CppAD::thread_alloc::thread_num());
  }
}

CppADMemoryHold::Pause::Pause() {
  const std::lock_guard<std::mutex> lock(holders_mutex);
  CppAD::thread_alloc::hold_memory(false);
}

CppADMemoryHold::Pause::~Pause() {
  const std::lock_guard<std::mutex> lock(holders_mutex);
  CppAD::thread_alloc::hold_memory(holders > 0);
}
