#include "storage/hdf5/fast_deflate.h"

#include <libdeflate.h>

#include <array>
#include <new>

#include "thread_owned.h"

namespace vellumar::storage::hdf5 {

namespace {

// A thread's coders: one compressor per level and one decompressor. Allocating them costs more
// than coding a chunk, and they may not be shared between threads.
struct Coders {
  std::array<libdeflate_compressor*, 10> by_level{};
  libdeflate_decompressor* decompressor = nullptr;

  Coders() = default;
  Coders(const Coders&) = delete;
  Coders& operator=(const Coders&) = delete;
  ~Coders() {
    for (libdeflate_compressor* c : by_level) {
      if (c != nullptr) libdeflate_free_compressor(c);
    }
    if (decompressor != nullptr) libdeflate_free_decompressor(decompressor);
  }
};

// This thread's coders; they go at the thread's end.
ThreadOwned<Coders> g_coders;

libdeflate_compressor* compressor(int level) {
  if (level < 0 || level > 9) return nullptr;
  Coders* c = g_coders.get();
  if (c == nullptr) return nullptr;
  auto& by_level = c->by_level[static_cast<size_t>(level)];
  if (by_level == nullptr) by_level = libdeflate_alloc_compressor(level);
  return by_level;
}

libdeflate_decompressor* decompressor() {
  // Allocated again on a later call when an allocation failed.
  Coders* c = g_coders.get();
  if (c == nullptr) return nullptr;
  if (c->decompressor == nullptr) c->decompressor = libdeflate_alloc_decompressor();
  return c->decompressor;
}

}  // namespace

// A bad level is no want of memory: deflate_zlib refuses it.
bool compressor_ready(int level) { return level < 0 || level > 9 || compressor(level) != nullptr; }

bool decompressor_ready() { return decompressor() != nullptr; }

bool deflate_zlib(std::span<const uint8_t> in, int level, std::vector<uint8_t>& out) {
  libdeflate_compressor* c = compressor(level);
  if (c == nullptr) return false;
  out.resize(libdeflate_zlib_compress_bound(c, in.size()));
  const size_t got = libdeflate_zlib_compress(c, in.data(), in.size(), out.data(), out.size());
  out.resize(got);
  return got != 0;
}

bool inflate_zlib(std::span<const uint8_t> in, std::span<uint8_t> out) {
  libdeflate_decompressor* d = decompressor();
  if (d == nullptr) return false;
  return libdeflate_zlib_decompress(d, in.data(), in.size(), out.data(), out.size(), nullptr) == LIBDEFLATE_SUCCESS;
}

}  // namespace vellumar::storage::hdf5
