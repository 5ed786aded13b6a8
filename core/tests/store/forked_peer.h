// A forked child process that talks with the test through two pipes: the fork itself, and the
// parent's ends of the pipes.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace vellumar::test_support
