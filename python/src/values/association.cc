/*
 * Implements the two association classes over one object layout, taking each class's name and
 * field labels from g_classes by the Which value or template parameter. Records come from Python
 * through association_new, which binds and converts four arguments and leaves `id` empty. They
 * also come from C++ through the *_to_py functions, which carry the catalogue id. Both paths go
 * through new_association, which needs add_class to have run first. Equality and hashing look at
 * the four fields only, and extract_fields copies all five fields back out.
 */
#include "values/association.h"

#include <new>
#include <optional>
#include <string>

#include "frame/args.h"
#include "frame/boundary.h"
#include "values/association_hash.h"
#include "vellumar/text.h"

namespace vellumar::py {
namespace {

// Both classes share this layout: the first endpoint (component or parent), the second
// (attribute or child) and the catalogue row id.
struct AssociationObject {
  PyObject_HEAD
  int64_t first_id;
  // The strings and the optional are C++ objects inside memory from tp_alloc, so new_association
  // constructs them in place and association_dealloc destroys them by hand.
  std::string first_type;
  int64_t second_id;
  std::string second_type;
  std::optional<int64_t> id;
};

AssociationObject* as_association(PyObject* o) { return reinterpret_cast<AssociationObject*>(o); }

// Used as the index into g_classes, so that array's order follows these values.
enum Which : int { kSupplemental = 0, kParentChild = 1 };

struct AssociationClass {
  const char* name;
  const char* fields[4];  // first id, first type, second id, second type
  // Set once by add_class and never reset; until then it is null, which new_association and
  // extract_fields both check.
  PyTypeObject* type;
};

AssociationClass g_classes[2] = {
    {"SupplementalAttributeAssociation", {"component_id", "component_type", "attribute_id", "attribute_type"}, nullptr},
    {"ParentChildAssociation", {"parent_id", "parent_type", "child_id", "child_type"}, nullptr},
};

PyRef new_association(Which which, int64_t first_id, std::string first_type, int64_t second_id,
                      std::string second_type, std::optional<int64_t> id) {
  PyTypeObject* type = g_classes[which].type;
  // Refuses to make a record before add_class has created the class.
  if (type == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the association classes are not set up");
    return {};
  }
  PyRef obj = PyRef::steal(type->tp_alloc(type, 0));
  // When tp_alloc fails no member is constructed and its error stays set.
  if (!obj) return {};
  AssociationObject* a = as_association(obj.get());
  a->first_id = first_id;
  // Placement new, because the freshly allocated memory holds no valid std::string to assign to.
  new (&a->first_type) std::string(std::move(first_type));
  a->second_id = second_id;
  new (&a->second_type) std::string(std::move(second_type));
  new (&a->id) std::optional<int64_t>(id);
  return obj;
}

template <Which W>
PyObject* association_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  // The field names double as keyword names, so positional and keyword calls such as
  // ParentChildAssociation(parent_id=1, ...) bind alike.
  const char* const* names = g_classes[W].fields;
  const char* const keywords[] = {names[0], names[1], names[2], names[3], nullptr};
  // Four required objects, with the class name after the colon.
  const std::string format = std::string("OOOO:") + g_classes[W].name;
  PyObject* objects[4] = {};
  if (!bind_arguments(args, kwargs, format.c_str(), keywords, &objects[0], &objects[1], &objects[2], &objects[3])) {
    return nullptr;
  }
  int64_t first_id = 0;
  int64_t second_id = 0;
  std::string first_type;
  std::string second_type;
  // Each conversion names its argument in any error, and the chain stops at the first failure.
  if (!extract_arg(names[0], objects[0], extract_i64, &first_id) ||
      !extract_arg(names[1], objects[1], extract_str, &first_type) ||
      !extract_arg(names[2], objects[2], extract_i64, &second_id) ||
      !extract_arg(names[3], objects[3], extract_str, &second_type)) {
    return nullptr;
  }
  // `id` stays empty; only records coming from the catalogue carry one.
  return new_association(W, first_id, std::move(first_type), second_id, std::move(second_type), std::nullopt)
      .release();
}

// Destroys the in-place members before tp_free, then drops the reference each instance holds on
// its heap type.
void association_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  AssociationObject* a = as_association(self);
  a->first_type.~basic_string();
  a->second_type.~basic_string();
  a->id.~optional();
  type->tp_free(self);
  Py_DECREF(type);
}

template <Which W>
PyObject* association_repr(PyObject* self) {
  const AssociationObject* a = as_association(self);
  const AssociationClass& c = g_classes[W];
  // For ids 1 and 2 this gives "ParentChildAssociation(parent_id=1, parent_type=<quoted>,
  // child_id=2, child_type=<quoted>)"; the id is left out, as it is from equality.
  const std::string text = std::string(c.name) + "(" + c.fields[0] + "=" + std::to_string(a->first_id) + ", " +
                           c.fields[1] + "=" + quoted_text(a->first_type) + ", " + c.fields[2] + "=" +
                           std::to_string(a->second_id) + ", " + c.fields[3] + "=" + quoted_text(a->second_type) +
                           ")";
  return new_str(text).release();
}

PyObject* association_richcompare(PyObject* self, PyObject* other, int op) {
  // Only == and != between objects of the same class are answered; anything else returns
  // NotImplemented, so Python falls back to identity for == and raises TypeError for ordering.
  if (Py_TYPE(other) != Py_TYPE(self) || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
  const AssociationObject* a = as_association(self);
  const AssociationObject* b = as_association(other);
  const bool equal = a->first_id == b->first_id && a->first_type == b->first_type && a->second_id == b->second_id &&
                     a->second_type == b->second_type;
  // Comparing against Py_EQ flips the answer for Py_NE, so two unequal records give True for !=.
  return PyBool_FromLong((op == Py_EQ) == equal);
}

Py_hash_t association_hash_slot(PyObject* self) {
  const AssociationObject* a = as_association(self);
  // Hashes the same four fields that equality compares, so equal objects hash alike.
  return static_cast<Py_hash_t>(association_hash(a->first_id, a->first_type, a->second_id, a->second_type));
}

PyObject* get_first_id(PyObject* self, void*) { return PyLong_FromLongLong(as_association(self)->first_id); }
PyObject* get_first_type(PyObject* self, void*) { return new_str(as_association(self)->first_type).release(); }
PyObject* get_second_id(PyObject* self, void*) { return PyLong_FromLongLong(as_association(self)->second_id); }
PyObject* get_second_type(PyObject* self, void*) { return new_str(as_association(self)->second_type).release(); }
// A missing id, as on values built in Python, reads as None.
PyObject* get_id(PyObject* self, void*) {
  const std::optional<int64_t>& id = as_association(self)->id;
  if (!id) Py_RETURN_NONE;
  return PyLong_FromLongLong(*id);
}

PyGetSetDef supplemental_getset[] = {
    {"component_id", VELLUMAR_GUARDED(get_first_id), nullptr, "The id of the component the attribute is attached to.", nullptr},
    {"component_type", VELLUMAR_GUARDED(get_first_type), nullptr, "The component's type name.", nullptr},
    {"attribute_id", VELLUMAR_GUARDED(get_second_id), nullptr, "The id of the supplemental attribute.", nullptr},
    {"attribute_type", VELLUMAR_GUARDED(get_second_type), nullptr, "The supplemental attribute's type name.", nullptr},
    {"id", VELLUMAR_GUARDED(get_id), nullptr,
     "The catalog row's id, or None for a value that has not been through the catalog.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef parent_child_getset[] = {
    {"parent_id", VELLUMAR_GUARDED(get_first_id), nullptr, "The id of the parent component.", nullptr},
    {"parent_type", VELLUMAR_GUARDED(get_first_type), nullptr, "The parent component's type name.", nullptr},
    {"child_id", VELLUMAR_GUARDED(get_second_id), nullptr, "The id of the child component.", nullptr},
    {"child_type", VELLUMAR_GUARDED(get_second_type), nullptr, "The child component's type name.", nullptr},
    {"id", VELLUMAR_GUARDED(get_id), nullptr, "The catalog row's id, or None; as SupplementalAttributeAssociation.id.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The first line and the "--" separator form the text signature CPython exposes for introspection;
// the rest is the docstring.
constexpr const char kSupplementalDoc[] =
    "SupplementalAttributeAssociation(component_id, component_type, attribute_id, attribute_type)\n--\n\n"
    "One supplemental attribute attached to one component.";
constexpr const char kParentChildDoc[] =
    "ParentChildAssociation(parent_id, parent_type, child_id, child_type)\n--\n\n"
    "One directed edge from a parent component to a child component.";

template <Which W>
bool add_class(PyObject* module, const char* qualified, const char* doc, PyGetSetDef* getset) {
  // Static per template instantiation, so each class gets its own slot table and spec. Because
  // these are initialised on the first call only, later calls with other `doc` or `getset`
  // arguments change nothing.
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(doc)},
      {Py_tp_new, reinterpret_cast<void*>(VELLUMAR_GUARDED(association_new<W>))},
      {Py_tp_dealloc, reinterpret_cast<void*>(association_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(VELLUMAR_GUARDED(association_repr<W>))},
      {Py_tp_richcompare, reinterpret_cast<void*>(VELLUMAR_GUARDED(association_richcompare))},
      {Py_tp_hash, reinterpret_cast<void*>(VELLUMAR_GUARDED(association_hash_slot))},
      {Py_tp_getset, getset},
      {0, nullptr},
  };
  static PyType_Spec spec = {qualified, sizeof(AssociationObject), 0, Py_TPFLAGS_DEFAULT, slots};
  // On a repeat call, for example for another module object, the type made the first time is
  // reused and only added again.
  if (g_classes[W].type == nullptr) {
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) return false;
    // Kept for the life of the process: records made later need it.
    g_classes[W].type = reinterpret_cast<PyTypeObject*>(type);
  }
  // Added under the bare name from g_classes, not the qualified one.
  return add_object_ref(module, g_classes[W].name, reinterpret_cast<PyObject*>(g_classes[W].type));
}

template <Which W>
bool extract_fields(PyObject* o, int64_t* first_id, std::string* first_type, int64_t* second_id,
                    std::string* second_type, std::optional<int64_t>* id) {
  PyTypeObject* type = g_classes[W].type;
  // A class not yet created counts as a mismatch, so this raises TypeError instead of reading an
  // unrelated object.
  if (type == nullptr || !PyObject_TypeCheck(o, type)) return raise_not_instance(o, g_classes[W].name);
  const AssociationObject* a = as_association(o);
  *first_id = a->first_id;
  *first_type = a->first_type;
  *second_id = a->second_id;
  *second_type = a->second_type;
  *id = a->id;
  return true;
}

}  // namespace

bool add_supplemental_attribute_association_class(PyObject* module) {
  return add_class<kSupplemental>(module, "vellumar.SupplementalAttributeAssociation", kSupplementalDoc,
                                  supplemental_getset);
}

bool add_parent_child_association_class(PyObject* module) {
  return add_class<kParentChild>(module, "vellumar.ParentChildAssociation", kParentChildDoc, parent_child_getset);
}

// The record's fields are copied into new_association's by-value parameters.
PyRef supplemental_association_to_py(const metadata::SupplementalAttributeAssociation& r) {
  return new_association(kSupplemental, r.component_id, r.component_type, r.attribute_id, r.attribute_type, r.id);
}

PyRef parent_child_association_to_py(const metadata::ParentChildAssociation& r) {
  return new_association(kParentChild, r.parent_id, r.parent_type, r.child_id, r.child_type, r.id);
}

bool extract_supplemental_association(PyObject* o, metadata::SupplementalAttributeAssociation* out) {
  return extract_fields<kSupplemental>(o, &out->component_id, &out->component_type, &out->attribute_id,
                                       &out->attribute_type, &out->id);
}

bool extract_parent_child_association(PyObject* o, metadata::ParentChildAssociation* out) {
  return extract_fields<kParentChild>(o, &out->parent_id, &out->parent_type, &out->child_id, &out->child_type,
                                      &out->id);
}

}  // namespace vellumar::py
