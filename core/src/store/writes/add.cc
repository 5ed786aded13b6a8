// Adding series: one request or a batch through one write path.
#include "store/writes/add.h"
#include "store/writes/request_parts.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "metadata/queries.h"
#include "store/engine.h"
#include "store/log_target.h"
#include "vellumar/log/log.h"

namespace vellumar::store {
namespace {

using storage::ArrayLayout;
using storage::PackGroup;
using storage::PackKey;

constexpr uint64_t kStepBytesCap = 1'048'576;

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

// How many arrays of this shape a write-buffer block holds before it is written: within the
// byte budget, and one time step across the block within 1 MiB.
uint64_t block_capacity(const TypedArray& array, uint64_t budget) {
  uint64_t step_bytes = array.dtype.size();
  for (size_t i = 1; i < array.shape.size(); ++i) step_bytes = saturating_mul(step_bytes, array.shape[i]);
  const uint64_t length = array.shape.empty() ? 0 : array.shape[0];
  const uint64_t array_bytes = std::max<uint64_t>(saturating_mul(length, step_bytes), 1);
  const uint64_t by_budget = std::max<uint64_t>(budget / array_bytes, 1);
  step_bytes = std::max<uint64_t>(step_bytes, 1);
  const uint64_t by_step = std::max<uint64_t>(step_bytes > kStepBytesCap ? 0 : kStepBytesCap / step_bytes, 1);
  return std::min(by_budget, by_step);
}

}  // namespace

Status check_forecast_family_free(const metadata::MetadataStore& metadata, const TimeSeriesMetadata& row,
                                  std::string_view verb) {
  TimeSeriesType other;
  if (row.time_series_type == TimeSeriesType::Deterministic) other = TimeSeriesType::DeterministicSingleTimeSeries;
  else if (row.time_series_type == TimeSeriesType::DeterministicSingleTimeSeries) other = TimeSeriesType::Deterministic;
  else return {};
  VELLUMAR_ASSIGN_OR_RETURN(const bool conflict,
                            metadata::forecast_family_conflict(metadata, row.owner_id, row.owner_category, row.name,
                                                               row.resolution, features_hash(row.features), other));
  if (!conflict) return {};
  return TimeSeriesError::invalid_parameter("cannot " + std::string(verb) + " " + row.time_series_type.name() + " '" +
                                            row.name + "': a " + other.name() +
                                            " of the same series already exists; they are mutually exclusive");
}

Result<TimeSeriesId> Engine::add(AddRequest request) {
  std::vector<AddRequest> batch;
  batch.push_back(std::move(request));
  VELLUMAR_ASSIGN_OR_RETURN(std::vector<TimeSeriesId> ids, add_requests(std::move(batch)));
  return ids.front();
}

Result<std::vector<TimeSeriesId>> Engine::add_time_series_bulk(std::vector<AddRequest> requests) {
  VELLUMAR_SPAN(span, log::Level::Info, kLogTarget, "add_time_series_bulk", {"count", requests.size()});
  return add_requests(std::move(requests));
}

Result<bool> Engine::holds_array(const ContentHash& hash) const {
  if (!write_buffer_.empty() && write_buffer_.get(hash) != nullptr) return true;
  return backend_->contains(hash);
}

Result<bool> Engine::put_array(const ContentHash& hash, const TypedArray& array, const PackGroup& group,
                               const ArrayLayout& layout) {
  VELLUMAR_ASSIGN_OR_RETURN(const bool held, holds_array(hash));
  if (held) return false;
  if (!layout.is_packed() || !txn_.open()) return backend_->put_array(hash, array, group, layout);

  const uint64_t capacity = block_capacity(array, write_buffer_.budget());
  VELLUMAR_ASSIGN_OR_RETURN(const size_t in_block, write_buffer_.append(hash, array, group));
  Status written;
  if (in_block >= capacity) written = write_buffer_.write_block_except(PackKey::of(array, group), {}, *backend_);
  if (written.ok()) written = write_buffer_.evict_over_budget(*backend_);
  if (!written.ok()) {
    // A failed block write leaves the block buffered; a failed eviction may already have taken
    // this array to the file.
    if (!write_buffer_.remove(hash)) (void)backend_->remove_array(hash);
    return std::move(written).error();
  }
  return true;
}

Result<std::vector<TimeSeriesId>> Engine::add_requests(std::vector<AddRequest> requests) {
  VELLUMAR_SPAN(span, log::Level::Info, kLogTarget, "add_requests", {"count", requests.size()});
  if (read_only_) return TimeSeriesError::read_only_store();
  VELLUMAR_RETURN_IF_ERROR(check_not_stale());
  if (requests.empty()) return std::vector<TimeSeriesId>{};

  std::vector<RequestParts> parts;
  parts.reserve(requests.size());
  for (const AddRequest& r : requests) {
    VELLUMAR_ASSIGN_OR_RETURN(RequestParts p, build_request_parts(r));
    parts.push_back(std::move(p));
  }

  const bool in_txn = txn_.open();
  // Inside a transaction the add borrows the transaction's cache and gives it back only on
  // success: a failed add's savepoint takes its feature sets out again.
  metadata::SharedSetCache cache;
  if (in_txn) std::swap(cache, txn_.shared_sets);
  FileObjects wrote;

  auto result = [&]() -> Result<std::vector<TimeSeriesId>> {
    std::unordered_set<ContentHash> axes_seen;
    for (const RequestParts& p : parts) {
      if (!p.row.timestamps || !p.group.is_irregular()) continue;
      const ContentHash& th = p.group.timestamps_hash();
      if (!axes_seen.insert(th).second) continue;
      VELLUMAR_ASSIGN_OR_RETURN(const bool fresh, backend_->put_timestamps(th, *p.row.timestamps));
      if (fresh) wrote.axes.push_back(th);
    }

    if (in_txn) {
      for (size_t i = 0; i < parts.size(); ++i) {
        VELLUMAR_ASSIGN_OR_RETURN(const bool fresh,
                                  put_array(parts[i].data_hash, requests[i].series.data(), parts[i].group,
                                            parts[i].layout));
        if (fresh) wrote.data.push_back(parts[i].data_hash);
      }
    } else {
      // Arrays of one pack key go to the backend together, so they fill neighbouring columns of
      // one packed dataset in one write. The requests are consumed: their arrays move here.
      struct Group {
        std::vector<ContentHash> hashes;
        std::vector<TypedArray> arrays;
      };
      std::unordered_map<PackKey, Group> groups;
      std::vector<const PackKey*> order;
      std::unordered_set<ContentHash> data_seen;
      for (size_t i = 0; i < parts.size(); ++i) {
        const RequestParts& p = parts[i];
        if (!data_seen.insert(p.data_hash).second) continue;
        TypedArray& array = requests[i].series.data();
        if (!p.layout.is_packed()) {
          VELLUMAR_ASSIGN_OR_RETURN(const bool fresh, put_array(p.data_hash, array, p.group, p.layout));
          if (fresh) wrote.data.push_back(p.data_hash);
          continue;
        }
        auto [it, inserted] = groups.try_emplace(PackKey::of(array, p.group));
        if (inserted) order.push_back(&it->first);
        it->second.hashes.push_back(p.data_hash);
        it->second.arrays.push_back(std::move(array));
      }
      for (const PackKey* key : order) {
        Group& g = groups.at(*key);
        VELLUMAR_ASSIGN_OR_RETURN(const std::vector<bool> fresh,
                                  storage::write_buffer::put_block(*backend_, g.hashes, g.arrays, key->group));
        for (size_t k = 0; k < fresh.size(); ++k) {
          if (fresh[k]) wrote.data.push_back(g.hashes[k]);
        }
        g.arrays.clear();
        g.arrays.shrink_to_fit();
      }
    }

    // Every add, inside a transaction too, inserts its rows under a savepoint of its own, so a
    // failed insert takes back the rows before it along with the arrays.
    VELLUMAR_ASSIGN_OR_RETURN(metadata::Savepoint sp, metadata_.savepoint());
    std::vector<TimeSeriesId> ids;
    ids.reserve(parts.size());
    for (const RequestParts& p : parts) {
      VELLUMAR_RETURN_IF_ERROR(check_forecast_family_free(metadata_, p.row, "add"));
      VELLUMAR_ASSIGN_OR_RETURN(const TimeSeriesId id, metadata_.insert_batched(p.row, cache));
      ids.push_back(id);
    }
    if (!in_txn && !wrote.empty()) VELLUMAR_RETURN_IF_ERROR(backend_->flush());
    // Recording the writes in the transaction must not fail once its rows are in.
    if (in_txn) VELLUMAR_RETURN_IF_ERROR(txn_.written.reserve_for(wrote));
    VELLUMAR_RETURN_IF_ERROR(sp.commit());
    return ids;
  }();

  if (!result.ok()) {
    remove_writes(wrote);
    return std::move(result).error();
  }
  VELLUMAR_EVENT(log::Level::Debug, kLogTarget, "add committed", {"count", result->size()});
  if (in_txn) {
    txn_.shared_sets = std::move(cache);
    txn_.written.append(std::move(wrote));
  }
  return result;
}

}  // namespace vellumar::store
