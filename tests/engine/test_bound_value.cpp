#include <gtest/gtest.h>

#include "models/core/bound_value.hpp"

namespace {
// Vectors a solver would own, with an AD twin whose entries are independent variables.
struct Vectors {
  explicit Vectors(int n) : values(Eigen::VectorXd::Zero(n)), ad(n) {
    for (int k = 0; k < n; ++k) ad[k] = ADScalar(100.0 + k);
  }
  Eigen::VectorXd values;
  ADVector ad;
};
}  // namespace

TEST(BoundValue, ComplexPushBindReadWrite) {
  BoundComplex v(Complex(1, 2));
  std::vector<double> pushed;
  v.push(pushed);
  EXPECT_EQ(pushed, (std::vector<double>{1, 2}));

  Vectors s(8);
  s.values[4] = 7;
  s.values[5] = 8;
  int index = 4;
  v.bind(s.ad, s.values, index);
  EXPECT_EQ(index, 6);
  EXPECT_TRUE(v.bound());
  EXPECT_EQ(v.get_value(), Complex(7, 8));  // the solver's entries, whatever the own value
  EXPECT_EQ(CppAD::Value(v.ad_value.real()), 104.0);
  EXPECT_EQ(CppAD::Value(v.ad_value.imag()), 105.0);

  v.set_value(Complex(3, -1));
  EXPECT_EQ(s.values[4], 3);
  EXPECT_EQ(s.values[5], -1);
  pushed.clear();
  v.push(pushed);
  EXPECT_EQ(pushed, (std::vector<double>{3, -1}));

  // A solve changes the entries: reads follow, but push (for a new solver) appends the
  // own value, and binding again leaves it as it is.
  s.values[4] = 10;
  EXPECT_EQ(v.get_value(), Complex(10, -1));
  pushed.clear();
  v.push(pushed);
  EXPECT_EQ(pushed, (std::vector<double>{3, -1}));
  Vectors next(2);
  index = 0;
  v.bind(next.ad, next.values, index);
  EXPECT_EQ(v.own_value(), Complex(3, -1));
  pushed.clear();
  v.push(pushed);
  EXPECT_EQ(pushed, (std::vector<double>{3, -1}));
}

TEST(BoundValue, RealAdvancesByOne) {
  BoundReal r(0.5);
  Vectors s(2);
  int index = 1;
  r.bind(s.ad, s.values, index);
  EXPECT_EQ(index, 2);
  r.set_value(2.5);
  EXPECT_EQ(s.values[1], 2.5);
  EXPECT_EQ(CppAD::Value(r.ad_value), 101.0);
}

TEST(BoundValue, MatrixFlattensRowByRow) {
  ComplexMatrix m(2, 2);
  m << Complex(1, 2), Complex(3, 4), Complex(5, 6), Complex(7, 8);
  BoundMatrix b(m);
  EXPECT_EQ(b.ad_value.size(), 0);
  std::vector<double> pushed;
  b.push(pushed);
  EXPECT_EQ(pushed, (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));

  Vectors s(8);
  int index = 0;
  b.bind(s.ad, s.values, index);
  EXPECT_EQ(index, 8);
  EXPECT_EQ(CppAD::Value(b.ad_value(0, 1).real()), 102.0);
  EXPECT_EQ(CppAD::Value(b.ad_value(1, 0).imag()), 105.0);
  b.set_value(m);
  EXPECT_EQ(s.values[6], 7.0);
  s.values[3] = -4;
  EXPECT_EQ(b.get_value()(0, 1), Complex(3, -4));
  EXPECT_THROW(b.set_value(ComplexMatrix::Zero(3, 3)), std::invalid_argument);
  EXPECT_EQ(b.own_value(), m);
}

TEST(BoundValue, VectorFlattensEntryByEntry) {
  ComplexVector v(2);
  v << Complex(1, -1), Complex(2, -2);
  BoundVector b(v);
  std::vector<double> pushed;
  b.push(pushed);
  EXPECT_EQ(pushed, (std::vector<double>{1, -1, 2, -2}));
  Vectors s(6);
  int index = 2;
  b.bind(s.ad, s.values, index);
  EXPECT_EQ(index, 6);
  EXPECT_EQ(CppAD::Value(b.ad_value[1].imag()), 105.0);
}

TEST(BoundValue, BindBeyondEitherVectorThrowsAndChangesNothing) {
  // A complex value bound at index 2 needs 4 entries in both vectors.
  const struct {
    int ad_length, value_length;
  } cases[] = {{3, 3}, {3, 4}, {4, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ad_length) + ", " + std::to_string(c.value_length));
    BoundComplex v(Complex(1, 1));
    Vectors s(c.ad_length);
    Eigen::VectorXd values = Eigen::VectorXd::Zero(c.value_length);
    int index = 2;
    EXPECT_THROW(v.bind(s.ad, values, index), std::out_of_range);
    EXPECT_EQ(index, 2);
    EXPECT_FALSE(v.bound());
  }
}

// The vectors live on in the values bound to them.
TEST(BoundValue, KeepsReadingTheSolversVectorsOnceTheSolverIsGone) {
  auto solver_vectors = std::make_shared<Vectors>(4);
  BoundComplex v(Complex(1, 1));
  BoundMatrix m(ComplexMatrix::Zero(1, 1));
  {
    BindingScope scope(solver_vectors);
    int index = 0;
    v.bind(solver_vectors->ad, solver_vectors->values, index);
    m.bind(solver_vectors->ad, solver_vectors->values, index);
  }
  solver_vectors->values << 5, 6, 7, 8;  // the solver's last values
  solver_vectors.reset();                // the solver's own hold goes
  const Eigen::VectorXd churn = Eigen::VectorXd::Constant(4, -1.0);  // would reuse freed entries
  EXPECT_EQ(v.get_value(), Complex(5, 6));
  EXPECT_EQ(m.get_value()(0, 0), Complex(7, 8));
  v.set_value(Complex(2, 2));
  EXPECT_EQ(v.get_value(), Complex(2, 2));
  std::vector<double> pushed;
  v.push(pushed);
  m.push(pushed);
  EXPECT_EQ(pushed, (std::vector<double>{2, 2, 0, 0}));  // the own values: where a new solver starts
}

// A binding learns when a later one takes any of its values over: when a later binding
// points one of them elsewhere. A binding of the twins alone (a construction recording its
// tape) leaves every value reading and writing where it did.
TEST(BoundValue, ALaterBindingOfThePointersTakesValuesOver) {
  enum Where { kFirst, kSecond, kOwn };  // what a value reads in the end
  const struct {
    const char* name;
    bool second_scope;   // the second binding: in a scope of its own (else in the first's again)
    bool take_complex;   // it binds the complex value ...
    bool take_matrix;    // ... the matrix ...
    bool take_fresh;     // ... a value no binding had
    BindingParts parts;  // what it sets
    bool taken_over;
    Where complex_reads, matrix_reads, fresh_reads;
  } cases[] = {
      {"nothing bound again", true, false, false, false, BindingParts::both, false, kFirst, kFirst, kOwn},
      {"one value of two bound by a later binding", true, false, true, false, BindingParts::both, true, kFirst,
       kSecond, kOwn},
      {"all bound by a later binding", true, true, true, true, BindingParts::both, true, kSecond, kSecond, kSecond},
      {"all bound by a later binding of the pointers", true, true, true, true, BindingParts::pointers, true, kSecond,
       kSecond, kSecond},
      {"bound again in the same binding (an element listed twice)", false, true, true, false, BindingParts::both,
       false, kFirst, kFirst, kOwn},
      {"all bound by a later binding of the twins", true, true, true, true, BindingParts::twins, false, kFirst,
       kFirst, kOwn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = std::make_shared<Vectors>(6), second = std::make_shared<Vectors>(6);
    first->values << 1, 2, 3, 4, 0, 0;
    second->values << 5, 6, 7, 8, 9, 10;
    for (int k = 0; k < 6; ++k) second->ad[k] = ADScalar(200.0 + k);
    BoundComplex v(Complex(-1, -1));
    BoundMatrix m(ComplexMatrix::Constant(1, 1, Complex(-2, -2)));
    BoundComplex fresh(Complex(-3, -3));
    const auto take = [&](Vectors& to) {
      int index = 0;
      if (c.take_complex) v.bind(to.ad, to.values, index);
      index = 2;
      if (c.take_matrix) m.bind(to.ad, to.values, index);
      if (c.take_fresh) fresh.bind(to.ad, to.values, index);
    };
    std::shared_ptr<const Binding> binding;
    {
      BindingScope scope(first);
      binding = scope.binding();
      int index = 0;
      v.bind(first->ad, first->values, index);
      m.bind(first->ad, first->values, index);
      if (!c.second_scope) take(*first);
    }
    if (c.second_scope) {
      BindingScope scope(second, c.parts);
      take(*second);
      EXPECT_FALSE(scope.binding()->taken_over);
    }
    EXPECT_EQ(binding->taken_over, c.taken_over);
    const auto reads = [](Where where, Complex in_first, Complex in_second, Complex own) {
      return where == kFirst ? in_first : where == kSecond ? in_second : own;
    };
    EXPECT_EQ(v.get_value(), reads(c.complex_reads, {1, 2}, {5, 6}, {-1, -1}));
    EXPECT_EQ(m.get_value()(0, 0), reads(c.matrix_reads, {3, 4}, {7, 8}, {-2, -2}));
    EXPECT_EQ(fresh.get_value(), reads(c.fresh_reads, {0, 0}, {9, 10}, {-3, -3}));
    EXPECT_EQ(fresh.bound(), c.fresh_reads != kOwn);
    // Written through, a value reaches the vectors it reads.
    v.set_value(Complex(11, 12));
    EXPECT_EQ((c.complex_reads == kFirst ? first : second)->values[0], 11);
    // The twins come from the binding that set them last.
    const bool second_twins = c.second_scope && c.parts != BindingParts::pointers;
    EXPECT_EQ(CppAD::Value(v.ad_value.real()), c.take_complex && second_twins ? 200.0 : 100.0);
    EXPECT_EQ(fresh.twinned(), c.take_fresh && second_twins);
  }
}

TEST(BoundValue, UpdateListSetsEveryItem) {
  std::vector<BoundComplex> list;
  update_bound_values(list, nullptr);  // empty list: nothing read
  list.emplace_back(Complex(0, 0));
  list.emplace_back(Complex(0, 0));
  const Complex values[] = {{1, 1}, {2, 2}, {9, 9}};
  update_bound_values(list, values);
  EXPECT_EQ(list[1].get_value(), Complex(2, 2));
}
