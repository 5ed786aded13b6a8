// File-level operations of the HDF5 backend: creating and opening array files, the root
// attributes, the index rebuild, and the thin locked wrappers around Inner.
#include "storage/hdf5/hdf5_backend.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>

#include "storage/block_lists.h"
#include "storage/common.h"
#include "storage/file_path.h"
#include "storage/hdf5/h5.h"
#include "storage/hdf5/h5_io.h"
#include "storage/hdf5/id_tables.h"
#include "storage/hdf5/index_load_room.h"
#include "storage/hdf5/inner.h"
#include "storage/hdf5/driver/journal_driver.h"
#include "storage/hdf5/driver/journal_format.h"
#include "storage/hdf5/util.h"
#include "vellumar/storage/hdf5_start.h"
#include "vellumar/log/log.h"
#include "vellumar/text.h"
#include "vellumar/version.h"

namespace vellumar::storage::hdf5 {

namespace {

constexpr const char* kGroupTimeSeries = "time_series";
constexpr const char* kGroupSingle = "single";
constexpr const char* kGroupTimestamps = "timestamps";

Result<H5Id> group_create_props() {
  H5Id gcpl(H5Pcreate(H5P_GROUP_CREATE));
  if (!gcpl.valid()) return map_h5("cannot create the group creation properties");
  if (H5Pset_obj_track_times(gcpl.get(), false) < 0) return map_h5("cannot switch object time tracking off");
  return gcpl;
}

// The group `g` opened again by its address, without a path. HDF5 keeps the path of every object
// opened through a path, and each link deletion below such a group walks every object open in
// the process to rename the ones it removes; below a group opened by address there is no path
// to rename, and a deletion walks nothing.
Result<H5Id> reopened_by_address(H5Id g, const char* what) {
  H5O_info_t info;
  if (H5Oget_info2(g.get(), &info, H5O_INFO_BASIC) < 0) return map_h5(std::string("cannot locate group ") + what);
  H5Id by_address(H5Oopen_by_addr(g.get(), info.addr));
  if (!by_address.valid()) return map_h5(std::string("cannot open group ") + what);
  return by_address;
}

Result<H5Id> make_group(hid_t parent, const char* name, hid_t gcpl) {
  H5Id g(H5Gcreate2(parent, name, H5P_DEFAULT, gcpl, H5P_DEFAULT));
  if (!g.valid()) return map_h5(std::string("cannot create group ") + name);
  return reopened_by_address(std::move(g), name);
}

Result<H5Id> open_group(hid_t parent, const char* path) {
  H5Id g(H5Gopen2(parent, path, H5P_DEFAULT));
  if (!g.valid()) return map_h5(std::string("cannot open group ") + path);
  return reopened_by_address(std::move(g), path);
}

// Running out of memory, on a small machine or for sizes a damaged file states, must end in
// an error value, not in an exception escaping the backend. A change says so of its data, which
// is the caller's (the arrays of an add), not the file's; so does the open that follows a failure.
constexpr const char* kFileDataNoMemory = "hdf5: not enough memory for the data the array file describes";
constexpr const char* kChangeNoMemory = "hdf5: not enough memory for the data being written to the array file";
constexpr const char* kReopenNoMemory = "hdf5: not enough memory to open the array file again after a failure closed it";
template <typename F>
auto guard(F&& f, const char* no_memory = kFileDataNoMemory) -> decltype(f()) {
  return catch_alloc_failure_as([no_memory] { return out_of_memory(no_memory); }, std::forward<F>(f));
}

// A read, run through `guard`. A read that runs out of memory at any allocation (a decoded
// copy, a scratch piece, the result, inside HDF5) while the cache holds copies it could give
// up runs once more with every copy given up and without making a new one.
template <typename F>
auto read_guard(F&& f) -> decltype(f()) {
  auto first = guard(f);
  if (first.ok() || !is_out_of_memory(first.error())) return first;
  if (DecodedCache* cache = DecodedCache::made()) cache->clear();
  DecodedCache::NoNewCopies uncached;
  return guard(f);
}

// The same for the calls whose answer cannot carry an error: running out of memory gives the
// answer that promises nothing (absent, false).
template <typename F, typename T>
T or_nothing(F&& f, T nothing) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return nothing;
  } catch (const std::length_error&) {
    return nothing;
  }
}

// A stored datatype in messages: its dtype's name, or "another datatype".
std::string type_text(const std::optional<Dtype>& d) { return d ? std::string(d->name()) : "another datatype"; }

// Opens a dataset for the checks of the index rebuild; the handle is not kept.
Result<H5Id> open_listed(hid_t group, const std::string& name) {
  H5Id ds(H5Dopen2(group, name.c_str(), H5P_DEFAULT));
  if (!ds.valid()) return map_h5("cannot open dataset " + name);
  return ds;
}

// A packed dataset must be what its name and its hash rows describe: stored as the name's
// dtype ("bool" as "u8"), of shape [length, columns, element dims...] with one column per
// hash row. Anything else would let a put write through HDF5's conversion into columns that
// read back as other numbers, or aim at columns the dataset does not have.
Status check_packed(hid_t ds, const std::string& name, const PackKey& key, uint64_t hash_rows) {
  VELLUMAR_ASSIGN_OR_RETURN(std::optional<Dtype> stored, stored_dtype(ds));
  const Dtype want = key.dtype == Dtype::Bool ? Dtype(Dtype::U8) : key.dtype;
  if (stored != want) {
    return TimeSeriesError::integrity("dataset " + name + " is stored as " + type_text(stored) + " but its name says " +
                                      key.dtype.name());
  }
  VELLUMAR_ASSIGN_OR_RETURN(std::vector<uint64_t> dims, dataset_dims(ds));
  std::vector<uint64_t> expected{key.length, hash_rows};
  expected.insert(expected.end(), key.element_shape.begin(), key.element_shape.end());
  if (dims != expected) {
    return TimeSeriesError::integrity("dataset " + name + " has shape " + shape_text(dims) +
                                      " but its name and hash rows describe " + shape_text(expected));
  }
  return {};
}

// The number of whole 64-byte rows hash-row dataset `name` holds.
Result<uint64_t> hash_row_count(hid_t rows_ds, const std::string& name) {
  VELLUMAR_ASSIGN_OR_RETURN(std::vector<uint64_t> dims, dataset_dims(rows_ds));
  auto n = element_count(dims);
  if (!n.ok()) return TimeSeriesError::integrity("dataset " + name + " has an extent too large to address");
  return *n / 64;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Opens the array file at `p` and rebuilds its index. HDF5 1.10 cannot fail every allocation
// of a file open safely (a file struct it could not set up is freed half made), so the open
// runs with room in the address space kept for it (IndexLoadRoom), or not at all. `held` is
// the file opened; with `expected` (a file a handle held, still open as `held_fd` when that is
// not -1), any other file at `p` is refused before it is opened, and the file opened must be
// that one, carrying its stamp.
Result<std::unique_ptr<Inner>> open_inner(const std::string& p, bool read_only, const HeldFile* expected,
                                          int held_fd, std::optional<HeldFile>& held) {
  if (expected != nullptr) VELLUMAR_RETURN_IF_ERROR(expected->check_named_by(p, held_fd));
  auto inner = std::make_unique<Inner>();
  {
    H5Lock lock;
    VELLUMAR_ASSIGN_OR_RETURN(H5Id fapl, array_file_access(!read_only));
    {
      IndexLoadRoom room;
      if (!room.held() || !IndexLoadRoom::room_for_file()) return out_of_memory("hdf5: not enough memory to open " + p);
      inner->file.reset(H5Fopen(p.c_str(), read_only ? H5F_ACC_RDONLY : H5F_ACC_RDWR, fapl.get()));
    }
    if (!inner->file.valid()) {
      if (std::optional<TimeSeriesError> refusal = take_journal_refusal()) return std::move(*refusal);
      return map_h5("cannot open " + p);
    }
    hid_t f = inner->file.get();
    if (expected != nullptr) VELLUMAR_RETURN_IF_ERROR(expected->check_opened(p, f, held_fd));
    VELLUMAR_ASSIGN_OR_RETURN(held, HeldFile::of_open_file(f));

    VELLUMAR_ASSIGN_OR_RETURN(std::optional<std::string> format_text, read_text_attr(f, kAttrFormatVersion));
    std::string found = format_text.value_or("unspecified");
    VELLUMAR_ASSIGN_OR_RETURN(FormatStatus format, judge_format(found));
    inner->stored_format_version = found;
    inner->pending_upgrade = format == FormatStatus::Older && !read_only;
    VELLUMAR_ASSIGN_OR_RETURN(std::optional<std::string> compression_text, read_str_attr(f, kAttrCompression));
    inner->compression = parse_compression(compression_text);
    inner->read_only = read_only;

    VELLUMAR_ASSIGN_OR_RETURN(inner->single, open_group(f, "/time_series/single"));
    VELLUMAR_ASSIGN_OR_RETURN(inner->timestamps, open_group(f, "/time_series/timestamps"));
  }
  // Nobody else holds this state yet: the backend's lock is not needed.
  VELLUMAR_RETURN_IF_ERROR(inner->rebuild_index());
  return inner;
}

}  // namespace

Compression parse_compression(const std::optional<std::string>& text) {
  const Compression fallback = Compression::deflate(3, true);
  if (!text) return fallback;
  if (*text == "none") return Compression::none();
  std::vector<std::string_view> pieces;
  std::string_view rest = *text;
  while (true) {
    size_t cut = rest.find(':');
    pieces.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest = rest.substr(cut + 1);
  }
  if (pieces.size() < 3 || pieces[0] != "deflate") return fallback;
  std::optional<uint64_t> level = parse_decimal(pieces[1]);
  if (!level || *level > 9) return fallback;  // also covers levels 10 to 255 of the byte
  return Compression::deflate(static_cast<uint8_t>(*level), pieces[2] != "noshuffle");
}

std::string compression_text(Compression c) {
  if (c.kind == Compression::None) return "none";
  return "deflate:" + std::to_string(c.level) + ":" + (c.kind == Compression::DeflateShuffle ? "shuffle" : "noshuffle");
}

Inner::~Inner() {
  if (DecodedCache* cache = DecodedCache::made()) cache->drop_owner(cache_owner);
  H5Lock lock;
  // The close commits nothing: what the file is to keep is committed by a flush that returned
  // success. A state that no longer matches the file keeps nothing since the last flush, and one
  // that never changed the file has nothing to keep, nor one that may no longer change it.
  if (!read_only && changed && !unsound && !abandoned && file.valid() && !array_file_changes_refused() &&
      flush_array_file(file.get()) < 0) {
    H5Eclear2(H5E_DEFAULT);
  }
  handles.clear();
  single.reset();
  timestamps.reset();
  file.reset();
}

Status Inner::rebuild_index() {
  VELLUMAR_SPAN(span, log::Level::Info, kTarget, "rebuild_index");
  H5Lock lock;
  VELLUMAR_ASSIGN_OR_RETURN(std::vector<std::string> names, group_members(single.get()));
  for (const std::string& name : names) {
    if (ends_with(name, "_h")) continue;  // read together with its packed dataset
    if (name.size() < 4) {
      return TimeSeriesError::integrity("dataset " + name + " has neither a 'sts_' nor an 'nsts_' prefix");
    }
    if (name.compare(0, 4, "arr_") == 0) {
      std::string_view hex = std::string_view(name).substr(4);
      std::optional<ContentHash> h = ContentHash::from_hex(hex);
      if (!h) return TimeSeriesError::integrity("expected 64 hex chars, got " + quoted_text(hex));
      VELLUMAR_ASSIGN_OR_RETURN(H5Id ds, open_listed(single.get(), name));
      VELLUMAR_ASSIGN_OR_RETURN(std::optional<Dtype> stored, stored_dtype(ds.get()));
      if (!stored) {
        return TimeSeriesError::integrity("dataset " + name + " is stored as another datatype than any array is");
      }
      VELLUMAR_ASSIGN_OR_RETURN(std::vector<uint64_t> dims, dataset_dims(ds.get()));
      standalones[name] = StandaloneState{*stored, std::move(dims)};
      index[*h] = StandaloneLocation{name};
      continue;
    }
    VELLUMAR_ASSIGN_OR_RETURN(PackKey key, common::parse_dataset_name(name));
    std::string hash_name = name + "_h";
    H5Id rows_ds(H5Dopen2(single.get(), hash_name.c_str(), H5P_DEFAULT));
    if (!rows_ds.valid()) return h5_failure_or(TimeSeriesError::integrity("missing hash dataset " + hash_name));
    {
      VELLUMAR_ASSIGN_OR_RETURN(H5Id ds, open_listed(single.get(), name));
      VELLUMAR_ASSIGN_OR_RETURN(uint64_t rows, hash_row_count(rows_ds.get(), hash_name));
      VELLUMAR_RETURN_IF_ERROR(check_packed(ds.get(), name, key, rows));
    }
    VELLUMAR_RETURN_IF_ERROR(check_dataset(rows_ds.get(), hash_name, Dtype::U8, ChunkMasks::Check));
    VELLUMAR_ASSIGN_OR_RETURN(std::vector<uint8_t> raw, read_all(rows_ds.get(), Dtype::U8));
    DatasetState state;
    state.hash_name = hash_name;
    state.element_shape = key.element_shape;
    state.length = key.length;
    state.dtype = key.dtype;
    size_t rows = raw.size() / 64;
    state.slots.resize(rows);
    for (size_t i = 0; i < rows; ++i) {
      std::string_view row(reinterpret_cast<const char*>(raw.data() + i * 64), 64);
      if (row[0] == '\0') continue;  // a free column
      if (!is_valid_utf8(row)) {
        return TimeSeriesError::integrity("bad hash row " + std::to_string(i) + " in " + hash_name);
      }
      std::optional<ContentHash> h = ContentHash::from_hex(row);
      if (!h) return TimeSeriesError::integrity("expected 64 hex chars, got " + quoted_text(row));
      index[*h] = PackedLocation{name, i};
      // Slot texts are kept in lower case, as written.
      state.slots[i] = hash_hex(*h);
    }
    datasets[name] = std::move(state);
    pack_lists[key].push_back(name);
  }
  for (auto& [key, list] : pack_lists) std::sort(list.begin(), list.end());

  VELLUMAR_ASSIGN_OR_RETURN(std::vector<std::string> axes, group_members(timestamps.get()));
  for (const std::string& name : axes) {
    if (name.compare(0, 4, "tsv_") != 0) {
      return TimeSeriesError::integrity("unexpected object " + name + " in the timestamps group");
    }
    std::string_view hex = std::string_view(name).substr(4);
    std::optional<ContentHash> h = ContentHash::from_hex(hex);
    if (!h) return TimeSeriesError::integrity("expected 64 hex chars, got " + quoted_text(hex));
    VELLUMAR_ASSIGN_OR_RETURN(H5Id ds, open_listed(timestamps.get(), name));
    VELLUMAR_ASSIGN_OR_RETURN(std::optional<Dtype> stored, stored_dtype(ds.get()));
    if (stored != Dtype(Dtype::I64)) {
      return TimeSeriesError::integrity("dataset " + name + " is stored as " + type_text(stored) +
                                        " but a time axis is i64");
    }
    VELLUMAR_ASSIGN_OR_RETURN(std::vector<uint64_t> dims, dataset_dims(ds.get()));
    if (dims.size() != 1) {
      return TimeSeriesError::integrity("dataset " + name + " has shape " + shape_text(dims) +
                                        " but a time axis has one dimension");
    }
    timestamp_hashes.insert(*h);
  }
  return {};
}

Hdf5Backend::Hdf5Backend(std::unique_ptr<Inner> inner, std::string path, bool read_only, Compression compression)
    : inner_(std::move(inner)), path_(std::move(path)), read_only_(read_only), compression_(compression) {}

Hdf5Backend::~Hdf5Backend() {
  std::lock_guard<std::mutex> held(mu_);
  H5Lock lock;
  inner_.reset();
}

Result<std::unique_ptr<Hdf5Backend>> Hdf5Backend::create(const std::filesystem::path& path, uint8_t compression_kind,
                                                         uint8_t compression_level) {
  return guard([&]() -> Result<std::unique_ptr<Hdf5Backend>> {
    VELLUMAR_ASSIGN_OR_RETURN(std::string p, path_text(path));
    std::string held_path = resolved_file_path(path).native();
    if (compression_kind > Compression::None) {
      return TimeSeriesError::invalid_parameter("compression kind " + std::to_string(compression_kind) +
                                                " is not 0 (deflate), 1 (deflate with shuffle) or 2 (none)");
    }
    if (compression_kind != Compression::None && compression_level > 9) {
      return TimeSeriesError::invalid_parameter("compression level " + std::to_string(compression_level) +
                                                " is not between 0 and 9");
    }
    Compression compression{compression_kind, compression_kind == Compression::None ? uint8_t{0} : compression_level};
    if (auto refused = array_file_changes_refused()) return std::move(*refused);
    ChangingArrayFile marked;

    H5Lock lock;
    VELLUMAR_ASSIGN_OR_RETURN(H5Id fapl, array_file_access(true));
    H5Id fcpl(H5Pcreate(H5P_FILE_CREATE));
    if (!fcpl.valid()) return map_h5("cannot create the file creation properties");
    if (H5Pset_obj_track_times(fcpl.get(), false) < 0) return map_h5("cannot switch object time tracking off");
    // The user block before the superblock holds the file's commit mark (see journal_format.h).
    if (H5Pset_userblock(fcpl.get(), kUserBlockBytes) < 0) return map_h5("cannot set the user block");
    auto inner = std::make_unique<Inner>();
    {
      // As for an open (see open_inner).
      IndexLoadRoom::keep();
      IndexLoadRoom room;
      if (!room.held() || !IndexLoadRoom::room_for_file()) return out_of_memory("hdf5: not enough memory to create " + p);
      inner->file.reset(H5Fcreate(p.c_str(), H5F_ACC_EXCL, fcpl.get(), fapl.get()));
    }
    if (!inner->file.valid()) return map_h5("cannot create " + p);
    hid_t f = inner->file.get();
    VELLUMAR_RETURN_IF_ERROR(write_str_attr(f, kAttrFormatVersion, std::string(DATA_FORMAT_VERSION)));
    VELLUMAR_RETURN_IF_ERROR(write_str_attr(f, kAttrCompression, compression_text(compression)));
    VELLUMAR_RETURN_IF_ERROR(write_str_attr(f, kAttrStorageBackend, kStorageBackendName));
    VELLUMAR_ASSIGN_OR_RETURN(H5Id gcpl, group_create_props());
    VELLUMAR_ASSIGN_OR_RETURN(H5Id ts, make_group(f, kGroupTimeSeries, gcpl.get()));
    VELLUMAR_ASSIGN_OR_RETURN(inner->single, make_group(ts.get(), kGroupSingle, gcpl.get()));
    VELLUMAR_ASSIGN_OR_RETURN(inner->timestamps, make_group(ts.get(), kGroupTimestamps, gcpl.get()));
    inner->stored_format_version = std::string(DATA_FORMAT_VERSION);
    inner->compression = compression;
    inner->changed = true;
    VELLUMAR_ASSIGN_OR_RETURN(HeldFile held, HeldFile::of_open_file(f));
    auto backend =
        std::unique_ptr<Hdf5Backend>(new Hdf5Backend(std::move(inner), std::move(held_path), false, compression));
    backend->held_ = std::move(held);
    return backend;
  });
}

Result<std::unique_ptr<Hdf5Backend>> Hdf5Backend::open(const std::filesystem::path& path, bool read_only,
                                                       const HeldFile* expected) {
  return guard([&]() -> Result<std::unique_ptr<Hdf5Backend>> {
    VELLUMAR_ASSIGN_OR_RETURN(std::string p, path_text(path));
    std::string held_path = resolved_file_path(path).native();
    {
      H5Lock lock;
      IndexLoadRoom::keep();
    }
    std::optional<HeldFile> held;
    VELLUMAR_ASSIGN_OR_RETURN(std::unique_ptr<Inner> inner, open_inner(p, read_only, expected, -1, held));
    const Compression compression = inner->compression;
    auto backend =
        std::unique_ptr<Hdf5Backend>(new Hdf5Backend(std::move(inner), std::move(held_path), read_only, compression));
    backend->held_ = std::move(held);
    return backend;
  });
}

std::unique_ptr<Hdf5Backend> Hdf5Backend::open_later(const std::filesystem::path& path, bool read_only,
                                                     Compression compression, ArrayFileLock lock,
                                                     std::optional<std::string> stamp) {
  auto backend =
      std::unique_ptr<Hdf5Backend>(new Hdf5Backend(nullptr, resolved_file_path(path).native(), read_only, compression));
  backend->later_stamp_ = std::move(stamp);
  backend->hold_lock(std::move(lock));
  return backend;
}

void Hdf5Backend::hold_lock(ArrayFileLock lock) noexcept {
  if (lock.held()) held_.emplace(lock.device(), lock.inode(), std::move(later_stamp_));
  waiting_lock_ = std::move(lock);
}

int Hdf5Backend::held_descriptor() const {
  if (inner_ && inner_->file.valid()) return descriptor_of(inner_->file.get());
  return waiting_lock_.descriptor();
}

Status Hdf5Backend::open_locked() const {
  // A state an earlier call left unsound or abandoned goes before anything else touches it.
  if (inner_ && (inner_->unsound || inner_->abandoned)) recover_locked(nullptr, false, true);
  // Still abandoned: there was no room to close it, and it reaches the file no more.
  if (inner_ && inner_->abandoned) return out_of_memory("hdf5: no room to open the array file again");
  if (inner_) return {};
  return guard([&]() -> Status {
    // The journal beside the path is rolled back only once the path is known to name the file
    // held: the journal of a file put at the name since is that file's own.
    if (held_) VELLUMAR_RETURN_IF_ERROR(held_->check_named_by(path_, waiting_lock_.descriptor()));
    // An open under the waiting lock leaves the journal alone: it is rolled back through the lock.
    VELLUMAR_RETURN_IF_ERROR(waiting_lock_.roll_back());
    std::optional<HeldFile> opened;
    VELLUMAR_ASSIGN_OR_RETURN(inner_, open_inner(path_, read_only_, held_ ? &*held_ : nullptr,
                                                 waiting_lock_.descriptor(), opened));
    if (!held_) held_ = std::move(opened);
    // The open shares the waiting lock, or there was none.
    waiting_lock_ = ArrayFileLock();
    layout_version_ = next_layout_version();
    return {};
  }, kReopenNoMemory);
}

bool Hdf5Backend::settled_locked() const {
  if (inner_ && (inner_->unsound || inner_->abandoned)) {
    H5Lock h5_guard;
    recover_locked(nullptr, false, true);
  }
  return inner_ && !inner_->unsound && !inner_->abandoned;
}

Status Hdf5Backend::check_in_place() const {
  std::lock_guard<std::mutex> held(mu_);
  if (!held_) return {};
  return guard([&]() -> Status {
    H5Lock lock;
    return held_->check_named_by(path_, held_descriptor());
  });
}

void Hdf5Backend::recover_after_failure(const TimeSeriesError* error, bool wrote, bool drop_now) const {
  std::lock_guard<std::mutex> held(mu_);
  H5Lock lock;
  recover_locked(error, wrote, drop_now);
}

void Hdf5Backend::recover_locked(const TimeSeriesError* error, bool wrote, bool drop_now) const {
  if (!inner_) return;
  if (!inner_->abandoned) {
    const bool writable = !read_only_ && inner_->file.valid();
    const bool ran_out = error == nullptr || is_out_of_memory(*error);
    if (!inner_->unsound && !(writable && (refuses_changes(inner_->file.get()) || (wrote && ran_out)))) return;
    // Nothing since the last flush is committed now, nor at the close below; the file is rolled
    // back through its journal before it is opened again. Its lock stays with this backend in
    // the meantime, however long that is, so that no other process opens the store in between.
    // A read-only file has nothing to give up: its state is only opened afresh.
    if (writable) {
      if (!abandon_changes(inner_->file.get(), &waiting_lock_)) return;
      ++rollbacks_;
    }
    inner_->abandoned = true;
    layout_version_ = next_layout_version();
  }
  // HDF5 1.10 can crash closing its objects while every allocation fails: the state of an
  // abandoned file, which reaches the file no more, then waits for a call that finds room.
  if (!drop_now) return;
  IndexLoadRoom room;
  if (!room.held() || !room_to_close()) return;
  // Every handle, every decoded copy and the index go with the library's state of the file.
  inner_.reset();
  let_go_of_abandoned_files();
  H5Eclear2(H5E_DEFAULT);
  try {
    VELLUMAR_EVENT(log::Level::Warn, kTarget,
                   "a write to the array file failed; rolled it back to its last flush and opening it again",
                   {"error", error != nullptr ? error->message() : std::string("not enough memory")});
    // At once when memory allows, else at the next call.
    (void)open_locked();
  } catch (...) {
    // Not even the error could be made: the open waits for the next call.
  }
}

template <typename F>
auto Hdf5Backend::changing(F&& f) -> decltype(f()) {
  if (auto refused = array_file_changes_refused()) return std::move(*refused);
  ChangingArrayFile marked;
  // A state that an earlier call left abandoned or unsound, or a file that a call which returned
  // left refusing changes (a write HDF5 made on its own, a handle's close, failed), is opened
  // afresh first, so that this call is not refused for it.
  recover_after_failure(nullptr, false, true);
  auto result = [&] {
    try {
      return guard(std::forward<F>(f), kChangeNoMemory);
    } catch (...) {
      // Not even the out-of-memory error could be made: the changes are abandoned as for it,
      // and the failure goes on as it came.
      recover_after_failure(nullptr, true, false);
      throw;
    }
  }();
  if (!result.ok()) recover_after_failure(&result.error(), true, true);
  return result;
}

uint64_t Hdf5Backend::rollbacks() const {
  std::lock_guard<std::mutex> held(mu_);
  return rollbacks_;
}

Status start_library() {
  return guard([]() -> Status {
    // HDF5 1.10 cannot fail its own start-up safely (a start that runs out of memory crashes as
    // it reports the failure), nor the create of the file that holds the identifier tables (see
    // open_inner): each runs with room for it in the address space, or not at all.
    constexpr const char* kNoRoom = "hdf5: not enough memory to start the library";
    if (!h5_started() && !IndexLoadRoom::room_to_start()) return out_of_memory(kNoRoom);
    H5Lock lock;
    if (!h5_started()) return out_of_memory(kNoRoom);
    VELLUMAR_ASSIGN_OR_RETURN(H5Id fapl, array_file_access(true));
    IndexLoadRoom::keep();
    IndexLoadRoom room;
    if (!room.held()) return out_of_memory(kNoRoom);
    VELLUMAR_RETURN_IF_ERROR(hold_id_tables());
    return hold_dataset_access_lists();
  });
}

Status stamp_generation(const std::filesystem::path& path, std::string_view generation) {
  return guard([&]() -> Status {
    VELLUMAR_ASSIGN_OR_RETURN(std::string p, path_text(path));
    H5Lock lock;
    VELLUMAR_ASSIGN_OR_RETURN(H5Id fapl, array_file_access(true));
    H5Id file(H5Fopen(p.c_str(), H5F_ACC_RDWR, fapl.get()));
    if (!file.valid()) return map_h5("cannot open " + p);
    VELLUMAR_RETURN_IF_ERROR(replace_str_attr(file.get(), kAttrGeneration, std::string(generation)));
    if (flush_array_file(file.get()) < 0) return map_h5("cannot flush " + p);
    hid_t id = file.release();
    if (H5Fclose(id) < 0) return map_h5("cannot close " + p);
    return {};
  });
}

// ---- Locked wrappers ----------------------------------------------------------------------

// Every operation below runs under the backend's lock and the HDF5 lock, with room in the address
// space for the library's own allocations (see IndexLoadRoom), or runs out of memory before the
// library is touched. The decoded copies the process keeps are given up first when they stand
// in the way. Both locks, the room, the file open and the call begun: a read, or a call that may
// change the file.
constexpr const char* kNoRoomForLibrary = "hdf5: not enough memory left for the library to work in";
static void give_up_decoded_copies() {
  if (DecodedCache* cache = DecodedCache::made()) cache->clear();
}
#define VELLUMAR_HDF5_LOCKED                                                   \
  std::lock_guard<std::mutex> backend_guard(mu_);                             \
  H5Lock h5_guard;                                                            \
  IndexLoadRoom h5_room(IndexLoadRoom::ForCall{}, give_up_decoded_copies);    \
  if (!h5_room.held()) return out_of_memory(kNoRoomForLibrary);               \
  VELLUMAR_RETURN_IF_ERROR(open_locked());                                   \
  begin_call_locked()
#define VELLUMAR_HDF5_LOCKED_TO_CHANGE VELLUMAR_HDF5_LOCKED

void Hdf5Backend::begin_call_locked() const {
  // Row plans borrow cached handles: closing them all makes the plans stale.
  if (inner_->renew_handles_after_memory_failure()) layout_version_ = next_layout_version();
  inner_->handles.begin_call(layout_version_);
}

void Hdf5Backend::new_layout_locked() const {
  layout_version_ = next_layout_version();
  // The plans of the old layout are stale, so the handles they borrowed may close now.
  inner_->handles.begin_call(layout_version_);
}

Status Hdf5Backend::flush_locked() const {
  // Pins the flush lets go of were borrowed by plans that must not read through them again.
  if (inner_->handles.before_flush()) layout_version_ = next_layout_version();
  if (flush_array_file(inner_->file.get()) < 0) return map_h5("cannot flush the array file");
  inner_->handles.flushed();
  return {};
}

// The same for a change: from here on the close commits what the state holds (see
// Inner::changed).
#define VELLUMAR_HDF5_CHANGING          \
  VELLUMAR_HDF5_LOCKED_TO_CHANGE; \
  inner_->changed = true

// The answer of a read made on what the backend holds in memory alone (its index, the decoded
// copies): such a read calls no HDF5, so it needs neither the HDF5 lock nor room for the library,
// and costs no look at the address space. Nothing when the read needs the library, when it ran
// out of memory (the ordinary way gives copies up), or when an earlier call left the state
// unsound or abandoned (the ordinary way recovers it first). Under neither lock.
template <typename F>
auto in_memory(std::mutex& mu, const std::unique_ptr<Inner>& inner, F&& read) -> std::optional<decltype(read())> {
  std::lock_guard<std::mutex> held(mu);
  if (!inner || inner->unsound || inner->abandoned) return std::nullopt;
  struct MemoryOnly {
    Inner& inner;
    explicit MemoryOnly(Inner& i) : inner(i) {
      inner.memory_only = true;
      inner.reached_library = false;
    }
    ~MemoryOnly() { inner.memory_only = false; }
  } memory_only(*inner);
  auto answer = guard(read);
  if (inner->reached_library || (!answer.ok() && is_out_of_memory(answer.error()))) return std::nullopt;
  return answer;
}

template <typename F>
auto Hdf5Backend::reading(F&& read) const -> decltype(read()) {
  if (auto answer = in_memory(mu_, inner_, read)) return std::move(*answer);
  recover_after_failure(nullptr, false, true);
  auto result = [&] {
    try {
      return read_guard([&]() -> decltype(read()) {
        VELLUMAR_HDF5_LOCKED;
        return read();
      });
    } catch (...) {
      recover_after_failure(nullptr, false, false);
      throw;
    }
  }();
  if (!result.ok()) recover_after_failure(&result.error(), false, true);
  return result;
}

Result<uint64_t> Hdf5Backend::create_packed_dataset(const std::string& name, Dtype dtype,
                                                    const std::vector<size_t>& element_shape, uint64_t length,
                                                    const PackGroup& group, std::optional<uint64_t> columns) {
  return changing([&]() -> Result<uint64_t> {
    VELLUMAR_HDF5_CHANGING;
    if (inner_->read_only) return TimeSeriesError::read_only_store();
    return inner_->create_packed_dataset(name, dtype, element_shape, length, group, columns);
  });
}

size_t Hdf5Backend::packed_dataset_count(const PackKey& key) const {
  std::lock_guard<std::mutex> held(mu_);
  if (!settled_locked()) return 0;
  auto it = inner_->pack_lists.find(key);
  return it == inner_->pack_lists.end() ? 0 : it->second.size();
}

bool Hdf5Backend::has_pack_group(Dtype dtype, const std::vector<size_t>& element_shape, uint64_t length,
                                 const PackGroup& group) const {
  std::lock_guard<std::mutex> held(mu_);
  if (!settled_locked()) return false;
  return or_nothing([&] { return inner_->pack_lists.count(PackKey{dtype, element_shape, length, group}) != 0; },
                    false);
}

StorageStats Hdf5Backend::stats() const {
  std::lock_guard<std::mutex> held(mu_);
  StorageStats s;
  if (!settled_locked()) return s;
  for (const auto& [name, state] : inner_->datasets) {
    s.free_packed_columns += static_cast<uint64_t>(
        std::count_if(state.slots.begin(), state.slots.end(), [](const auto& slot) { return !slot.has_value(); }));
  }
  s.array_datasets = inner_->datasets.size() + inner_->standalones.size();
  return s;
}

Status Hdf5Backend::flush() {
  return changing([&]() -> Status {
    VELLUMAR_HDF5_CHANGING;
    if (inner_->read_only) return {};
    return flush_locked();
  });
}

Result<std::optional<std::string>> Hdf5Backend::read_generation() const {
  VELLUMAR_HDF5_LOCKED;
  return guard([&] { return read_str_attr(inner_->file.get(), kAttrGeneration); });
}

Status Hdf5Backend::set_generation(std::string_view stamp) {
  return changing([&]() -> Status {
    VELLUMAR_HDF5_CHANGING;
    if (inner_->read_only) return TimeSeriesError::read_only_store();
    std::string text(stamp);
    std::optional<std::string> kept = text;
    VELLUMAR_RETURN_IF_ERROR(replace_str_attr(inner_->file.get(), kAttrGeneration, text));
    if (held_) held_->set_stamp(std::move(kept));
    return {};
  });
}

std::optional<std::string> Hdf5Backend::stored_format_version() const {
  std::lock_guard<std::mutex> held(mu_);
  if (!inner_) return std::nullopt;
  return or_nothing([&] { return std::optional<std::string>(inner_->stored_format_version); },
                    std::optional<std::string>());
}

bool Hdf5Backend::pending_format_upgrade() const {
  std::lock_guard<std::mutex> held(mu_);
  return inner_ && inner_->pending_upgrade;
}

Status Hdf5Backend::finish_format_upgrade() {
  return changing([&]() -> Status {
    VELLUMAR_HDF5_CHANGING;
    if (!inner_->pending_upgrade) return {};
    if (inner_->read_only) return TimeSeriesError::read_only_store();
    const std::string current(DATA_FORMAT_VERSION);
    VELLUMAR_RETURN_IF_ERROR(replace_str_attr(inner_->file.get(), kAttrFormatVersion, current));
    VELLUMAR_RETURN_IF_ERROR(flush_locked());
    inner_->stored_format_version = current;
    inner_->pending_upgrade = false;
    return {};
  });
}

Compression Hdf5Backend::compression() const {
  std::lock_guard<std::mutex> held(mu_);
  return inner_ ? inner_->compression : compression_;
}

Result<bool> Hdf5Backend::put_array(const ContentHash& hash, const TypedArray& array, const PackGroup& group,
                                    const ArrayLayout& layout) {
  return changing([&]() -> Result<bool> {
    VELLUMAR_SPAN(span, log::Level::Info, kTarget, "put_array", {"group", group.debug()}, {"layout", layout.debug()},
                  {"bytes", static_cast<uint64_t>(array.data.size())});
    VELLUMAR_HDF5_CHANGING;
    if (inner_->read_only) return TimeSeriesError::read_only_store();
    if (inner_->index.count(hash)) return false;
    // The bytes must fit the shape before anything is created: an array of shape [n] with no
    // bytes would otherwise leave a dataset of fill values under the hash.
    if (auto ok = array.check_bytes(); !ok.ok()) return TimeSeriesError::integrity(std::move(ok).error());
    switch (layout.kind) {
      case ArrayLayout::Kind::Standalone:
        VELLUMAR_RETURN_IF_ERROR(inner_->put_standalone(hash, array, std::nullopt));
        break;
      case ArrayLayout::Kind::StandaloneWindowed:
        VELLUMAR_RETURN_IF_ERROR(inner_->put_standalone(hash, array, layout.count_axis));
        break;
      case ArrayLayout::Kind::Packed:
        VELLUMAR_RETURN_IF_ERROR(inner_->put_packed(hash, array, group));
        break;
    }
    return true;
  });
}

Result<std::vector<bool>> Hdf5Backend::put_packed_block(std::span<const ContentHash> hashes,
                                                        std::span<const TypedArray> arrays, const PackGroup& group) {
  return changing([&]() -> Result<std::vector<bool>> {
    VELLUMAR_SPAN(span, log::Level::Info, kTarget, "put_packed_block", {"group", group.debug()},
                  {"n", static_cast<uint64_t>(hashes.size())});
    VELLUMAR_HDF5_CHANGING;
    if (inner_->read_only) return TimeSeriesError::read_only_store();
    VELLUMAR_RETURN_IF_ERROR(check_block_lists(hashes.size(), arrays.size()));
    return inner_->put_packed_block(hashes, arrays, group);
  });
}

Status Hdf5Backend::remove_array(const ContentHash& hash) {
  return changing([&]() -> Status {
    VELLUMAR_HDF5_CHANGING;
    if (inner_->read_only) return TimeSeriesError::read_only_store();
    new_layout_locked();
    return inner_->remove_array_locked(hash);
  });
}

Status Hdf5Backend::remove_arrays(std::span<const ContentHash> hashes) {
  return changing([&]() -> Status {
    VELLUMAR_SPAN(span, log::Level::Info, kTarget, "remove_arrays", {"n", static_cast<uint64_t>(hashes.size())});
    VELLUMAR_HDF5_CHANGING;
    if (inner_->read_only) return TimeSeriesError::read_only_store();
    new_layout_locked();
    return inner_->remove_arrays_locked(hashes);
  });
}

Result<bool> Hdf5Backend::put_timestamps(const ContentHash& hash, std::span<const Instant> instants) {
  return changing([&]() -> Result<bool> {
    std::vector<int64_t> millis = timestamps::to_millis(instants);
    VELLUMAR_HDF5_CHANGING;
    if (inner_->read_only) return TimeSeriesError::read_only_store();
    return inner_->put_timestamps(hash, millis);
  });
}

Status Hdf5Backend::remove_timestamps(const ContentHash& hash) {
  return changing([&]() -> Status {
    VELLUMAR_HDF5_CHANGING;
    if (inner_->read_only) return TimeSeriesError::read_only_store();
    return inner_->remove_timestamps(hash);
  });
}

Result<TypedArray> Hdf5Backend::get_array(const ContentHash& hash, Dtype expected) const {
  return guard([&] {
    VELLUMAR_SPAN(span, log::Level::Info, kTarget, "get_array", {"dtype", expected.name()});
    return reading([&] { return inner_->read_locked(hash, expected, std::nullopt); });
  });
}

Result<TypedArray> Hdf5Backend::get_slice(const ContentHash& hash, Dtype expected, uint64_t start,
                                          uint64_t end) const {
  return guard([&] {
    VELLUMAR_SPAN(span, log::Level::Info, kTarget, "get_slice", {"dtype", expected.name()},
                  {"range", std::to_string(start) + ".." + std::to_string(end)}, {"start", start}, {"end", end});
    return reading([&] { return inner_->read_locked(hash, expected, std::make_pair(start, end)); });
  });
}

Result<std::vector<TypedArray>> Hdf5Backend::read_arrays(std::span<const ContentHash> hashes,
                                                         std::span<const Dtype> expected) const {
  return guard([&] {
    VELLUMAR_SPAN(span, log::Level::Info, kTarget, "read_arrays",
                  {"dtypes", debug_dtypes(std::vector<Dtype>(expected.begin(), expected.end()))},
                  {"n", static_cast<uint64_t>(hashes.size())});
    return reading([&] { return inner_->read_arrays_locked(hashes, expected); });
  });
}

Status Hdf5Backend::read_index_into(std::span<const ContentHash> hashes, Dtype expected, uint64_t index,
                                    std::vector<uint8_t>& out) const {
  return guard([&]() -> Status {
    VELLUMAR_SPAN(span, log::Level::Info, kTarget, "read_index_into", {"dtype", expected.name()},
                  {"n", static_cast<uint64_t>(hashes.size())}, {"index", index});
    std::vector<uint64_t> indices(hashes.size(), index);
    return reading([&] { return inner_->read_rows_locked(hashes, expected, indices, out); });
  });
}

Status Hdf5Backend::read_indices_into(std::span<const ContentHash> hashes, Dtype expected,
                                      std::span<const uint64_t> indices, std::vector<uint8_t>& out) const {
  return guard([&]() -> Status {
    if (hashes.size() != indices.size()) {
      return TimeSeriesError::integrity("read_indices_into got " + std::to_string(hashes.size()) + " hashes and " +
                                        std::to_string(indices.size()) + " indices");
    }
    return reading([&] { return inner_->read_rows_locked(hashes, expected, indices, out); });
  });
}

Status Hdf5Backend::read_window_block_into(const ContentHash& hash, Dtype expected, size_t count_axis, uint64_t start,
                                           uint64_t length, std::vector<uint8_t>& out) const {
  return guard([&]() -> Status {
    VELLUMAR_SPAN(span, log::Level::Info, kTarget, "read_window_block_into", {"dtype", expected.name()},
                  {"len", length}, {"count_axis", static_cast<uint64_t>(count_axis)}, {"window_start", start});
    return reading([&] { return inner_->read_window_block_locked(hash, expected, count_axis, start, length, out); });
  });
}

Result<std::vector<size_t>> Hdf5Backend::array_shape(const ContentHash& hash) const {
  return guard([&]() -> Result<std::vector<size_t>> {
    // A packed array's shape is in the index; a standalone one's is the dataset's own.
    const auto shape = [&] { return inner_->array_shape(hash); };
    std::optional<Result<std::vector<uint64_t>>> dims = in_memory(mu_, inner_, shape);
    if (!dims) {
      VELLUMAR_HDF5_LOCKED;
      dims = shape();
    }
    VELLUMAR_ASSIGN_OR_RETURN(std::vector<uint64_t> d, std::move(*dims));
    return std::vector<size_t>(d.begin(), d.end());
  });
}

Result<bool> Hdf5Backend::contains(const ContentHash& hash) const {
  // The index is the backend's own and changes only under `mu_`; HDF5's process-wide lock is
  // needed only to open a file that a failure closed (`open_locked`), not to look a hash up.
  std::lock_guard<std::mutex> held(mu_);
  // A state a failure left unsound or abandoned may still index what the file's rollback took
  // away: the answer comes from the file as it is now, opened again if it must be.
  if (!settled_locked()) {
    H5Lock h5_guard;
    VELLUMAR_RETURN_IF_ERROR(open_locked());
  }
  return inner_->index.count(hash) != 0;
}

Result<std::vector<Instant>> Hdf5Backend::get_timestamps(const ContentHash& hash) const {
  return guard([&]() -> Result<std::vector<Instant>> {
    VELLUMAR_ASSIGN_OR_RETURN(std::vector<int64_t> millis, reading([&] { return inner_->read_timestamps(hash); }));
    return timestamps::from_millis(millis);
  });
}

Result<std::vector<ContentHash>> Hdf5Backend::timestamp_hashes() const {
  VELLUMAR_HDF5_LOCKED;
  return guard([&]() -> Result<std::vector<ContentHash>> {
    return std::vector<ContentHash>(inner_->timestamp_hashes.begin(), inner_->timestamp_hashes.end());
  });
}

Result<std::optional<ArrayLocation>> Hdf5Backend::locate(const ContentHash& hash) const {
  VELLUMAR_HDF5_LOCKED;
  return guard([&]() -> Result<std::optional<ArrayLocation>> {
    auto it = inner_->index.find(hash);
    if (it == inner_->index.end()) return TimeSeriesError::not_found();
    ArrayLocation loc;
    if (const auto* p = std::get_if<PackedLocation>(&it->second)) {
      loc.dataset = "/time_series/single/" + p->name;
      loc.column = p->column;
    } else {
      loc.dataset = "/time_series/single/" + std::get<StandaloneLocation>(it->second).name;
    }
    return std::optional<ArrayLocation>(std::move(loc));
  });
}

}  // namespace vellumar::storage::hdf5
