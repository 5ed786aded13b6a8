/*
 * Applies one seeded, randomly chosen kind of damage to the bytes of a single region and reports
 * what it did. damage first clips the region to the buffer. It then draws one kind: a cut that
 * truncates the buffer, an extreme value in one of the region's fields or at a random offset, a
 * run of one repeated byte, or a few bit flips. The helpers load, store and extreme read and write
 * little-endian values of 1 to 8 bytes. Apart from cuts, a checksummed region is only changed
 * before its trailing checksum, and the checksum can be recomputed over the result last.
 */
#include "fuzz/damage.h"

#include <algorithm>
#include <cstdio>

namespace vellumar::fuzz {

namespace {

std::string hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Draws in [0, n) by remainder; an n of 0 yields 0 rather than a division by zero.
uint64_t pick(std::mt19937_64& rng, uint64_t n) { return n == 0 ? 0 : rng() % n; }

void store(std::vector<uint8_t>& b, uint64_t at, size_t width, uint64_t v) {
  for (size_t i = 0; i < width && at + i < b.size(); ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t load(const std::vector<uint8_t>& b, uint64_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width && at + i < b.size(); ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
  return v;
}

// An extreme value for a field of `width` bytes holding `old`.
uint64_t extreme(std::mt19937_64& rng, size_t width, uint64_t old) {
  // Width 8 is special-cased because shifting a 64-bit value by 64 is undefined. For width 2, ones
  // is 0xffff and top is 0x8000, the field's highest bit.
  const uint64_t ones = width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1;
  const uint64_t top = uint64_t{1} << (8 * width - 1);
  const uint64_t choices[] = {0, 1, ones, ones - 1, top, top - 1, old + 512, old * 2, old / 2 + 1, old ^ top,
                              0x8000 & ones, old + 1, old - 1, rng() & ones};
  return choices[pick(rng, std::size(choices))] & ones;
}

}  // namespace

Damage damage(std::vector<uint8_t>& b, const Region& region, bool rewrite, std::mt19937_64& rng) {
  const bool whole = region.kind == "FILE";
  const uint64_t start = whole ? 0 : region.start;
  const uint64_t end = whole ? b.size() : std::min<uint64_t>(region.start + region.length, b.size());
  // Checksummed regions are damaged before their checksum, which stays as it was or is written
  // again; the whole file takes flips and cuts anywhere.
  const uint64_t body_end = region.checksummed && end - start > 4 ? end - 4 : end;
  // Example: start 100, length 50, checksummed: end 150, body_end 146, body 46. A checksummed
  // region of 4 bytes or fewer keeps body_end at end.
  const uint64_t body = body_end - start;
  Damage d;
  // The whole file draws 3 (a cut) one time in four, else 0, which reaches the bit flips. A region
  // draws 0 to 19: 0-2 cut, 3-8 try a field, 3-12 otherwise write a value, 13-15 a run, 16-19 bit
  // flips.
  const uint64_t kind = whole ? (pick(rng, 4) == 0 ? 3 : 0) : pick(rng, 20);
  if (whole ? kind == 3 : kind < 3) {
    // A cut inside the region: everything from there on is gone.
    const uint64_t at = start + pick(rng, end - start);
    b.resize(at);
    d.what = "cut at " + hex(at);
    d.cut = true;
    return d;
  }
  if (body == 0) {
    Damage none;
    none.what = "nothing";
    return none;
  }
  if (!whole && kind < 9 && !region.fields.empty()) {
    const Field f = region.fields[pick(rng, region.fields.size())];
    const uint64_t at = start + f.at;
    // A field running into the checksum or past the clipped end is skipped, and the still empty
    // what lets the value branch below take over.
    if (at + f.width <= body_end) {
      const uint64_t old = load(b, at, f.width);
      const uint64_t v = extreme(rng, f.width, old);
      store(b, at, f.width, v);
      d.changed.emplace_back(at, at + f.width);
      d.what = "field at +" + std::to_string(f.at) + " (" + std::to_string(f.width) + " bytes) " + hex(old) + " -> " + hex(v);
    }
  }
  if (d.what.empty() && !whole && kind < 13) {
    const size_t widths[] = {1, 2, 4, 8};
    const size_t w = std::min<uint64_t>(widths[pick(rng, 4)], body);
    const uint64_t at = start + pick(rng, body - w + 1);
    const uint64_t old = load(b, at, w);
    const uint64_t v = extreme(rng, w, old);
    store(b, at, w, v);
    d.changed.emplace_back(at, at + w);
    d.what = "value at +" + std::to_string(at - start) + " (" + std::to_string(w) + " bytes) " + hex(old) + " -> " + hex(v);
  } else if (d.what.empty() && !whole && kind < 16) {
    const uint64_t n = std::min<uint64_t>(1 + pick(rng, 16), body);
    const uint64_t at = start + pick(rng, body - n + 1);
    const uint8_t fill[] = {0x00, 0xff, 0x80, 0x7f, static_cast<uint8_t>(rng())};
    const uint8_t v = fill[pick(rng, std::size(fill))];
    std::fill(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n), v);
    d.changed.emplace_back(at, at + n);
    d.what = "run of " + std::to_string(n) + " x " + hex(v) + " at +" + std::to_string(at - start);
  } else if (d.what.empty()) {
    const uint64_t n = 1 + pick(rng, 4);
    d.what = "flip bits";
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t at = start + pick(rng, body);
      const int bit = static_cast<int>(pick(rng, 8));
      b[at] ^= static_cast<uint8_t>(1u << bit);
      d.changed.emplace_back(at, at + 1);
      d.what += " +" + std::to_string(at - start) + ":" + std::to_string(bit);
    }
  }
  // The checksum is recomputed over the damaged body and stored after it, so it matches again and
  // only deeper checks can notice the change.
  if (rewrite && region.checksummed && body_end + 4 <= b.size()) {
    store(b, body_end, 4, checksum_metadata(&b[start], body));
    d.rewrote = true;
  }
  return d;
}

}  // namespace vellumar::fuzz
