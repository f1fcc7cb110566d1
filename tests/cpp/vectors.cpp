/*
 * Reads a line-oriented text format into a list of test cases. The first word of each line picks
 * how the rest is parsed, and the results gather in one running record. A "case" line resets that
 * record and an "end" line copies it into the list, so the lines between them belong to one case.
 */
#include "vectors.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tt {

namespace {

double parse_real(const std::string &token) {
  char *end = nullptr;
  const double value = std::strtod(token.c_str(), &end);
  // The first test catches a token with no number at all, the second one with trailing characters,
  // such as "1.5x".
  if (end == token.c_str() || *end != '\0') {
    throw std::runtime_error("bad real in vectors: " + token);
  }
  return value;
}

void parse_args(std::istringstream &line, VectorCase &c) {
  std::string token;
  bool in_lastrow = false;
  while (line >> token) {
    // Named arguments must come before this word, since each later token is read as a bare
    // integer: "m=3 lastrow 2 4" gives m = 3 and rows 2, 4.
    if (token == "lastrow") {
      in_lastrow = true;
      continue;
    }
    if (in_lastrow) {
      c.lastrow.push_back(std::stoi(token));
      continue;
    }
    const auto eq = token.find('=');
    if (eq == std::string::npos) throw std::runtime_error("bad arg " + token);
    c.args[token.substr(0, eq)] = std::stoi(token.substr(eq + 1));
  }
}

}  // namespace

std::vector<VectorCase> read_vectors(const std::string &path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot open " + path);
  std::vector<VectorCase> cases;
  std::string text;
  VectorCase current;
  while (std::getline(file, text)) {
    if (text.empty() || text[0] == '#') continue;
    std::istringstream line(text);
    std::string keyword;
    line >> keyword;
    if (keyword == "case") {
      // Without the reset, calls and lastrow, which are appended to, would carry over from the
      // previous case.
      current = VectorCase{};
      line >> current.number >> current.routine >> current.name;
    } else if (keyword == "args") {
      parse_args(line, current);
    } else if (keyword == "in" || keyword == "out") {
      std::string name;
      std::size_t count = 0;
      line >> name >> count;
      std::vector<double> values;
      std::string token;
      while (line >> token) values.push_back(parse_real(token));
      // Values are read to the end of the line, so both too few and too many are caught here.
      if (values.size() != count) {
        throw std::runtime_error("count mismatch in case " +
                                 std::to_string(current.number));
      }
      (keyword == "in" ? current.in : current.out)[name] = values;
    } else if (keyword == "calls") {
      // The count is implied by the call lines that follow.
    } else if (keyword == "call") {
      const auto rest = text.find(' ');
      current.calls.push_back(text.substr(rest + 1));
    } else if (keyword == "end") {
      cases.push_back(current);
    } else {
      throw std::runtime_error("unknown line in vectors: " + text);
    }
  }
  return cases;
}

std::string fixture_path(const std::string &relative) {
  return std::string(TOLVANE_TEST_DATA_DIR) + "/" + relative;
}

bool same_bits(double a, double b) {
  // Two NaNs may differ in payload bits, which memcmp would report as unequal.
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace tt
