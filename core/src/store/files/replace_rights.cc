#include "store/files/replace_rights.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "store/files/file_ops.h"
#include "vellumar/text.h"

namespace vellumar::store {
namespace fs = std::filesystem;

namespace {

// Whether this process holds the capability `cap` in its effective set (root's, unless it dropped
// them, as a process that changed its user did).
bool has_capability(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
  return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

// Why a rename of this process could not replace `file`: the errno the rename would give, or 0.
int rename_refusal(const fs::path& file, const struct stat& st) {
  const fs::path dir = parent_dir(file);
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
  struct stat folder {};
  if (::stat(dir.c_str(), &folder) != 0) return errno;
  if ((folder.st_mode & S_ISVTX) == 0) return 0;
  // A sticky folder lets only the file's owner, the folder's owner or a holder of CAP_FOWNER
  // replace or remove a file in it.
  const uid_t me = ::geteuid();
  if (st.st_uid == me || folder.st_uid == me || has_capability(CAP_FOWNER)) return 0;
  return EPERM;
}

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

bool may_replace_by_rename(const fs::path& file, const struct stat& st) { return rename_refusal(file, st) == 0; }

bool may_write_in_place(const fs::path& file, const struct stat& st) {
  // Another user's file stays that user's through a write in place, who could then change the
  // store at will: such a file is replaced by a rename, which makes the name this process's own.
  const uid_t self = ::geteuid();
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_uid == self || self == 0) &&
         ::faccessat(AT_FDCWD, file.c_str(), R_OK | W_OK, AT_EACCESS) == 0 && may_replace_by_rename(file, st);
}

Status check_replaceable(const fs::path& file, std::string_view what, Replacement how) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // As the system's refusal reads: the file, then the system's text.
  auto refused = [&](int err, const std::string& why) -> Status {
    return TimeSeriesError::io_message("cannot replace " + std::string(what) + " " + lossy_utf8(file.native()) +
                                           ": " + std::error_code(err, std::system_category()).message() +
                                           " (os error " + std::to_string(err) + "); " + why,
                                       err);
  };
  const std::string folder = lossy_utf8(parent_dir(file).native());
  if (const int err = rename_refusal(file, st); err != 0) {
    if (err != EPERM) return refused(err, "this user may not replace files in its folder " + folder);
    return refused(err, "it belongs to another user (uid " + std::to_string(st.st_uid) + ") and its folder " +
                            folder + " is sticky: only that user, the folder's owner or the superuser may replace it");
  }
  if (how == Replacement::NameOnly) return {};
  if (how == Replacement::InPlaceOrRenamed && may_write_in_place(file, st)) return {};
  // The new file is this process's own and takes the old one's mode (keep_access_of): its owner's
  // bits say what this process may do with it, unless it may read and write any file.
  constexpr mode_t kOwnerReadWrite = S_IRUSR | S_IWUSR;
  if ((st.st_mode & kOwnerReadWrite) == kOwnerReadWrite || has_capability(CAP_DAC_OVERRIDE)) return {};
  // Another user's file: whatever lets this user at it now (its group or other bits, an access
  // list) is that user's grant, which stays with the old file; the new one has its owner bits alone.
  if (st.st_uid != ::geteuid()) {
    const bool reads = (st.st_mode & S_IRUSR) != 0;
    const bool writes = (st.st_mode & S_IWUSR) != 0;
    const char* kept_from = reads ? "writing" : writes ? "reading" : "reading and writing";
    return refused(EACCES, "it belongs to another user (uid " + std::to_string(st.st_uid) +
                               "), and a file put in its place would be this user's own with its mode " +
                               mode_text(st.st_mode) + ", whose owner bits keep its owner from " + kept_from +
                               " it (what lets this user at the file "
                               "now, its group or other bits or an access list, stays with that file and its "
                               "owner): remove the file first, or have its owner give it owner read and write "
                               "permission (chmod u+rw) to write a store over it");
  }
  return refused(EACCES, "its mode " + mode_text(st.st_mode) +
                             " keeps this user from writing it, and a file put in its place would keep that mode: "
                             "give this user write permission on the file to write a store over it");
}

}  // namespace vellumar::store
