// SingleTimeSeries as an Arrow table: to_arrow() over the materialised grid, and from_arrow(),
// which proves a table's rows against a given or recorded resolution or infers the grid from
// them.
#pragma once

namespace vellumar::py {

// Hands to_arrow and from_arrow to the SingleTimeSeries class; to be called before that class
// is set up. Calling it again adds nothing.
void add_single_time_series_arrow_methods();

}  // namespace vellumar::py
