// The log subscriber's two installs: the one at import, from the log-filter environment variable,
// and the module function `init_tracing`. A process has at most one subscriber; the first
// install wins.
#pragma once

#include "frame/pyref.h"

namespace vellumar::py {

// The environment variable read at import.
inline constexpr const char kLogFilterVariable[] = "VELLUMAR_LOG";

// Installs the subscriber from the environment variable; bad directives are reported on standard
// error and skipped. Never fails.
void install_log_subscriber_from_environment();

// Module function `init_tracing(filter)` and its docstring.
PyObject* init_tracing(PyObject* module, PyObject* args, PyObject* kwargs);
extern const char kInitTracingDoc[];

}  // namespace vellumar::py
