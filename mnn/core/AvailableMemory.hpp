// How much more memory this process can be given before the system, or a control group it runs
// in (a container, a batch scheduler's job), refuses it or ends the process. The machine's
// MemAvailable alone is not enough: inside a group limited to a few gigabytes it still reports
// the whole machine, and a plan sized by it gets the host killed by the group's OOM killer.
#pragma once

#include <cstdint>
#include <string>

namespace MNN {

// Bytes: MemAvailable of /proc/meminfo, lowered to the headroom left under every memory limit
// of the process's control groups and their ancestors (cgroup v2 memory.max, v1
// memory.limit_in_bytes), where the group's inactive file cache counts as free as it does in
// MemAvailable. At least 1 MiB when anything is known (a full group is not "unknown"); 0 when
// nothing can be read.
uint64_t availableMemory();

// For tests: availableMemory() answers `bytes` instead (0: the real figure again).
void setAvailableMemoryForTesting(uint64_t bytes);

// The same, read from the given files and folders in place of /proc/meminfo, /proc/self/cgroup
// and /proc/self/mountinfo (tests).
uint64_t availableMemoryFrom(const std::string& meminfo, const std::string& selfCgroup,
                             const std::string& mountinfo);

}  // namespace MNN
