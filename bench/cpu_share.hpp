#pragma once
// How busy a thread or a process was over a span of wall time, from the kernel's own count of
// the nanoseconds each task ran (/proc/.../schedstat): so a benchmark can say which side of a
// tunnel binds its speed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ostreld::bench {

/// Nanoseconds of CPU that the threads of this process named `name` (what
/// `pthread_setname_np` set) have run so far, summed; 0 when there is none.
std::uint64_t threads_cpu_ns(const std::string& name);

/// Nanoseconds of CPU that process `pid`, all its threads and every live process below it have
/// run so far; 0 when it is gone.
std::uint64_t process_tree_cpu_ns(int pid);

/// One CPU counter, read at the start and at the end of a span.
using CpuProbe = std::function<std::uint64_t()>;

/// Reads its probes at construction; `shares()` gives each one's CPU time since then over the
/// wall time since then (1.0 = one processor busy all the time).
class CpuSpan {
 public:
  explicit CpuSpan(std::vector<CpuProbe> probes) : probes_(std::move(probes)) {
    for (const auto& p : probes_)
      start_.push_back(p());
    began_ = std::chrono::steady_clock::now();
  }
  std::vector<double> shares() const {
    const double wall_ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - began_).count();
    std::vector<double> out;
    for (std::size_t i = 0; i < probes_.size(); ++i)
      out.push_back(wall_ns <= 0 ? 0 : static_cast<double>(probes_[i]() - start_[i]) / wall_ns);
    return out;
  }

 private:
  std::vector<CpuProbe> probes_;
  std::vector<std::uint64_t> start_;
  std::chrono::steady_clock::time_point began_;
};

}  // namespace ostreld::bench
