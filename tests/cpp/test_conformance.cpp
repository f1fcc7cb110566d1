// Every conformance case through the loaded library.  Under the reference
// BLAS the outputs must match bit for bit; under any other BLAS the call list
// and every element the routine must not touch still match exactly, and the
// computed values agree to rounding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "harness.h"
#include "vectors.h"

namespace tt {
namespace {

constexpr int kGuards = 3;

const std::vector<VectorCase> &all_cases() {
  static const std::vector<VectorCase> cases =
      read_vectors(fixture_path("conformance/vectors.txt"));
  return cases;
}

std::vector<VectorCase> cases_of(const std::string &routine) {
  std::vector<VectorCase> selected;
  for (const auto &c : all_cases()) {
    if (c.routine == routine) selected.push_back(c);
  }
  return selected;
}

double magnitude(const std::vector<double> &a, const std::vector<double> &b) {
  double m = 0.0;
  for (const auto *v : {&a, &b}) {
    for (std::size_t i = 0; i + kGuards < v->size(); ++i) {
      if (std::isfinite((*v)[i])) m = std::max(m, std::fabs((*v)[i]));
    }
  }
  return m;
}

// With fewer rows than columns, the later reflections are built from columns
// already annihilated to rounding level: their directions, and so the values
// they leave in z, y and the scratch vectors, depend on the BLAS's rounding.
// Only R, and everything that must come out unchanged, are then comparable.
bool determined_by_the_data(const VectorCase &c, const std::string &name) {
  if (c.routine != "rblock" || name == "R") return true;
  if (name == "X") return false;  // left at rounding level
  return c.args.at("nrow") >= c.args.at("ncolr");
}

void expect_array(const VectorCase &c, const std::string &name,
                  const std::vector<double> &actual) {
  const auto &expected = c.out.at(name);
  const bool comparable = determined_by_the_data(c, name);
  ASSERT_EQ(actual.size(), expected.size());
  const std::size_t guarded = expected.size() - kGuards;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const bool exact = reference_blas() || i >= guarded ||
                       same_bits(c.in.at(name)[i], expected[i]);
    if (exact) {
      EXPECT_TRUE(same_bits(actual[i], expected[i]))
          << name << "[" << i << "] = " << actual[i] << ", expected "
          << expected[i] << (i >= guarded ? " (guard)" : "");
    } else if (!comparable) {
      continue;
    } else if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(actual[i])) << name << "[" << i << "]";
    } else {
      // Rounding differs between BLAS libraries; the size of the problem
      // bounds how far it can move a value.
      const double scale = magnitude(c.in.at(name), expected);
      const double tol = 256 * std::numeric_limits<double>::epsilon() *
                         std::max(scale, 1e-300) * (expected.size() + 8);
      EXPECT_NEAR(actual[i], expected[i], tol) << name << "[" << i << "]";
    }
  }
}

class RblockConformance : public ::testing::TestWithParam<VectorCase> {};
class RstrupConformance : public ::testing::TestWithParam<VectorCase> {};

TEST_P(RblockConformance, MatchesVector) {
  const VectorCase &c = GetParam();
  auto R = c.in.at("R"), X = c.in.at("X"), v = c.in.at("v"),
       w = c.in.at("w"), z = c.in.at("z"), y = c.in.at("y");
  const int ncolr = c.args.at("ncolr"), ldr = c.args.at("ldr"),
            nrow = c.args.at("nrow"), ncolx = c.args.at("ncolx"),
            ldx = c.args.at("ldx");
  CallRecorder recorder;
  rblock()(&ncolr, R.data(), &ldr, &nrow, &ncolx, X.data(), &ldx, v.data(),
           w.data(), z.data(), y.data());

  EXPECT_EQ(recorder.calls, c.calls);
  EXPECT_TRUE(recorder.faults.empty());
  for (const auto &label : recorder.labels) {
    EXPECT_EQ(label, "ncol(X) incompatible with ncol(R)");
  }
  expect_array(c, "R", R);
  expect_array(c, "X", X);
  expect_array(c, "v", v);
  expect_array(c, "w", w);
  expect_array(c, "z", z);
  expect_array(c, "y", y);
}

TEST_P(RstrupConformance, MatchesVector) {
  const VectorCase &c = GetParam();
  auto R = c.in.at("R"), v = c.in.at("v"), w = c.in.at("w"),
       z = c.in.at("z");
  const int ncol = c.args.at("ncol"), ldr = c.args.at("ldr");
  ASSERT_EQ(c.lastrow.size(), static_cast<std::size_t>(std::max(ncol, 0)));
  // The reserved argument is never read: hand it an address that would fault.
  const void *unreadable = reinterpret_cast<const void *>(std::uintptr_t{8});
  CallRecorder recorder;
  rstrup()(unreadable, &ncol, R.data(), &ldr, c.lastrow.data(), v.data(),
           w.data(), z.data());

  EXPECT_EQ(recorder.calls, c.calls);
  EXPECT_TRUE(recorder.faults.empty());
  expect_array(c, "R", R);
  expect_array(c, "v", v);
  expect_array(c, "w", w);
  expect_array(c, "z", z);
}

std::string case_name(const ::testing::TestParamInfo<VectorCase> &info) {
  std::string name = std::to_string(info.param.number) + "_" + info.param.name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Vectors, RblockConformance,
                         ::testing::ValuesIn(cases_of("rblock")), case_name);
INSTANTIATE_TEST_SUITE_P(Vectors, RstrupConformance,
                         ::testing::ValuesIn(cases_of("rstrup")), case_name);

TEST(ConformanceFile, HoldsBothRoutines) {
  EXPECT_FALSE(cases_of("rblock").empty());
  EXPECT_FALSE(cases_of("rstrup").empty());
}

}  // namespace
}  // namespace tt
