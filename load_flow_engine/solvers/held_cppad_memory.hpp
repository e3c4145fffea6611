#pragma once
// CppAD keeps the memory its objects give back, for the same thread to take again,
// while its hold is on; otherwise that memory goes back to the system. A Newton solve
// needs the hold: every Jacobian widens the tape's Taylor coefficients to 30 directions
// and every residual evaluation narrows them again, and without it each widening takes
// fresh pages from the system. Keeping it from one solve to the next spares a re-solve
// faulting those pages in again.
//
// The hold is one switch for the whole process, so it is counted: it is on while at
// least one holder holds, and when the last one lets go, the memory kept goes back to
// the system. A solver holds from its first solve until it is destroyed.
class CppADMemoryHold {
 public:
  CppADMemoryHold() = default;
  ~CppADMemoryHold() { release(); }
  CppADMemoryHold(const CppADMemoryHold&) = delete;
  CppADMemoryHold& operator=(const CppADMemoryHold&) = delete;

  /// Counts this holder (once, however often it is called).
  void take();
  /// Stops counting this holder; the last one to go turns the hold off and frees what
  /// CppAD kept.
  void release();

  /// While alive, memory given back to CppAD goes to the system even when holders
  /// hold (what they keep stays kept): building a solver does not pile its recording's
  /// discarded buffers up in CppAD's keeping.
  class Pause {
   public:
    Pause();
    ~Pause();
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;
  };

 private:
  bool held_ = false;
};
