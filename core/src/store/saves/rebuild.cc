// Rebuilding an array file from the catalogue's live rows: every array some row names, once,
// and every time axis some row uses. Packed arrays of one pack key are written side by side in
// datasets sized to the arrays there are; nothing that no row names is carried over.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "metadata/filter.h"
#include "storage/hdf5/hdf5_backend.h"
#include "store/saves/maintenance.h"

namespace vellumar::store {

namespace {

// The array bytes read and written together at most, so that a large pack key is rebuilt in
// pieces instead of being held in memory whole.
constexpr uint64_t kBatchBytes = 64ull << 20;

// One distinct array of the live rows and how it is to be stored.
struct ArrayPlan {
  ContentHash hash;
  Dtype dtype;
  storage::PackKey key;
  storage::ArrayLayout layout;
};

storage::ArrayLayout layout_of(TimeSeriesType type) {
  switch (type) {
    case TimeSeriesType::Deterministic: return storage::ArrayLayout::standalone();
    case TimeSeriesType::Probabilistic:
    case TimeSeriesType::Scenarios: return storage::ArrayLayout::standalone_windowed(2);
    default: return storage::ArrayLayout::packed();
  }
}

uint64_t array_bytes(const storage::PackKey& key) {
  uint64_t n = key.dtype.size() * std::max<uint64_t>(key.length, 1);
  for (size_t d : key.element_shape) n *= d;
  return n;
}

// The arrays of `plans`, each from the write buffer when pending there, the rest in one backend
// read.
Result<std::vector<TypedArray>> read_plans(const Engine& store, std::span<const ArrayPlan* const> plans) {
  std::vector<TypedArray> out(plans.size());
  std::vector<ContentHash> hashes;
  std::vector<Dtype> dtypes;
  std::vector<size_t> positions;
  for (size_t i = 0; i < plans.size(); ++i) {
    if (const TypedArray* pending = store.write_buffer().get(plans[i]->hash)) {
      VELLUMAR_RETURN_IF_ERROR(storage::check_dtype(plans[i]->hash, pending->dtype, plans[i]->dtype));
      out[i] = *pending;
    } else {
      hashes.push_back(plans[i]->hash);
      dtypes.push_back(plans[i]->dtype);
      positions.push_back(i);
    }
  }
  if (!hashes.empty()) {
    VELLUMAR_ASSIGN_OR_RETURN(std::vector<TypedArray> read, store.backend().read_arrays(hashes, dtypes));
    for (size_t j = 0; j < read.size(); ++j) out[positions[j]] = std::move(read[j]);
  }
  return out;
}

// Writes the packed arrays of one pack key in batches of side-by-side columns.
Status write_packed(const Engine& store, storage::hdf5::Hdf5Backend& dest, const std::vector<const ArrayPlan*>& plans) {
  const uint64_t per_array = array_bytes(plans.front()->key);
  const size_t batch = static_cast<size_t>(std::max<uint64_t>(1, kBatchBytes / std::max<uint64_t>(per_array, 1)));
  for (size_t at = 0; at < plans.size(); at += batch) {
    const size_t n = std::min(batch, plans.size() - at);
    const std::span<const ArrayPlan* const> part(plans.data() + at, n);
    VELLUMAR_ASSIGN_OR_RETURN(std::vector<TypedArray> arrays, read_plans(store, part));
    std::vector<ContentHash> hashes;
    hashes.reserve(n);
    for (const ArrayPlan* p : part) hashes.push_back(p->hash);
    VELLUMAR_RETURN_IF_ERROR(dest.put_packed_block(hashes, arrays, plans.front()->key.group));
  }
  return {};
}

}  // namespace

Status StoreMaintenance::materialize_into(const Engine& store, storage::hdf5::Hdf5Backend& dest) {
  VELLUMAR_ASSIGN_OR_RETURN(std::vector<TimeSeriesMetadata> rows,
                            store.metadata().list(metadata::MetadataFilter::from(ListFilter{}), &store.backend()));

  std::unordered_map<ContentHash, size_t> plan_of;
  std::vector<ArrayPlan> plans;
  std::unordered_map<ContentHash, const std::vector<Instant>*> axes;
  std::vector<ContentHash> axis_order;
  for (const TimeSeriesMetadata& row : rows) {
    const ContentHash hash{row.data_hash};
    std::optional<storage::PackGroup> group;
    if (row.timestamps) {
      const ContentHash axis = timestamps_hash(*row.timestamps);
      if (axes.emplace(axis, &*row.timestamps).second) axis_order.push_back(axis);
      group = storage::PackGroup::irregular(axis);
    } else {
      group = storage::PackGroup::regular(row.resolution.value_or(Period()));
    }
    const storage::ArrayLayout layout = layout_of(row.time_series_type);
    auto [it, fresh] = plan_of.emplace(hash, plans.size());
    if (!fresh) {
      // A kind that needs the array standalone wins over one that packs it.
      ArrayPlan& plan = plans[it->second];
      if (plan.layout.is_packed()) plan.layout = layout;
      continue;
    }
    const Dtype dtype = row.element_type.stored_dtype();
    plans.push_back(ArrayPlan{hash, dtype,
                              storage::PackKey{dtype, row.element_shape, row.length.value_or(0), std::move(*group)},
                              layout});
  }

  for (const ContentHash& axis : axis_order) {
    VELLUMAR_RETURN_IF_ERROR(dest.put_timestamps(axis, *axes.at(axis)));
  }

  // Packed plans by pack key, in first-seen order; a lone array of an explicit time axis is
  // stored standalone.
  std::unordered_map<storage::PackKey, size_t> key_index;
  std::vector<std::vector<const ArrayPlan*>> packed;
  std::vector<const ArrayPlan*> standalone;
  for (const ArrayPlan& plan : plans) {
    if (!plan.layout.is_packed()) {
      standalone.push_back(&plan);
      continue;
    }
    auto [it, fresh] = key_index.emplace(plan.key, packed.size());
    if (fresh) packed.emplace_back();
    packed[it->second].push_back(&plan);
  }
  for (const std::vector<const ArrayPlan*>& group : packed) {
    if (group.size() == 1 && group.front()->key.group.is_irregular()) {
      standalone.push_back(group.front());
      continue;
    }
    VELLUMAR_RETURN_IF_ERROR(write_packed(store, dest, group));
  }
  for (const ArrayPlan* plan : standalone) {
    VELLUMAR_ASSIGN_OR_RETURN(TypedArray array, store.get_array(plan->hash, plan->dtype));
    const storage::ArrayLayout layout = plan->layout.is_packed() ? storage::ArrayLayout::standalone() : plan->layout;
    VELLUMAR_RETURN_IF_ERROR(dest.put_array(plan->hash, array, plan->key.group, layout));
  }
  return {};
}

}  // namespace vellumar::store
