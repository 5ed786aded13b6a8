#include "vellumar/hash.h"

#include "vellumar/types/metadata.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

namespace vellumar {

namespace {

// OpenSSL's SHA-256, fetched once by start_hashing; null until then.
std::atomic<EVP_MD*> g_sha256{nullptr};
std::mutex g_start_mutex;

// One SHA-256 computation fed piece by piece through OpenSSL's EVP interface.
class Sha256Stream {
 public:
  // OpenSSL fails to set up a context only when it cannot allocate: running out of memory,
  // reported as the standard library reports it, before any hash exists. The digest fetched at
  // the start is passed in, so that no hash makes OpenSSL look one up.
  Sha256Stream() {
    EVP_MD* md = g_sha256.load(std::memory_order_acquire);
    if (md == nullptr) {
      if (!start_hashing().ok()) throw std::bad_alloc();
      md = g_sha256.load(std::memory_order_acquire);
    }
    ctx_.reset(EVP_MD_CTX_new());
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) throw std::bad_alloc();
  }

  void update(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) fatal("EVP_DigestUpdate");
  }
  void update(std::string_view text) {
    update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  void update_u8(uint8_t v) { update(std::span<const uint8_t>(&v, 1)); }
  void update_u64(uint64_t v) {
    uint8_t le[8];
    detail::store_le<uint64_t>(le, v);
    update(std::span<const uint8_t>(le, 8));
  }
  void update_i64(int64_t v) { update_u64(static_cast<uint64_t>(v)); }
  // A length-prefixed byte string: the length as u64, then the bytes.
  void update_sized(std::string_view text) {
    update_u64(text.size());
    update(text);
  }

  ContentHash finish() {
    ContentHash h;
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), h.bytes.data(), &len) != 1 || len != ContentHash::kSize) {
      fatal("EVP_DigestFinal_ex");
    }
    return h;
  }

 private:
  // Once its context is set up, SHA-256 over memory cannot fail; a content hash has no error
  // path (a wrong identity would be worse than stopping), so a failure stops the process.
  [[noreturn]] static void fatal(const char* what) {
    std::fprintf(stderr, "vellumar: SHA-256 failed in %s\n", what);
    std::abort();
  }

  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

constexpr uint64_t kF64ExpMask = 0x7ff0000000000000ULL;
constexpr uint64_t kF64FracMask = 0x000fffffffffffffULL;
constexpr uint32_t kF32ExpMask = 0x7f800000U;
constexpr uint32_t kF32FracMask = 0x007fffffU;
constexpr uint8_t kCanonicalF64Nan[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf8, 0x7f};
constexpr uint8_t kCanonicalF32Nan[4] = {0x00, 0x00, 0xc0, 0x7f};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Feeds `data` to the digest, replacing each NaN element of width W by `canonical`. Runs of
// ordinary elements go to SHA-256 straight from the array's own bytes, so large arrays are
// never copied.
template <size_t W, typename Bits>
void update_canonical_nans(Sha256Stream& sha, std::span<const uint8_t> data, Bits exp_mask, Bits frac_mask,
                           const uint8_t (&canonical)[W]) {
  const size_t whole = data.size() / W * W;
  size_t run_start = 0;
  for (size_t off = 0; off < whole; off += W) {
    const Bits bits = detail::load_le<Bits>(data.data() + off);
    if ((bits & exp_mask) == exp_mask && (bits & frac_mask) != 0) {
      sha.update(data.subspan(run_start, off - run_start));
      sha.update(std::span<const uint8_t>(canonical, W));
      run_start = off + W;
    }
  }
  // Trailing bytes past the last whole element (only in an array that fails its own check)
  // are hashed as they are.
  sha.update(data.subspan(run_start));
}

}  // namespace

Status start_hashing() {
  std::lock_guard<std::mutex> held(g_start_mutex);
  if (g_sha256.load(std::memory_order_relaxed) != nullptr) return {};
  // OpenSSL 3 starts itself at the first digest, and a failed allocation while it does can
  // leave it using a lock it never made; started here, with its SHA-256 fetched once, no hash
  // starts anything.
  if (OPENSSL_init_crypto(0, nullptr) != 1) return out_of_memory("openssl: not enough memory to start the library");
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) return out_of_memory("openssl: not enough memory to set up SHA-256");
  g_sha256.store(md, std::memory_order_release);
  return {};
}

std::optional<ContentHash> ContentHash::from_bytes(std::span<const uint8_t> raw) {
  if (raw.size() != kSize) return std::nullopt;
  ContentHash h;
  std::memcpy(h.bytes.data(), raw.data(), kSize);
  return h;
}

std::optional<ContentHash> ContentHash::from_hex(std::string_view text) {
  if (text.size() != 2 * kSize) return std::nullopt;
  ContentHash h;
  for (size_t i = 0; i < kSize; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    h.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return h;
}

std::string hash_hex(const std::array<uint8_t, ContentHash::kSize>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * ContentHash::kSize, '0');
  for (size_t i = 0; i < ContentHash::kSize; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string ContentHash::hex() const { return hash_hex(bytes); }

std::ostream& operator<<(std::ostream& os, const ContentHash& h) { return os << h.hex(); }

std::string hash_hex(const ContentHash& h) { return h.hex(); }

ContentHash sha256(std::span<const uint8_t> bytes) {
  Sha256Stream s;
  s.update(bytes);
  return s.finish();
}

ContentHash array_hash(const TypedArray& a) {
  Sha256Stream sha;
  const std::string_view name = a.dtype.name();
  sha.update(name);
  sha.update_u8(0);
  sha.update_u64(a.shape.size());
  for (size_t d : a.shape) sha.update_u64(d);
  const std::span<const uint8_t> data(a.data.data(), a.data.size());
  switch (a.dtype) {
    case Dtype::F64:
      update_canonical_nans<8, uint64_t>(sha, data, kF64ExpMask, kF64FracMask, kCanonicalF64Nan);
      break;
    case Dtype::F32:
      update_canonical_nans<4, uint32_t>(sha, data, kF32ExpMask, kF32FracMask, kCanonicalF32Nan);
      break;
    default:
      sha.update(data);
      break;
  }
  return sha.finish();
}

ContentHash timestamps_hash_millis(std::span<const int64_t> millis) {
  Sha256Stream sha;
  sha.update(std::string_view("timestamps"));
  sha.update_u8(0);
  sha.update_u64(millis.size());
  for (int64_t ms : millis) sha.update_i64(ms);
  return sha.finish();
}

ContentHash timestamps_hash(std::span<const Instant> instants) {
  const std::vector<int64_t> millis = timestamps::to_millis(instants);
  return timestamps_hash_millis(millis);
}

ContentHash features_hash(const std::map<std::string, FeatureValue>& features) {
  Sha256Stream sha;
  sha.update(std::string_view("features"));
  sha.update_u8(0);
  sha.update_u64(features.size());
  // std::map keeps names in byte order, the order the layout fixes.
  for (const auto& [name, value] : features) {
    sha.update_sized(name);
    switch (value.kind()) {
      case FeatureValue::Kind::Int:
        sha.update(std::string_view("i"));
        sha.update_i64(value.as_int());
        break;
      case FeatureValue::Kind::Float: {
        sha.update(std::string_view("f"));
        const double v = value.as_float();
        sha.update_u64(std::isnan(v) ? 0x7ff8000000000000ULL : std::bit_cast<uint64_t>(v));
        break;
      }
      case FeatureValue::Kind::Bool:
        sha.update(std::string_view("b"));
        sha.update_u8(value.as_bool() ? 1 : 0);
        break;
      case FeatureValue::Kind::String:
        sha.update(std::string_view("s"));
        sha.update_sized(value.as_string());
        break;
    }
  }
  return sha.finish();
}

}  // namespace vellumar
