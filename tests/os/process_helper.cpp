// A small program the process tests start, to look at what a child receives.
//   fds                 prints each open descriptor number, one a line
//   env                 prints each environment entry, one a line
//   signals             prints the SigBlk and SigIgn lines of /proc/self/status
//   ids                 prints "pid pgid"
//   spawn-and-exit      starts /bin/sleep through os::spawn, prints its pid, and ends at once
//   print N             prints N lines
//   stdin               prints what it reads from stdin, then "eof"
//   listen              listens on an ephemeral loopback port, prints it, and waits to be killed

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "os/process.hpp"

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2)
    return 2;
  const std::string mode = argv[1];
  if (mode == "fds") {
    DIR* dir = opendir("/proc/self/fd");
    const int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.')
        continue;
      int fd = std::atoi(e->d_name);
      if (fd != own)
        std::printf("%d\n", fd);
    }
    closedir(dir);
    return 0;
  }
  if (mode == "env") {
    for (char** e = environ; *e != nullptr; ++e)
      std::printf("%s\n", *e);
    return 0;
  }
  if (mode == "signals") {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:"))
        std::printf("%s\n", line.c_str());
    }
    return 0;
  }
  if (mode == "ids") {
    std::printf("%d %d\n", static_cast<int>(getpid()), static_cast<int>(getpgrp()));
    return 0;
  }
  if (mode == "spawn-and-exit") {
    os::SpawnOptions options;
    options.program = "/bin/sleep";
    options.args = {"30"};
    options.pipe_output = false;
    auto child = os::spawn(options);
    if (!child)
      return 3;
    std::printf("%d\n", static_cast<int>(child->pid()));
    std::fflush(stdout);
    // Leave without destructors: the grandchild must die of the parent-death signal alone.
    _exit(0);
  }
  if (mode == "print" && argc == 3) {
    const long count = std::atol(argv[2]);
    for (long i = 0; i < count; ++i)
      std::printf("line %ld\n", i);
    return 0;
  }
  if (mode == "stdin") {
    std::string all;
    char buffer[256];
    ssize_t n;
    while ((n = read(0, buffer, sizeof buffer)) > 0)
      all.append(buffer, static_cast<std::size_t>(n));
    std::printf("%seof\n", all.c_str());
    return 0;
  }
  if (mode == "listen") {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return 3;
    std::printf("%d\n", ntohs(a.sin_port));
    std::fflush(stdout);
    for (;;)
      pause();
  }
  return 2;
}
