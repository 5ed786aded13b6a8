// Runs a piece of a test in a forked child with a time limit, for code that may crash or hang
// on damaged files: the parent sees how the child ended instead of ending with it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace vellumar::test_support {

// Runs `body` in a child process that has `seconds`; "exit N" for its exit code, "hung" when the
// time ran out, "killed by signal ..." when it crashed. The child leaves through exit, so that
// the HDF5 library's exit handler runs too.
inline std::string in_child(const std::function<int()>& body, unsigned seconds = 20) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(seconds);
    std::exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return "no child";
  if (WIFSIGNALED(status)) {
    return WTERMSIG(status) == SIGALRM ? "hung" : std::string("killed by signal ") + strsignal(WTERMSIG(status));
  }
  return "exit " + std::to_string(WEXITSTATUS(status));
}

}  // namespace vellumar::test_support
