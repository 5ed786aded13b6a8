/*
 * Installs the process's log subscriber in two ways: from the environment variable when the module
 * is imported, or from a filter string passed by Python code. The import path never raises. An
 * unset value, or one that is not valid UTF-8, reaches the engine as an empty string, and whether
 * that install took effect is ignored. init_tracing binds its one argument and extracts it as a
 * str. A text error from the engine becomes ValueError, and success returns None.
 */
#include "frame/logging_setup.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/args.h"
#include "vellumar/log/subscriber.h"

namespace vellumar::py {

void install_log_subscriber_from_environment() {
  std::string value;
  if (const char* raw = std::getenv(kLogFilterVariable)) {
    // A value that is not valid UTF-8 counts as unset.
    PyRef decoded = PyRef::steal(PyUnicode_DecodeUTF8(raw, static_cast<Py_ssize_t>(std::strlen(raw)), "strict"));
    if (decoded) {
      value = raw;
    } else {
      // Clears the UnicodeDecodeError so that the import goes on with no exception pending.
      PyErr_Clear();
    }
  }
  // Whether this install took effect is of no interest: an earlier one wins.
  (void)log::init_from_env_value(value);
}

const char kInitTracingDoc[] =
    "init_tracing(filter)\n--\n\n"
    "Install the log subscriber with a log-filter directive string.\n\n"
    "filter: comma-separated directives such as \"debug\", \"vellumar_core=debug\" or\n"
    "    \"warn,vellumar_core=trace\". A bad directive raises ValueError and installs nothing.\n\n"
    "The subscriber is installed at most once per process: after a successful first install a\n"
    "later call only checks its filter and does nothing. Importing the module already installs\n"
    "one from the VELLUMAR_LOG environment variable (only errors when it is unset), so a call\n"
    "after the import changes nothing: set VELLUMAR_LOG before the import to choose the filter.";

PyObject* init_tracing(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"filter", nullptr};
  PyObject* filter_obj = nullptr;
  if (!bind_arguments(args, kwargs, "O:init_tracing", names, &filter_obj)) return nullptr;
  std::string filter;
  if (!extract_arg("filter", filter_obj, extract_str, &filter)) return nullptr;
  // The bool that a successful result carries is not used; only a parse failure changes what
  // Python sees.
  TextResult<bool> installed = log::init_tracing(filter);
  if (!installed.ok()) {
    PyErr_SetString(PyExc_ValueError, installed.error().c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace vellumar::py
