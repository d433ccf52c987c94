#pragma once
// Alternated pairs: a program path and its floor timed in turns (A B, then
// B A, ...) in the same process, so that drift of a loaded machine lands on
// both sides. Reports medians and the median and range of the per-pair
// throughput ratios (floor time / program time).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// Seconds one run of `fn` takes; `prepare` runs first, untimed.
inline double time_once(const std::function<void()>& prepare, const std::function<void()>& fn) {
  if (prepare) prepare();
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Side {
  std::function<void()> prepare;  // untimed, before every run
  std::function<void()> run;
};

struct PairResult {
  std::vector<double> program, floor, ratio;
};

// `pairs` alternated pairs after one untimed warm-up of each side.
inline PairResult run_pairs(int pairs, const Side& program, const Side& floor) {
  time_once(program.prepare, program.run);
  time_once(floor.prepare, floor.run);
  PairResult out;
  for (int i = 0; i < pairs; ++i) {
    double a, b;
    if (i % 2 == 0) {
      a = time_once(program.prepare, program.run);
      b = time_once(floor.prepare, floor.run);
    } else {
      b = time_once(floor.prepare, floor.run);
      a = time_once(program.prepare, program.run);
    }
    out.program.push_back(a);
    out.floor.push_back(b);
    out.ratio.push_back(b / a);
  }
  return out;
}

// One line: "<what>: program <rate> <unit>/s, floor <rate> <unit>/s, ratio <median> [<min>, <max>]".
inline void print_pairs(const std::string& what, const PairResult& r, double items, const char* unit) {
  auto [lo, hi] = std::minmax_element(r.ratio.begin(), r.ratio.end());
  std::printf("%-44s program %10.0f %s/s  floor %10.0f %s/s  ratio %.2f [%.2f, %.2f] (%zu pairs)\n",
              what.c_str(), items / median(r.program), unit, items / median(r.floor), unit, median(r.ratio),
              *lo, *hi, r.ratio.size());
  std::fflush(stdout);
}

inline int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

}  // namespace bench
