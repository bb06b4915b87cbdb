// One run of another program, measured from outside: its wall-clock time, the processor time
// it and its children used, and its peak resident memory. A program that fails ends the
// benchmark, since its figures would mean nothing.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace norvel::bench {

struct ChildRun {
  double wall_ms;
  double cpu_ms;
  long peak_kib;
};

// Runs the program to its end and measures it, whatever it answers: its exit status (128 when a
// signal ended it) beside the figures.
struct MeasuredChild {
  int status;
  ChildRun run;
};

inline MeasuredChild measure_child(std::vector<std::string> const& argv) {
  auto const start = std::chrono::steady_clock::now();
  pid_t const pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  double const wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  auto ms = [](timeval t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128,
          {wall, ms(usage.ru_utime) + ms(usage.ru_stime), usage.ru_maxrss}};
}

inline ChildRun run_child(std::vector<std::string> const& argv) {
  auto const measured = measure_child(argv);
  if (measured.status != 0) {
    std::cerr << "failed: " << argv[0] << '\n';
    std::exit(1);
  }
  return measured.run;
}

}  // namespace norvel::bench
