// The hash of an association record: SipHash-1-3 under the all-zero key over the record's four
// fields in a fixed byte layout, so that equal records hash alike in every process and the value
// equals what CPython's own SipHash-1-3 string hash gives for those bytes without randomisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vellumar::py {

// SipHash-1-3 of `message` under the 128-bit key (k0, k1).
uint64_t siphash13(std::span<const uint8_t> message, uint64_t k0 = 0, uint64_t k1 = 0);

// The hash of (first id, first type, second id, second type): each id as 8 bytes little-endian,
// each type name's UTF-8 bytes followed by one 0xFF byte, hashed with `siphash13` under the zero
// key and read as signed; -1 becomes -2, which Python reserves for errors.
int64_t association_hash(int64_t first_id, std::string_view first_type, int64_t second_id,
                         std::string_view second_type);

}  // namespace vellumar::py
