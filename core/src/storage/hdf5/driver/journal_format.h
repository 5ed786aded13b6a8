// The array file's rollback journal on disk: how the journal driver appends batches of saved
// bytes to it, and how an open checks a whole journal against its file before writing it back;
// and the commit mark that ties a journal to the state of its file.
//
// The commit mark. An array file made by this build has a user block of 512 bytes before HDF5's
// superblock, which HDF5 never reads or writes: its first 64 bytes hold the file's commit mark,
// a random nonce of the file's state and the token of the journal whose commit wrote it (zeros
// for none). Every commit whose interval had a journal writes a fresh mark, closing that
// journal's token, and syncs it before the journal is removed: the mark, not the removal, is the
// commit point. Every rollback gives the file a fresh mark too, and so does the first commit of a
// new file. So no two states of a file that a journal could be made for carry one nonce.
//
// Layout, little-endian. A header: magic, the file's committed size and what ties the journal to
// its file: the CRC-32s of the committed file's first and last 4 KiB, checked with the journal's
// saved bytes written over the file's (a byte copy of the pair taken together keeps them); and for
// a file with a mark (header "VLMJRNL4") the nonce the file carried when the journal was begun
// and the journal's own token. A marked journal is rolled back only into a file that carries that
// nonce now (its commit never reached its mark) and still has those first and last bytes (no
// other program changed it since: none renews the mark); a file whose mark closes the token has
// committed that journal's interval, and the journal is only removed; any other file is not the
// one the journal was made for, as it is now, and refuses it. The mark lies outside everything a
// journal saves. Without room for a mark (a file made by an earlier build; header "VLMJRNL2") the
// CRCs alone tie the journal, and cannot tell a journal from an earlier moment of the same file
// from the file's own; a rewrite of the file (compaction, a save) gives it the mark. The journal
// of a marked file that earlier builds wrote (header "VLMJRNL3") has no CRCs: only its mark ties
// it. A "VLMJRNL4" header is followed by an empty batch: builds that know no such header take it
// for a damaged one, and refuse it, rather than drop it as torn, whenever a complete batch
// follows; the empty one always does.
//
// Then batches, each synced before any of its overwrites: a batch head (magic, its own place in
// the journal, its body's length), records of offset, length, CRC (of the offset, length and
// saved bytes) and the saved bytes, and a trailer that repeats the place and length and checks
// the whole batch. Only the last batch may be incomplete, and only as a write that never
// completed leaves it: the journal ends inside it, or a power loss left zeros where some of its
// writes were lost (from a write's start or a sector's boundary). Nothing was overwritten after
// such a batch, so the file still holds, at every range it names, the bytes it saved: each of
// its records that can be read has a CRC that matches the file's bytes there. Where no head says
// where records lie (a batch head lost to zeros with the records after it, or the header and the
// first batch head with it, which share the journal's first sector), the records after are found
// by their own CRCs, and are read by the same rule. A last batch that the file shows was written
// over it, or that is damaged where it can be read, refuses the journal, as any other damage
// does; so does a journal whose header is lost when the file shows it. Nothing else shows it: a
// power loss before the batch's sync may keep its trailer and lose every record head, so a batch
// none of whose records can be read is dropped as never completed (as is, for all that can be
// told, a synced one whose first sectors a disk later lost). The searches for complete batches
// and for records are bounded to a small multiple of the journal's size.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <array>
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

// The user block an array file of this build begins with (HDF5's superblock follows it), and
// the commit mark at its start.
inline constexpr uint64_t kUserBlockBytes = 512;
inline constexpr size_t kMarkBytes = 64;
using MarkBytes = std::array<uint8_t, 16>;
struct CommitMark {
  MarkBytes nonce{};   // this state's own
  MarkBytes closes{};  // the token of the journal whose commit wrote it; zeros for none
};

// What the start of a file holds. `room`: a user block of kUserBlockBytes with HDF5's superblock
// after it, and in it a mark of this build, or nothing (all zeros: a new file, whose mark reads
// as zeros). `damaged`: a block that begins with the mark's magic but fails its check. A file
// without room (an earlier build's, or one whose user block holds something else) has no mark.
struct FileMark {
  bool room = false;
  bool damaged = false;
  CommitMark mark;
};

// The mark of the file open as `fd`; false (errno set) when it cannot be read. A file shorter
// than a user block and a superblock's signature has no room (yet: a new file's superblock is
// written at its first commit).
bool read_file_mark(int fd, FileMark* out);
// Writes `mark` at the start of the file open as `fd`; does not sync. False (errno set) on failure.
bool write_file_mark(int fd, const CommitMark& mark);
// 16 random bytes for a nonce or a token; false when no source of randomness answered.
bool random_mark_bytes(MarkBytes* out);

// What ties a journal to its file: the committed size, checks of the committed bytes, and the
// nonce of the file's mark with the journal's token (a file with room for a mark).
struct JournalIdentity {
  uint64_t committed = 0;
  bool marked = false;
  MarkBytes nonce{};
  MarkBytes token{};
  uint32_t head_crc = 0;
  uint32_t tail_crc = 0;
};

// The checks of the committed bytes of the file open as `fd` whose committed size is
// `committed`; its bytes in [0, committed) must be the committed ones. False (errno set) when the
// file cannot be read.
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
  // false: nothing was ever overwritten after it, or its interval committed; delete it as it is
  bool restore = false;
  uint64_t committed = 0;  // the size to cut the file to
  uint64_t start = 0;      // where its first batch begins
  uint64_t end = 0;        // where its last complete batch ends
  // The file has room for a mark: a rollback ends with a fresh one that closes `token` (the
  // journal's own; zeros for a journal without one), so that the journal never fits it again.
  bool renew_mark = false;
  MarkBytes token{};
};

// Checks the whole journal open as `jfd` against the file open as `fd` as it is now: its format,
// that it was made for this file in this state (see the commit mark above), every complete
// batch, that only its last batch is torn and was never written over the file, and that the
// rollback adds no byte to the file.
// Writes nothing. A journal that fails is an IntegrityError naming `journal`.
Result<JournalPlan> check_journal(int jfd, int fd, const std::string& journal, const std::string& file);

// Writes the saved bytes of the complete batches of a checked journal back into the file open as
// `fd` and cuts the file to the committed size. Does not sync.
Status apply_journal(int jfd, int fd, const JournalPlan& plan, const std::string& journal, const std::string& file);

}  // namespace vellumar::storage::hdf5
