/*
 * Turns a filesystem path into the text handed to HDF5, and maps the shared format-version check
 * onto two readable states.
 */
#include "storage/hdf5/util.h"

#include "vellumar/text.h"
#include "vellumar/version.h"

namespace vellumar::storage::hdf5 {

Result<std::string> path_text(const std::filesystem::path& path) {
  std::string p = path.string();
  // Checked on the std::string, which carries embedded zeros that a C string would cut off.
  if (p.find('\0') != std::string::npos) {
    return TimeSeriesError::invalid_parameter("path " + quoted_text(p) +
                                              " holds a zero byte, which no file name can contain");
  }
  return p;
}

Result<FormatStatus> judge_format(const std::string& found) {
  VELLUMAR_ASSIGN_OR_RETURN(FormatCompatibility c, check_format_version(found));
  return c == FormatCompatibility::Current ? FormatStatus::Current : FormatStatus::Older;
}

}  // namespace vellumar::storage::hdf5
