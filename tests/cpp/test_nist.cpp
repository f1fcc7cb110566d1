// The NIST StRD linear-regression sets folded into a factor, with the
// coefficients from back-substitution against the certified values.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "harness.h"
#include "problems.h"
#include "vectors.h"

namespace tt {
namespace {

// Each row keeps the response at index 0, so predictor j sits at index j and a row has predictors
// + 1 entries. B0 is in certified only when intercept is set.
struct NistSet {
  std::vector<double> certified;  // B0 (if any), B1, ...
  bool intercept = false;
  int predictors = 0;
  std::vector<std::vector<double>> rows;  // y, x1, ..., xk
};

// Works in two passes because the file's own header says where its parts are: the first pass finds
// the two line ranges, then each range is parsed. The defaults (0 to -1) make a range that was not
// found empty.
NistSet read_nist(const std::string &path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot open " + path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  NistSet set;
  const std::regex range("Data +\\(lines ([0-9]+) to ([0-9]+)\\)");
  const std::regex certified_range("Certified Values +\\(lines ([0-9]+) to ([0-9]+)\\)");
  const std::regex parameter("^ +B([0-9]+) +(\\S+) +\\S+");
  int first = 0, last = -1, cfirst = 0, clast = -1;
  std::smatch m;
  for (const auto &line : lines) {
    if (std::regex_search(line, m, range)) first = std::stoi(m[1]), last = std::stoi(m[2]);
    if (std::regex_search(line, m, certified_range)) cfirst = std::stoi(m[1]), clast = std::stoi(m[2]);
  }
  // The ranges in the header are 1-based and inclusive, hence lines[i - 1]. Lines in the range
  // that do not look like a parameter row, such as headings, are skipped.
  for (int i = cfirst; i <= clast; ++i) {
    if (std::regex_search(lines[i - 1], m, parameter)) {
      if (std::stoi(m[1]) == 0) set.intercept = true;
      set.certified.push_back(std::stod(m[2]));
    }
  }
  for (int i = first; i <= last; ++i) {
    std::istringstream in(lines[i - 1]);
    std::vector<double> row;
    for (double value; in >> value;) row.push_back(value);
    set.rows.push_back(row);
  }
  // With no data lines read, at(0) throws here, so a returned set has at least one row.
  set.predictors = static_cast<int>(set.rows.at(0).size()) - 1;
  return set;
}

// Log relative error of the worst coefficient, capped at 15 digits.
double log_relative_error(const std::vector<double> &b, const std::vector<double> &cert) {
  // An error of 1e-9 relative to the certified value counts as 9 digits, and the smallest count
  // over the coefficients is returned. A certified value of 0 allows no relative error, so the
  // absolute error is used.
  double worst = 15.0;
  for (std::size_t i = 0; i < cert.size(); ++i) {
    const double err = cert[i] != 0 ? std::fabs(b[i] - cert[i]) / std::fabs(cert[i]) : std::fabs(b[i]);
    worst = std::min(worst, err == 0 ? 15.0 : -std::log10(err));
  }
  return worst;
}

// digits is the lowest log relative error accepted for the set.
struct NistCase {
  const char *name;
  double digits;
};

void PrintTo(const NistCase &c, std::ostream *os) { *os << c.name; }

class Nist : public ::testing::TestWithParam<NistCase> {};

TEST_P(Nist, FoldedFitReachesCertifiedDigits) {
  const NistCase c = GetParam();
  const NistSet set = read_nist(fixture_path(std::string("nist-strd/") + c.name + ".dat"));
  // A single predictor with more coefficients than a line has is a
  // polynomial in it.
  const int terms = static_cast<int>(set.certified.size()) - (set.intercept ? 1 : 0);
  // Eleven certified values including B0 with one predictor give terms = 10, so ncolx is 10 and
  // ncolr 11. A line has terms = 1 and keeps its column as read.
  const bool polynomial = set.predictors == 1 && terms > 1;
  const int ncolx = polynomial ? terms : set.predictors;
  const int ncolr = ncolx + (set.intercept ? 1 : 0);
  // A mismatch must stop the test here, since ncolr sizes the system and the coefficients are
  // later indexed by the certified count.
  ASSERT_EQ(static_cast<std::size_t>(ncolr), set.certified.size());

  Matrix r(ncolr, ncolr, ncolr, 0.0);
  std::vector<double> z(ncolr, 0.0);
  // The whole set as one block, as a caller with the data in memory would.
  const int n = static_cast<int>(set.rows.size());
  const int block_rows = n;
  // With block_rows equal to n the body runs once. A smaller value would fold successive blocks
  // into the same r and z.
  for (int start = 0; start < n; start += block_rows) {
    const int nrow = std::min(block_rows, n - start);
    Matrix x(nrow, ncolx, nrow);
    std::vector<double> y(nrow), v(nrow), w(ncolr);
    for (int i = 1; i <= nrow; ++i) {
      const auto &row = set.rows[start + i - 1];
      y[i - 1] = row[0];
      for (int j = 1; j <= ncolx; ++j)
        x(i, j) = polynomial ? std::pow(row[1], j) : row[j];
    }
    const int ldr = r.ld, ldx = x.ld;
    // When ncolr is ncolx + 1 the routine supplies the ones column itself, so x holds predictors
    // only.
    rblock()(&ncolr, r.data.data(), &ldr, &nrow, &ncolx, x.data.data(), &ldx,
             v.data(), w.data(), z.data(), y.data());
  }
  // The intercept is the factor's first column, so b comes out in the certified order, B0 first.
  const std::vector<double> b = back_substitute(r, ncolr, z);
  const double lre = log_relative_error(b, set.certified);
  RecordProperty("log_relative_error", std::to_string(lre));
  EXPECT_GE(lre, c.digits) << c.name << " with " << blas_path();
  std::cout << "[ digits ] " << c.name << " " << lre << "\n";
}

// The set name becomes the test's suffix, so it may hold only letters, digits and underscores, and
// must be unique.
INSTANTIATE_TEST_SUITE_P(
    StRD, Nist,
    ::testing::Values(NistCase{"Norris", 12}, NistCase{"Pontius", 12},
                      NistCase{"NoInt1", 12}, NistCase{"NoInt2", 12},
                      NistCase{"Filip", 7}, NistCase{"Longley", 13},
                      NistCase{"Wampler1", 9}, NistCase{"Wampler2", 12},
                      NistCase{"Wampler3", 9}, NistCase{"Wampler4", 8},
                      NistCase{"Wampler5", 6}),
    [](const ::testing::TestParamInfo<NistCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tt
