// Reader for the conformance vectors: each case's arguments, arrays in and
// out (each followed by guard elements), and the expected call list.
#ifndef TOLVANE_TESTS_VECTORS_H
#define TOLVANE_TESTS_VECTORS_H

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace tt {

struct VectorCase {
  int number = 0;
  std::string routine;  // "rblock" or "rstrup"
  std::string name;
  std::map<std::string, int> args;
  std::vector<int> lastrow;
  std::map<std::string, std::vector<double>> in, out;
  std::vector<std::string> calls;
};

std::vector<VectorCase> read_vectors(const std::string &path);

// Where the shared fixtures live (set by the build).
std::string fixture_path(const std::string &relative);

// Bit-for-bit equality where NaN matches any NaN and the sign of zero counts.
bool same_bits(double a, double b);

inline void PrintTo(const VectorCase &c, std::ostream *os) {
  *os << c.number << " " << c.routine << " " << c.name;
}

}  // namespace tt

#endif  // TOLVANE_TESTS_VECTORS_H
