#include "vellumar/log/sink.h"

#include <cstdio>
#include <mutex>

#include "never_destroyed.h"

namespace vellumar::log {
namespace {

void write_locked(std::FILE* file, std::string_view line) {
  // Never destroyed, so that events emitted by static destructors at exit still find it alive.
  static NeverDestroyed<std::mutex> mutex;
  std::lock_guard<std::mutex> lock(*mutex);
  std::fwrite(line.data(), 1, line.size(), file);
  std::fflush(file);
}

}  // namespace

void write_to_stdout(std::string_view line) { write_locked(stdout, line); }
void write_to_stderr(std::string_view line) { write_locked(stderr, line); }

}  // namespace vellumar::log
