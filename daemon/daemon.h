// wyeventd, the event service daemon, as main.cpp and the frame fuzz target
// use it. Never installed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "quotas.h"

namespace wyd {

constexpr std::size_t kDefaultMaxBuffer = 1 << 20;

struct Options {
  std::string socket;
  int ready_fd = -1;
  std::string templates;
  std::size_t max_buffer = kDefaultMaxBuffer;
  std::optional<gid_t> allow_group;
  Limits limits;
  std::string policy;  // a file, or none
};

// Makes dir (0750; 2750 and the group's with group) or checks the one there,
// and every directory above it; FALSE and *why when another user (not root)
// could change it, or members of group could not enter it.
bool prepare_socket_directory(const std::string &dir, std::optional<gid_t> group, std::string *why);

// Serves until SIGTERM or SIGINT; the process's exit status.
int run(Options options);

class Daemon;

// A daemon without a socket of its own, to which connections are handed:
// frames are read as the default main context runs. Closes them all when
// destroyed.
class Harness {
 public:
  explicit Harness(Options options);
  ~Harness();
  // fd, one end of a connected stream socket, is the daemon's from now on.
  void adopt(int fd, uid_t uid, pid_t pid);

 private:
  std::unique_ptr<Daemon> daemon_;
};

}  // namespace wyd
