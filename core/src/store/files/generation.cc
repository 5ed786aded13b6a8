/*
 * Makes and checks the stamps that tie a store's two files together. A stamp is SHA-256 over the
 * clock, the process id and a process-wide counter, cut to 32 hex characters. Temporary-file tags
 * come instead from the kernel's random source. Stamps read back from files are checked for form
 * before two are compared.
 */
#include "store/files/generation.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "vellumar/hash.h"

namespace vellumar::store {

namespace {

// Shared by every call in the process; fetch_add gives each call its own value, so two stamps
// minted in the same nanosecond still differ.
std::atomic<uint64_t> g_generation_counter{0};

// Two digits per byte, high nibble first: 0x3a gives "3a".
std::string hex_bytes(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// Writes the low n bytes of v, least significant first: pid 0x01020304 with n=4 gives 04 03 02 01.
void put_le(uint8_t* out, unsigned __int128 v, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// From getrandom, or /dev/urandom where the kernel lacks that call.
bool fill_random(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out + got, n - got, 0);
    // An interrupted call is retried, and short reads add up until n bytes are in.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    got += static_cast<size_t>(r);
  }
  // Any other getrandom failure restarts the fill from /dev/urandom, from byte zero.
  if (got == n) return true;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // A read of zero bytes ends the loop rather than spinning.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return got == n;
}

}  // namespace

std::string mint_generation() {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  const int64_t ns = duration_cast<nanoseconds>(since_epoch).count();
  // A clock set before the epoch gives a negative count, clamped to 0.
  const unsigned __int128 nanos = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
  const auto pid = static_cast<uint32_t>(::getpid());
  const uint64_t n = g_generation_counter.fetch_add(1);
  // 16 + 4 + 8 = 28 bytes.
  uint8_t message[28];
  put_le(message, nanos, 16);
  put_le(message + 16, pid, 4);
  put_le(message + 20, n, 8);
  const ContentHash digest = sha256(message);
  // 16 bytes give 32 hex characters, the form is_generation_stamp accepts.
  return hex_bytes(std::span<const uint8_t>(digest.bytes.data(), 16));
}

std::string temp_tag() {
  uint8_t bytes[8];
  if (!fill_random(bytes, sizeof(bytes))) {
    // Without the kernel's random source no unguessable name can be made, and a guessable one
    // is what an attacker would plant a link at.
    std::fprintf(stderr, "vellumar: no random source for a temporary file name (errno %d)\n", errno);
    std::abort();
  }
  return hex_bytes(bytes);
}

bool is_generation_stamp(std::string_view text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::optional<std::string>> checked_stamp(std::optional<std::string> stamp, std::string_view where) {
  if (stamp && !is_generation_stamp(*stamp)) {
    return TimeSeriesError::integrity("the generation stamp in " + std::string(where) +
                                      " is not 32 lowercase hexadecimal characters");
  }
  return stamp;
}

Status check_generation_pair(const std::optional<std::string>& h5, const std::optional<std::string>& catalog) {
  // Two absent stamps compare equal; an absent one against a present one does not.
  if (h5 == catalog) return {};
  return TimeSeriesError::mismatched_artifact(h5.value_or(kNoStamp), catalog.value_or(kNoStamp));
}

}  // namespace vellumar::store
