#include "storage/hdf5/fast_deflate.h"

#include <libdeflate.h>

#include <array>
#include <memory>

namespace vellumar::storage::hdf5 {

namespace {

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One compressor per level and one decompressor per thread: allocating them costs more than
// coding a chunk, and they may not be shared between threads.
libdeflate_compressor* compressor(int level) {
  thread_local std::array<std::unique_ptr<libdeflate_compressor, CompressorFree>, 10> by_level;
  if (level < 0 || level > 9) return nullptr;
  auto& c = by_level[static_cast<size_t>(level)];
  if (!c) c.reset(libdeflate_alloc_compressor(level));
  return c.get();
}

libdeflate_decompressor* decompressor() {
  // Allocated again on a later call when an allocation failed.
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d;
  if (!d) d.reset(libdeflate_alloc_decompressor());
  return d.get();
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
