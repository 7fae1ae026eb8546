#include "mnn/core/AvailableMemory.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

namespace MNN {
namespace {

constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMiB = uint64_t{1} << 20;
// cgroup v1 reports "no limit" as the largest page-aligned signed value; anything this large
// is no limit either.
constexpr uint64_t kNoLimit = uint64_t{1} << 62;

std::atomic<uint64_t> gForTesting{0};

// The first whitespace-separated number of a file ("max" and unreadable files: kUnknown).
uint64_t readNumber(const std::string& path) {
  std::ifstream in(path);
  unsigned long long value = 0;
  if (!(in >> value)) return kUnknown;
  return value;
}

// The value of `key` in a "key value" file such as memory.stat (0 when absent).
uint64_t readKey(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string name;
  unsigned long long value = 0;
  while (in >> name >> value) {
    if (name == key) return value;
  }
  return 0;
}

uint64_t memAvailable(const std::string& meminfo) {
  std::ifstream in(meminfo);
  std::string key, unit;
  unsigned long long kib = 0;
  while (in >> key >> kib) {
    if (key == "MemAvailable:") return kib > kUnknown / 1024 ? kUnknown - 1 : kib * 1024;
    std::getline(in, unit);  // the unit, where there is one
  }
  return kUnknown;
}

// One hierarchy that can hold memory limits: where it is mounted, the part of the group paths
// that its mount shows as its top, and the process's group in it.
struct Hierarchy {
  bool v2 = false;
  std::string mount;
  std::string root;
  std::string group;
};

// The memory hierarchies of the process: the unified (v2) one and the v1 "memory" controller,
// from /proc/self/cgroup and /proc/self/mountinfo.
std::vector<Hierarchy> hierarchies(const std::string& selfCgroup, const std::string& mountinfo) {
  std::string v2Group, v1Group;
  bool haveV2 = false, haveV1 = false;
  {
    std::ifstream in(selfCgroup);
    std::string line;
    while (std::getline(in, line)) {
      // "id:controllers:path"; the path may itself hold colons.
      const size_t a = line.find(':');
      const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
      if (b == std::string::npos) continue;
      const std::string id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
      const std::string path = line.substr(b + 1);
      if (id == "0" && controllers.empty()) {
        haveV2 = true;
        v2Group = path;
      }
      std::stringstream list(controllers);
      std::string c;
      while (std::getline(list, c, ',')) {
        if (c == "memory") {
          haveV1 = true;
          v1Group = path;
        }
      }
    }
  }
  std::vector<Hierarchy> found;
  std::ifstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    // "id parent major:minor root mount-point options [optional...] - fstype source super-options"
    std::stringstream fields(line);
    std::string id, parent, device, root, mount;
    if (!(fields >> id >> parent >> device >> root >> mount)) continue;
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::stringstream tail(line.substr(dash + 3));
    std::string type, source, options;
    tail >> type >> source >> options;
    Hierarchy h;
    h.mount = mount;
    h.root = root;
    if (type == "cgroup2" && haveV2) {
      h.v2 = true;
      h.group = v2Group;
    } else if (type == "cgroup" && haveV1 && ("," + options + ",").find(",memory,") != std::string::npos) {
      h.group = v1Group;
    } else {
      continue;
    }
    found.push_back(h);
  }
  return found;
}

// The least headroom under the limits of the process's group and its ancestors in one
// hierarchy (kUnknown where none is limited).
uint64_t headroom(const Hierarchy& h) {
  // The group's path below the mount: a mount whose top is the group itself (a container's
  // namespace) shows it as "/".
  std::string group = h.group;
  if (h.root != "/" && group.compare(0, h.root.size(), h.root) == 0) group = group.substr(h.root.size());
  if (group.empty() || group[0] != '/') group = "/" + group;
  uint64_t least = kUnknown;
  for (;;) {
    const std::string dir = h.mount + (group == "/" ? "" : group);
    const uint64_t limit = readNumber(dir + (h.v2 ? "/memory.max" : "/memory.limit_in_bytes"));
    if (limit < kNoLimit) {
      const uint64_t used = readNumber(dir + (h.v2 ? "/memory.current" : "/memory.usage_in_bytes"));
      if (used != kUnknown) {
        const uint64_t cache = readKey(dir + "/memory.stat", h.v2 ? "inactive_file" : "total_inactive_file");
        const uint64_t held = used - std::min(used, cache);
        least = std::min(least, limit > held ? limit - held : 0);
      }
    }
    if (group == "/") break;
    const size_t slash = group.find_last_of('/');
    group = slash == 0 ? "/" : group.substr(0, slash);
  }
  return least;
}

}  // namespace

uint64_t availableMemoryFrom(const std::string& meminfo, const std::string& selfCgroup,
                             const std::string& mountinfo) {
  uint64_t available = memAvailable(meminfo);
  for (const Hierarchy& h : hierarchies(selfCgroup, mountinfo)) available = std::min(available, headroom(h));
  if (available == kUnknown) return 0;
  return std::max(available, kMiB);
}

void setAvailableMemoryForTesting(uint64_t bytes) { gForTesting.store(bytes); }

uint64_t availableMemory() {
  if (const uint64_t forced = gForTesting.load()) return forced;
  return availableMemoryFrom("/proc/meminfo", "/proc/self/cgroup", "/proc/self/mountinfo");
}

}  // namespace MNN
