/*
 * Writes and reads back the names of packed datasets. dataset_base_name joins, with '_', a prefix
 * chosen by the pack group's kind, the dtype name, the element shape, the length, and the group's
 * resolution or timestamps hash. parse_dataset_name strips the prefix and any "__" suffix, splits
 * the rest on '_' into exactly four pieces and rebuilds the PackKey from them, using decode_shape
 * for an 'x'-joined shape. Any piece that does not parse becomes an IntegrityError naming the
 * dataset.
 */
#include "storage/common.h"

#include <limits>

#include "vellumar/text.h"

namespace vellumar::storage::common {

namespace {

constexpr std::string_view kRegularPrefix = "sts_";
constexpr std::string_view kIrregularPrefix = "nsts_";

// Empty pieces are kept: "a__b" splits into a, an empty piece and b, and an empty input gives one
// empty piece, so stray separators show up as pieces instead of vanishing.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (true) {
    size_t next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, next - pos));
    pos = next + 1;
  }
}

// `what` is joined directly to the name, so callers end it with a space.
TimeSeriesError bad(std::string_view what, std::string_view name) {
  return TimeSeriesError::integrity(std::string(what) + std::string(name));
}

}  // namespace

std::string dataset_base_name(Dtype dtype, const std::vector<size_t>& element_shape, uint64_t length,
                              const PackGroup& group) {
  std::string name(group.is_regular() ? kRegularPrefix : kIrregularPrefix);
  name += dtype.name();
  name += '_';
  if (element_shape.empty()) {
    name += 's';
  } else {
    for (size_t i = 0; i < element_shape.size(); ++i) {
      // Dims are joined by 'x' with no leading separator, so {2, 4} becomes "2x4".
      if (i) name += 'x';
      name += std::to_string(element_shape[i]);
    }
  }
  name += '_';
  name += std::to_string(length);
  name += '_';
  name += group.is_regular() ? group.resolution().to_iso8601() : hash_hex(group.timestamps_hash());
  return name;
}

Result<std::vector<size_t>> decode_shape(std::string_view text) {
  std::vector<size_t> dims;
  for (std::string_view piece : split(text, 'x')) {
    auto v = parse_decimal(piece);
    // Each dim must parse as a decimal that fits size_t; one bad dim refuses the whole shape.
    if (!v || *v > std::numeric_limits<size_t>::max()) {
      return TimeSeriesError::integrity("bad element shape '" + std::string(text) + "'");
    }
    dims.push_back(static_cast<size_t>(*v));
  }
  return dims;
}

Result<PackKey> parse_dataset_name(std::string_view name) {
  bool irregular;
  std::string_view rest;
  if (name.size() > 4 && name.substr(0, kIrregularPrefix.size()) == kIrregularPrefix) {
    irregular = true;
    rest = name.substr(kIrregularPrefix.size());
  } else if (name.substr(0, kRegularPrefix.size()) == kRegularPrefix) {
    irregular = false;
    rest = name.substr(kRegularPrefix.size());
  } else {
    return TimeSeriesError::integrity("dataset " + std::string(name) + " has neither a '" +
                                      std::string(kRegularPrefix) + "' nor an '" + std::string(kIrregularPrefix) +
                                      "' prefix");
  }
  // Further datasets of a key carry "__k"; the number says nothing about the key.
  if (size_t cut = rest.find("__"); cut != std::string_view::npos) rest = rest.substr(0, cut);

  // Exactly four pieces are required, so no dtype name, resolution text or hash hex may itself
  // contain '_'. The first "__" has already been cut off above, which is why a single '_' can
  // serve as the separator.
  std::vector<std::string_view> pieces = split(rest, '_');
  if (pieces.size() != 4) return bad("bad dataset name ", name);

  std::optional<Dtype> dtype = Dtype::parse(pieces[0]);
  if (!dtype) return bad("bad dtype in ", name);

  std::vector<size_t> element_shape;
  // "s" marks a scalar element and leaves the shape empty, the inverse of what dataset_base_name
  // writes.
  if (pieces[1] != "s") {
    VELLUMAR_ASSIGN_OR_RETURN(element_shape, decode_shape(pieces[1]));
  }

  std::optional<uint64_t> length = parse_decimal(pieces[2]);
  if (!length) return bad("bad length in ", name);

  PackKey key;
  key.dtype = *dtype;
  key.element_shape = std::move(element_shape);
  key.length = *length;
  if (irregular) {
    std::optional<ContentHash> h = ContentHash::from_hex(pieces[3]);
    if (!h) return bad("bad timestamps hash in ", name);
    key.group = PackGroup::irregular(*h);
  } else {
    Result<Period> resolution = Period::from_iso8601(pieces[3]);
    if (!resolution.ok()) return bad("bad resolution in ", name);
    key.group = PackGroup::regular(*resolution);
  }
  return key;
}

}  // namespace vellumar::storage::common
