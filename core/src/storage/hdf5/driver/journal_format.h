// The array file's rollback journal on disk: how the journal driver appends batches of saved
// bytes to it, and how an open checks a whole journal against its file before writing it back.
//
// Layout, little-endian. A header: magic, the file's committed size, and the CRC-32s of the
// committed file's first and last 4 KiB, which tie the journal to the file it was made for (a
// byte copy of the pair taken together keeps them). Then batches, each synced before any of
// its overwrites: a batch head (magic, its own place in the journal, its body's length), records
// of offset, length, CRC and the saved bytes, and a trailer that repeats the place and length
// and checks the whole batch. Only a last batch that is not complete may be torn (it was never
// synced, so nothing was overwritten after it); any other damage refuses the journal.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vellumar/error.h"

namespace vellumar::storage::hdf5 {

// Bytes read, written or held at once by the journal's readers and writers.
inline constexpr size_t kJournalPiece = 1u << 20;

// File I/O shared with the driver. pwrite_all: all n bytes or false (errno set). pread_some: up
// to n bytes, fewer at the end of the file, -1 on error. crc: CRC-32 continuing from `seed`.
bool pwrite_all(int fd, const uint8_t* p, size_t n, uint64_t off);
// Tests only: `refuse` sees every write of pwrite_all before it is made (descriptor, size,
// offset) and returns the errno it fails with, or 0 to let it through; nullptr for none. Must
// allocate nothing.
using WriteRefusal = int (*)(int fd, size_t n, uint64_t off);
void set_write_refusal(WriteRefusal refuse);
ssize_t pread_some(int fd, uint8_t* p, size_t n, uint64_t off);
uint32_t crc(uint32_t seed, const uint8_t* p, size_t n);

// What ties a journal to its file: the committed size and checks of the committed bytes.
struct JournalIdentity {
  uint64_t committed = 0;
  uint32_t head_crc = 0;
  uint32_t tail_crc = 0;
};

// The identity of the file open as `fd` whose committed size is `committed`; its bytes in
// [0, committed) must be the committed ones. False (errno set) when the file cannot be read.
bool file_identity(int fd, uint64_t committed, JournalIdentity* out);

// A failed step of a journal writer: what failed, with the errno of the failing call.
struct JournalWriteError {
  std::string what;
  int err = 0;
};

// Appends one batch to the journal open as `jfd` (of `*jsize` bytes, which grows): records of the
// bytes of `ranges` as the file open as `fd` holds them (zeros past its end). The journal's header
// goes first when `header` is given. Does not sync. Memory is bounded by kJournalPiece.
bool append_batch(int jfd, uint64_t* jsize, const JournalIdentity* header, int fd,
                  const std::vector<std::pair<uint64_t, uint64_t>>& ranges, JournalWriteError* error);

// What a checked journal asks of its file.
struct JournalPlan {
  bool restore = false;    // false: nothing was ever overwritten after it; delete it as it is
  uint64_t committed = 0;  // the size to cut the file to
  uint64_t end = 0;        // where its last complete batch ends
};

// Checks the whole journal open as `jfd` against the file open as `fd`: its format, every
// complete batch, that only its last batch is torn, that the file it restores is the one it was
// made for, and that the rollback adds no byte to the file. Writes nothing. A journal that fails
// is an IntegrityError naming `journal`.
Result<JournalPlan> check_journal(int jfd, int fd, const std::string& journal, const std::string& file);

// Writes the saved bytes of the complete batches of a checked journal back into the file open as
// `fd` and cuts the file to the committed size. Does not sync.
Status apply_journal(int jfd, int fd, const JournalPlan& plan, const std::string& journal, const std::string& file);

}  // namespace vellumar::storage::hdf5
