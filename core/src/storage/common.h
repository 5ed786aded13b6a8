// Names of the packed datasets of the array file. A packed dataset's name is the only record of
// its pack key, so the backend rebuilds its index from names at open and file rewrites name
// their datasets with the same function: these texts are part of the file format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellumar/error.h"
#include "vellumar/storage/pack_group.h"
#include "vellumar/types/array.h"

namespace vellumar::storage::common {

// "sts_" / "nsts_", dtype name, element shape ("s", or dims joined by "x"), length, and the
// resolution's ISO-8601 text or the timestamps hash, joined by "_":
// sts_f64_s_8760_PT1H, nsts_f32_3_12_<64 hex>.
std::string dataset_base_name(Dtype dtype, const std::vector<size_t>& element_shape, uint64_t length,
                              const PackGroup& group);

// The pack key a packed dataset name records; a "__k" numbering suffix is ignored. A name
// outside the grammar is an IntegrityError naming it.
Result<PackKey> parse_dataset_name(std::string_view name);

// The dims of an "x"-joined element shape text ("2x4"), or IntegrityError "bad element shape '...'".
Result<std::vector<size_t>> decode_shape(std::string_view text);

}  // namespace vellumar::storage::common
