// Generation stamps: the 32-hex-character value written into both halves of a file store
// when they are made together, so that an open can tell a matching pair from halves of two
// different saves. Also the random tags that name temporary files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vellumar/error.h"

namespace vellumar::store {

// A new stamp: the first 16 bytes of SHA-256 over (nanoseconds since the epoch as 16 bytes,
// process id as 4 bytes, a process-wide counter as 8 bytes; all little-endian), in lowercase
// hexadecimal. Two stamps of one process always differ.
std::string mint_generation();

// 16 lowercase hexadecimal characters from the operating system's random source, for the
// names of temporary files (a guessable name would let another user plant a file there first).
std::string temp_tag();

// Whether `text` has the form of a stamp. Stamps come from files, so they are checked before
// they are compared or shown.
bool is_generation_stamp(std::string_view text);

// `stamp`, read from the file named `where`, when it is absent or has the form of a stamp;
// otherwise IntegrityError.
Result<std::optional<std::string>> checked_stamp(std::optional<std::string> stamp, std::string_view where);

// The text shown for a missing stamp.
inline constexpr const char* kNoStamp = "none";

// Success when both stamps are absent or both present and equal; otherwise MismatchedArtifact
// with "none" standing for a missing side.
Status check_generation_pair(const std::optional<std::string>& h5, const std::optional<std::string>& catalog);

}  // namespace vellumar::store
