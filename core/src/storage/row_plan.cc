// The default row plan: the hashes kept as given, each read going through the backend's own
// one-row reads into a scratch buffer whose capacity outlives the reads.
#include <cstring>
#include <string>

#include "vellumar/storage/storage.h"

namespace vellumar::storage {

namespace {

class ListRowPlan final : public RowPlan {
 public:
  ListRowPlan(std::span<const ContentHash> hashes, Dtype dtype) : hashes(hashes.begin(), hashes.end()), dtype(dtype) {}

  std::vector<ContentHash> hashes;
  Dtype dtype;
  std::vector<uint8_t> scratch;
};

}  // namespace

RowPlan::~RowPlan() = default;

Result<std::unique_ptr<RowPlan>> StorageBackend::prepare_rows(std::span<const ContentHash> hashes, Dtype expected,
                                                              uint64_t row_bytes) const {
  auto plan = std::make_unique<ListRowPlan>(hashes, expected);
  plan->scratch.reserve(hashes.size() * row_bytes);
  return std::unique_ptr<RowPlan>(std::move(plan));
}

Result<bool> StorageBackend::read_planned_rows(RowPlan& plan, std::span<const uint64_t> rows,
                                               std::span<uint8_t> out) const {
  auto* p = dynamic_cast<ListRowPlan*>(&plan);
  // It reads by hash, so it is current for any backend.
  if (p == nullptr) return false;
  if (rows.size() == 1) {
    VELLUMAR_RETURN_IF_ERROR(read_index_into(p->hashes, p->dtype, rows[0], p->scratch));
  } else {
    VELLUMAR_RETURN_IF_ERROR(read_indices_into(p->hashes, p->dtype, rows, p->scratch));
  }
  if (p->scratch.size() != out.size()) {
    return TimeSeriesError::integrity("read_rows: the backend returned " + std::to_string(p->scratch.size()) +
                                      " bytes for " + std::to_string(p->hashes.size()) + " columns of " +
                                      std::to_string(p->hashes.empty() ? 0 : out.size() / p->hashes.size()) +
                                      " bytes");
  }
  if (!out.empty()) std::memcpy(out.data(), p->scratch.data(), out.size());
  return true;
}

}  // namespace vellumar::storage
