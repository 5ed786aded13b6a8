/* The file-call recorder of the power-loss test: linked into the workload program, it defines the
 * C library's file calls that change what a power loss can leave on disk (writes, truncations,
 * creations, renames, unlinks, links and syncs), so that the program, the SQLite library and the
 * HDF5 library all reach these definitions first. Each one forwards to the next definition
 * (the C library's, or a sanitizer's) and, when the call succeeded on a file of the folder named
 * by VELLUMAR_POWERLOSS_DIR, appends a record to the log named by VELLUMAR_POWERLOSS_LOG.
 * Without those variables nothing is recorded. The record layout is in recording.h. */
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include "powerloss/recording.h"

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_ready = 0;
static int g_log = -1;
static char g_dir[PATH_MAX];
static size_t g_dir_len = 0;

#define NEXT(name) ((__typeof__(&name))next_symbol(#name))

static void* next_symbol(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (f == NULL) {
    static const char msg[] = "powerloss recorder: a C library call is missing\n";
    (void)!write(2, msg, sizeof msg - 1);
    abort();
  }
  return f;
}

static ssize_t raw_write(int fd, const void* p, size_t n) {
  static ssize_t (*w)(int, const void*, size_t) = NULL;
  if (w == NULL) w = (ssize_t(*)(int, const void*, size_t))next_symbol("write");
  return w(fd, p, n);
}

/* Reads the two variables once; the log is opened through the next open, unrecorded. */
static int recording(void) {
  if (__atomic_load_n(&g_ready, __ATOMIC_ACQUIRE)) return g_log >= 0;
  pthread_mutex_lock(&g_lock);
  if (!g_ready) {
    const char* log = getenv("VELLUMAR_POWERLOSS_LOG");
    const char* dir = getenv("VELLUMAR_POWERLOSS_DIR");
    if (log != NULL && dir != NULL && strlen(dir) < sizeof g_dir) {
      int (*o)(const char*, int, ...) = (int (*)(const char*, int, ...))next_symbol("open");
      g_log = o(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      strcpy(g_dir, dir);
      g_dir_len = strlen(g_dir);
      while (g_dir_len > 1 && g_dir[g_dir_len - 1] == '/') g_dir[--g_dir_len] = '\0';
    }
    __atomic_store_n(&g_ready, 1, __ATOMIC_RELEASE);
  }
  pthread_mutex_unlock(&g_lock);
  return g_log >= 0;
}

static void write_all(const void* p, size_t n) {
  const char* c = (const char*)p;
  while (n > 0) {
    ssize_t w = raw_write(g_log, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) abort(); /* a log with a hole would rebuild wrong states */
    c += w;
    n -= (size_t)w;
  }
}

/* One record: the header, the two names, then `data_len` bytes gathered from `iov`. */
static void emit(uint32_t op, const char* name, const char* name2, uint64_t ino, int64_t offset,
                 const struct iovec* iov, int iovcnt, uint64_t data_len) {
  struct powerloss_record r;
  memset(&r, 0, sizeof r);
  r.op = op;
  r.name_len = name ? (uint32_t)strlen(name) : 0;
  r.name2_len = name2 ? (uint32_t)strlen(name2) : 0;
  r.ino = ino;
  r.offset = offset;
  r.length = data_len;
  int saved = errno;
  pthread_mutex_lock(&g_lock);
  write_all(&r, sizeof r);
  if (r.name_len) write_all(name, r.name_len);
  if (r.name2_len) write_all(name2, r.name2_len);
  uint64_t left = data_len;
  for (int i = 0; i < iovcnt && left > 0; ++i) {
    size_t n = iov[i].iov_len < left ? iov[i].iov_len : (size_t)left;
    write_all(iov[i].iov_base, n);
    left -= n;
  }
  pthread_mutex_unlock(&g_lock);
  errno = saved;
}

/* The absolute form of `path` as seen from `dirfd`, textually; 0 when it cannot be formed. */
static int absolute(int dirfd, const char* path, char* out, size_t cap) {
  char base[PATH_MAX];
  if (path[0] == '/') return snprintf(out, cap, "%s", path) < (int)cap;
  if (dirfd == AT_FDCWD) {
    if (getcwd(base, sizeof base) == NULL) return 0;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, base, sizeof base - 1);
    if (n <= 0) return 0;
    base[n] = '\0';
  }
  const char* p = path;
  while (p[0] == '.' && p[1] == '/') p += 2;
  return snprintf(out, cap, "%s/%s", base, p) < (int)cap;
}

/* The name inside the recorded folder of an absolute path directly in it, else NULL. */
static const char* name_in_dir(const char* abs) {
  if (strncmp(abs, g_dir, g_dir_len) != 0 || abs[g_dir_len] != '/') return NULL;
  const char* name = abs + g_dir_len + 1;
  if (name[0] == '\0' || strchr(name, '/') != NULL) return NULL;
  return name;
}

/* What an open descriptor is: 1 a file directly in the folder (its name in `name`), 2 the folder
 * itself, 0 anything else. */
static int classify_fd(int fd, char* name, size_t cap, uint64_t* ino) {
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  *ino = (uint64_t)st.st_ino;
  if (S_ISDIR(st.st_mode)) return strcmp(target, g_dir) == 0 ? 2 : 0;
  if (!S_ISREG(st.st_mode)) return 0;
  const char* nm = name_in_dir(target);
  if (nm == NULL) return 0;
  snprintf(name, cap, "%s", nm);
  return 1;
}

static void record_write(int fd, int64_t offset, const struct iovec* iov, int iovcnt, ssize_t done) {
  if (done <= 0 || !recording()) return;
  char name[PATH_MAX];
  uint64_t ino;
  if (classify_fd(fd, name, sizeof name, &ino) == 1)
    emit(POWERLOSS_WRITE, name, NULL, ino, offset, iov, iovcnt, (uint64_t)done);
}

static void record_truncate(int fd, off_t length) {
  if (!recording()) return;
  char name[PATH_MAX];
  uint64_t ino;
  if (classify_fd(fd, name, sizeof name, &ino) == 1) emit(POWERLOSS_TRUNCATE, name, NULL, ino, length, NULL, 0, 0);
}

static void record_sync(int fd) {
  if (!recording()) return;
  char name[PATH_MAX];
  uint64_t ino;
  const int kind = classify_fd(fd, name, sizeof name, &ino);
  if (kind == 1) emit(POWERLOSS_SYNC, name, NULL, ino, 0, NULL, 0, 0);
  if (kind == 2) emit(POWERLOSS_DIR_SYNC, NULL, NULL, 0, 0, NULL, 0, 0);
}

/* Opens through `real` and records a file it created in the folder, or one it emptied. */
static int open_recorded(int dirfd, const char* path, int flags, mode_t mode, int (*real)(int, const char*, int, ...)) {
  if (!recording() || (flags & (O_CREAT | O_TRUNC)) == 0) return real(dirfd, path, flags, mode);
  char abs[PATH_MAX];
  const char* name = absolute(dirfd, path, abs, sizeof abs) ? name_in_dir(abs) : NULL;
  struct stat before;
  const int existed = name != NULL && lstat(abs, &before) == 0;
  const int fd = real(dirfd, path, flags, mode);
  if (fd < 0 || name == NULL) return fd;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fd;
  if (!existed) {
    emit(POWERLOSS_CREATE, name, NULL, (uint64_t)st.st_ino, 0, NULL, 0, 0);
  } else if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY && before.st_size > 0) {
    emit(POWERLOSS_TRUNCATE, name, NULL, (uint64_t)st.st_ino, 0, NULL, 0, 0);
  }
  return fd;
}

static int open_mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
}

static int openat_next(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int mode = open_mode_arg(flags, ap);
  va_end(ap);
  return NEXT(openat)(dirfd, path, flags, mode);
}

/* The body of each open call: its mode argument read, then the recorded open. */
#define OPEN_RECORDED(dirfd)                                                   \
  va_list ap;                                                                  \
  va_start(ap, flags);                                                         \
  const int mode = open_mode_arg(flags, ap);                                   \
  va_end(ap);                                                                  \
  return open_recorded(dirfd, path, flags, (mode_t)mode, openat_next)

int open(const char* path, int flags, ...) { OPEN_RECORDED(AT_FDCWD); }
int open64(const char* path, int flags, ...) { OPEN_RECORDED(AT_FDCWD); }
int openat(int dirfd, const char* path, int flags, ...) { OPEN_RECORDED(dirfd); }
int openat64(int dirfd, const char* path, int flags, ...) { OPEN_RECORDED(dirfd); }

int creat(const char* path, mode_t mode) { return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode); }
int creat64(const char* path, mode_t mode) { return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode); }

/* Where a write at the descriptor's position lands: its position before the call, or for an
 * appending descriptor the position after it less what it wrote; -1 for a descriptor that has no
 * position (a pipe, a terminal) or when nothing is recorded. */
static off_t position_before(int fd) { return recording() ? lseek(fd, 0, SEEK_CUR) : -1; }

static off_t landed_at(int fd, off_t before, ssize_t done) {
  if (before < 0 || done <= 0) return -1;
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_APPEND) ? lseek(fd, 0, SEEK_CUR) - done : before;
}

ssize_t write(int fd, const void* buf, size_t n) {
  const off_t before = position_before(fd);
  const ssize_t done = NEXT(write)(fd, buf, n);
  const off_t at = landed_at(fd, before, done);
  if (at >= 0) {
    struct iovec v = {(void*)buf, n};
    record_write(fd, at, &v, 1, done);
  }
  return done;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  const ssize_t done = NEXT(pwrite)(fd, buf, n, offset);
  struct iovec v = {(void*)buf, n};
  record_write(fd, offset, &v, 1, done);
  return done;
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t offset) {
  const ssize_t done = NEXT(pwrite64)(fd, buf, n, offset);
  struct iovec v = {(void*)buf, n};
  record_write(fd, offset, &v, 1, done);
  return done;
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
  const off_t before = position_before(fd);
  const ssize_t done = NEXT(writev)(fd, iov, iovcnt);
  const off_t at = landed_at(fd, before, done);
  if (at >= 0) record_write(fd, at, iov, iovcnt, done);
  return done;
}

ssize_t pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
  const ssize_t done = NEXT(pwritev)(fd, iov, iovcnt, offset);
  record_write(fd, offset, iov, iovcnt, done);
  return done;
}

int ftruncate(int fd, off_t length) {
  const int rc = NEXT(ftruncate)(fd, length);
  if (rc == 0) record_truncate(fd, length);
  return rc;
}

int ftruncate64(int fd, off64_t length) {
  const int rc = NEXT(ftruncate64)(fd, length);
  if (rc == 0) record_truncate(fd, length);
  return rc;
}

int fsync(int fd) {
  const int rc = NEXT(fsync)(fd);
  if (rc == 0) record_sync(fd);
  return rc;
}

int fdatasync(int fd) {
  const int rc = NEXT(fdatasync)(fd);
  if (rc == 0) record_sync(fd);
  return rc;
}

/* A change of names: both sides in the folder, or neither; anything else is recorded as a step
 * the rebuild cannot model, which fails the test. */
static void record_names(uint32_t op, int fd1, const char* p1, int fd2, const char* p2) {
  if (!recording()) return;
  char a1[PATH_MAX], a2[PATH_MAX];
  const char* n1 = absolute(fd1, p1, a1, sizeof a1) ? name_in_dir(a1) : NULL;
  const char* n2 = p2 == NULL ? NULL : absolute(fd2, p2, a2, sizeof a2) ? name_in_dir(a2) : NULL;
  if (p2 == NULL) {
    if (n1 != NULL) emit(op, n1, NULL, 0, 0, NULL, 0, 0);
  } else if (n1 != NULL && n2 != NULL) {
    emit(op, n1, n2, 0, 0, NULL, 0, 0);
  } else if (n1 != NULL || n2 != NULL) {
    emit(POWERLOSS_UNMODELED, n1 ? n1 : p1, n2 ? n2 : p2, 0, 0, NULL, 0, 0);
  }
}

int rename(const char* from, const char* to) {
  const int rc = NEXT(rename)(from, to);
  if (rc == 0) record_names(POWERLOSS_RENAME, AT_FDCWD, from, AT_FDCWD, to);
  return rc;
}

int renameat(int fd1, const char* from, int fd2, const char* to) {
  const int rc = NEXT(renameat)(fd1, from, fd2, to);
  if (rc == 0) record_names(POWERLOSS_RENAME, fd1, from, fd2, to);
  return rc;
}

int renameat2(int fd1, const char* from, int fd2, const char* to, unsigned int flags) {
  const int rc = NEXT(renameat2)(fd1, from, fd2, to, flags);
  if (rc == 0) record_names(POWERLOSS_RENAME, fd1, from, fd2, to);
  return rc;
}

int link(const char* from, const char* to) {
  const int rc = NEXT(link)(from, to);
  if (rc == 0) record_names(POWERLOSS_LINK, AT_FDCWD, from, AT_FDCWD, to);
  return rc;
}

int linkat(int fd1, const char* from, int fd2, const char* to, int flags) {
  const int rc = NEXT(linkat)(fd1, from, fd2, to, flags);
  if (rc == 0) record_names(POWERLOSS_LINK, fd1, from, fd2, to);
  return rc;
}

int unlink(const char* path) {
  const int rc = NEXT(unlink)(path);
  if (rc == 0) record_names(POWERLOSS_UNLINK, AT_FDCWD, path, AT_FDCWD, NULL);
  return rc;
}

int unlinkat(int dirfd, const char* path, int flags) {
  const int rc = NEXT(unlinkat)(dirfd, path, flags);
  if (rc == 0 && (flags & AT_REMOVEDIR) == 0) record_names(POWERLOSS_UNLINK, dirfd, path, AT_FDCWD, NULL);
  return rc;
}

void vellumar_powerloss_note(const char* text) {
  if (recording()) emit(POWERLOSS_NOTE, text, NULL, 0, 0, NULL, 0, 0);
}
