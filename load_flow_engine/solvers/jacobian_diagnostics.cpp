// Looking at the Newton system: dense Jacobian, residuals, a structural diagnosis and
// the Matrix Market export. None of these changes the variables or the elements, and
// none loads the present dynamic parameters into the tape.
//
// Built without NDEBUG whatever the build type, so that CppAD's NaN check and its
// reports stay on (see abstract_newton.cpp).
#undef NDEBUG
#include "solvers/abstract_newton.hpp"
#include "solvers/cppad_error_handler.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

void AbstractNewton::get_jacobian(double* out) {
  refuse_if_taken_over();
  CppAD::ErrorHandler handler(cppad_error_handler);
  if (!has_tape()) return;
  const Eigen::VectorXd jacobian = tape_.Jacobian(variables);
  std::copy(jacobian.data(), jacobian.data() + jacobian.size(), out);
}

void AbstractNewton::get_residuals(double* out) {
  refuse_if_taken_over();
  CppAD::ErrorHandler handler(cppad_error_handler);
  const Eigen::VectorXd residuals = compute_residuals();
  std::copy(residuals.data(), residuals.data() + residuals.size(), out);
}

std::pair<std::vector<int>, std::vector<int>> AbstractNewton::analyse_jacobian() {
  refuse_if_taken_over();
  CppAD::ErrorHandler handler(cppad_error_handler);
  const SparseMatrix& jacobian = compute_sparse_jacobian();
  std::vector<int> zero_columns;
  std::set<int> bad_rows;
  for (int j = 0; j < jacobian.outerSize(); ++j) {
    bool column_has_value = false;
    for (SparseMatrix::InnerIterator it(jacobian, j); it; ++it) {
      if (it.value() != 0.0) column_has_value = true;  // NaN included
      if (!std::isfinite(it.value())) bad_rows.insert(static_cast<int>(it.row()));
    }
    if (!column_has_value) zero_columns.push_back(j);
  }
  return {network->elements_of_variables(zero_columns),
          network->elements_of_variables({bad_rows.begin(), bad_rows.end()})};
}

namespace {

// Spells a number as the "C" locale's printf does ("%td", "%.17e"), whatever locale the
// process has set: a reader of these files expects a '.' before the decimals.
// std::to_chars never looks at the locale, and gives printf's digits, its two-digit
// exponents and its "nan", "-nan", "inf" and "-inf".
template <class Number>
char* spell(char* first, char* last, Number number) {
  if constexpr (std::is_floating_point_v<Number>)
    return std::to_chars(first, last, number, std::chars_format::scientific, 17).ptr;
  else
    return std::to_chars(first, last, number).ptr;
}

// The longest number spell writes: a value of 17 decimals, longer than any index.
constexpr std::size_t kNumberChars = sizeof "-1.23456789012345678e+308" - 1;
static_assert(std::numeric_limits<Eigen::Index>::digits10 + 2 <= kNumberChars);

// A text file written from the start, whose every failure (to open, to write, to flush
// on closing) throws the system's error number with the file's name.
class WrittenFile {
 public:
  explicit WrittenFile(std::string name) : name_(std::move(name)), file_(std::fopen(name_.c_str(), "w")) {
    if (file_ == nullptr) fail();
  }
  ~WrittenFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  WrittenFile(const WrittenFile&) = delete;
  WrittenFile& operator=(const WrittenFile&) = delete;

  void write(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) fail();
  }
  /// Writes one line of numbers (indices and values), separated by blanks.
  template <class... Numbers>
  void write_line(Numbers... numbers) {
    char text[sizeof...(Numbers) * (kNumberChars + 1)];
    char* end = text;
    ((end = spell(end, std::end(text), numbers), *end++ = ' '), ...);
    end[-1] = '\n';  // in place of the last blank
    write({text, static_cast<std::size_t>(end - text)});
  }
  /// Closes the file: what stdio still held is written now, and may fail now.
  void close() {
    std::FILE* file = std::exchange(file_, nullptr);
    if (std::fclose(file) != 0) fail();
  }

 private:
  [[noreturn]] void fail() const {
    const int number = errno != 0 ? errno : EIO;
    throw std::filesystem::filesystem_error("save_matrix", name_, std::error_code(number, std::generic_category()));
  }

  std::string name_;
  std::FILE* file_;
};

}  // namespace

void AbstractNewton::save_matrix(const std::string& prefix) {
  refuse_if_taken_over();
  // A name cut short by a null byte would name another file.
  if (prefix.find('\0') != std::string::npos) throw std::invalid_argument(kNullInPrefix);
  CppAD::ErrorHandler handler(cppad_error_handler);
  const Eigen::VectorXd residuals = compute_residuals();
  const SparseMatrix& jacobian = compute_sparse_jacobian();

  // Matrix Market, values with 17 decimals: the Jacobian column by column, every entry of
  // its pattern (coordinate layout, two blanks before "real" as ever), then the residuals
  // (array layout).
  WrittenFile matrix(prefix + ".mtx");
  matrix.write("%%MatrixMarket matrix coordinate  real general\n");
  matrix.write_line(jacobian.rows(), jacobian.cols(), jacobian.nonZeros());
  for (Eigen::Index j = 0; j < jacobian.outerSize(); ++j)
    for (SparseMatrix::InnerIterator it(jacobian, j); it; ++it)
      matrix.write_line(it.row() + 1, it.col() + 1, it.value());
  matrix.close();

  WrittenFile vector(prefix + "_b.mtx");
  vector.write("%%MatrixMarket matrix array real general\n");
  vector.write_line(residuals.size(), 1);
  for (const double r : residuals) vector.write_line(r);
  vector.close();
}

const char* const AbstractNewton::kNullInPrefix = "embedded null byte";
