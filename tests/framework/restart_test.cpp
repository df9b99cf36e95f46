// Restart: the application exits with the reserved code and the process executes itself again. The
// child program is this test binary, started with a filter that runs only `ChildProgram`.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "framework/app.hpp"
#include "support/app_rig.hpp"

namespace {

using namespace framework;

int read_count(const std::filesystem::path& file) {
  std::ifstream in(file);
  int n = 0;
  in >> n;
  return n;
}

// A descriptor without close-on-exec at a number no one else uses.
int moved_to(int fd, int number) {
  const int moved = ::dup2(fd, number);
  ::close(fd);
  return moved;
}

TEST(Restart, ChildProgram) {
  const char* dir = std::getenv("FWTEST_RESTART_DIR");
  if (!dir)
    GTEST_SKIP() << "only runs as the restart test's child";
  auto counter = std::filesystem::path(dir) / "runs";
  int run = read_count(counter) + 1;
  std::ofstream(counter) << run;
  if (run == 1) {
    // What an event loop leaves open across the exec: a socket and a file without close-on-exec.
    moved_to(::socket(AF_INET, SOCK_STREAM, 0), 500);
    moved_to(::open("/dev/null", O_RDONLY), 501);
  } else {
    std::ofstream seen(std::filesystem::path(dir) / "inherited");
    for (int fd : {500, 501})
      if (::fcntl(fd, F_GETFD) >= 0)
        seen << fd << "\n";
  }
  AppBuilder b;
  b.setup([run](AppHandle& app) -> std::expected<void, std::string> {
    if (run == 1)
      app.request_restart();
    else
      app.exit(7);
    return {};
  });
  auto app = b.build({});
  ASSERT_TRUE(app);
  std::_Exit(app->run_return());  // a restart never comes back here
}

TEST(Restart, TheProcessExecutesItselfAgainAfterARestart) {
  fwtest::TempDir dir;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("FWTEST_RESTART_DIR", dir.path.c_str(), 1);
    char self[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=Restart.ChildProgram";
    char* argv[] = {self, filter, nullptr};
    ::execv(self, argv);
    std::_Exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(read_count(dir.path / "runs"), 2);
  EXPECT_TRUE(std::filesystem::exists(dir.path / "inherited"));
  EXPECT_EQ(std::filesystem::file_size(dir.path / "inherited"), 0u)
      << "the executed image kept descriptors of the old one";
}

}  // namespace
