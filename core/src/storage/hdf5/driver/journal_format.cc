#include "storage/hdf5/driver/journal_format.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

namespace vellumar::storage::hdf5 {

namespace {

// The header of a journal of a file with a commit mark.
constexpr char kMarkedMagic[8] = {'V', 'L', 'M', 'J', 'R', 'N', 'L', '4'};
// The header of the journals of files with a commit mark that earlier builds wrote: no CRCs of
// the file's bytes.
constexpr char kMarkOnlyMagic[8] = {'V', 'L', 'M', 'J', 'R', 'N', 'L', '3'};
// The header of a journal of a file without room for a mark, tied to it by CRCs of its bytes.
constexpr char kFileMagic[8] = {'V', 'L', 'M', 'J', 'R', 'N', 'L', '2'};
// The header of the journals of earlier builds: a committed size and no tie to its file.
constexpr char kOldFileMagic[8] = {'V', 'L', 'M', 'J', 'R', 'N', 'L', '1'};
constexpr char kBatchMagic[8] = {'V', 'L', 'M', 'J', 'B', 'A', 'T', '2'};
constexpr char kEndMagic[8] = {'V', 'L', 'M', 'J', 'E', 'N', 'D', '2'};
// The commit mark: magic, nonce, the token it closes, CRC of the 40 bytes before, zeros.
constexpr char kMarkMagic[8] = {'V', 'L', 'M', 'M', 'A', 'R', 'K', '1'};
constexpr size_t kMarkCrcAt = 40;
constexpr uint8_t kSuperblockSignature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};

// Header of a file without a mark: magic, committed size, window length, head CRC, tail CRC,
// CRC of the 32 bytes before, 4 zero bytes.
constexpr size_t kHeaderBytes = 40;
// Header of a file with a mark: magic, committed size, the file's nonce, the journal's token, head
// CRC, tail CRC, CRC of the 56 bytes before, 4 zero bytes; an empty batch follows it.
constexpr size_t kMarkedHeaderBytes = 64;
constexpr size_t kMarkedHeaderCrcAt = 56;
// The earlier header of a file with a mark: magic, committed size, the file's nonce, the journal's
// token, CRC of the 48 bytes before, 12 zero bytes.
constexpr size_t kMarkOnlyHeaderCrcAt = 48;
// Batch head: magic, its place in the journal, body length, CRC of those 24 bytes, 4 zero bytes.
constexpr size_t kBatchHead = 32;
// Record head: offset, length, CRC of those 16 bytes and the data, 4 zero bytes; then the data.
constexpr size_t kRecordHead = 24;
// Trailer: magic, the batch's place, body length, CRC of head, body and these 24 bytes, CRC of
// the trailer's first 28 bytes.
constexpr size_t kTrailer = 32;
// The stretch at either end of the committed file whose CRC ties a journal to it.
constexpr uint64_t kWindow = 4096;

void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint32_t get_u32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Reads n bytes at off; past the end of the file reads as zeros.
bool read_padded(int fd, uint8_t* p, size_t n, uint64_t off) {
  if (n == 0) return true;
  const ssize_t got = pread_some(fd, p, n, off);
  if (got < 0) return false;
  std::memset(p + got, 0, n - static_cast<size_t>(got));
  return true;
}

bool read_exact(int fd, uint8_t* p, size_t n, uint64_t off) {
  return pread_some(fd, p, n, off) == static_cast<ssize_t>(n);
}

// A stretch of the file as the rollback will leave it.
struct Window {
  uint64_t at = 0;
  std::vector<uint8_t> bytes;
  void overlay(uint64_t off, const uint8_t* p, size_t n) {
    const uint64_t s = std::max(off, at);
    const uint64_t e = std::min<uint64_t>(off + n, at + bytes.size());
    if (s < e) std::memcpy(bytes.data() + (s - at), p + (s - off), e - s);
  }
};

// Where the saved bytes of a batch go as they are read: checked against the identity's windows,
// or written back into the file.
class PieceSink {
 public:
  virtual ~PieceSink() = default;
  virtual bool put(uint64_t off, const uint8_t* p, size_t n) = 0;
};

class WindowSink : public PieceSink {
 public:
  explicit WindowSink(std::vector<Window>* windows) : windows_(windows) {}
  bool put(uint64_t off, const uint8_t* p, size_t n) override {
    for (Window& w : *windows_) w.overlay(off, p, n);
    return true;
  }

 private:
  std::vector<Window>* windows_;
};

class FileSink : public PieceSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  bool put(uint64_t off, const uint8_t* p, size_t n) override { return pwrite_all(fd_, p, n, off); }

 private:
  int fd_;
};

enum class Batch { Complete, Incomplete, ReadFailed, SinkFailed };

bool all_zero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// The bytes of a record head that say what it saved: offset, length and CRC.
constexpr size_t kRecordSays = 20;
// The smallest stretch a disk writes whole.
constexpr uint64_t kSector = 512;
// The bytes a search of the journal (for complete batches by their trailers, for records by their
// CRCs) reads, beyond 16 for each byte searched, for candidates that prove to be none.
constexpr uint64_t kScanAllowance = uint64_t{256} << 20;

// What a search from some byte of a journal to its end may read for candidates that prove to be
// none, so that one whose bytes look like batch heads and trailers, or record heads, throughout
// costs a small multiple of its size rather than a read of each candidate's body. A search that
// runs out ends having shown nothing: such bytes show nothing of the file. The search for
// complete batches never runs out on a journal that a writer made (each of its batches has one
// head and one trailer, and the bodies they span lie apart); the search for records may, where
// saved bytes look like record heads.
class ScanAllowance {
 public:
  explicit ScanAllowance(uint64_t searched)
      : left_(kScanAllowance + std::min(searched, std::numeric_limits<uint64_t>::max() / 32) * 16) {}
  bool covers(uint64_t n) const { return n <= left_; }
  // Whether `n` more bytes may be read, counting them when they may.
  bool spend(uint64_t n) {
    if (n > left_) return false;
    left_ -= n;
    return true;
  }

 private:
  uint64_t left_;
};

// Whether what the record head at `q` of the journal says (`h`, kRecordSays bytes) shows zeros
// where a power loss lost a write: a write the journal never got reads as zeros from its start
// (a record head's, or a sector's boundary inside its write) up to a sector's boundary or its
// end. A record head that was written is never all zeros: a record saves one byte at the least.
bool record_lost(const uint8_t* h, uint64_t q) {
  if (all_zero(h, kRecordSays)) return true;
  for (uint64_t s = (q / kSector + 1) * kSector; s < q + kRecordSays; s += kSector) {
    const size_t k = static_cast<size_t>(s - q);
    if (all_zero(h, k) || all_zero(h + k, kRecordSays - k)) return true;
  }
  return false;
}

// What the last batch of a journal, not complete, shows of itself.
struct LastBatch {
  enum class Kind {
    Torn,         // a batch whose writing never completed: nothing was written over the file after it
    Overwritten,  // a record whose range of the file no longer holds the bytes it saved
    Damaged,      // a record no writer makes, or bytes after the batch's end
    ReadFailed,      // the journal could not be read
    FileReadFailed,  // the file could not be read
  } kind = Kind::Torn;
  uint64_t at = 0;      // the journal's byte that shows it
  uint64_t offset = 0;  // Overwritten: the file's byte the record saved from
};

// Reads a journal in pieces of bounded size.
class JournalReader {
 public:
  JournalReader(int jfd, uint64_t size, uint64_t committed)
      : jfd_(jfd), size_(size), committed_(committed), piece_(kJournalPiece) {}

  // Whether a complete batch starts at `p`: head, every record and trailer whole and checked.
  // The saved bytes go to `sink` (if any) as they are read, before the batch is known whole.
  Batch batch_at(uint64_t p, PieceSink* sink, uint64_t* next) {
    uint8_t head[kBatchHead];
    if (p > size_ || size_ - p < kBatchHead + kTrailer) return Batch::Incomplete;
    if (!read_exact(jfd_, head, kBatchHead, p)) return failed_read();
    if (std::memcmp(head, kBatchMagic, 8) != 0 || get_u64(head + 8) != p ||
        get_u32(head + 24) != crc(0, head, 24)) {
      return Batch::Incomplete;
    }
    const uint64_t body = get_u64(head + 16);
    if (body > size_ - p - kBatchHead - kTrailer) return Batch::Incomplete;
    uint32_t whole = crc(0, head, kBatchHead);
    uint64_t q = p + kBatchHead;
    const uint64_t end = q + body;
    while (q < end) {
      uint8_t rec[kRecordHead];
      if (end - q < kRecordHead) return Batch::Incomplete;
      if (!read_exact(jfd_, rec, kRecordHead, q)) return failed_read();
      const uint64_t off = get_u64(rec);
      const uint64_t len = get_u64(rec + 8);
      if (len > committed_ || off > committed_ - len || len > end - q - kRecordHead) return Batch::Incomplete;
      uint32_t c = crc(0, rec, 16);
      whole = crc(whole, rec, kRecordHead);
      read_ += kRecordHead;
      for (uint64_t done = 0; done < len;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(len - done, piece_.size()));
        if (!read_exact(jfd_, piece_.data(), n, q + kRecordHead + done)) return failed_read();
        read_ += n;
        c = crc(c, piece_.data(), n);
        whole = crc(whole, piece_.data(), n);
        if (sink != nullptr && !sink->put(off + done, piece_.data(), n)) return Batch::SinkFailed;
        done += n;
      }
      if (c != get_u32(rec + 16)) return Batch::Incomplete;
      q += kRecordHead + len;
    }
    uint8_t tail[kTrailer];
    if (!read_exact(jfd_, tail, kTrailer, end)) return failed_read();
    if (std::memcmp(tail, kEndMagic, 8) != 0 || get_u64(tail + 8) != p || get_u64(tail + 16) != body ||
        get_u32(tail + 28) != crc(0, tail, 28) || get_u32(tail + 24) != crc(whole, tail, 24)) {
      return Batch::Incomplete;
    }
    *next = end + kTrailer;
    return Batch::Complete;
  }

  // Whether a complete batch starts at or after `from`, found by its trailer: then a batch
  // before it was synced and followed by overwrites, and cannot be a torn last one. The bodies
  // read for trailers whose batch proves incomplete are bounded (ScanAllowance): past the bound
  // the search ends, having found none, as the search for records does; a journal that a writer
  // made never gets there.
  Batch complete_batch_from(uint64_t from) {
    std::vector<uint8_t> buf(kJournalPiece + 8);
    ScanAllowance allowance(size_ > from ? size_ - from : 0);
    uint64_t at = from;
    while (at < size_) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(size_ - at, buf.size()));
      if (!read_exact(jfd_, buf.data(), n, at)) return failed_read();
      for (size_t i = 0; i + 8 <= n; ++i) {
        // Skip to the next byte that can begin a trailer's magic.
        const void* hit = std::memchr(buf.data() + i, kEndMagic[0], n - 7 - i);
        if (hit == nullptr) break;
        i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - buf.data());
        if (std::memcmp(buf.data() + i, kEndMagic, 8) != 0) continue;
        uint8_t tail[kTrailer];
        const uint64_t t = at + i;
        if (i + kTrailer <= n) {
          std::memcpy(tail, buf.data() + i, kTrailer);
        } else if (!read_exact(jfd_, tail, kTrailer, t)) {
          continue;
        }
        if (get_u32(tail + 28) != crc(0, tail, 28)) continue;
        const uint64_t p = get_u64(tail + 8);
        const uint64_t body = get_u64(tail + 16);
        if (p < from || p > t || t - p < kBatchHead || t - p - kBatchHead != body) continue;
        // Its body is the most that the batch's check reads.
        if (!allowance.covers(body)) return Batch::Incomplete;
        uint64_t next = 0;
        read_ = 0;
        const Batch b = batch_at(p, nullptr, &next);
        if (b != Batch::Incomplete) return b;
        if (!allowance.spend(kBatchHead + kTrailer + read_)) return Batch::Incomplete;
      }
      if (n < buf.size()) break;
      at += n - 7;  // a magic across two pieces is found in the next
    }
    return Batch::Incomplete;
  }

  // What the batch at `p`, the last in the journal and not complete, shows. A batch whose
  // writing never completed was never synced, so nothing was written over the file after it: each
  // of its records that can be read names a range of the file that still holds the bytes it saved
  // (its CRC, of its offset, length and saved bytes, matches the file's bytes there), whatever
  // happened to the journal's copy of them; what cannot be read is past the journal's end or
  // lost as a power loss loses writes (record_lost). A batch whose head begins with its magic
  // and its own place is surely a batch: a record in it that no writer makes is damage, and so
  // are bytes after its end (known when its head is whole). Without such a head (lost, or junk
  // after the last batch) records are followed while they can be read. Reads the file's bytes in
  // pieces of bounded size.
  LastBatch last_batch(uint64_t p, int fd) {
    using Kind = LastBatch::Kind;
    constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
    bool ours = false;     // the head begins with the batch magic and this place
    uint64_t end = kNone;  // where the body ends, when the head is whole
    if (p <= size_ && size_ - p >= 16) {
      uint8_t head[kBatchHead] = {};
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kBatchHead, size_ - p));
      if (!read_exact(jfd_, head, n, p)) return {failed_last(), p};
      ours = std::memcmp(head, kBatchMagic, 8) == 0 && get_u64(head + 8) == p;
      if (ours && n == kBatchHead && get_u32(head + 24) == crc(0, head, 24)) {
        const uint64_t body = get_u64(head + 16);
        if (body > kNone - p - kBatchHead - kTrailer) return {Kind::Damaged, p};
        end = p + kBatchHead + body;
      }
    }
    uint64_t q = p + kBatchHead;
    while (q < end && q < size_ && size_ - q >= kRecordSays) {
      uint8_t rec[kRecordHead] = {};
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kRecordHead, size_ - q));
      if (!read_exact(jfd_, rec, n, q)) return {failed_last(), q};
      if (record_lost(rec, q)) break;
      // The trailer of a batch whose length its head no longer tells.
      if (ours && end == kNone && std::memcmp(rec, kEndMagic, 8) == 0 && get_u64(rec + 8) == p) break;
      const uint64_t off = get_u64(rec);
      const uint64_t len = get_u64(rec + 8);
      const bool made = len > 0 && len <= kJournalPiece && len <= committed_ && off <= committed_ - len &&
                        (end == kNone || end - q >= kRecordHead + len) && all_zero(rec + kRecordSays, n - kRecordSays);
      if (!made) {
        if (ours) return {Kind::Damaged, q};
        break;
      }
      uint32_t now = 0;
      if (!file_crc(fd, rec, off, len, &now)) return {failed_file(), q};
      if (now != get_u32(rec + 16)) return {Kind::Overwritten, q, off};
      q += kRecordHead + len;
    }
    // Every record read: nothing follows a batch that was never completed but its trailer.
    if (q == end && end < kNone - kTrailer) {
      for (uint64_t at = end + kTrailer; at < size_;) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(size_ - at, piece_.size()));
        if (!read_exact(jfd_, piece_.data(), k, at)) return {failed_last(), at};
        const auto* hit = std::find_if(piece_.data(), piece_.data() + k, [](uint8_t b) { return b != 0; });
        if (hit != piece_.data() + k) return {Kind::Damaged, at + static_cast<uint64_t>(hit - piece_.data())};
        at += k;
      }
      return {Kind::Torn, p};
    }
    // The walk stopped where no record head can be read (lost, or junk without a batch head
    // before it): records after it are found by their own CRCs.
    return find_records(q, fd, committed_);
  }

  // What the records at or after `from` show where no batch head says where they lie (the
  // head and first records of a batch lost, or junk in their place). A record is known by its
  // CRC, which matches its offset, length and saved bytes as the journal holds them: one whose
  // range of the file, at most `bound` bytes into it, no longer holds those bytes shows that
  // the file was written over after its batch was synced. Nothing else that is left shows it: a
  // power loss before the sync may keep any of the batch's sectors and lose the others, its
  // trailer among the kept and every record head among the lost, and the file was not written
  // over then. The bytes read for heads that prove to be none are bounded (ScanAllowance), so
  // that a journal whose saved bytes look like record heads throughout (a series of small
  // integers does) is not read over and over; past the bound the search ends, having shown
  // nothing. Memory is bounded by two pieces.
  LastBatch find_records(uint64_t from, int fd, uint64_t bound) {
    using Kind = LastBatch::Kind;
    std::vector<uint8_t> buf(kJournalPiece + kTrailer);
    ScanAllowance allowance(size_ > from ? size_ - from : 0);
    for (uint64_t at = from; at < size_;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(size_ - at, buf.size()));
      if (!read_exact(jfd_, buf.data(), n, at)) return {failed_last(), at};
      // The places looked at from this piece: each whose record head lies in it whole (or ends
      // the journal).
      const size_t looked = n == buf.size() ? kJournalPiece : n;
      uint64_t next = at + looked;
      for (size_t i = 0; i < looked; ++i) {
        const uint64_t q = at + i;
        const uint8_t* h = buf.data() + i;
        const size_t have = n - i;
        if (have < kRecordHead) continue;
        const uint64_t off = get_u64(h);
        const uint64_t len = get_u64(h + 8);
        if (len == 0 || len > kJournalPiece || len > bound || off > bound - len || !all_zero(h + kRecordSays, 4) ||
            len > size_ - q - kRecordHead) {
          continue;
        }
        uint32_t saved = crc(0, h, 16);
        if (have >= kRecordHead + len) {
          saved = crc(saved, h + kRecordHead, len);
        } else {
          if (!read_exact(jfd_, piece_.data(), len, q + kRecordHead)) return {failed_last(), q};
          saved = crc(saved, piece_.data(), len);
        }
        if (saved != get_u32(h + 16)) {
          if (!allowance.spend(len)) return {Kind::Torn, from};
          continue;
        }
        uint32_t now = 0;
        if (!file_crc(fd, h, off, len, &now)) return {failed_file(), q};
        if (now != saved) return {Kind::Overwritten, q, off};
        // On after its saved bytes, in this piece or from the next.
        if (q + kRecordHead + len >= at + looked) {
          next = q + kRecordHead + len;
          break;
        }
        i += kRecordHead + len - 1;
      }
      at = next;
    }
    return {Kind::Torn, from};
  }

  // The errno of the last failed read, of the journal or (last_batch) of the file.
  int read_errno() const { return read_errno_; }

 private:
  Batch failed_read() {
    read_errno_ = errno == 0 ? EIO : errno;
    return Batch::ReadFailed;
  }
  LastBatch::Kind failed_last() {
    (void)failed_read();
    return LastBatch::Kind::ReadFailed;
  }
  // The CRC of the offset and length of the record head `rec` and the `len` bytes the file open
  // as `fd` holds at `off` (zeros past its end); false when the file cannot be read.
  bool file_crc(int fd, const uint8_t* rec, uint64_t off, uint64_t len, uint32_t* out) {
    uint32_t c = crc(0, rec, 16);
    for (uint64_t done = 0; done < len;) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(len - done, piece_.size()));
      if (!read_padded(fd, piece_.data(), k, off + done)) return false;
      c = crc(c, piece_.data(), k);
      done += k;
    }
    *out = c;
    return true;
  }
  LastBatch::Kind failed_file() {
    (void)failed_read();
    return LastBatch::Kind::FileReadFailed;
  }

  int jfd_;
  uint64_t size_;
  uint64_t committed_;
  std::vector<uint8_t> piece_;
  int read_errno_ = 0;
  uint64_t read_ = 0;  // the bytes of records that batch_at has read
};

// `advice`, if any, says what the owner can do, after the sentence that both files are kept.
TimeSeriesError refused(const std::string& journal, const std::string& file, const std::string& why,
                        const char* advice = "") {
  return TimeSeriesError::integrity("the journal " + journal + " cannot be rolled back into " + file + ": " + why +
                                    "; both files are left as they are" + advice);
}

TimeSeriesError read_error(int err, const std::string& journal) {
  return TimeSeriesError::io(std::error_code(err, std::system_category()), "cannot read the journal " + journal);
}

// The most bytes a journal of a file whose committed size is `committed` can hold. Each
// committed byte is saved at most once between two commits, and each saved range, one byte at
// the least, costs at most a record head and a batch of its own; so a journal is never longer
// than its header plus that bookkeeping for every committed byte. A longer one was not made for
// the file, and is refused without reading it through.
uint64_t journal_bound(uint64_t committed, uint64_t header) {
  constexpr uint64_t per_byte = 1 + kRecordHead + kBatchHead + kTrailer;
  if (committed > (std::numeric_limits<uint64_t>::max() - header) / per_byte) {
    return std::numeric_limits<uint64_t>::max();
  }
  return header + committed * per_byte;
}

// What the owner of a journal refused as damaged can do: both files are kept as they are.
constexpr const char* kDamagedAdvice =
    ". The file cannot be brought back to its last commit from these two files: restore the array file "
    "together with its journal (or the whole store) from a copy of one moment; or, to read what the file "
    "holds now, copy both files aside, move the journal away and open the store again, then run "
    "verify_integrity, since a commit may be half written into the file. That open may fail as well, where "
    "the half-written commit reached the HDF5 library's own records (\"incorrect metadata checksum\", say): "
    "a copy of one moment (a backup) is then the only way back";

// Why a journal is refused whose part `part` ("its last batch ... is damaged") shows `shown`, the
// errno of the reader's last failed read being `read_errno`; nothing for a write that never
// completed.
std::optional<TimeSeriesError> refusal_of(const LastBatch& shown, int read_errno, const std::string& part,
                                          const std::string& journal, const std::string& file) {
  switch (shown.kind) {
    case LastBatch::Kind::Torn:
      return std::nullopt;
    case LastBatch::Kind::ReadFailed:
      return read_error(read_errno, journal);
    case LastBatch::Kind::FileReadFailed:
      return TimeSeriesError::io(std::error_code(read_errno, std::system_category()), "cannot read " + file);
    case LastBatch::Kind::Overwritten:
      return refused(journal, file,
                     part + ", and the file was written over after it: the file no longer holds the bytes that its "
                            "record at byte " + std::to_string(shown.at) + " saved from byte " +
                         std::to_string(shown.offset) + " (or that record is damaged too)",
                     kDamagedAdvice);
    case LastBatch::Kind::Damaged:
      return refused(journal, file, part + " at byte " + std::to_string(shown.at), kDamagedAdvice);
  }
  return std::nullopt;
}

std::vector<Window> identity_windows(uint64_t committed) {
  const uint64_t w = std::min(committed, kWindow);
  std::vector<Window> out(2);
  out[0].at = 0;
  out[0].bytes.resize(w);
  out[1].at = committed - w;
  out[1].bytes.resize(w);
  return out;
}

}  // namespace

namespace {
std::atomic<WriteRefusal> g_write_refusal{nullptr};
}  // namespace

void set_write_refusal(WriteRefusal refuse) { g_write_refusal.store(refuse); }

bool pwrite_all(int fd, const uint8_t* p, size_t n, uint64_t off) {
  if (const WriteRefusal refuse = g_write_refusal.load(std::memory_order_relaxed); refuse != nullptr) {
    if (const int e = refuse(fd, n, off); e != 0) {
      errno = e;
      return false;
    }
  }
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
    off += static_cast<uint64_t>(w);
  }
  return true;
}

ssize_t pread_some(int fd, uint8_t* p, size_t n, uint64_t off) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, p + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

uint32_t crc(uint32_t seed, const uint8_t* p, size_t n) {
  uLong c = seed;
  while (n > 0) {
    const uInt part = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    c = crc32(c, p, part);
    p += part;
    n -= part;
  }
  return static_cast<uint32_t>(c);
}

bool read_file_mark(int fd, FileMark* out) {
  *out = FileMark{};
  uint8_t signature[sizeof kSuperblockSignature];
  const ssize_t got = pread_some(fd, signature, sizeof signature, kUserBlockBytes);
  if (got < 0) return false;
  if (got != static_cast<ssize_t>(sizeof signature) || std::memcmp(signature, kSuperblockSignature, 8) != 0) {
    return true;
  }
  uint8_t block[kUserBlockBytes];
  if (!read_exact(fd, block, sizeof block, 0)) return false;
  if (std::memcmp(block, kMarkMagic, 8) == 0) {
    out->room = true;
    out->damaged = get_u32(block + kMarkCrcAt) != crc(0, block, kMarkCrcAt);
    std::memcpy(out->mark.nonce.data(), block + 8, 16);
    std::memcpy(out->mark.closes.data(), block + 24, 16);
    return true;
  }
  // Nothing written yet (a new file); a block that holds anything else is not this build's.
  out->room = all_zero(block, sizeof block);
  return true;
}

bool write_file_mark(int fd, const CommitMark& mark) {
  uint8_t block[kMarkBytes] = {};
  std::memcpy(block, kMarkMagic, 8);
  std::memcpy(block + 8, mark.nonce.data(), 16);
  std::memcpy(block + 24, mark.closes.data(), 16);
  put_u32(block + kMarkCrcAt, crc(0, block, kMarkCrcAt));
  return pwrite_all(fd, block, sizeof block, 0);
}

bool random_mark_bytes(MarkBytes* out) {
  size_t got = 0;
  while (got < out->size()) {
    const ssize_t r = ::getrandom(out->data() + got, out->size() - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    got += static_cast<size_t>(r);
  }
  if (got == out->size()) return true;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool read = pread_some(fd, out->data(), out->size(), 0) == static_cast<ssize_t>(out->size());
  ::close(fd);
  return read;
}

bool file_identity(int fd, uint64_t committed, JournalIdentity* out) {
  std::vector<Window> windows = identity_windows(committed);
  for (Window& w : windows) {
    if (!read_padded(fd, w.bytes.data(), w.bytes.size(), w.at)) return false;
  }
  out->committed = committed;
  out->head_crc = crc(0, windows[0].bytes.data(), windows[0].bytes.size());
  out->tail_crc = crc(0, windows[1].bytes.data(), windows[1].bytes.size());
  return true;
}

namespace {

// Puts a batch head at `at` (in the journal at `place`) for a body of `body` bytes; the CRC of
// the batch so far.
uint32_t put_batch_head(uint8_t* at, uint64_t place, uint64_t body) {
  std::memcpy(at, kBatchMagic, 8);
  put_u64(at + 8, place);
  put_u64(at + 16, body);
  put_u32(at + 24, crc(0, at, 24));
  std::memset(at + 28, 0, 4);
  return crc(0, at, kBatchHead);
}

// Puts the trailer of the batch at `place` of `body` bytes, whose head and body have the CRC
// `whole`, at `at`.
void put_trailer(uint8_t* at, uint64_t place, uint64_t body, uint32_t whole) {
  std::memcpy(at, kEndMagic, 8);
  put_u64(at + 8, place);
  put_u64(at + 16, body);
  put_u32(at + 24, crc(whole, at, 24));
  put_u32(at + 28, crc(0, at, 28));
}

}  // namespace

bool append_batch(int jfd, uint64_t* jsize, const JournalIdentity* header, int fd,
                  const std::vector<std::pair<uint64_t, uint64_t>>& ranges, JournalWriteError* error) {
  std::vector<uint8_t> buf;
  uint64_t at = *jsize;  // where buf goes
  auto write_out = [&]() {
    if (!pwrite_all(jfd, buf.data(), buf.size(), at)) {
      *error = {"cannot write the journal", errno};
      return false;
    }
    at += buf.size();
    buf.clear();
    return true;
  };
  if (header != nullptr && header->marked) {
    buf.resize(kMarkedHeaderBytes + kBatchHead + kTrailer, 0);
    std::memcpy(buf.data(), kMarkedMagic, 8);
    put_u64(buf.data() + 8, header->committed);
    std::memcpy(buf.data() + 16, header->nonce.data(), 16);
    std::memcpy(buf.data() + 32, header->token.data(), 16);
    put_u32(buf.data() + 48, header->head_crc);
    put_u32(buf.data() + 52, header->tail_crc);
    put_u32(buf.data() + kMarkedHeaderCrcAt, crc(0, buf.data(), kMarkedHeaderCrcAt));
    const uint32_t empty = put_batch_head(buf.data() + kMarkedHeaderBytes, at + kMarkedHeaderBytes, 0);
    put_trailer(buf.data() + kMarkedHeaderBytes + kBatchHead, at + kMarkedHeaderBytes, 0, empty);
  } else if (header != nullptr) {
    buf.resize(kHeaderBytes, 0);
    std::memcpy(buf.data(), kFileMagic, 8);
    put_u64(buf.data() + 8, header->committed);
    put_u64(buf.data() + 16, std::min(header->committed, kWindow));
    put_u32(buf.data() + 24, header->head_crc);
    put_u32(buf.data() + 28, header->tail_crc);
    put_u32(buf.data() + 32, crc(0, buf.data(), 32));
  }
  uint64_t body = 0;
  for (const auto& [a, b] : ranges) {
    const uint64_t records = (b - a + kJournalPiece - 1) / kJournalPiece;
    body += records * kRecordHead + (b - a);
  }
  const uint64_t place = at + buf.size();
  const size_t head_at = buf.size();
  buf.resize(head_at + kBatchHead, 0);
  uint32_t whole = put_batch_head(buf.data() + head_at, place, body);
  for (const auto& [a, b] : ranges) {
    for (uint64_t off = a; off < b;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(b - off, kJournalPiece));
      if (buf.size() >= kJournalPiece && !write_out()) return false;
      const size_t rec = buf.size();
      buf.resize(rec + kRecordHead + n, 0);
      uint8_t* head = buf.data() + rec;
      put_u64(head, off);
      put_u64(head + 8, n);
      // Committed bytes past the end of the file (never written) read as zeros.
      if (!read_padded(fd, head + kRecordHead, n, off)) {
        *error = {"cannot read the array file for its journal", errno};
        return false;
      }
      put_u32(head + 16, crc(crc(0, head, 16), head + kRecordHead, n));
      whole = crc(whole, head, kRecordHead + n);
      off += n;
    }
  }
  const size_t tail_at = buf.size();
  buf.resize(tail_at + kTrailer, 0);
  put_trailer(buf.data() + tail_at, place, body, whole);
  if (!write_out()) return false;
  *jsize = at;
  return true;
}

namespace {

// The kinds of header a journal can begin with.
enum class Header { Unknown, Windows, MarkOnly, Marked };

Header header_kind(const uint8_t* head, size_t got) {
  if (got < 8) return Header::Unknown;
  if (std::memcmp(head, kMarkedMagic, 8) == 0) return Header::Marked;
  if (std::memcmp(head, kMarkOnlyMagic, 8) == 0) return Header::MarkOnly;
  if (std::memcmp(head, kFileMagic, 8) == 0) return Header::Windows;
  return Header::Unknown;
}

size_t header_bytes(Header kind) { return kind == Header::Windows ? kHeaderBytes : kMarkedHeaderBytes; }

// Whether the header `head` (`got` bytes of it read) is whole and passes its check.
bool header_intact(Header kind, const uint8_t* head, size_t got) {
  switch (kind) {
    case Header::Unknown:
      return false;
    case Header::Windows:
      return got >= kHeaderBytes && get_u32(head + 32) == crc(0, head, 32) &&
             get_u64(head + 16) == std::min(get_u64(head + 8), kWindow);
    case Header::MarkOnly:
      return got >= kMarkedHeaderBytes && get_u32(head + kMarkOnlyHeaderCrcAt) == crc(0, head, kMarkOnlyHeaderCrcAt);
    case Header::Marked:
      return got >= kMarkedHeaderBytes && get_u32(head + kMarkedHeaderCrcAt) == crc(0, head, kMarkedHeaderCrcAt);
  }
  return false;
}

// Whether a header that fails its check is one whose write never completed: the journal ends
// inside it, or holds zeros where a power loss lost the journal's first write (a header lies in
// the first sector). A whole header that fails its check is damaged, or of a format that this
// build does not know.
bool header_torn(Header kind, const uint8_t* head, size_t got) {
  if (all_zero(head, got)) return true;
  if (got < 8) return std::memcmp(head, kFileMagic, got) == 0;  // every header's magic begins alike
  return kind != Header::Unknown && got < header_bytes(kind);
}

}  // namespace

Result<JournalPlan> check_journal(int jfd, int fd, const std::string& journal, const std::string& file) {
  struct stat js {};
  struct stat fs {};
  if (::fstat(jfd, &js) != 0) return read_error(errno, journal);
  if (::fstat(fd, &fs) != 0) {
    return TimeSeriesError::io(std::error_code(errno, std::system_category()), "cannot stat " + file);
  }
  const uint64_t size = static_cast<uint64_t>(js.st_size);
  const uint64_t file_size = static_cast<uint64_t>(fs.st_size);
  uint8_t head[kMarkedHeaderBytes] = {};
  const ssize_t read = pread_some(jfd, head, kMarkedHeaderBytes, 0);
  if (read < 0) return read_error(errno, journal);
  const size_t got = static_cast<size_t>(read);
  if (got >= 8 && std::memcmp(head, kOldFileMagic, 8) == 0) {
    return refused(journal, file,
                   "it was left by an earlier version, whose journals cannot be checked against their file; "
                   "open the store once with that version to roll it back");
  }
  const Header kind = header_kind(head, got);
  const bool marked = kind == Header::Marked || kind == Header::MarkOnly;
  const bool windows = kind == Header::Marked || kind == Header::Windows;
  // What precedes the first batch of the journal's own: the header, and the empty batch after a
  // marked one.
  const size_t lead = header_bytes(kind) + (kind == Header::Marked ? kBatchHead + kTrailer : 0);
  const bool header_ok = header_intact(kind, head, got);
  // Without a header, records are bounded by nothing but their batches.
  const uint64_t committed = header_ok ? get_u64(head + 8) : std::numeric_limits<uint64_t>::max();
  JournalReader reader(jfd, size, committed);
  if (!header_ok) {
    // The file keeps at least its committed size while a journal of it exists.
    if (size > journal_bound(file_size, kMarkedHeaderBytes + kBatchHead + kTrailer)) {
      return refused(journal, file, "its header is damaged", kDamagedAdvice);
    }
    // A header that never completed was written with the first batch, which then never
    // completed either, and nothing was overwritten after it; a complete batch says otherwise,
    // and so do records of it whose bytes the file no longer holds (a header lost to zeros,
    // with the batch head after it, from a journal synced and written over the file).
    const Batch later = reader.complete_batch_from(0);
    if (later == Batch::ReadFailed) return read_error(reader.read_errno(), journal);
    if (later == Batch::Complete || !header_torn(kind, head, got)) {
      return refused(journal, file, "its header is damaged", kDamagedAdvice);
    }
    const LastBatch found = reader.find_records(0, fd, file_size);
    if (auto refusal = refusal_of(found, reader.read_errno(), "its header is damaged (lost to zeros, or cut short)",
                                  journal, file)) {
      return *std::move(refusal);
    }
    return JournalPlan{};
  }
  const std::string not_made =
      "it was not made for this file (a journal belongs to the array file beside which it was written, at the same "
      "moment). If the journal was copied, moved or restored here apart from its own array file, move it away and "
      "open the store again; if the array file was restored or replaced without its own journal, put back the two "
      "files of one moment together";
  // The file's mark as it is now: no byte of it is ever in a journal.
  FileMark found;
  if (!read_file_mark(fd, &found)) {
    return TimeSeriesError::io(std::error_code(errno, std::system_category()), "cannot read " + file);
  }
  JournalPlan plan;
  plan.start = header_bytes(kind);
  plan.renew_mark = found.room && !found.damaged;
  if (marked) {
    std::memcpy(plan.token.data(), head + 32, 16);
    if (!found.room) return refused(journal, file, not_made);
    if (found.damaged) {
      return refused(journal, file,
                     "the commit mark at the start of the file is damaged, so whether the journal belongs to the "
                     "file as it is now cannot be told");
    }
    // Its interval committed: the file is the state that commit made, and the journal is left
    // over (a process ended between the mark and the removal, or a copy was put back).
    if (plan.token != MarkBytes{} && found.mark.closes == plan.token) return JournalPlan{};
    if (std::memcmp(found.mark.nonce.data(), head + 16, 16) != 0) return refused(journal, file, not_made);
  }
  if (committed > file_size) {
    return refused(journal, file,
                   "it names a committed size of " + std::to_string(committed) + " bytes, more than the " +
                       std::to_string(file_size) + " the file holds");
  }
  if (size > journal_bound(committed, lead)) return refused(journal, file, "it was not made for this file");
  // The journal's saved bytes written over the file's must give back the committed file's first
  // and last bytes.
  std::vector<Window> windows_now = windows ? identity_windows(committed) : std::vector<Window>();
  for (Window& w : windows_now) {
    if (!read_padded(fd, w.bytes.data(), w.bytes.size(), w.at)) {
      return TimeSeriesError::io(std::error_code(errno, std::system_category()), "cannot read " + file);
    }
  }
  uint64_t p = plan.start;
  for (;;) {
    const std::vector<Window> before = windows_now;
    WindowSink sink(&windows_now);
    uint64_t next = 0;
    const Batch b = reader.batch_at(p, windows ? &sink : nullptr, &next);
    if (b == Batch::ReadFailed) return read_error(reader.read_errno(), journal);
    if (b != Batch::Complete) {
      windows_now = before;
      break;
    }
    p = next;
  }
  if (p != size) {
    const Batch later = reader.complete_batch_from(p);
    if (later == Batch::ReadFailed) return read_error(reader.read_errno(), journal);
    if (later == Batch::Complete) {
      return refused(journal, file, "it is damaged at byte " + std::to_string(p) + ", before a complete batch",
                     kDamagedAdvice);
    }
    const LastBatch last = reader.last_batch(p, fd);
    if (auto refusal = refusal_of(last, reader.read_errno(), "its last batch, at byte " + std::to_string(p) +
                                                                  ", is damaged", journal, file)) {
      return *std::move(refusal);
    }
  }
  // The two CRCs lie at byte 24 of a header of a file without a mark, at byte 48 of a marked one.
  const size_t crcs_at = kind == Header::Windows ? 24 : 48;
  if (windows && (crc(0, windows_now[0].bytes.data(), windows_now[0].bytes.size()) != get_u32(head + crcs_at) ||
                  crc(0, windows_now[1].bytes.data(), windows_now[1].bytes.size()) != get_u32(head + crcs_at + 4))) {
    if (kind == Header::Windows) return refused(journal, file, not_made);
    return refused(journal, file,
                   "the file is not as it was when the journal was begun: its first or last 4 KiB, with the bytes "
                   "the journal saved written back, are not the ones the journal recorded, so the file was changed "
                   "since (by another program) or the journal is damaged, and rolling it back would lay the saved "
                   "bytes over another layout");
  }
  plan.restore = true;
  plan.committed = committed;
  plan.end = p;
  return plan;
}

Status apply_journal(int jfd, int fd, const JournalPlan& plan, const std::string& journal, const std::string& file) {
  struct stat js {};
  if (::fstat(jfd, &js) != 0) return read_error(errno, journal);
  JournalReader reader(jfd, static_cast<uint64_t>(js.st_size), plan.committed);
  FileSink sink(fd);
  for (uint64_t p = plan.start; p < plan.end;) {
    switch (reader.batch_at(p, &sink, &p)) {
      case Batch::Complete:
        break;
      case Batch::ReadFailed:
        return read_error(reader.read_errno(), journal);
      case Batch::SinkFailed:
        return TimeSeriesError::io(std::error_code(errno, std::system_category()),
                                   "cannot write the journal " + journal + " back into " + file);
      case Batch::Incomplete:
        return TimeSeriesError::integrity("the journal " + journal + " changed while it was rolled back into " + file);
    }
  }
  if (::ftruncate(fd, static_cast<off_t>(plan.committed)) != 0) {
    return TimeSeriesError::io(std::error_code(errno, std::system_category()),
                               "cannot restore " + file + " from its journal");
  }
  return {};
}

}  // namespace vellumar::storage::hdf5
