// Fixtures for the tests of opening, creating, copying and transactions: series written
// straight through a store's backend and catalogue (so these tests stand on nothing but the
// handle), and the checks that a store on disk holds exactly what was written.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "store/engine.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"
#include "vellumar/hash.h"
#include "vellumar/storage/pack_group.h"
#include "vellumar/store/store.h"
#include "vellumar/types/array.h"
#include "vellumar/types/metadata.h"

namespace vellumar::store::files_test {

inline storage::Compression none() { return storage::Compression::none(); }

// 24 hourly values seed, seed + 1, ...
inline TypedArray values_of(double seed) {
  std::vector<double> v(24);
  for (size_t i = 0; i < v.size(); ++i) v[i] = seed + static_cast<double>(i);
  return *TypedArray::from_slice(std::span<const double>(v), {v.size()});
}

inline TimeSeriesMetadata row_for(int64_t owner, const std::string& name, const ContentHash& hash) {
  TimeSeriesMetadata m;
  m.owner_id = owner;
  m.owner_type = "Gen";
  m.owner_category = OwnerCategory::Component;
  m.time_series_type = TimeSeriesType::SingleTimeSeries;
  m.name = name;
  m.data_hash = hash.bytes;
  m.initial_timestamp = *Instant::from_civil(2020, 1, 1, 0, 0, 0, 0);
  m.resolution = *Period::from_iso8601("PT1H");
  m.length = 24;
  m.element_type = ElementType::scalar(Dtype::F64);
  return m;
}

// Writes one series (its array and its row). Inside a transaction the array waits in the write
// buffer and is recorded as written there, as adding does.
inline Status put_series(Store& s, const std::string& name, double seed) {
  VELLUMAR_RETURN_IF_ERROR(engine_of(s).check_not_stale());
  const TypedArray array = values_of(seed);
  const ContentHash hash = array_hash(array);
  const auto group = storage::PackGroup::regular(*Period::from_iso8601("PT1H"));
  bool written = false;
  if (s.in_transaction()) {
    if (engine_of(s).write_buffer().get(hash) == nullptr) {
      VELLUMAR_ASSIGN_OR_RETURN(bool held, engine_of(s).backend().contains(hash));
      if (!held) {
        VELLUMAR_RETURN_IF_ERROR(engine_of(s).write_buffer().append(hash, array, group));
        written = true;
      }
    }
  } else {
    VELLUMAR_ASSIGN_OR_RETURN(written, engine_of(s).backend().put_array(hash, array, group, storage::ArrayLayout::packed()));
  }
  FileObjects wrote;
  if (written) wrote.data.push_back(hash);
  auto rows = [&]() -> Status {
    VELLUMAR_ASSIGN_OR_RETURN(metadata::Savepoint sp, engine_of(s).metadata().savepoint());
    VELLUMAR_RETURN_IF_ERROR(engine_of(s).metadata().insert_batched(row_for(1, name, hash), engine_of(s).txn().shared_sets));
    return sp.commit();
  };
  Status st = rows();
  if (!st.ok()) {
    engine_of(s).unwind_written(wrote);
    return st;
  }
  if (s.in_transaction()) {
    engine_of(s).txn().written.append(std::move(wrote));
  } else {
    VELLUMAR_RETURN_IF_ERROR(engine_of(s).backend().flush());
  }
  return {};
}

// name -> seed of every series the store lists, each checked readable and equal to its seed's
// values (from the write buffer or the backend).
inline std::map<std::string, double> read_all(Store& s) {
  std::map<std::string, double> out;
  auto rows = engine_of(s).metadata().list(metadata::MetadataFilter{}, nullptr);
  VELLUMAR_EXPECT_OK(rows);
  if (!rows.ok()) return out;
  for (const TimeSeriesMetadata& row : *rows) {
    const ContentHash hash{row.data_hash};
    std::optional<TypedArray> array;
    if (const TypedArray* buffered = engine_of(s).write_buffer().get(hash)) {
      array = *buffered;
    } else {
      auto read = engine_of(s).backend().get_array(hash, Dtype::F64);
      VELLUMAR_EXPECT_OK(read) << row.name;
      if (!read.ok()) continue;
      array = *read;
    }
    double seed = 0;
    std::memcpy(&seed, array->data.data(), sizeof(seed));
    EXPECT_EQ(array_hash(*array), array_hash(values_of(seed))) << row.name;
    out[row.name] = seed;
  }
  return out;
}

// Marks a file or folder immutable for its lifetime (so that not even the superuser can write
// it), where the file system and the user's rights allow.
class Immutable {
 public:
  explicit Immutable(const std::filesystem::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
    int flags = 0;
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
  }
  ~Immutable() {
    int flags = 0;
    if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      (void)::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool set() const { return set_; }

 private:
  int fd_;
  bool set_ = false;
};

using test_support::file_bytes;

}  // namespace vellumar::store::files_test
