// A forked child process that talks with the test through two pipes: the fork itself, and the
// parent's ends of the pipes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <cstdio>
#include <string>

namespace vellumar::test_support {

struct ForkedPeer {
  pid_t pid = -1;
  int in = -1;   // what the child writes
  int out = -1;  // what the child reads
};

// Forks a child that runs `serve(in, out)` on its ends of the pipes; `serve` never returns.
template <class Serve>
ForkedPeer fork_peer(Serve serve) {
  int to[2], from[2];
  EXPECT_EQ(::pipe(to), 0);
  EXPECT_EQ(::pipe(from), 0);
  std::fflush(nullptr);
  ForkedPeer peer;
  peer.pid = ::fork();
  if (peer.pid == 0) {
    ::close(to[1]);
    ::close(from[0]);
    serve(to[0], from[1]);
  }
  ::close(to[0]);
  ::close(from[1]);
  peer.in = from[0];
  peer.out = to[1];
  return peer;
}

// Lines through a pipe, read with a time limit so that a stuck peer fails the test instead of
// hanging it.
inline bool write_line(int fd, const std::string& line) {
  const std::string text = line + "\n";
  return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

inline std::string read_line(int fd) {
  std::string out;
  char c = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20'000) <= 0 || ::read(fd, &c, 1) != 1) return "(no answer)";
    if (c == '\n') return out;
    out += c;
  }
}

// A forked child that answers commands a line each: `serve(in, out)` runs in the child on its
// ends of the pipes and never returns; it is to leave at the end of its input. Dropping this
// closes the pipes and waits for the child.
class LinePeer {
 public:
  template <class Serve>
  explicit LinePeer(Serve serve) : peer_(fork_peer(serve)) {}
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;
  ~LinePeer() {
    ::close(peer_.out);
    ::close(peer_.in);
    int status = 0;
    ::waitpid(peer_.pid, &status, 0);
  }

  // Sends `what` and returns the child's answer.
  std::string ask(const std::string& what) {
    tell(what);
    return answer();
  }
  // Sends `what` without waiting; the child's next line is read by `answer`.
  void tell(const std::string& what) { write_line(peer_.out, what); }
  std::string answer() { return read_line(peer_.in); }

 private:
  ForkedPeer peer_;
};

// A process that tries to lock the file at `p` with flock `how` (LOCK_EX or LOCK_SH), without
// waiting, on an open of its own, and keeps what it got until this is dropped.
class LockingPeer {
 public:
  LockingPeer(const std::filesystem::path& p, int how) {
    const ForkedPeer peer = fork_peer([&](int in, int out) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      const char ok = fd >= 0 && ::flock(fd, how | LOCK_NB) == 0 ? '1' : '0';
      if (::write(out, &ok, 1) != 1) ::_exit(1);
      char c;
      (void)::read(in, &c, 1);  // until the test lets go (or ends)
      ::_exit(0);
    });
    pid_ = peer.pid;
    in_ = peer.in;
    out_ = peer.out;
    pollfd pf{in_, POLLIN, 0};
    char ok = '0';
    if (::poll(&pf, 1, 20'000) == 1 && ::read(in_, &ok, 1) == 1) locked_ = ok == '1';
  }
  LockingPeer(const LockingPeer&) = delete;
  LockingPeer& operator=(const LockingPeer&) = delete;
  ~LockingPeer() {
    ::close(out_);
    ::close(in_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool locked() const { return locked_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool locked_ = false;
};

}  // namespace vellumar::test_support
