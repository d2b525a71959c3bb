/*
 * Reads the kernel's per-task run time in nanoseconds from /proc, either for the threads of this
 * process with a given name or for a process and every process descended from it. A task's time is
 * the leading number of its schedstat file, and a process's time is the sum over its task
 * directory. The descendant tree is built from each process's stat, taking the parent field that
 * follows the parenthesised command name. Every directory walk uses an error_code, so a missing or
 * vanished /proc entry adds nothing instead of throwing.
 */
#include "cpu_share.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "ostreld/testing/files.hpp"

namespace ostreld::bench {

namespace fs = std::filesystem;

namespace {

// The first field of a task's schedstat: the nanoseconds it has run on a processor.
std::uint64_t task_run_ns(const fs::path& task) {
  // strtoull stops at the first space, and text that does not begin with digits gives 0.
  return std::strtoull(testing::read_file(task / "schedstat").c_str(), nullptr, 10);
}

std::uint64_t process_run_ns(const fs::path& process) {
  std::uint64_t ns = 0;
  std::error_code ec;
  for (fs::directory_iterator it(process / "task", ec), end; !ec && it != end; it.increment(ec))
    ns += task_run_ns(it->path());
  return ns;
}

// The parent of /proc/<pid>, from its stat (the command name in parentheses may hold spaces;
// the parent is the second field after it).
int parent_of(const fs::path& process) {
  const std::string stat = testing::read_file(process / "stat");
  const std::size_t close = stat.rfind(')');
  // After the closing parenthesis come a space, the state letter and another space, so the parent
  // id begins at close+4, as in ") S 1"; a shorter stat gives -1.
  if (close == std::string::npos || close + 4 >= stat.size())
    return -1;
  return std::atoi(stat.c_str() + close + 4);
}

}  // namespace

std::uint64_t threads_cpu_ns(const std::string& name) {
  std::uint64_t ns = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::string comm = testing::read_file(it->path() / "comm");
    // comm ends in a newline, which has to be removed before the comparison with the name.
    if (!comm.empty() && comm.back() == '\n')
      comm.pop_back();
    if (comm == name)
      ns += task_run_ns(it->path());
  }
  return ns;
}

std::uint64_t process_tree_cpu_ns(int pid) {
  std::map<int, std::vector<int>> children;
  std::error_code ec;
  // One pass over /proc maps each parent id to its children, so the tree walk below needs no
  // further directory scans.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only entries whose names are all digits are processes; the others are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    children[parent_of(it->path())].push_back(std::atoi(name.c_str()));
  }
  std::uint64_t ns = 0;
  // An explicit stack that starts at pid; each process popped adds its own time and pushes its
  // children.
  std::vector<int> todo = {pid};
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    ns += process_run_ns(fs::path("/proc") / std::to_string(p));
    if (auto found = children.find(p); found != children.end())
      todo.insert(todo.end(), found->second.begin(), found->second.end());
  }
  return ns;
}

}  // namespace ostreld::bench
