// Seeded damage to one region of an array file: bit flips, runs of one byte, extreme values in
// size fields, or a cut, with the region's checksum written again or left as it was.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/file_regions.h"

namespace vellumar::fuzz {

struct Damage {
  std::string what;      // "flip 3 bits at 0x1a2", "cut at 0x400", ...
  bool rewrote = false;  // the region's checksum was written again over the damaged bytes
  bool cut = false;
  std::vector<std::pair<uint64_t, uint64_t>> changed;  // the byte ranges changed in place (not the checksum)
};

// Damages `bytes` inside `region` (the whole file for kind "FILE") with `rng`; `rewrite` asks
// for the checksum of a checksummed region to be written again afterwards.
Damage damage(std::vector<uint8_t>& bytes, const Region& region, bool rewrite, std::mt19937_64& rng);

}  // namespace vellumar::fuzz
