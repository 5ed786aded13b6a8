// The log target every event of the store engine is recorded under.
#pragma once

namespace vellumar::store {

inline constexpr const char* kLogTarget = "vellumar_core::store";

}  // namespace vellumar::store
