#include "vellumar/log/sink.h"

#include <cstdio>
#include <mutex>

namespace vellumar::log {
namespace {

void write_locked(std::FILE* file, std::string_view line) {
  // Leaked so that events emitted by static destructors at exit still find it alive.
  static auto* mutex = new std::mutex();
  std::lock_guard<std::mutex> lock(*mutex);
  std::fwrite(line.data(), 1, line.size(), file);
  std::fflush(file);
}

}  // namespace

void write_to_stdout(std::string_view line) { write_locked(stdout, line); }
void write_to_stderr(std::string_view line) { write_locked(stderr, line); }

}  // namespace vellumar::log
