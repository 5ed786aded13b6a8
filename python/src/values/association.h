// SupplementalAttributeAssociation and ParentChildAssociation: the records of the catalogue's two
// association tables as immutable Python values (four fields and the catalogue row id), equal
// and hashed by their four fields alone, so that a row read back equals the value that wrote it.
#pragma once

#include "frame/pyref.h"
#include "vellumar/metadata/associations.h"

namespace vellumar::py {

// Create each class, keep it for the life of the process and add it to `module` under its bare
// name; false with the error set.
bool add_supplemental_attribute_association_class(PyObject* module);
bool add_parent_child_association_class(PyObject* module);

// A new object holding the record, its `id` included; null with the error set.
PyRef supplemental_association_to_py(const metadata::SupplementalAttributeAssociation& record);
PyRef parent_child_association_to_py(const metadata::ParentChildAssociation& record);

// Extractors for argument binding: the record an object of the class holds (its `id` copied as
// well); anything else raises TypeError "'{}' object is not an instance of '{}'".
bool extract_supplemental_association(PyObject* o, metadata::SupplementalAttributeAssociation* out);
bool extract_parent_child_association(PyObject* o, metadata::ParentChildAssociation* out);

}  // namespace vellumar::py
