// The CPUs this process may use, read from its affinity mask and its cgroups' CPU quotas, and the
// intra-op thread count that follows for the engine (allotment.h). Files are read through stdio: the
// file-system library would make the add-on need newer C and C++ libraries than the engine does.
#include "allotment.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

namespace {

// The whole of a small text file; empty when it cannot be read.
std::string ReadText(const std::string& path) {
  std::string text;
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return text;
  char chunk[4096];
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, got);
  std::fclose(file);
  return text;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

bool Contains(const std::vector<std::string>& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// A decimal whole number filling all of `text` but trailing white space; -1 otherwise.
long long Whole(const std::string& text) {
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || value < 0) return -1;
  while (*end == ' ' || *end == '\n') ++end;
  return *end == '\0' ? value : -1;
}

// Mount points in mountinfo write a space, tab, newline and backslash as three octal digits.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field.find_first_not_of("01234567", i + 1) >= i + 4) {
      out += static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Whole CPUs one cgroup level grants (its quota over its period, rounded down); -1 for no limit.
long long LevelCpus(const std::string& dir, bool v2) {
  long long quota = -1, period = -1;
  if (v2) {
    std::vector<std::string> max = Split(ReadText(dir + "/cpu.max"), ' ');
    if (max.size() != 2) return -1;  // absent, or "max PERIOD"
    quota = Whole(max[0]);
    period = Whole(max[1]);
  } else {
    quota = Whole(ReadText(dir + "/cpu.cfs_quota_us"));  // -1 (no quota) reads as not whole
    period = Whole(ReadText(dir + "/cpu.cfs_period_us"));
  }
  if (quota <= 0 || period <= 0) return -1;
  return quota / period;
}

// The fewest whole CPUs any level from `dir` up to `top` grants; -1 when none limits them.
long long HierarchyCpus(const std::string& top, std::string dir, bool v2) {
  long long cpus = -1;
  for (;;) {
    long long level = LevelCpus(dir, v2);
    if (level >= 0 && (cpus < 0 || level < cpus)) cpus = level;
    if (dir.size() <= top.size()) return cpus;
    dir.erase(dir.find_last_of('/'));
    if (dir.size() < top.size()) dir = top;
  }
}

// The CPUs named by a kernel CPU list such as "0-3,8,10-11"; empty when it cannot be read.
std::vector<unsigned> CpuList(const std::string& text) {
  std::vector<unsigned> cpus;
  std::string list = text.substr(0, text.find('\n'));
  if (list.empty()) return cpus;
  for (const std::string& range : Split(list, ',')) {
    size_t dash = range.find('-');
    long long first = Whole(range.substr(0, dash));
    long long last = dash == std::string::npos ? first : Whole(range.substr(dash + 1));
    if (first < 0 || last < first || last > 65535) return {};
    for (long long cpu = first; cpu <= last; ++cpu) cpus.push_back(static_cast<unsigned>(cpu));
  }
  return cpus;
}

}  // namespace

unsigned CpuAllotment(const std::string& root, unsigned affinityCpus) {
  std::string base = root == "/" ? "" : root;
  // The process's cgroup in each hierarchy: "0::/path" (v2), "N:cpu,cpuacct:/path" (v1).
  std::string v2Path;
  std::string cpuPath;
  bool v2Found = false, cpuFound = false;
  for (const std::string& line : Split(ReadText(base + "/proc/self/cgroup"), '\n')) {
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      v2Path = line.substr(second + 1);
      v2Found = true;
    } else if (Contains(Split(controllers, ','), "cpu")) {
      cpuPath = line.substr(second + 1);
      cpuFound = true;
    }
  }
  long long cpus = affinityCpus;
  // Each mount of a hierarchy shows the cgroup at its root field; the process's own cgroup lies
  // below it, and only the levels from the mount point down can be read.
  for (const std::string& line : Split(ReadText(base + "/proc/self/mountinfo"), '\n')) {
    std::vector<std::string> fields = Split(line, ' ');
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (dash - fields.begin() < 5 || fields.end() - dash < 4) continue;
    bool v2 = dash[1] == "cgroup2";
    bool v1Cpu = dash[1] == "cgroup" && Contains(Split(dash[3], ','), "cpu");
    if (!(v2 && v2Found) && !(v1Cpu && cpuFound)) continue;
    const std::string& path = v2 ? v2Path : cpuPath;
    std::string mountRoot = Unescape(fields[3]);
    std::string top = base + Unescape(fields[4]);
    std::string below;
    if (mountRoot == "/") {
      below = path;
    } else if (path.compare(0, mountRoot.size(), mountRoot) == 0 &&
               (path.size() == mountRoot.size() || path[mountRoot.size()] == '/')) {
      below = path.substr(mountRoot.size());
    }  // else the cgroup is not below this mount: only its top is read
    if (below == "/") below.clear();
    if (!top.empty() && top.back() == '/') top.pop_back();
    long long granted = HierarchyCpus(top, top + below, v2);
    if (granted >= 0 && granted < cpus) cpus = granted;
  }
  return cpus < 1 ? 1 : static_cast<unsigned>(cpus);
}

unsigned EngineDefaultThreads(const std::string& root) {
  std::string cpuDir = (root == "/" ? "" : root) + "/sys/devices/system/cpu";
  std::vector<unsigned> present = CpuList(ReadText(cpuDir + "/present"));
  // One thread per physical core: the CPUs that share a core list the same siblings.
  std::set<std::string> cores;
  for (unsigned cpu : present) {
    std::string siblings = ReadText(cpuDir + "/cpu" + std::to_string(cpu) + "/topology/thread_siblings_list");
    if (CpuList(siblings).empty()) return 0;
    cores.insert(siblings);
  }
  return static_cast<unsigned>(cores.size());
}

unsigned RestrictedIntraOpThreads() {
#ifdef __linux__
  static const unsigned threads = [] {
    unsigned affinity = 0;
    // Masks of more CPUs than glibc's default set holds need a larger set.
    for (int size = CPU_SETSIZE; size <= (1 << 20) && affinity == 0; size *= 2) {
      cpu_set_t* set = CPU_ALLOC(size);
      if (set == nullptr) break;
      size_t bytes = CPU_ALLOC_SIZE(size);
      if (sched_getaffinity(0, bytes, set) == 0) affinity = static_cast<unsigned>(CPU_COUNT_S(bytes, set));
      CPU_FREE(set);
    }
    unsigned engine = EngineDefaultThreads("/");
    if (affinity == 0) affinity = engine;
    unsigned allotted = CpuAllotment("/", affinity);
    return allotted < engine ? allotted : 0u;
  }();
  return threads;
#else
  return 0;
#endif
}
