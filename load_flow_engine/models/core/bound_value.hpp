#pragma once
// An element quantity that a solver can bind: a variable (node potential, source
// current, tap) or a dynamic parameter of the tape (powers, impedances, matrices).
//
// Unbound, a value reads and writes its own value. Bound, it reads through a pointer
// into the solver's vector of doubles; writes go to the own value and through the
// pointer. Its AD twin, which a tape records the laws with, comes from a solver's vector
// of AD numbers, set by a binding of its own (see BindingScope).
//
// Lifetime: each binding shares the storage of the vectors it points into (see
// BindingScope), so they outlive the solver that filled them as long as a value still
// points into them. Once that solver is gone, a value goes on reading the solver's last
// values until another solver binds it. A solver built next starts from the own values
// (push appends the own value, never what a solver holds), whatever the solvers before
// it did: a Newton iterate never becomes an own value.
#include "models/core/ad.hpp"
#include "models/core/checks.hpp"

#include <algorithm>
#include <memory>
#include <vector>

/// What every value bound in one scope shares: the owner of the vectors they point into,
/// and whether a later binding has taken one of them over (bound it to other vectors:
/// from then on that value reads and writes those).
struct Binding {
  std::shared_ptr<const void> storage;
  bool taken_over = false;
};

/// The two parts of a binding: a value's AD twin, which a tape records the laws with, and
/// its pointer into the solver's vector of doubles, which numeric reads and writes go
/// through (with the Binding it shares).
enum class BindingParts { both, twins, pointers };

/// The binding of one solver while it is built: every value bound in the scope shares one
/// Binding, whose `storage` owns the vectors it points into and so keeps them alive. A
/// solver binds in two scopes: the twins, for the recording of its tape, then, once
/// nothing can fail any more, the pointers, which take the values over. A construction
/// that fails before that has changed only twins, which no one reads until a recording
/// binds them again: the solver before goes on solving, and every value reads what it
/// read.
///
/// Values bound outside any scope take both parts and share nothing: the caller of such a
/// binding (a test binding plain vectors) keeps the vectors alive as long as the values
/// may read them.
class BindingScope {
 public:
  explicit BindingScope(std::shared_ptr<const void> storage, BindingParts parts = BindingParts::both);
  ~BindingScope();
  BindingScope(const BindingScope&) = delete;
  BindingScope& operator=(const BindingScope&) = delete;

  /// What the values bound in this scope share.
  const std::shared_ptr<Binding>& binding() const { return binding_; }
  /// The innermost scope; null outside any scope.
  static const BindingScope* current();
  /// The parts a binding made now sets: the innermost scope's, both outside any scope.
  static BindingParts parts_now() {
    const BindingScope* scope = current();
    return scope != nullptr ? scope->parts_ : BindingParts::both;
  }

 private:
  std::shared_ptr<Binding> binding_;
  const BindingScope* previous_;
  BindingParts parts_;
};

/// The one definition of how a value of T is laid out in a solver's vector of doubles,
/// and of its AD twin. Complex numbers: real then imaginary part; matrices row by row,
/// within a row column by column; vectors entry by entry.
template <class T>
struct Layout;

template <>
struct Layout<double> {
  template <class R>
  using Twin = R;
  static int size(const double&) { return 1; }
  static void flatten(const double& v, double* out) { out[0] = v; }
  template <class R>
  static R unflatten(const R* in, const double&) { return in[0]; }
};

template <>
struct Layout<Complex> {
  template <class R>
  using Twin = std::complex<R>;
  static int size(const Complex&) { return 2; }
  static void flatten(const Complex& v, double* out) {
    out[0] = v.real();
    out[1] = v.imag();
  }
  template <class R>
  static std::complex<R> unflatten(const R* in, const Complex&) { return {in[0], in[1]}; }
};

template <>
struct Layout<ComplexMatrix> {
  template <class R>
  using Twin = CMatrix<R>;
  static int size(const ComplexMatrix& m) { return static_cast<int>(2 * m.rows() * m.cols()); }
  static void flatten(const ComplexMatrix& m, double* out) {
    for (Eigen::Index i = 0; i < m.rows(); ++i)
      for (Eigen::Index j = 0; j < m.cols(); ++j) {
        *out++ = m(i, j).real();
        *out++ = m(i, j).imag();
      }
  }
  template <class R>
  static CMatrix<R> unflatten(const R* in, const ComplexMatrix& shape) {
    CMatrix<R> m(shape.rows(), shape.cols());
    for (Eigen::Index i = 0; i < m.rows(); ++i)
      for (Eigen::Index j = 0; j < m.cols(); ++j, in += 2) m(i, j) = std::complex<R>(in[0], in[1]);
    return m;
  }
};

template <>
struct Layout<ComplexVector> {
  template <class R>
  using Twin = CVector<R>;
  static int size(const ComplexVector& v) { return static_cast<int>(2 * v.size()); }
  static void flatten(const ComplexVector& v, double* out) {
    for (Eigen::Index k = 0; k < v.size(); ++k) {
      *out++ = v[k].real();
      *out++ = v[k].imag();
    }
  }
  template <class R>
  static CVector<R> unflatten(const R* in, const ComplexVector& shape) {
    CVector<R> v(shape.size());
    for (Eigen::Index k = 0; k < v.size(); ++k, in += 2) v[k] = std::complex<R>(in[0], in[1]);
    return v;
  }
};

template <class T>
class BoundValue {
  // What a numeric read needs comes first, together: the pointer, the flag, the own value.
  double* pointer_ = nullptr;
  bool bound_ = false;
  bool twinned_ = false;
  T value_;

 public:
  using ADType = typename Layout<T>::template Twin<ADScalar>;

  explicit BoundValue(T value = T{}) : value_(std::move(value)), ad_value(initial_ad(value_)) {}

  /// The AD twin, which a tape records the laws with: the constant 0 (an empty matrix or
  /// vector) until a binding of twins sets it to a solver's AD entries; a binding of
  /// pointers leaves it alone. It then stays as that binding set it, so it can refer to
  /// the tape of a recording that is over, or to a solver that is gone, until the next
  /// recording binds it again: read it only while recording a tape that bound it.
  ADType ad_value;

  /// Appends the own value, never what a solver holds: a solver built next starts from
  /// the initial or last set value, not from an earlier solver's iterate.
  void push(std::vector<double>& values) const {
    const std::size_t at = values.size();
    values.resize(at + Layout<T>::size(value_));
    Layout<T>::flatten(value_, values.data() + at);
  }

  /// Writes the flat_size() entries of the value as it reads now to out.
  void read_flat(double* out) const {
    if (bound_)
      std::copy(pointer_, pointer_ + Layout<T>::size(value_), out);
    else
      Layout<T>::flatten(value_, out);
  }

  /// Binds to entries [index, index + size) of the solver's vectors, in the parts the
  /// binding scope names (BindingScope); index advances past them. The own value stays as
  /// it is. A pointer that moves to another binding marks the one it leaves taken over.
  void bind(const ADVector& ad_values, Eigen::VectorXd& values, int& index) {
    const int s = Layout<T>::size(value_);
    const BindingParts parts = BindingScope::parts_now();
    const bool twins = parts != BindingParts::pointers;
    if (twins) check_region(index, s, ad_values.size(), "bind: AD vector");
    check_region(index, s, values.size(), "bind: value vector");
    if (twins) {
      ad_value = Layout<T>::unflatten(ad_values.data() + index, value_);
      twinned_ = true;
    }
    if (parts != BindingParts::twins) {
      const BindingScope* scope = BindingScope::current();
      std::shared_ptr<Binding> binding = scope != nullptr ? scope->binding() : nullptr;
      if (binding_ != nullptr && binding_ != binding) binding_->taken_over = true;
      binding_ = std::move(binding);
      pointer_ = values.data() + index;
      bound_ = true;
    }
    index += s;
  }

  /// The solver's entries once bound, else the own value.
  T get_value() const {
    if (!bound_) return value_;
    return Layout<T>::unflatten(static_cast<const double*>(pointer_), value_);
  }

  /// Writes the own value and, once bound, the solver's entries.
  void set_value(const T& v) {
    if (bound_ && Layout<T>::size(v) != Layout<T>::size(value_))
      throw std::invalid_argument("set_value: a bound value keeps its size");
    value_ = v;
    if (bound_) Layout<T>::flatten(value_, pointer_);
  }

  /// Writes only the solver's entries, leaving the own value as it was, and returns
  /// true once bound; unbound it writes nothing and returns false.
  bool set_solver_value(const T& v) {
    if (!bound_) return false;
    if (Layout<T>::size(v) != Layout<T>::size(value_))
      throw std::invalid_argument("set_value: a bound value keeps its size");
    Layout<T>::flatten(v, pointer_);
    return true;
  }

  /// Whether a binding has set the AD twin (it then holds the value's shape, not
  /// necessarily entries of a tape that still exists: see ad_value).
  bool twinned() const { return twinned_; }
  const T& own_value() const { return value_; }
  /// Writes only the own value; a bound value's solver entries stay as they are.
  void set_own_value(const T& v) { value_ = v; }
  bool bound() const { return bound_; }
  /// The solver's entries once bound (flat_size() of them), else null.
  double* solver_entries() const { return bound_ ? pointer_ : nullptr; }
  int flat_size() const { return Layout<T>::size(value_); }

 private:
  static ADType initial_ad(const T& v) {
    (void)v;
    if constexpr (std::is_same_v<T, double>)
      return ADScalar(0.0);
    else if constexpr (std::is_same_v<T, Complex>)
      return ADComplex(ADScalar(0.0), ADScalar(0.0));
    else
      return ADType();  // empty matrix or vector
  }

  /// Keeps the vectors behind pointer_ alive (null for a binding outside any scope).
  std::shared_ptr<Binding> binding_;
};

using BoundComplex = BoundValue<Complex>;
using BoundReal = BoundValue<double>;
using BoundMatrix = BoundValue<ComplexMatrix>;
using BoundVector = BoundValue<ComplexVector>;

/// Sets every item of a list of bound complex values from an array, item k from values[k].
/// The array holds at least one value per item (checked by the caller).
void update_bound_values(std::vector<BoundComplex>& list, const Complex* values);

/// Appends the own value of every item of a list, in order.
template <class T>
void push_bound_values(const std::vector<BoundValue<T>>& list, std::vector<double>& values) {
  for (const BoundValue<T>& item : list) item.push(values);
}

/// Checks that `count` entries from index on fit in the solver's vectors that a binding
/// made now sets.
inline void check_binding_region(const ADVector& ad_values, const Eigen::VectorXd& values, int index,
                                 long long count) {
  if (BindingScope::parts_now() != BindingParts::pointers)
    check_region(index, count, ad_values.size(), "bind: AD vector");
  check_region(index, count, values.size(), "bind: value vector");
}

/// Binds every item of a list, in order, to consecutive entries from index on. The
/// whole region is checked first, so a breach binds no item.
template <class T>
void bind_bound_values(std::vector<BoundValue<T>>& list, const ADVector& ad_values,
                       Eigen::VectorXd& values, int& index) {
  long long total = 0;
  for (const BoundValue<T>& item : list) total += item.flat_size();
  check_binding_region(ad_values, values, index, total);
  for (BoundValue<T>& item : list) item.bind(ad_values, values, index);
}

/// Appends the own values of the given bound values, in argument order.
template <class... Bound>
void push_together(std::vector<double>& values, const Bound&... items) {
  (items.push(values), ...);
}

/// Binds the given bound values, in argument order, to consecutive entries from index
/// on. The whole region is checked first, so a breach binds none of them.
template <class... Bound>
void bind_together(const ADVector& ad_values, Eigen::VectorXd& values, int& index, Bound&... items) {
  check_binding_region(ad_values, values, index, (0LL + ... + items.flat_size()));
  (items.bind(ad_values, values, index), ...);
}
