// ContentHash: the 32-byte SHA-256 identity of an array, a time axis or a feature set. Equal
// content gives equal hashes, so storage and catalogue share one copy per distinct content.
// The byte layouts hashed here are part of the on-disk contract: changing one orphans every
// stored object.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vellumar/error.h"
#include "vellumar/timestamps.h"
#include "vellumar/types/array.h"

namespace vellumar {

// Declared in types/metadata.h; the feature-set hash takes a FeatureSet by reference only, so
// this header need not pull in the catalogue record types.
class FeatureValue;

struct ContentHash {
  static constexpr size_t kSize = 32;
  std::array<uint8_t, kSize> bytes{};

  // Exactly 32 bytes (a catalogue BLOB); nothing for any other length.
  static std::optional<ContentHash> from_bytes(std::span<const uint8_t> raw);
  // 64 hexadecimal characters in either case (array-file names are accepted in any case when
  // read); nothing for anything else.
  static std::optional<ContentHash> from_hex(std::string_view text);

  // 64 lowercase hexadecimal characters, high nibble first.
  std::string hex() const;

  const uint8_t* data() const { return bytes.data(); }
  static constexpr size_t size() { return kSize; }

  friend auto operator<=>(const ContentHash&, const ContentHash&) = default;
  friend bool operator==(const ContentHash&, const ContentHash&) = default;
};

// Writes the 64-character hex text.
std::ostream& operator<<(std::ostream& os, const ContentHash& h);

// The text form of a hash used in messages, wire rows and dataset names.
std::string hash_hex(const ContentHash& h);
// The same text for a digest held as plain bytes (a catalogue record's hash fields).
std::string hash_hex(const std::array<uint8_t, ContentHash::kSize>& bytes);

// Starts OpenSSL and fetches its SHA-256, once; the library's start does it while memory is
// plentiful, else the first hash. Running out of memory is the out-of-memory error, and a hash
// taken then throws std::bad_alloc.
Status start_hashing();

// Plain SHA-256 of a byte string (for identifiers derived from other inputs, such as a
// store's generation stamp).
ContentHash sha256(std::span<const uint8_t> bytes);

// Hash of a typed array: dtype name, 0x00, dim count and dims (u64 little-endian), then the data
// bytes with every f64/f32 NaN replaced by the canonical quiet NaN.
ContentHash array_hash(const TypedArray& a);

// Hash of a time axis: "timestamps", 0x00, the count (u64), then each instant's millisecond
// count (i64), all little-endian.
ContentHash timestamps_hash(std::span<const Instant> instants);
// The same hash over millisecond counts that are already at hand.
ContentHash timestamps_hash_millis(std::span<const int64_t> millis);

// Hash of a feature set (a FeatureSet): "features", 0x00, the entry count, then per entry in
// name order the name's length and bytes and the tagged value ("i" int, "f" float with NaN
// made canonical, "b" bool, "s" length and bytes). The empty set has a hash too, carried by
// every catalogue row without features.
ContentHash features_hash(const std::map<std::string, FeatureValue>& features);

}  // namespace vellumar

template <>
struct std::hash<vellumar::ContentHash> {
  size_t operator()(const vellumar::ContentHash& h) const noexcept {
    // A SHA-256 digest is uniformly spread already; its first word is a good bucket key.
    size_t v;
    std::memcpy(&v, h.bytes.data(), sizeof(v));
    return v;
  }
};
