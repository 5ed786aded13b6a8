#include "openapi/json_dispose.h"

namespace vellumar::openapi {
namespace {

bool is_container(const Json& v) { return v.is_array() || v.is_object(); }

// The last child of a non-empty container; the one removed next.
Json& last_child(Json& v) {
  if (v.is_array()) return v.back();
  auto it = v.end();
  --it;
  return it.value();
}

}  // namespace

void dispose(Json& v) noexcept {
  // Each pass walks down from `v` along last children to a container whose last child holds
  // nothing nested, and removes that child, which destroys without allocating. Removing the
  // last element of a vector or the last node of a map allocates nothing.
  while (is_container(v) && !v.empty()) {
    Json* parent = &v;
    for (;;) {
      Json& child = last_child(*parent);
      if (!is_container(child) || child.empty()) break;
      parent = &child;
    }
    if (parent->is_array()) {
      parent->get_ref<Json::array_t&>().pop_back();
    } else {
      auto& members = parent->get_ref<Json::object_t&>();
      members.erase(std::prev(members.end()));
    }
  }
}

}  // namespace vellumar::openapi
