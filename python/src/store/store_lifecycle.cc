// The `Store` class itself: the four class methods that make a store, closing and the
// context-manager protocol, the text form, maintenance calls and attributes, and the class
// set-up that gathers the members of every store_*.cc file.
#include <new>
#include <optional>
#include <string>

#include "convert/filters.h"
#include "convert/results.h"
#include "convert/rows.h"
#include "frame/args.h"
#include "frame/boundary.h"
#include "frame/class_once.h"
#include "frame/exceptions.h"
#include "store/store_object.h"

namespace vellumar::py {
namespace {

// Null until add_store_class first builds the class; empty_store_object and store_class read it
// afterwards.
PyTypeObject* g_store_class = nullptr;

// A new Store object that holds no engine store yet (its path empty); null with the error set.
PyObject* empty_store_object() {
  // tp_alloc gives raw memory and runs no C++ constructors, so each C++ member is built in place
  // below; store_dealloc destroys path and engine by hand in turn.
  PyObject* self = g_store_class->tp_alloc(g_store_class, 0);
  if (self == nullptr) return nullptr;
  auto* s = reinterpret_cast<StoreObject*>(self);
  new (&s->path) std::string();
  new (&s->engine) std::optional<store::Store>();
  s->read_only = false;
  new (&s->borrow) BorrowFlag();
  new (&s->owner) OwnerThread();
  return self;
}

// The Store object of the engine store that `open` (a create, an open, a copy) makes. The object
// is made first, so that nothing allocates between a call that made or replaced files and the
// object that holds its store: a MemoryError never comes after the files changed. Null with the
// error set.
template <typename Open>
PyObject* store_object_from(Open&& open, std::string path, bool read_only) {
  // The PyRef owns the new object, so an open that fails drops it; dealloc then finds no engine,
  // and close_engine does nothing.
  PyRef self = PyRef::steal(empty_store_object());
  if (!self) return nullptr;
  // `open` runs only after the object exists; its error is raised from here.
  VELLUMAR_PY_ASSIGN_OR_RAISE(store::Store opened, open());
  auto* s = reinterpret_cast<StoreObject*>(self.get());
  // The opened store is moved into the object, which from now on closes it.
  s->engine.emplace(std::move(opened));
  s->path = std::move(path);
  s->read_only = read_only;
  return self.release();
}

// Closes the engine store of `s`, if it is open; where its close left rows that no open reads.
std::optional<store::StrandedLog> close_engine(StoreObject& s) noexcept {
  // With no engine, as after an earlier close, nothing happens and nothing is reported, so a
  // second close is harmless.
  if (!s.engine) return std::nullopt;
  std::optional<store::StrandedLog> stranded = s.engine->close();
  // The engine is reset even when its close reported stranded rows, so the object always ends up
  // closed.
  s.engine.reset();
  return stranded;
}

std::string stranded_log_text(const std::string& path, const store::StrandedLog& stranded) {
  // The message is built in steps: whether the catalogue still has a name, then whether the log
  // was found, then where the log must go.
  std::string text = "vellumar: the catalog of the store opened at " + path + " was moved while the handle held it";
  text += stranded.catalog ? " (it is now " + path_text(*stranded.catalog) + ")"
                           : " (it has no name left: it was deleted, or another file was renamed onto its name)";
  text += ", and closing the handle could not fold the catalog's log into it (" + stranded.error + ")";
  // With no log found the message ends here, since there is no file to move.
  if (!stranded.log) {
    return text + "; that log, which holds the rows committed since its last fold, could not be found under its old "
                  "name or beside the catalog, so those rows are out of the catalog's reach";
  }
  text += "; the rows committed since the log's last fold are in " + path_text(*stranded.log) +
          ", a name no open of a store reads.";
  // Without a catalogue name there is no target to name for the log.
  if (!stranded.catalog) return text + " Only the catalog that log belongs to can take those rows";
  // The log must go to the catalogue's name with "-wal" appended: a catalogue now at a.db needs
  // its log at a.db-wal.
  return text + " Until that file is at " + path_text(*stranded.catalog) + "-wal" +
         " the catalog lacks those rows and may not open at all: move it there while no process has the catalog "
         "open and no other file is at that name";
}

// Tells the caller of a close (close(), the with block's exit, the object being freed) that the
// close left rows where no open reads them, as a RuntimeWarning: the default filter shows it,
// and a caller can filter it by its category, its text or this module, as the warning of a
// transaction's failed rollback. The close itself has happened. False with the error set when
// the warning was turned into an exception or its text could not be made.
bool warn_stranded_log(const std::string& path, const store::StrandedLog& stranded) {
  std::string text;
  // Only the building of the text can throw here; a bad_alloc becomes a Python MemoryError, since
  // no C++ exception may cross into the interpreter.
  try {
    text = stranded_log_text(path, stranded);
  } catch (const std::bad_alloc&) {
    raise_memory_error("out of memory: cannot say where a store's close left the rows of its moved catalog's log");
    return false;
  }
  PyRef message = new_lossy_str(text);
  // The text goes in through "%U", so percent signs in a path are never read as format directives;
  // a return of 0 means the warning was only shown or filtered.
  return message && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "%U", message.get()) == 0;
}

// The engine store is released whatever thread frees the object: the interpreter lock rules
// out a concurrent user, and keeping it would hold the files and the path's registration for
// the rest of the process. In a forked child it is left alone on purpose (its memory is never
// freed): releasing it would flush and close files the parent is still using. Rows the close
// left where no open reads them are told as close() tells them, once the object is gone; the
// warning cannot raise from here, so a warning turned into an exception is reported as
// unraisable, and an exception pending when the object was freed stays pending.
void store_dealloc(PyObject* self) {
  auto* s = reinterpret_cast<StoreObject*>(self);
  // The type is saved first because the object's memory is gone after tp_free, and the heap type's
  // reference must still be dropped at the end.
  PyTypeObject* type = Py_TYPE(self);
  std::optional<store::StrandedLog> stranded;
  // Outside the owning process the engine and the optional holding it are not destroyed, so that
  // nothing is flushed or closed from the child.
  if (s->owner.in_owner_process()) {
    stranded = close_engine(*s);
    s->engine.~optional();
  }
  // The path is moved out before the memory is freed, so that the warning can still name it
  // afterwards.
  std::string path = std::move(s->path);
  s->path.~basic_string();
  type->tp_free(self);
  if (stranded) {
    // `pending` holds any exception that was current during the free, so the warning runs with
    // none set and the old one is back when `pending` goes out of scope.
    SavedError pending;
    // Dealloc cannot return an error, so a failed warning is reported as unraisable, with the type
    // as its context.
    if (!warn_stranded_log(path, *stranded)) PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(type));
  }
  Py_DECREF(type);
}

// Accepts 0 to 255: 3 passes and 256 fails with OverflowError; anything extract_u64 refuses fails
// there first.
bool extract_u8(PyObject* o, uint8_t* out) {
  uint64_t v = 0;
  if (!extract_u64(o, &v)) return false;
  if (v > 255) {
    PyErr_SetString(PyExc_OverflowError, "value does not fit in an unsigned 8-bit integer");
    return false;
  }
  *out = static_cast<uint8_t>(v);
  return true;
}

// A catalogue option that must be given as text ("attached" or "memory").
std::optional<store::CatalogMode> catalog_arg(PyObject* o) {
  // Without the argument the text stays "attached"; any text goes on to parse_catalog, which
  // refuses what it does not know.
  std::string text = "attached";
  if (o != nullptr && !extract_arg("catalog", o, extract_str, &text)) return std::nullopt;
  return parse_catalog(text, false);
}

PyObject* store_create(PyObject*, PyObject* args, PyObject* kwargs) {
  // Only `path` may be given by position; everything after the '$' is keyword-only.
  static const char* const names[] = {"path", "in_memory", "compression", "compression_level",
                                      "shuffle", "catalog", "overwrite", nullptr};
  PyObject *path_o = nullptr, *in_memory_o = nullptr, *compression_o = nullptr, *level_o = nullptr,
           *shuffle_o = nullptr, *catalog_o = nullptr, *overwrite_o = nullptr;
  if (!bind_arguments(args, kwargs, "|O$OOOOOO:create", names, &path_o, &in_memory_o, &compression_o, &level_o,
                      &shuffle_o, &catalog_o, &overwrite_o))
    return nullptr;
  std::optional<std::filesystem::path> path;
  // The defaults hold unless an argument overrides them: a file-backed store, deflate at level 3
  // with shuffle, no catalogue option and no overwrite.
  bool in_memory = false, shuffle = true, overwrite = false;
  std::string compression = "deflate";
  uint8_t level = 3;
  std::optional<std::string> catalog;
  // Each conversion runs only when its argument was given; the chain stops at the first failure,
  // with its error set.
  if (!extract_optional_arg("path", path_o, extract_path, &path) ||
      (in_memory_o && !extract_arg("in_memory", in_memory_o, extract_bool, &in_memory)) ||
      (compression_o && !extract_arg("compression", compression_o, extract_str, &compression)) ||
      (level_o && !extract_arg("compression_level", level_o, extract_u8, &level)) ||
      (shuffle_o && !extract_arg("shuffle", shuffle_o, extract_bool, &shuffle)) ||
      !extract_optional_arg("catalog", catalog_o, extract_str, &catalog) ||
      (overwrite_o && !extract_arg("overwrite", overwrite_o, extract_bool, &overwrite)))
    return nullptr;
  // Compression text is checked before the catalogue option, so with both wrong the compression
  // error is the one raised.
  if (compression != "deflate" && compression != "none") {
    return raise_invalid("unknown compression '" + compression + "', expected 'deflate' or 'none'");
  }
  // Unlike open, create passes the possibly absent catalogue text together with in_memory, so
  // parse_catalog can choose the default for each case.
  std::optional<store::CatalogMode> mode = parse_catalog(catalog, in_memory);
  if (!mode) return nullptr;
  // Level and shuffle only matter for deflate; with "none" they are converted and checked but then
  // unused.
  const storage::Compression codec =
      compression == "none" ? storage::Compression::none() : storage::Compression::deflate(level, shuffle);
  // With neither a path nor in_memory, no overwrite falls through to the engine with an empty
  // path, and the object still shows "in-memory" as its path.
  if (in_memory || !path) {
    if (overwrite && in_memory) {
      return raise_invalid("overwrite=True is meaningless for an in-memory store: there is no artifact to replace");
    }
    if (overwrite) return raise_invalid("path is required when in_memory=False");
    // The lambda captures by reference, which holds because store_object_from calls it before this
    // function returns.
    return store_object_from([&] { return store::Store::create_with_catalog(path, in_memory, codec, *mode); },
                             "in-memory", false);
  }
  return store_object_from(
      [&] {
        // overwrite=True takes the replacing create; otherwise the create path is the same as for
        // a store without a path.
        return overwrite ? store::Store::create_replacing(*path, codec, *mode)
                         : store::Store::create_with_catalog(path, false, codec, *mode);
      },
      path_text(*path), false);
}

PyObject* store_open(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"path", "read_only", "catalog", nullptr};
  PyObject *path_o = nullptr, *read_only_o = nullptr, *catalog_o = nullptr;
  // `path` is required; read_only and catalog are keyword-only.
  if (!bind_arguments(args, kwargs, "O|$OO:open", names, &path_o, &read_only_o, &catalog_o)) return nullptr;
  std::filesystem::path path;
  bool read_only = false;
  if (!extract_arg("path", path_o, extract_path, &path) ||
      (read_only_o && !extract_arg("read_only", read_only_o, extract_bool, &read_only)))
    return nullptr;
  std::optional<store::CatalogMode> mode = catalog_arg(catalog_o);
  if (!mode) return nullptr;
  // The path text is made before the call, and the read_only flag goes onto the object for repr
  // and the read_only attribute.
  std::string text = path_text(path);
  return store_object_from([&] { return store::Store::open_with_catalog(path, read_only, *mode); }, std::move(text),
                           read_only);
}

PyObject* store_open_copy(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"src", "dest", "catalog", nullptr};
  PyObject *src_o = nullptr, *dest_o = nullptr, *catalog_o = nullptr;
  // Both paths are required; the opened store is the copy, so the object shows `dest` and is never
  // marked read-only.
  if (!bind_arguments(args, kwargs, "OO|$O:open_copy", names, &src_o, &dest_o, &catalog_o)) return nullptr;
  std::filesystem::path src, dest;
  if (!extract_arg("src", src_o, extract_path, &src) || !extract_arg("dest", dest_o, extract_path, &dest))
    return nullptr;
  std::optional<store::CatalogMode> mode = catalog_arg(catalog_o);
  if (!mode) return nullptr;
  return store_object_from([&] { return store::Store::open_copy(src, dest, *mode); }, path_text(dest), false);
}

// Opens the array file with a new, empty catalogue in the chosen mode; the object shows `path` and
// is not read-only.
PyObject* store_open_without_catalog(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"path", "catalog", nullptr};
  PyObject *path_o = nullptr, *catalog_o = nullptr;
  if (!bind_arguments(args, kwargs, "O|$O:open_without_catalog", names, &path_o, &catalog_o)) return nullptr;
  std::filesystem::path path;
  if (!extract_arg("path", path_o, extract_path, &path)) return nullptr;
  std::optional<store::CatalogMode> mode = catalog_arg(catalog_o);
  if (!mode) return nullptr;
  return store_object_from([&] { return store::Store::open_without_catalog(path, *mode); }, path_text(path), false);
}

// Closes the store under the exclusive borrow; what its close left stranded is told after the
// borrow is released, so that code the warning runs finds the store closed and free.
bool close_member(PyObject* self) {
  // The path is copied out only when there is something to report, since the object may be reused
  // or freed after the borrow ends.
  std::optional<store::StrandedLog> stranded;
  std::string path;
  {
    // The inner block ends the exclusive borrow before any warning runs, so code that warning
    // triggers finds the store closed and free to use.
    StoreAccess access(self, BorrowKind::Exclusive);
    if (!access.ok()) return false;
    stranded = close_engine(*access.object());
    if (stranded) path = access.object()->path;
  }
  // With nothing stranded the close simply succeeds; otherwise the result of the warning decides
  // whether an error is raised.
  return !stranded || warn_stranded_log(path, *stranded);
}

PyObject* store_close(PyObject* self, PyObject*) {
  if (!close_member(self)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* store_enter(PyObject* self, PyObject*) {
  // The context manager returns the same object, as a new reference.
  Py_INCREF(self);
  return self;
}

PyObject* store_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"exc_type", "exc_value", "traceback", nullptr};
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // The three arguments are accepted and never read; all are optional.
  if (!bind_arguments(args, kwargs, "|OOO:__exit__", names, &type, &value, &tb)) return nullptr;
  if (!close_member(self)) return nullptr;
  // False tells the with statement not to swallow an exception raised in the block.
  Py_RETURN_FALSE;
}

PyObject* store_repr(PyObject* self) {
  StoreAccess access(self, BorrowKind::Shared);
  if (!access.ok()) return nullptr;
  const StoreObject* s = access.object();
  // Example: an open file store gives "Store(<path>, read_only=False)", and a closed one gets ",
  // closed" before the last parenthesis.
  return new_str("Store(" + s->path + ", read_only=" + (s->read_only ? "True" : "False") +
                 (s->engine ? "" : ", closed") + ")")
      .release();
}

PyObject* store_flush(PyObject* self, PyObject*) {
  // Flushing writes files, so it takes the exclusive borrow.
  return no_argument_member(self, BorrowKind::Exclusive, [](store::Store& e) -> PyObject* {
    return result_to_py(e.flush());
  });
}

// persist_to and persist_arrays_to: one path argument, the exclusive borrow.
PyObject* path_member(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                      Status (store::Store::*save)(const std::filesystem::path&)) {
  static const char* const names[] = {"path", nullptr};
  PyObject* path_o;
  if (!bind_arguments(args, kwargs, format, names, &path_o)) return nullptr;
  // The borrow is taken before the path is converted, as in the other members of this file that
  // take arguments.
  StoreAccess access(self, BorrowKind::Exclusive);
  if (!access.ok()) return nullptr;
  std::filesystem::path path;
  if (!extract_arg("path", path_o, extract_path, &path)) return nullptr;
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  return result_to_py((engine->*save)(path));
}

PyObject* store_persist_to(PyObject* self, PyObject* args, PyObject* kwargs) {
  return path_member(self, args, kwargs, "O:persist_to", &store::Store::persist_to);
}

PyObject* store_persist_arrays_to(PyObject* self, PyObject* args, PyObject* kwargs) {
  return path_member(self, args, kwargs, "O:persist_arrays_to", &store::Store::persist_arrays_to);
}

// Writing the catalogue takes the exclusive borrow like the other writes.
PyObject* store_persist_catalog(PyObject* self, PyObject*) {
  return no_argument_member(self, BorrowKind::Exclusive, [](store::Store& e) -> PyObject* {
    return result_to_py(e.persist_catalog());
  });
}

PyObject* store_compact(PyObject* self, PyObject*) {
  return no_argument_member(self, BorrowKind::Exclusive, [](store::Store& e) -> PyObject* {
    // The counts go out as Python ints; the bytes figure goes through its own helper,
    // set_bytes_reclaimed.
    VELLUMAR_PY_ASSIGN_OR_RAISE(const store::CompactStats stats, e.compact());
    PyRef d = PyRef::steal(PyDict_New());
    if (!d || !dict_set(d.get(), "slots_reclaimed", to_py(stats.slots_reclaimed)) ||
        !dict_set(d.get(), "datasets_dropped", to_py(stats.datasets_dropped)) ||
        !dict_set(d.get(), "feature_sets_reclaimed", to_py(stats.feature_sets_reclaimed)) ||
        !dict_set(d.get(), "timestamp_sets_reclaimed", to_py(stats.timestamp_sets_reclaimed)) ||
        !set_bytes_reclaimed(d.get(), stats.bytes_reclaimed))
      return nullptr;
    return d.release();
  });
}

PyObject* store_verify_integrity(PyObject* self, PyObject*) {
  return no_argument_member(self, BorrowKind::Shared, [](store::Store& e) -> PyObject* {
    // Each problem text goes through new_lossy_str, so its bytes are turned into a Python str
    // instead of failing the call.
    VELLUMAR_PY_ASSIGN_OR_RAISE(const std::vector<std::string> problems, e.verify_integrity());
    PyRef errors = PyRef::steal(PyList_New(0));
    if (!errors) return nullptr;
    for (const std::string& p : problems) {
      if (!list_append(errors.get(), new_lossy_str(p))) return nullptr;
    }
    PyRef d = PyRef::steal(PyDict_New());
    // "ok" is True exactly when the list of problems is empty.
    if (!d || !dict_set(d.get(), "ok", to_py(problems.empty())) ||
        !dict_set(d.get(), "errors", std::move(errors)))
      return nullptr;
    return d.release();
  });
}

PyObject* store_get_compression(PyObject* self, PyObject*) {
  return no_argument_member(self, BorrowKind::Shared, [](store::Store& e) -> PyObject* {
    const storage::Compression c = e.compression();
    PyRef d = PyRef::steal(PyDict_New());
    // An uncompressed store reports level 0 and shuffle False whatever its settings hold.
    if (!d || !dict_set(d.get(), "compression", new_str(c.is_none() ? "none" : "deflate")) ||
        !dict_set(d.get(), "level", PyRef::steal(PyLong_FromLong(c.is_none() ? 0 : c.level))) ||
        !dict_set(d.get(), "shuffle", to_py(!c.is_none() && c.shuffle())))
      return nullptr;
    return d.release();
  });
}

PyObject* store_is_empty(PyObject* self, PyObject*) {
  return no_argument_member(self, BorrowKind::Shared, [](store::Store& e) -> PyObject* {
    return result_to_py(e.is_empty());
  });
}

PyObject* get_catalog(PyObject* self, void*) {
  return no_argument_member(self, BorrowKind::Shared, [](store::Store& e) {
    // Only Memory is reported as "memory"; any other mode reads as "attached".
    return new_str(e.catalog() == store::CatalogMode::Memory ? "memory" : "attached").release();
  });
}

PyObject* get_read_only(PyObject* self, void*) {
  StoreAccess access(self, BorrowKind::Shared);
  if (!access.ok()) return nullptr;
  // The flag is read from the object itself, not from the engine.
  return PyBool_FromLong(access.object()->read_only);
}

PyObject* get_write_buffer_bytes(PyObject* self, void*) {
  return no_argument_member(self, BorrowKind::Shared, [](store::Store& e) {
    return PyLong_FromUnsignedLongLong(e.write_buffer_bytes());
  });
}

int set_write_buffer_bytes(PyObject* self, PyObject* value, void*) {
  // A null value means deletion, which this attribute refuses with TypeError.
  if (value == nullptr) {
    PyErr_SetString(PyExc_TypeError, "the write_buffer_bytes attribute cannot be deleted");
    return -1;
  }
  uint64_t bytes = 0;
  // The value is converted before the exclusive borrow is taken; the engine then decides whether
  // the size is accepted.
  if (!extract_arg("bytes", value, extract_u64, &bytes)) return -1;
  StoreAccess access(self, BorrowKind::Exclusive);
  if (!access.ok()) return -1;
  store::Store* engine = access.engine();
  if (engine == nullptr) return -1;
  Status s = engine->set_write_buffer_bytes(bytes);
  // An engine refusal becomes a Python exception through map_err, and the setter returns -1 as the
  // protocol requires.
  if (!s.ok()) {
    map_err(s.error());
    return -1;
  }
  return 0;
}

// The guarded function takes keywords, so it is cast through a plain function pointer to fit
// PyCFunction; METH_CLASS makes the class its first argument, which these creators ignore.
#define CLASS_METHOD(name, fn, doc) \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(VELLUMAR_GUARDED(fn))),                \
   METH_VARARGS | METH_KEYWORDS | METH_CLASS, doc}

}  // namespace

// Null before add_store_class has run.
PyTypeObject* store_class() { return g_store_class; }

// The lifecycle members come first in the Store method table that add_store_class gathers.
std::vector<PyMethodDef> store_lifecycle_methods() {
  return {
      CLASS_METHOD("create", store_create,
                   "create($cls, path=None, *, in_memory=False, compression=\"deflate\", compression_level=3, "
                   "shuffle=True, catalog=None, overwrite=False)\n--\n\n"
                   "A new store: a pair of files at `path`, or one held in memory. "
                   "catalog=\"memory\" holds the catalogue in an in-memory database beside the array file: no add is "
                   "durable until persist_catalog() or persist_to() returns, and close() keeps only the array file "
                   "(and the catalogue file as it was)."),
      CLASS_METHOD("open", store_open,
                   "open($cls, path, *, read_only=False, catalog=\"attached\")\n--\n\nThe existing store at `path`. "
                   "catalog=\"memory\" loads the catalogue into an in-memory database beside the array file: no add is "
                   "durable until persist_catalog() or persist_to() returns, and close() keeps only the array file "
                   "(and the catalogue file as it was)."),
      CLASS_METHOD("open_copy", store_open_copy,
                   "open_copy($cls, src, dest, *, catalog=\"attached\")\n--\n\n"
                   "Copies the store at `src` to `dest` and opens the copy for writing."),
      CLASS_METHOD("open_without_catalog", store_open_without_catalog,
                   "open_without_catalog($cls, path, *, catalog=\"attached\")\n--\n\n"
                   "The array file at `path` with a new, empty catalogue."),
      {"close", VELLUMAR_GUARDED(store_close), METH_NOARGS,
       "close($self)\n--\n\nReleases the store's files without saving anything; a second call does nothing. "
       "Where the close leaves rows of a catalogue moved while open in a log under a name no open reads, a "
       "RuntimeWarning names that file and says where it belongs."},
      {"__enter__", VELLUMAR_GUARDED(store_enter), METH_NOARGS, "__enter__($self)\n--\n\nThe store itself."},
      VELLUMAR_PY_KW_METHOD("__exit__", store_exit,
                            "__exit__($self, exc_type=None, exc_value=None, traceback=None)\n--\n\n"
                            "Closes the store as close() does; an exception of the block propagates."),
      VELLUMAR_PY_KW_METHOD("persist_to", store_persist_to,
                            "persist_to($self, path)\n--\n\n"
                            "Writes both halves of the store at `path`, replacing a store there that no process holds."),
      {"persist_catalog", VELLUMAR_GUARDED(store_persist_catalog), METH_NOARGS,
       "persist_catalog($self)\n--\n\nWrites a catalogue held in memory to the store's own catalogue file."},
      VELLUMAR_PY_KW_METHOD("persist_arrays_to", store_persist_arrays_to,
                            "persist_arrays_to($self, path)\n--\n\nWrites the array half of the store alone at `path`."),
      {"compact", VELLUMAR_GUARDED(store_compact), METH_NOARGS,
       "compact($self)\n--\n\nReclaims the space of removed series in both halves; what was reclaimed."},
      {"flush", VELLUMAR_GUARDED(store_flush), METH_NOARGS,
       "flush($self)\n--\n\nCheckpoints the catalogue and writes pending arrays to the array file."},
      {"verify_integrity", VELLUMAR_GUARDED(store_verify_integrity), METH_NOARGS,
       "verify_integrity($self)\n--\n\nRe-reads every stored array and time axis: {\"ok\": bool, \"errors\": [str]}."},
      {"get_compression", VELLUMAR_GUARDED(store_get_compression), METH_NOARGS,
       "get_compression($self)\n--\n\nThe array file's compression: {\"compression\", \"level\", \"shuffle\"}."},
      {"is_empty", VELLUMAR_GUARDED(store_is_empty), METH_NOARGS,
       "is_empty($self)\n--\n\nTrue when the store holds no series, association or store attribute."},
  };
}

// The lifecycle attributes; write_buffer_bytes alone has a setter.
std::vector<PyGetSetDef> store_lifecycle_getset() {
  return {
      {"catalog", VELLUMAR_GUARDED(get_catalog), nullptr, "Where the catalogue lives: 'attached' or 'memory'.", nullptr},
      {"read_only", VELLUMAR_GUARDED(get_read_only), nullptr, "Whether the store was opened read-only.", nullptr},
      {"write_buffer_bytes", VELLUMAR_GUARDED(get_write_buffer_bytes), VELLUMAR_GUARDED(set_write_buffer_bytes),
       "The byte budget of the arrays a transaction holds back before writing them.", nullptr},
  };
}

bool add_store_class(PyObject* module) {
  // After the first call the class already exists, and it is added to this module without a new
  // spec.
  if (g_store_class != nullptr) return add_class_once(module, &g_store_class, nullptr);
  // The tables a type refers to must outlive it; the class lives as long as the process.
  auto* methods = new std::vector<PyMethodDef>();
  // Each part's members are appended in this order into one heap table.
  for (auto part : {store_lifecycle_methods, store_transaction_methods, store_write_methods, store_read_methods,
                    store_listing_methods, store_transform_methods, store_reader_methods, store_count_methods,
                    store_show_methods, store_attribute_methods, store_association_methods,
                    store_interchange_methods}) {
    std::vector<PyMethodDef> m = part();
    methods->insert(methods->end(), m.begin(), m.end());
  }
  // The zeroed entry ends the method table, as the Python type system requires.
  methods->push_back({nullptr, nullptr, 0, nullptr});
  // The lifecycle attributes come first, then those of transactions, with a zeroed sentinel after
  // them.
  auto* getset = new std::vector<PyGetSetDef>(store_lifecycle_getset());
  std::vector<PyGetSetDef> txn = store_transaction_getset();
  getset->insert(getset->end(), txn.begin(), txn.end());
  getset->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  // The slots point into the heap tables above, which are never freed, so they stay valid for the
  // life of the class.
  auto* slots = new std::vector<PyType_Slot>{
      {Py_tp_dealloc, reinterpret_cast<void*>(store_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(VELLUMAR_GUARDED(store_repr))},
      {Py_tp_methods, methods->data()},
      {Py_tp_getset, getset->data()},
      {0, nullptr},
  };
  // The instance size is that of StoreObject, with no item size; without Py_TPFLAGS_BASETYPE the
  // class cannot be subclassed.
  auto* spec = new PyType_Spec{"vellumar.Store", sizeof(StoreObject), 0, Py_TPFLAGS_DEFAULT, slots->data()};
  return add_class_once(module, &g_store_class, spec);
}

}  // namespace vellumar::py
