// PeriodColumn: which period column of the catalogue's series rows a distinct-periods read
// covers. A closed list, because the column name is written into the statement text.
#pragma once

namespace vellumar::metadata {

enum class PeriodColumn { Resolution, Interval };

}  // namespace vellumar::metadata
