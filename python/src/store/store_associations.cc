// The members of `Store` over the catalogue's two association tables: supplemental attributes
// attached to components, and directed parent-child edges between components. Both tables are
// queried, counted and cleared through one filter of four keywords (an id and a list of type
// names at each end), so each member is one instance of a shared template.
#include "convert/results.h"
#include "frame/args.h"
#include "frame/boundary.h"
#include "frame/exceptions.h"
#include "store/store_object.h"
#include "values/association.h"
#include "values/series_common.h"

namespace vellumar::py {
namespace {

using metadata::ParentChildAssociation;
using metadata::ParentChildFilter;
using metadata::SupplementalAttributeAssociation;

// The four filter keywords of one table, in signature order: left id, left types, right id,
// right types (null-terminated for binding).
constexpr const char* const kAttachmentKeywords[] = {"component_id", "component_types", "attribute_id",
                                                     "attribute_types", nullptr};
// The parent is the left end of the engine filter and the child the right, matching the order
// extract_filter reads.
constexpr const char* const kEdgeKeywords[] = {"parent_id", "parent_types", "child_id", "child_types", nullptr};

// Text-signature prefixes. The `*` makes all four filters keyword-only, each defaulting to None.
// VELLUMAR_FAMILY_ENTRY puts the method name before the prefix and the docstring after it.
#define VELLUMAR_ATTACHMENT_FILTER \
  "($self, *, component_id=None, component_types=None, attribute_id=None, attribute_types=None)\n--\n\n"
#define VELLUMAR_EDGE_FILTER "($self, *, parent_id=None, parent_types=None, child_id=None, child_types=None)\n--\n\n"

// One filter-family member: its keywords and its binding format (":name" names it in messages).
struct FamilyMember {
  // Null-terminated keyword list in the order extract_filter expects.
  const char* const* keywords;
  // Binding format; the part after ':' names the method in error messages.
  const char* format;
};

// Each element of the sequence must convert with extract_str.
bool extract_type_list(PyObject* o, std::vector<std::string>* out) { return extract_sequence(o, extract_str, out); }

// Extracts the bound keywords in signature order into the engine's filter; false with the
// error (noted with the keyword's name) set.
bool extract_filter(const char* const* keywords, PyObject* const o[4], ParentChildFilter* out) {
  // The keywords are extracted left id, left types, right id, right types. The chain stops at the
  // first failing keyword, leaving the later filter fields as they were.
  return extract_optional_arg(keywords[0], o[0], extract_i64, &out->left_id) &&
         extract_optional_arg(keywords[1], o[1], extract_type_list, &out->left_types) &&
         extract_optional_arg(keywords[2], o[2], extract_i64, &out->right_id) &&
         extract_optional_arg(keywords[3], o[3], extract_type_list, &out->right_types);
}

// A filter-family member: bind, borrow, extract the filter, check the store, run `Op`.
template <const FamilyMember& M, auto Op, BorrowKind K>
PyObject* family_member(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Zeroed, so a keyword the caller left out stays null for extract_filter.
  PyObject* o[4] = {};
  if (!bind_arguments(args, kwargs, M.format, M.keywords, &o[0], &o[1], &o[2], &o[3])) return nullptr;
  // The borrow is taken before any conversion. K is shared for the has, list and count members and
  // exclusive for the remove members.
  StoreAccess access(self, K);
  if (!access.ok()) return nullptr;
  ParentChildFilter filter;
  if (!extract_filter(M.keywords, o, &filter)) return nullptr;
  // The engine is taken only after the filter is converted. A null engine comes with its error
  // already set.
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  // Op is a pointer to the Store member that takes the filter, and its Result goes through
  // result_to_py.
  return result_to_py((engine->*Op)(filter));
}

// The members of one argument (`names` null-terminated), which `extract` converts; the
// exclusive borrow, as every such member writes.
template <typename T, typename F>
PyObject* one_argument_write(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                             const char* const* names, bool (*extract)(PyObject*, T*), F body) {
  // The format holds a single required object, bound under names[0].
  PyObject* o = nullptr;
  if (!bind_arguments(args, kwargs, format, names, &o)) return nullptr;
  StoreAccess access(self, BorrowKind::Exclusive);
  if (!access.ok()) return nullptr;
  // Value-initialized, so extract starts from a defined T.
  T value{};
  if (!extract_arg(names[0], o, extract, &value)) return nullptr;
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  return result_to_py(body(*engine, value));
}

// Name list for the add members that take one association.
constexpr const char* const kAssociation[] = {"association", nullptr};
// Name list for the add members that take a sequence of associations.
constexpr const char* const kAssociations[] = {"associations", nullptr};

// Every element converts with the single-attachment extractor, so one bad element fails the whole
// call before the engine runs.
bool extract_attachments(PyObject* o, std::vector<SupplementalAttributeAssociation>* out) {
  return extract_sequence(o, extract_supplemental_association, out);
}
// Every element converts with the single-edge extractor, so one bad element fails the whole call
// before the engine runs.
bool extract_edges(PyObject* o, std::vector<ParentChildAssociation>* out) {
  return extract_sequence(o, extract_parent_child_association, out);
}

// The add members differ only in format, extractor and engine call. Each takes the exclusive
// borrow through one_argument_write.
PyObject* add_attachment(PyObject* self, PyObject* args, PyObject* kwargs) {
  return one_argument_write(self, args, kwargs, "O:add_supplemental_attribute_association", kAssociation,
                            extract_supplemental_association,
                            [](store::Store& e, const SupplementalAttributeAssociation& a) {
                              return e.add_supplemental_attribute_association(a);
                            });
}

PyObject* add_attachments(PyObject* self, PyObject* args, PyObject* kwargs) {
  return one_argument_write(self, args, kwargs, "O:add_supplemental_attribute_associations", kAssociations,
                            extract_attachments,
                            [](store::Store& e, const std::vector<SupplementalAttributeAssociation>& list) {
                              return e.add_supplemental_attribute_associations(list);
                            });
}

PyObject* add_edge(PyObject* self, PyObject* args, PyObject* kwargs) {
  return one_argument_write(
      self, args, kwargs, "O:add_parent_child_association", kAssociation, extract_parent_child_association,
      [](store::Store& e, const ParentChildAssociation& a) { return e.add_parent_child_association(a); });
}

PyObject* add_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
  return one_argument_write(self, args, kwargs, "O:add_parent_child_associations", kAssociations, extract_edges,
                            [](store::Store& e, const std::vector<ParentChildAssociation>& list) {
                              return e.add_parent_child_associations(list);
                            });
}

// replace_*_component_id(old_id, new_id).
PyObject* replace_component_id(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                               Result<uint64_t> (store::Store::*replace)(int64_t, int64_t)) {
  // Both ids are required and may be given by position or keyword.
  static const char* const names[] = {"old_id", "new_id", nullptr};
  PyObject *old_o = nullptr, *new_o = nullptr;
  if (!bind_arguments(args, kwargs, format, names, &old_o, &new_o)) return nullptr;
  StoreAccess access(self, BorrowKind::Exclusive);
  if (!access.ok()) return nullptr;
  // Both ids must convert to int64 before the engine is touched. The first failure returns with
  // its keyword named.
  int64_t old_id = 0, new_id = 0;
  if (!extract_arg("old_id", old_o, extract_i64, &old_id) || !extract_arg("new_id", new_o, extract_i64, &new_id))
    return nullptr;
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  // replace points at the Store member for the attachment table or the edge table. Its
  // Result<uint64_t> count becomes a Python int.
  return result_to_py((engine->*replace)(old_id, new_id));
}

PyObject* replace_attachment_component(PyObject* self, PyObject* args, PyObject* kwargs) {
  return replace_component_id(self, args, kwargs, "OO:replace_supplemental_attribute_component_id",
                              &store::Store::replace_supplemental_attribute_component_id);
}

PyObject* replace_edge_component(PyObject* self, PyObject* args, PyObject* kwargs) {
  return replace_component_id(self, args, kwargs, "OO:replace_parent_child_component_id",
                              &store::Store::replace_parent_child_component_id);
}

PyObject* attachment_summary(PyObject* self, PyObject*) {
  // Read-only, so it uses the shared borrow. Each summary row becomes a dict in the order the
  // engine returned.
  return no_argument_member(self, BorrowKind::Shared, [](store::Store& e) -> PyObject* {
    VELLUMAR_PY_ASSIGN_OR_RAISE(const auto rows, e.supplemental_attribute_summary());
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const metadata::SupplementalAttributeSummaryRow& row : rows) {
      PyRef d = PyRef::steal(PyDict_New());
      if (!d || !dict_set(d.get(), "component_type", new_str(row.component_type)) ||
          !dict_set(d.get(), "attribute_type", new_str(row.attribute_type)) ||
          !dict_set(d.get(), "count", to_py(row.count)) || !list_append(list.get(), std::move(d)))
        return nullptr;
    }
    return list.release();
  });
}

PyObject* attachment_counts_by_type(PyObject* self, PyObject*) {
  return no_argument_member(self, BorrowKind::Shared, [](store::Store& e) -> PyObject* {
    // A failed engine query raises and ends the member before any list is built.
    VELLUMAR_PY_ASSIGN_OR_RAISE(const auto rows, e.supplemental_attribute_counts_by_type());
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& [type, n] : rows) {
      PyRef name = new_str(type);
      PyRef count = to_py(n);
      if (!name || !count) return nullptr;
      // PyTuple_Pack takes its own references to name and count. Their PyRefs still drop theirs
      // when the loop iteration ends.
      if (!list_append(list.get(), PyRef::steal(PyTuple_Pack(2, name.get(), count.get())))) return nullptr;
    }
    return list.release();
  });
}

// The format "|$OOOO:" plus the method name makes all four objects optional and keyword-only. It
// also names the method in binding errors. The string is joined at compile time.
#define VELLUMAR_FAMILY_MEMBER(var, keywords, method) \
  constexpr FamilyMember var { keywords, "|$OOOO:" method }

// Namespace-scope constexpr objects, so family_member can take them as reference template
// arguments.
VELLUMAR_FAMILY_MEMBER(kHasAttachment, kAttachmentKeywords, "has_supplemental_attribute_association");
VELLUMAR_FAMILY_MEMBER(kListAttachments, kAttachmentKeywords, "list_supplemental_attribute_associations");
VELLUMAR_FAMILY_MEMBER(kListAttributeIds, kAttachmentKeywords, "list_supplemental_attribute_ids");
VELLUMAR_FAMILY_MEMBER(kListComponents, kAttachmentKeywords, "list_components_with_attributes");
VELLUMAR_FAMILY_MEMBER(kCountAttachments, kAttachmentKeywords, "count_supplemental_attribute_associations");
VELLUMAR_FAMILY_MEMBER(kCountAttributes, kAttachmentKeywords, "count_supplemental_attributes");
VELLUMAR_FAMILY_MEMBER(kCountComponents, kAttachmentKeywords, "count_components_with_attributes");
VELLUMAR_FAMILY_MEMBER(kRemoveAttachments, kAttachmentKeywords, "remove_supplemental_attribute_associations");
VELLUMAR_FAMILY_MEMBER(kHasEdge, kEdgeKeywords, "has_parent_child_association");
VELLUMAR_FAMILY_MEMBER(kListEdges, kEdgeKeywords, "list_parent_child_associations");
VELLUMAR_FAMILY_MEMBER(kListChildren, kEdgeKeywords, "list_children");
VELLUMAR_FAMILY_MEMBER(kListParents, kEdgeKeywords, "list_parents");
VELLUMAR_FAMILY_MEMBER(kCountEdges, kEdgeKeywords, "count_parent_child_associations");
VELLUMAR_FAMILY_MEMBER(kRemoveEdges, kEdgeKeywords, "remove_parent_child_associations");

using store::Store;
// Shorthands that keep the table entries below short.
constexpr BorrowKind kShared = BorrowKind::Shared;
constexpr BorrowKind kExclusive = BorrowKind::Exclusive;

}  // namespace

// Instantiates family_member with the member, the Store method pointer and the borrow. The
// docstring is joined at compile time from the name, the signature and the text.
#define VELLUMAR_FAMILY_ENTRY(name, member, op, borrow, signature, doc) \
  VELLUMAR_PY_KW_METHOD(name, (family_member<member, &Store::op, borrow>), name signature doc)

// Reads take the shared borrow. Adds, removes and id replacements take the exclusive borrow.
std::vector<PyMethodDef> store_association_methods() {
  return {
      VELLUMAR_PY_KW_METHOD("add_supplemental_attribute_association", add_attachment,
                            "add_supplemental_attribute_association($self, association)\n--\n\n"
                            "Attaches an attribute to a component; the new row's id."),
      VELLUMAR_PY_KW_METHOD("add_supplemental_attribute_associations", add_attachments,
                            "add_supplemental_attribute_associations($self, associations)\n--\n\n"
                            "Attaches every element, all or none; the new ids in input order."),
      VELLUMAR_FAMILY_ENTRY("has_supplemental_attribute_association", kHasAttachment,
                            has_supplemental_attribute_association, kShared, VELLUMAR_ATTACHMENT_FILTER,
                            "Whether any attachment matches."),
      VELLUMAR_FAMILY_ENTRY("list_supplemental_attribute_associations", kListAttachments,
                            list_supplemental_attribute_associations, kShared, VELLUMAR_ATTACHMENT_FILTER,
                            "The matching attachments, in ascending id order."),
      VELLUMAR_FAMILY_ENTRY("list_supplemental_attribute_ids", kListAttributeIds, list_supplemental_attribute_ids,
                            kShared, VELLUMAR_ATTACHMENT_FILTER,
                            "The distinct attribute ids of the matching attachments, ascending."),
      VELLUMAR_FAMILY_ENTRY("list_components_with_attributes", kListComponents, list_components_with_attributes,
                            kShared, VELLUMAR_ATTACHMENT_FILTER,
                            "The distinct component ids of the matching attachments, ascending."),
      VELLUMAR_FAMILY_ENTRY("count_supplemental_attribute_associations", kCountAttachments,
                            count_supplemental_attribute_associations, kShared, VELLUMAR_ATTACHMENT_FILTER,
                            "The number of matching attachments."),
      VELLUMAR_FAMILY_ENTRY("count_supplemental_attributes", kCountAttributes, count_supplemental_attributes,
                            kShared, VELLUMAR_ATTACHMENT_FILTER,
                            "The number of distinct attribute ids among the matching attachments."),
      VELLUMAR_FAMILY_ENTRY("count_components_with_attributes", kCountComponents, count_components_with_attributes,
                            kShared, VELLUMAR_ATTACHMENT_FILTER,
                            "The number of distinct component ids among the matching attachments."),
      VELLUMAR_FAMILY_ENTRY("remove_supplemental_attribute_associations", kRemoveAttachments,
                            remove_supplemental_attribute_associations, kExclusive, VELLUMAR_ATTACHMENT_FILTER,
                            "Removes the matching attachments (every one without a keyword); how many."),
      VELLUMAR_PY_KW_METHOD("replace_supplemental_attribute_component_id", replace_attachment_component,
                            "replace_supplemental_attribute_component_id($self, old_id, new_id)\n--\n\n"
                            "Moves every attachment of component `old_id` to `new_id`; how many moved."),
      {"supplemental_attribute_summary", VELLUMAR_GUARDED(attachment_summary), METH_NOARGS,
       "supplemental_attribute_summary($self)\n--\n\n"
       "The attachments counted per attribute type and component type."},
      {"supplemental_attribute_counts_by_type", VELLUMAR_GUARDED(attachment_counts_by_type), METH_NOARGS,
       "supplemental_attribute_counts_by_type($self)\n--\n\n"
       "(attribute_type, count) per attribute type, ascending."},
      VELLUMAR_PY_KW_METHOD("add_parent_child_association", add_edge,
                            "add_parent_child_association($self, association)\n--\n\n"
                            "Records a directed edge between two components; the new row's id."),
      VELLUMAR_PY_KW_METHOD("add_parent_child_associations", add_edges,
                            "add_parent_child_associations($self, associations)\n--\n\n"
                            "Records every edge, all or none; the new ids in input order."),
      VELLUMAR_FAMILY_ENTRY("has_parent_child_association", kHasEdge, has_parent_child_association, kShared,
                            VELLUMAR_EDGE_FILTER, "Whether any edge matches."),
      VELLUMAR_FAMILY_ENTRY("list_parent_child_associations", kListEdges, list_parent_child_associations, kShared,
                            VELLUMAR_EDGE_FILTER, "The matching edges, in ascending id order."),
      VELLUMAR_FAMILY_ENTRY("list_children", kListChildren, list_children, kShared, VELLUMAR_EDGE_FILTER,
                            "The distinct child ids of the matching edges, ascending."),
      VELLUMAR_FAMILY_ENTRY("list_parents", kListParents, list_parents, kShared, VELLUMAR_EDGE_FILTER,
                            "The distinct parent ids of the matching edges, ascending."),
      VELLUMAR_FAMILY_ENTRY("count_parent_child_associations", kCountEdges, count_parent_child_associations, kShared,
                            VELLUMAR_EDGE_FILTER, "The number of matching edges."),
      VELLUMAR_FAMILY_ENTRY("remove_parent_child_associations", kRemoveEdges, remove_parent_child_associations,
                            kExclusive, VELLUMAR_EDGE_FILTER,
                            "Removes the matching edges (every one without a keyword); how many."),
      VELLUMAR_PY_KW_METHOD("replace_parent_child_component_id", replace_edge_component,
                            "replace_parent_child_component_id($self, old_id, new_id)\n--\n\n"
                            "Puts component `new_id` in place of `old_id` at both ends of every edge; how many "
                            "edges changed."),
  };
}

}  // namespace vellumar::py
