// A full disk under one of a store's two files, as the kernel reports it: from the n-th write
// that would grow a file on, every such write fails with ENOSPC until room is given back, while
// writes inside a file's present size go through. Under the catalogue the system calls of
// SQLite's own file layer are replaced (so SQLite sees the errno and answers SQLITE_FULL); under
// the array file the driver's writes are refused. One at a time per process.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "storage/hdf5/driver/journal_format.h"

namespace full_disk {

enum class Under { Catalog, ArrayFile };

// 0: nothing armed; n > 0: the n-th growing write from now is the first refused.
inline std::atomic<long> countdown{0};
inline std::atomic<bool> full{false};
// Growing writes seen since arming.
inline std::atomic<long> growing{0};

// The errno a write of n bytes at `off` to `fd` fails with, or 0.
inline int refusal(int fd, size_t n, uint64_t off) {
  struct stat st {};
  if (n == 0 || ::fstat(fd, &st) != 0 || off + n <= static_cast<uint64_t>(st.st_size)) return 0;
  if (full.load()) return ENOSPC;
  if (countdown.load() <= 0) return 0;
  growing.fetch_add(1);
  if (countdown.fetch_sub(1) != 1) return 0;
  full.store(true);
  return ENOSPC;
}

namespace detail {

using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
using Write = ssize_t (*)(int, const void*, size_t);
inline Pwrite g_pwrite = nullptr;
inline Pwrite g_pwrite64 = nullptr;
inline Write g_write = nullptr;

template <Pwrite* Real>
ssize_t pwrite_checked(int fd, const void* p, size_t n, off_t off) {
  if (const int e = refusal(fd, n, static_cast<uint64_t>(off)); e != 0) {
    errno = e;
    return -1;
  }
  return (*Real)(fd, p, n, off);
}

inline ssize_t write_checked(int fd, const void* p, size_t n) {
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (const int e = at < 0 ? 0 : refusal(fd, n, static_cast<uint64_t>(at)); e != 0) {
    errno = e;
    return -1;
  }
  return g_write(fd, p, n);
}

// Replaces SQLite's system call `name`, keeping the real one in `*real`.
template <typename F>
void replace(sqlite3_vfs* vfs, const char* name, F* real, F checked) {
  if (vfs == nullptr || vfs->xGetSystemCall == nullptr) return;
  sqlite3_syscall_ptr found = vfs->xGetSystemCall(vfs, name);
  if (found == nullptr) return;
  *real = reinterpret_cast<F>(found);
  vfs->xSetSystemCall(vfs, name, reinterpret_cast<sqlite3_syscall_ptr>(checked));
}

}  // namespace detail

// Arms the full disk under `under` for as long as it lives: the n-th growing write from now on
// (n = 0: none, only counting them) and every growing write after it fail, until `room()`.
class FullDisk {
 public:
  FullDisk(Under under, long n) : under_(under) {
    growing.store(0);
    full.store(false);
    countdown.store(n == 0 ? 1L << 40 : n);
    if (under_ == Under::ArrayFile) {
      vellumar::storage::hdf5::set_write_refusal(&refusal);
      return;
    }
    sqlite3_initialize();
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    detail::replace(vfs, "pwrite", &detail::g_pwrite, &detail::pwrite_checked<&detail::g_pwrite>);
    detail::replace(vfs, "pwrite64", &detail::g_pwrite64, &detail::pwrite_checked<&detail::g_pwrite64>);
    detail::replace(vfs, "write", &detail::g_write, &detail::write_checked);
  }
  ~FullDisk() {
    room();
    if (under_ == Under::ArrayFile) {
      vellumar::storage::hdf5::set_write_refusal(nullptr);
      return;
    }
    // SQLite restores every system call it replaced.
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (vfs != nullptr && vfs->xSetSystemCall != nullptr) vfs->xSetSystemCall(vfs, nullptr, nullptr);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  // Room is back: every write goes through. Whether the disk had filled.
  bool room() {
    countdown.store(0);
    return full.exchange(false);
  }
  long growing_writes() const { return growing.load(); }

 private:
  Under under_;
};

}  // namespace full_disk
