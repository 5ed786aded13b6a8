// LineSink: where finished text lines go. The subscriber writes its event lines through one and
// the lenient filter parser reports skipped directives through another, so tests can catch both.
#pragma once

#include <functional>
#include <string_view>

namespace vellumar::log {

// Receives one complete line, its trailing line break included.
using LineSink = std::function<void(std::string_view line)>;

// Each writes the whole line with one call and flushes, so lines from several threads never
// interleave and a crash right after an event does not lose it.
void write_to_stdout(std::string_view line);
void write_to_stderr(std::string_view line);

}  // namespace vellumar::log
