// The memory a process can still be given: the machine's MemAvailable, lowered to the headroom
// under the memory limits of its control groups (v2 and v1, limits on the group or an ancestor,
// a container's namespaced view), with the groups' inactive file cache counted as free. Read
// from fake /proc files and control-group folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mnn/core/AvailableMemory.hpp"
#include "tests/models/test_process.hpp"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// A fake root for /proc files and control-group folders, removed at the end of the scope.
class FakeSystem {
 public:
  const std::string& root() const { return folder_.path(); }

  void write(const std::string& relative, const std::string& text) const {
    const fs::path path = fs::path(root()) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  uint64_t available() const {
    return MNN::availableMemoryFrom(root() + "/meminfo", root() + "/cgroup", root() + "/mountinfo");
  }

 private:
  zorp::testing::TempDir folder_;
};

std::string meminfo(uint64_t availableKiB) {
  return "MemTotal:       24000000 kB\nMemFree:         1000000 kB\nMemAvailable:   " +
         std::to_string(availableKiB) + " kB\nBuffers:           1000 kB\n";
}

// A mountinfo line for a control-group file system mounted at `mount` (under the fake root).
std::string mountLine(const std::string& root, const std::string& top, const std::string& mount, bool v2) {
  return std::string("40 30 0:40 ") + top + " " + root + "/" + mount + " rw,relatime - " +
         (v2 ? "cgroup2 cgroup2 rw\n" : "cgroup cgroup rw,memory\n");
}

TEST(AvailableMemory, TheMachinesFigureLoweredToEveryGroupLimitsHeadroom) {
  struct Group {
    std::string dir;  // below the mount
    std::string limit, used, stat;
  };
  struct Case {
    const char* what;
    bool v2;
    std::string self;  // the process's group as /proc/self/cgroup shows it
    std::string top;   // the mount's root field
    std::vector<Group> groups;
    uint64_t want;
  } cases[] = {
      {"no limit anywhere", true, "/user.slice/job", "/", {{"/user.slice/job", "max", "100", ""}}, 20 * kGiB},
      {"v2 limit on the group; its inactive cache is free", true, "/job", "/",
       {{"/job", std::to_string(3 * kGiB), std::to_string(2 * kGiB), "active_file 5\ninactive_file " + std::to_string(kGiB) + "\n"}},
       2 * kGiB},
      {"v2 limit on an ancestor, the group itself unlimited", true, "/slurm/job_7/step_0", "/",
       {{"/slurm/job_7/step_0", "max", std::to_string(kGiB), ""},
        {"/slurm/job_7", std::to_string(4 * kGiB), std::to_string(kGiB), ""}},
       3 * kGiB},
      {"the tighter of two limits", true, "/a/b", "/",
       {{"/a/b", std::to_string(8 * kGiB), std::to_string(kGiB), ""},
        {"/a", std::to_string(5 * kGiB), std::to_string(4 * kGiB), ""}},
       kGiB},
      {"a container's namespaced view: the group is the mount's top", true, "/", "/",
       {{"/", std::to_string(6 * kGiB), std::to_string(2 * kGiB), ""}},
       4 * kGiB},
      {"v1 limit, hierarchical cache", false, "/docker/abc", "/",
       {{"/docker/abc", std::to_string(2 * kGiB), std::to_string(kGiB), "total_inactive_file " + std::to_string(512 * kMiB) + "\n"}},
       kGiB + 512 * kMiB},
      {"v1 without a limit (the largest page-aligned value)", false, "/x", "/",
       {{"/x", "9223372036854771712", "1000", ""}}, 20 * kGiB},
      {"v1 mounted from the group's own folder", false, "/docker/abc", "/docker/abc",
       {{"/", std::to_string(2 * kGiB), std::to_string(kGiB), ""}},
       kGiB},
      {"a full group is very little memory, not an unknown amount", true, "/job", "/",
       {{"/job", std::to_string(kGiB), std::to_string(kGiB + 4096), ""}},
       kMiB},
      {"a limit above the machine's figure", true, "/job", "/",
       {{"/job", std::to_string(64 * kGiB), std::to_string(kGiB), ""}},
       20 * kGiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSystem fake;
    ASSERT_FALSE(fake.root().empty());
    fake.write("meminfo", meminfo(20 * kGiB / 1024));
    fake.write("cgroup", c.v2 ? "0::" + c.self + "\n" : "4:memory:" + c.self + "\n1:cpu:/\n0::/\n");
    fake.write("mountinfo", "30 1 0:20 / " + fake.root() + " rw - ext4 /dev/vda rw\n" +
                                mountLine(fake.root(), c.top, "fs/cgroup", c.v2));
    for (const Group& g : c.groups) {
      const std::string dir = "fs/cgroup" + (g.dir == "/" ? std::string() : g.dir);
      fake.write(dir + (c.v2 ? "/memory.max" : "/memory.limit_in_bytes"), g.limit + "\n");
      fake.write(dir + (c.v2 ? "/memory.current" : "/memory.usage_in_bytes"), g.used + "\n");
      fake.write(dir + "/memory.stat", g.stat);
    }
    EXPECT_EQ(fake.available(), c.want);
  }
}

TEST(AvailableMemory, WhatCannotBeReadIsLeftOut) {
  FakeSystem fake;
  ASSERT_FALSE(fake.root().empty());
  // Nothing at all: unknown.
  EXPECT_EQ(fake.available(), 0u);
  // A group limit without /proc/meminfo still counts.
  fake.write("cgroup", "0::/job\n");
  fake.write("mountinfo", mountLine(fake.root(), "/", "cg", true));
  fake.write("cg/job/memory.max", std::to_string(2 * kGiB));
  fake.write("cg/job/memory.current", std::to_string(kGiB));
  EXPECT_EQ(fake.available(), kGiB);
  // A limit whose usage cannot be read is left out; so is a group file system the process is
  // not in.
  fake.write("meminfo", meminfo(8 * kGiB / 1024));
  fake.write("cg/job/memory.current", "unreadable");
  fake.write("cgroup", "0::/job\n");
  EXPECT_EQ(fake.available(), 8 * kGiB);
  fake.write("cg/job/memory.current", std::to_string(kGiB));
  fake.write("cgroup", "1:cpu:/\n");
  EXPECT_EQ(fake.available(), 8 * kGiB);
}

// On this machine: never more than MemAvailable, and known.
TEST(AvailableMemory, ThisProcess) {
  const uint64_t available = MNN::availableMemory();
  EXPECT_GE(available, kMiB);
  std::ifstream in("/proc/meminfo");
  std::string key, unit;
  unsigned long long kib = 0;
  while (in >> key >> kib >> unit) {
    if (key == "MemAvailable:") {
      EXPECT_LE(available, (kib + 1024 * 1024) * 1024);  // it moves meanwhile
    }
  }
}

}  // namespace
