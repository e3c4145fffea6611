/*
 * Tests the Newton solver's Jacobian diagnostics on small networks built from the shared test
 * elements. The AD Jacobian is checked against central differences, analyse_jacobian against the
 * elements it names for zero columns and bad rows, and evaluation against the point where
 * parameters are loaded. Further checks cover the debug lines logged before the first solve and
 * the Matrix Market files that save_matrix writes, including the spelling of non-finite values and
 * an exact read-back. TempDir gives each save a fresh directory, and LogCapture removes the files
 * that CppAD's NaN check writes.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "solvers/newton.hpp"

#include <unsupported/Eigen/SparseExtra>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

using namespace test_support;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// 230 V is both the source voltage and the flat-start potential.
const Complex kU(230, 0);

// A current of sqrt(Re v) + j sqrt(Im v): infinitely steep at v = 0.
struct SqrtParts {
  // Ignores the parameter. The derivative of sqrt at 0 is infinite, which puts infinite values
  // into the Jacobian at a zero potential.
  template <class C>
  static C current(const C&, const C& v) {
    using std::sqrt;
    return C(sqrt(v.real()), sqrt(v.imag()));
  }
};

std::vector<double> residuals_of(AbstractNewton& solver) {
  std::vector<double> r(solver.get_nb_variables());
  solver.get_residuals(r.data());
  return r;
}

std::vector<double> jacobian_of(AbstractNewton& solver) {
  const int n = solver.get_nb_variables();
  std::vector<double> j(n * n);
  // Filled row by row: entry (i, j) lands at i * n + j.
  solver.get_jacobian(j.data());
  return j;
}

// A fresh directory for written files, removed with what is in it.
struct TempDir {
  TempDir() {
    char name[] = "/tmp/lfe-diagnostics-XXXXXX";
    // mkdtemp rewrites the XXXXXX in `name` in place. The path copies the result before `name`
    // goes out of scope.
    path = mkdtemp(name);
  }
  ~TempDir() {
    // Removes only plain entries, then the empty directory.
    for (const auto& f : files()) std::remove((path + "/" + f).c_str());
    rmdir(path.c_str());
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    DIR* dir = opendir(path.c_str());
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') out.push_back(entry->d_name);
    closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string path;
};

}  // namespace

TEST(JacobianDiagnostics, DenseJacobianMatchesCentralDifferences) {
  PowerFeeder f(kU, Complex(5, -10), Complex(8000, 3000));
  ElectricalNetwork network = f.network();
  Newton solver(&network, true);
  const int n = solver.get_nb_variables();
  std::vector<double> x(n);
  solver.get_variables(x.data());
  // Entries 2 and 3 are node b, entry 4 the real part of the source current (variables: a, b,
  // source current).
  x[2] -= 7;  // off the flat start, so that every law is exercised
  x[3] += 4;
  x[4] = 30;
  solver.set_variables(x.data());
  const std::vector<double> jacobian = jacobian_of(solver);
  // With h = 1e-4, central differences err in the order of h², well inside the 1e-6 tolerance.
  const double h = 1e-4;
  for (int j = 0; j < n; ++j) {
    std::vector<double> shifted = x;
    shifted[j] = x[j] + h;
    solver.set_variables(shifted.data());
    const auto plus = residuals_of(solver);
    shifted[j] = x[j] - h;
    solver.set_variables(shifted.data());
    const auto minus = residuals_of(solver);
    for (int i = 0; i < n; ++i)
      EXPECT_NEAR(jacobian[i * n + j], (plus[i] - minus[i]) / (2 * h), 1e-6) << i << ", " << j;
  }
  // The sparse Jacobian holds the same values.
  solver.set_variables(x.data());
  const auto sparse = solver.compute_sparse_jacobian();
  // The sparse Jacobian must equal the dense one exactly, read row by row.
  EXPECT_EQ(Eigen::MatrixXd(sparse), (Eigen::Map<const Eigen::Matrix<double, -1, -1, Eigen::RowMajor>>(
                                         jacobian.data(), n, n)));
}

TEST(JacobianDiagnostics, AnalyseNamesElementsBehindZeroColumnsAndBadRows) {
  // Elements: source 0, line 1, load 2, reference 3, a bus 4 (isolated or not).
  const struct {
    const char* what;
    Complex load;
    bool isolated_bus;
    std::vector<int> zero_columns, bad_rows;
    Complex line{2, -1};
  } cases[] = {
      {"sound network", Complex(1, 0.5), false, {}, {}},
      {"isolated bus", Complex(1, 0.5), true, {4}, {}},
      {"NaN admittance", Complex(kNaN, 0), false, {}, {2}},
      {"infinite admittance", Complex(kInf, 0), false, {}, {2}},
      // Node b's column holds NaN values only: a column with values, not a zero one.
      {"NaN line", Complex(1, 0.5), false, {}, {1}, Complex(kNaN, kNaN)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Divider d(kU, c.line, c.load);
    Bus bus(1);
    if (!c.isolated_bus) d.load.connect(bus, {{0, 0}});
    ElectricalNetwork network({&d.source, &d.line, &d.load, &d.reference, &bus});
    LogCapture log;
    Newton solver(&network, false);
    const Eigen::VectorXd before = solver.variables;
    const auto [zero_columns, bad_rows] = solver.analyse_jacobian();
    EXPECT_EQ(zero_columns, c.zero_columns);
    EXPECT_EQ(bad_rows, c.bad_rows);
    // Analysis leaves the variables alone and does not mark the pattern as analysed.
    EXPECT_EQ(solver.variables, before);
    EXPECT_FALSE(solver.pattern_analysed());
    // Removes the files CppAD's NaN check wrote, as named in the captured log.
    log.remove_nan_files();
  }

  // A current of sqrt(Re v) + j sqrt(Im v) from node c (at 0) to the reference: the two
  // columns of node c hold one infinite value each, values that make them no zero
  // columns and their rows bad ones (named by the first port of node c, the bus).
  Divider d(kU, Complex(2, -1), Complex(1, 0.5));
  Bus bus(1);
  TwoPort<SqrtParts> steep(Complex(1, 0));
  bus.connect(steep, {{0, 0}});
  steep.connect(d.reference, {{1, 0}});
  ElectricalNetwork network({&d.source, &d.line, &d.load, &d.reference, &bus, &steep});
  LogCapture log;
  Newton solver(&network, false);
  std::vector<double> jacobian(solver.get_nb_variables() * solver.get_nb_variables());
  solver.get_jacobian(jacobian.data());
  // One infinite entry for each of node c's two columns, from sqrt's slope at 0.
  EXPECT_EQ(std::count(jacobian.begin(), jacobian.end(), kInf), 2);
  const auto [zero_columns, bad_rows] = solver.analyse_jacobian();
  EXPECT_EQ(zero_columns, std::vector<int>{});
  EXPECT_EQ(bad_rows, std::vector<int>{4});
  log.remove_nan_files();
}

TEST(JacobianDiagnostics, EvaluateWithTheParametersLastLoaded) {
  Divider d(kU, Complex(2, -1), Complex(1, 0.5));
  ElectricalNetwork network = d.network();
  Newton solver(&network, false);
  const auto r0 = residuals_of(solver);
  const auto j0 = jacobian_of(solver);
  d.load.parameter.set_value(Complex(4, 0));
  // set_value alone does not reach the solver: residuals and Jacobian stay those of the old load.
  EXPECT_EQ(residuals_of(solver), r0);
  EXPECT_EQ(jacobian_of(solver), j0);
  // Even with no iterations, solving loads the parameters, so the new load shows.
  solver.solve_load_flow(0, 1e-9);  // loads the parameters
  EXPECT_NE(residuals_of(solver), r0);
  EXPECT_NE(jacobian_of(solver), j0);

  const SolveResult result = solver.solve_load_flow(10, 1e-9);
  const auto r = residuals_of(solver);
  double largest = 0;
  for (double v : r) largest = std::max(largest, std::abs(v));
  // The reported residual is the largest absolute residual at the final point.
  EXPECT_EQ(largest, result.residual);
}

TEST(JacobianDiagnostics, PatternLinesOnlyBeforeTheFirstSolve) {
  TempDir dir;
  Divider d(kU, Complex(2, -1), Complex(1, 0.5));
  ElectricalNetwork network = d.network();
  Newton solver(&network, false);
  LogCapture log;
  solver.analyse_jacobian();
  solver.save_matrix(dir.path + "/m");
  // Before the first solve, analysis and saving log four debug lines between them.
  EXPECT_EQ(log.at(spdlog::level::debug).size(), 4u);
  solver.solve_load_flow(10, 1e-9);
  log.clear();
  solver.analyse_jacobian();
  solver.save_matrix(dir.path + "/m");
  // After a solve, the same calls log nothing at all.
  EXPECT_EQ(log.count(), 0u);
}

// A source u between node a and the reference, an admittance y from a to the reference,
// a at 230 V. Variables: a (2), the source current (2). Residuals: the balance of a, a - u.
struct SourceOnAdmittance {
  explicit SourceOnAdmittance(Complex y, Complex u = kU) : source(u, flat), load(y) {
    // Both ports are paired, so the admittance sits across the source, and the reference is at
    // source port 1.
    source.connect(load, {{0, 0}, {1, 1}});
    source.connect(reference, {{1, 0}});
  }
  const Complex flat[2] = {kU, 0};
  Source source;
  Admittance load;
  Reference reference;
  ElectricalNetwork network() { return ElectricalNetwork({&source, &load, &reference}); }
};

TEST(JacobianDiagnostics, SaveMatrixWritesMatrixMarketFiles) {
  SourceOnAdmittance system(Complex(2, -0.25));
  ElectricalNetwork network = system.network();
  Newton solver(&network, false);

  TempDir dir;
  solver.save_matrix(dir.path + "/system");
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"system.mtx", "system_b.mtx"}));
  // The node-a rows hold y = 2 - j0.25 split into real parts, [[2, 0.25], [-0.25, 2]], with 1 on
  // the source-current columns. The source rows hold 1 on node a's columns.
  EXPECT_EQ(dir.read("system.mtx"),
            "%%MatrixMarket matrix coordinate  real general\n"
            "4 4 8\n"
            "1 1 2.00000000000000000e+00\n"
            "2 1 -2.50000000000000000e-01\n"
            "3 1 1.00000000000000000e+00\n"
            "1 2 2.50000000000000000e-01\n"
            "2 2 2.00000000000000000e+00\n"
            "4 2 1.00000000000000000e+00\n"
            "1 3 1.00000000000000000e+00\n"
            "2 4 1.00000000000000000e+00\n");
  // The balance at a is y·230 = 460 - j57.5. The source rows are 0, since a equals u at the flat
  // start.
  EXPECT_EQ(dir.read("system_b.mtx"),
            "%%MatrixMarket matrix array real general\n"
            "4 1\n"
            "4.60000000000000000e+02\n"
            "-5.75000000000000000e+01\n"
            "0.00000000000000000e+00\n"
            "0.00000000000000000e+00\n");

  // A file that cannot be opened fails with the system's error and the file's name; a
  // prefix never names another file.
  TempDir other;
  try {
    solver.save_matrix(other.path + "/missing/system");
    ADD_FAILURE() << "expected a failure to open";
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(e.path1(), other.path + "/missing/system.mtx");
  }
  // A name with an embedded NUL is rejected before any file is written.
  EXPECT_THROW(solver.save_matrix(other.path + std::string("/cut\0short", 10)), std::invalid_argument);
  EXPECT_TRUE(other.files().empty());
}

TEST(JacobianDiagnostics, SaveMatrixSpellsValuesThatAreNotFinite) {
  // The source's residual a - u, from a = 230 V, as "%.17e" spells it.
  const struct {
    Complex u;
    const char* residuals;
  } cases[] = {
      {Complex(kInf, -kInf), "-inf\ninf\n"},
      {Complex(kNaN, -kNaN), "nan\n-nan\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.residuals);
    SourceOnAdmittance system(Complex(2, -0.25), c.u);
    ElectricalNetwork network = system.network();
    LogCapture log;
    Newton solver(&network, false);

    TempDir dir;
    solver.save_matrix(dir.path + "/system");
    EXPECT_EQ(dir.read("system_b.mtx"),
              std::string("%%MatrixMarket matrix array real general\n4 1\n"
                          "4.60000000000000000e+02\n-5.75000000000000000e+01\n") +
                  c.residuals);
    log.remove_nan_files();
  }
}

TEST(JacobianDiagnostics, SavedMatrixReadsBackExactly) {
  PowerFeeder f(kU, Complex(5, -10), Complex(8000, 3000));
  ElectricalNetwork network = f.network();
  Newton solver(&network, false);
  // One iteration off the flat start gives values that use every digit.
  solver.solve_load_flow(1, 1e-9);  // values with every digit in use
  const AbstractNewton::SparseMatrix jacobian = solver.compute_sparse_jacobian();
  const auto residuals = residuals_of(solver);

  TempDir dir;
  solver.save_matrix(dir.path + "/m");
  const auto lines = [&](const std::string& name) {
    const std::string text = dir.read(name);
    return std::count(text.begin(), text.end(), '\n');
  };
  // Two lines of header and sizes, then one line per nonzero.
  EXPECT_EQ(lines("m.mtx"), jacobian.nonZeros() + 2);
  EXPECT_EQ(lines("m_b.mtx"), PowerFeeder::kVariables + 2);
  AbstractNewton::SparseMatrix loaded;
  Eigen::VectorXd loaded_residuals;
  ASSERT_TRUE(Eigen::loadMarket(loaded, dir.path + "/m.mtx"));
  ASSERT_TRUE(Eigen::loadMarketVector(loaded_residuals, dir.path + "/m_b.mtx"));
  EXPECT_EQ(loaded.nonZeros(), jacobian.nonZeros());
  // "%.17e" keeps enough digits to read every double back exactly, so exact equality is expected.
  EXPECT_EQ(Eigen::MatrixXd(loaded), Eigen::MatrixXd(jacobian));
  EXPECT_EQ(loaded_residuals, Eigen::Map<const Eigen::VectorXd>(residuals.data(), residuals.size()));
}
