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

// Runs `body` in a child with `seconds` (0: no limit), as `in_child` does, and tells how it
// ended the same way; the text `body` left in its argument comes back in `*text` (empty when it
// never told it). The child leaves through _exit, without the exit handlers: a library's state
// that a failure left broken is not cleaned up at its exit.
inline std::string in_child_telling(const std::function<int(std::string*)>& body, std::string* text,
                                    unsigned seconds = 20) {
  text->clear();
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(seconds);
    std::string out;
    const int code = body(&out);
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(code);
  }
  ::close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text->append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return "no child";
  if (WIFSIGNALED(status)) {
    return WTERMSIG(status) == SIGALRM ? "hung" : std::string("killed by signal ") + strsignal(WTERMSIG(status));
  }
  return "exit " + std::to_string(WEXITSTATUS(status));
}

// Runs `body` in a forked child and gives back the text it returned, through a pipe. The child
// leaves through _exit, as a worker process does.
inline std::string text_from_child(const std::function<std::string()>& body) {
  std::string out;
  (void)in_child_telling(
      [&](std::string* told) {
        *told = body();
        return 0;
      },
      &out, 0);
  return out;
}

// Runs `body` in a child as `in_child` does; `body` counts something into its argument, which
// comes back to the parent in `*counted` (0 when the child never told it).
inline std::string in_child_counting(const std::function<int(long*)>& body, long* counted, unsigned seconds = 20) {
  *counted = 0;
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const std::string how = in_child([&] {
    long n = 0;
    const int rc = body(&n);
    (void)!::write(fds[1], &n, sizeof n);
    return rc;
  }, seconds);
  ::close(fds[1]);
  if (::read(fds[0], counted, sizeof *counted) != static_cast<ssize_t>(sizeof *counted)) *counted = 0;
  ::close(fds[0]);
  return how;
}

}  // namespace vellumar::test_support
