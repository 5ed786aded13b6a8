/*
 * Computes SipHash-1-3 by hand and uses it to hash association records. association_hash lays the
 * four fields out as bytes and passes them to siphash13, which absorbs the bytes one 8-byte word
 * at a time, then runs three finishing rounds over the four-word state in SipState.
 */
#include "values/association_hash.h"

#include <bit>
#include <vector>

namespace vellumar::py {
namespace {

struct SipState {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // One compression round over a message word.
  void absorb(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

uint64_t load_le(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  // Little-endian: byte i lands in bits 8i to 8i+7, and n below 8 leaves the top bytes zero.
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

void append_le(std::vector<uint8_t>* out, int64_t v) {
  const uint64_t u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<uint8_t>(u >> (8 * i)));
}

void append_name(std::vector<uint8_t>* out, std::string_view name) {
  out->insert(out->end(), name.begin(), name.end());
  // 0xFF never occurs in UTF-8 text, so each name's end is unambiguous: ("ab","c") and ("a","bc")
  // give different bytes.
  out->push_back(0xFF);
}

}  // namespace

uint64_t siphash13(std::span<const uint8_t> message, uint64_t k0, uint64_t k1) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  // The length rounded down to a multiple of 8; for a 20-byte message whole is 16, so two full
  // words are absorbed and 4 bytes go into the last word. An empty message reads no bytes.
  const size_t whole = message.size() - message.size() % 8;
  for (size_t i = 0; i < whole; i += 8) s.absorb(load_le(message.data() + i, 8));
  // The last word: the remaining bytes, with the message length in its top byte.
  s.absorb((static_cast<uint64_t>(message.size()) << 56) | load_le(message.data() + whole, message.size() - whole));
  // Marks the end of absorption before the three finishing rounds.
  s.v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

int64_t association_hash(int64_t first_id, std::string_view first_type, int64_t second_id,
                         std::string_view second_type) {
  std::vector<uint8_t> bytes;
  // 8 bytes per id and one terminator per name give 18 plus the two name lengths, so the vector is
  // allocated once.
  bytes.reserve(18 + first_type.size() + second_type.size());
  append_le(&bytes, first_id);
  append_name(&bytes, first_type);
  append_le(&bytes, second_id);
  append_name(&bytes, second_type);
  const int64_t h = static_cast<int64_t>(siphash13(bytes));
  return h == -1 ? -2 : h;
}

}  // namespace vellumar::py
