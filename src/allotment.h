// The CPUs this process may use (its allotment) and the intra-op thread count a session gets from
// it: the engine sizes its pool by the machine's cores, which a container's cpuset or CPU quota
// does not change. Linux only; elsewhere the engine's default is always kept.
#pragma once

#include <string>

// The allotment: the smaller of `affinityCpus` (the CPUs of the process's affinity mask) and every
// CFS quota divided by its period, from the process's own cgroup up to the top of each hierarchy
// (cgroup v2 cpu.max; v1 cpu.cfs_quota_us and cpu.cfs_period_us, the controller mounted as `cpu`
// or with others, `cpu,cpuacct`), rounded down, at least 1. `root` is the folder the absolute
// paths of /proc/self/cgroup and /proc/self/mountinfo are read under ("/" for the live system).
unsigned CpuAllotment(const std::string& root, unsigned affinityCpus);

// The number of threads the engine's intra-op pool has by default, the calling thread included:
// one per physical core present, as the topology under root/sys/devices/system/cpu gives them; 0
// when it cannot be read.
unsigned EngineDefaultThreads(const std::string& root);

// The intra-op thread count to set on every session of this process: the allotment, when it is
// below the engine's default; 0 (leave the engine's options as they are created) otherwise, when
// the default cannot be read, and on every system but Linux. Worked out on the first call only.
unsigned RestrictedIntraOpThreads();
