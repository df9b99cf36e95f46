// The memory cap of a child's tree and the places that hold it: a cgroup v2 of its own, a group of
// the cgroup v1 memory hierarchy, or a transient user scope.

#include "os/memory_cap.hpp"

#include <gtest/gtest.h>

#include "process_rig.hpp"

namespace {

using namespace ostest;

// --- Memory cap ----------------------------------------------------------------------------------

TEST(MemoryCap, Arithmetic) {
  struct Case {
    std::uint64_t total;
    std::uint64_t cap;
  };
  const std::vector<Case> cases = {
      {1'073'741'824, 1'073'741'824},    // exactly 1 GiB: the whole memory
      {4 * os::kGiB, 4 * os::kGiB},      //
      {6'442'450'944, 4 * os::kGiB},     // 60 % would be less than 4 GiB
      {8'589'934'592, 5'153'960'754},    //
      {17'179'869'184, 10'307'921'508},  // 16 GiB
      {10'000'000'009, 6'000'000'000},   // rounds down to tens first
  };
  for (const auto& c : cases) {
    auto cap = os::memory_cap_for(c.total);
    ASSERT_TRUE(cap) << c.total;
    EXPECT_EQ(*cap, c.cap) << c.total;
  }
  auto implausible = os::memory_cap_for(1'073'741'823);
  ASSERT_FALSE(implausible);
  EXPECT_EQ(implausible.error(), "implausible physical memory 1073741823");

  auto total = os::total_physical_memory();
  ASSERT_TRUE(total);
  EXPECT_GE(*total, os::kGiB);
}

// A plain folder stands in for a delegated cgroup: it shows what the launch writes, and when.
TEST(MemoryCap, LimitIsWrittenAndJoinedBeforeTheProgramRuns) {
  TempDir parent;
  std::ofstream(parent.path / "cgroup.controllers") << "cpu memory pids\n";
  std::ofstream(parent.path / "cgroup.subtree_control") << "memory\n";
  auto child = start({.program = "/bin/true",
                      .pipe_output = false,
                      .memory_limit = 123'456'789,
                      .cgroup_parent = parent.path});
  const auto& containment = child.containment();
  ASSERT_TRUE(containment.cgroup);
  EXPECT_TRUE(containment.memory_capped) << containment.memory_error;
  EXPECT_EQ(containment.cgroup->parent_path(), parent.path);
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  EXPECT_EQ(read(*containment.cgroup / "memory.max"), "123456789");
  EXPECT_EQ(read(*containment.cgroup / "cgroup.procs"), "0") << "the child moves itself in before exec";
  auto status = child.wait();
  ASSERT_TRUE(status && status->success());
}

TEST(MemoryCap, MissingDelegationIsReportedAndTheChildRunsAnyway) {
  TempDir no_memory;
  std::ofstream(no_memory.path / "cgroup.controllers") << "cpu pids\n";
  auto child = start({.program = "/bin/true",
                      .pipe_output = false,
                      .memory_limit = os::kGiB,
                      .cgroup_parent = no_memory.path});
  EXPECT_FALSE(child.containment().memory_capped);
  EXPECT_EQ(child.containment().memory_error,
            "the memory controller is not available in " + no_memory.path.string());
  auto status = child.wait();
  ASSERT_TRUE(status && status->success());

  TempDir not_a_cgroup;
  auto other = start({.program = "/bin/true",
                      .pipe_output = false,
                      .memory_limit = os::kGiB,
                      .cgroup_parent = not_a_cgroup.path});
  EXPECT_FALSE(other.containment().cgroup);
  EXPECT_EQ(other.containment().memory_error, "no cgroup at " + not_a_cgroup.path.string());
  auto other_status = other.wait();
  ASSERT_TRUE(other_status && other_status->success());
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Where the v2 folder cannot hold the limit (a cgroup without the memory controller, as on a host
// that keeps memory on v1 or does not delegate it), the next place that offers one holds it: a group
// of the v1 memory hierarchy, joined before the program runs, or a transient user scope that the
// session's service manager starts the program in. Plain folders stand in for both hierarchies, and
// /bin/echo for the runner, so the test shows the runner's argument vector.
TEST(MemoryCap, EachPlaceIsTriedInTurnUntilOneHoldsTheLimit) {
  TempDir v2_memory, v2_without, v1;
  std::ofstream(v2_memory.path / "cgroup.controllers") << "cpu memory pids\n";
  std::ofstream(v2_memory.path / "cgroup.subtree_control") << "memory\n";
  std::ofstream(v2_without.path / "cgroup.controllers") << "cpu pids\n";
  const fs::path missing = v1.path / "not-mounted";
  enum class Holder { v2, v1, scope, none };
  struct Case {
    const char* name;
    os::MemoryCapPlaces places;
    Holder holder;
    std::string error;
  };
  const Case cases[] = {
      {"v2 first",
       {.v2_parent = v2_memory.path, .v1_parent = v1.path, .scope_runner = "/bin/echo"},
       Holder::v2,
       ""},
      {"v1 where v2 has no memory controller",
       {.v2_parent = v2_without.path, .v1_parent = v1.path, .scope_runner = "/bin/echo"},
       Holder::v1,
       ""},
      {"v1 where no v2 is mounted",
       {.v2_error = "no cgroup v2 hierarchy is mounted", .v1_parent = v1.path},
       Holder::v1,
       ""},
      {"the user scope where neither cgroup holds it",
       {.v2_parent = v2_without.path, .v1_parent = missing, .scope_runner = "/bin/echo"},
       Holder::scope,
       ""},
      {"nothing: every reason is told",
       {.v2_parent = v2_without.path,
        .v1_error = "no cgroup v1 memory hierarchy is mounted",
        .scope_error = "no user service manager answers in this session"},
       Holder::none,
       "the memory controller is not available in " + v2_without.path.string() +
           "; no cgroup v1 memory hierarchy is mounted; no user service manager answers in this session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = start({.program = "/bin/true",
                        .args = {"a b"},
                        .pipe_output = true,
                        .memory_limit = 123'456'789,
                        .memory_cap_places = c.places});
    const std::string out = read_all(child.take_stdout());
    const auto& containment = child.containment();
    EXPECT_EQ(containment.memory_capped, c.holder != Holder::none) << containment.memory_error;
    EXPECT_EQ(containment.memory_error, c.error);
    EXPECT_EQ(containment.cgroup.has_value() && file_text(*containment.cgroup / "memory.max") == "123456789",
              c.holder == Holder::v2);
    EXPECT_EQ(containment.memory_cgroup.has_value(), c.holder == Holder::v1);
    if (containment.memory_cgroup) {
      EXPECT_EQ(containment.memory_cgroup->parent_path(), v1.path);
      EXPECT_EQ(file_text(*containment.memory_cgroup / "memory.limit_in_bytes"), "123456789");
      EXPECT_EQ(file_text(*containment.memory_cgroup / "cgroup.procs"), "0")
          << "the child moves itself in before exec";
    }
    EXPECT_EQ(containment.user_scope, c.holder == Holder::scope);
    EXPECT_EQ(out, c.holder == Holder::scope
                       ? "--user --scope --quiet --collect --property=MemoryMax=123456789 "
                         "--property=MemorySwapMax=0 -- /bin/true a b\n"
                       : "");
    auto status = child.wait();
    ASSERT_TRUE(status && status->success());
  }
}

// This process's group in the v1 memory hierarchy, from what /proc says about the mounts and about
// this process.
TEST(MemoryCap, TheOwnV1MemoryGroupIsFoundFromProc) {
  const std::string hybrid =
      "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
      "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
      "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  const std::string joined = "40 32 0:33 /outer /sys/fs/cgroup/cpu,memory rw - cgroup cgroup rw,cpu,memory\n";
  const std::string unified = "42 32 0:39 / /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n";
  const std::string own = "9:name=systemd:/\n4:memory:/jobs/abc\n1:cpu:/\n0::/\n";
  struct Case {
    const char* name;
    std::string mountinfo, cgroups;
    std::expected<fs::path, std::string> found;
  };
  const Case cases[] = {
      {"hybrid host", hybrid, own, fs::path("/sys/fs/cgroup/memory/jobs/abc")},
      {"at the root", hybrid, "4:memory:/\n0::/\n", fs::path("/sys/fs/cgroup/memory")},
      {"a joined mount seen from inside its root", joined, "4:cpu,memory:/outer/inner\n",
       fs::path("/sys/fs/cgroup/cpu,memory/inner")},
      {"unified only", unified, "0::/user.slice\n",
       std::unexpected(std::string("no cgroup v1 memory hierarchy is mounted"))},
      {"not in the memory hierarchy", hybrid, "1:cpu:/\n0::/\n",
       std::unexpected(std::string("this process is not in the cgroup v1 memory hierarchy"))},
  };
  for (const Case& c : cases)
    EXPECT_EQ(os::v1_memory_cgroup(c.mountinfo, c.cgroups), c.found) << c.name;
}

// With a real cgroup v2 hierarchy the launch's cgroup also catches descendants that left the group.
TEST(MemoryCap, RealCgroupContainsDescendantsThatLeftTheGroup) {
  auto parent = os::default_cgroup_parent();
  if (!parent)
    GTEST_SKIP() << parent.error();
  StandIn service(R"({"spawnGrandchildren": 1, "grandchildSetsid": true})");
  auto options = service.options();
  options.memory_limit = 4 * os::kGiB;
  auto child = start(options);
  if (!child.containment().cgroup)
    GTEST_SKIP() << "no cgroup here: " << child.containment().memory_error;
  std::ifstream own("/proc/" + std::to_string(child.pid()) + "/cgroup");
  std::string line, joined;
  while (std::getline(own, line))
    if (line.starts_with("0::"))
      joined = line.substr(3);
  EXPECT_TRUE(child.containment().cgroup->string().ends_with(joined)) << joined;
  auto pids = service.grandchildren(1);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_NE(::getpgid(pids[0]), child.pid()) << "the grandchild left the process group";
  ASSERT_TRUE(child.kill_tree());
  EXPECT_TRUE(eventually([&] { return process_gone(pids[0]); }));
  const fs::path dir = *child.containment().cgroup;
  child.release();
  EXPECT_FALSE(fs::exists(dir)) << "the launch's cgroup is removed with the child";
}

}  // namespace
