// The database files that this process's catalogue connections hold open, counted per file: what
// a look at a file's locks needs to know before it closes a descriptor of it (a close drops every
// POSIX lock this process holds on the file), told from the process's own connections.
#pragma once

#include <sys/types.h>

#include <optional>

namespace vellumar::metadata {

// A database file as the system knows it.
struct DatabaseFile {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const DatabaseFile&) const = default;
  auto operator<=>(const DatabaseFile&) const = default;
};

// One connection's entry, made as it opens and dropped after it closed.
class OpenFileEntry {
 public:
  OpenFileEntry() = default;
  // Counts the connection to `file`; nothing (`unknown`) where which file it opened could not
  // be told: until it closes, no file counts as free of this process's connections.
  explicit OpenFileEntry(std::optional<DatabaseFile> file);
  OpenFileEntry(OpenFileEntry&& other) noexcept;
  OpenFileEntry& operator=(OpenFileEntry&& other) noexcept;
  OpenFileEntry(const OpenFileEntry&) = delete;
  OpenFileEntry& operator=(const OpenFileEntry&) = delete;
  ~OpenFileEntry();
  // Leaves the file counted for the rest of the process: for a connection whose file SQLite keeps
  // open past its close (while a statement of it lives on).
  void keep_counted() noexcept { armed_ = false; }

 private:
  void drop() noexcept;
  bool armed_ = false;
  std::optional<DatabaseFile> file_;
};

// Whether a connection of this process holds the database file `file` open (and so may hold its
// locks, and those of its log's index): nothing when a connection's file is not known.
// Allocates nothing.
std::optional<bool> open_by_a_connection_here(const DatabaseFile& file) noexcept;

}  // namespace vellumar::metadata
