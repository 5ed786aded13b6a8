// VELLUMAR_THREAD_LOCAL: the storage class of every thread-local variable of the project. The
// variables live in the block each thread gets when it starts (the initial-exec model): in a
// module loaded later, such as the extension module, the default model makes a thread's block at
// its first use of one, and the C library ends the process when it cannot allocate it.
//
// The model is set on the project's own variables only, never for the whole build: code inlined
// from the standard library's headers (std::call_once) would then reach libstdc++'s
// thread-locals the same way, and the loader cannot move that library's block into the static
// area once another module has made it, so loading the module after such a module would fail.
// The Python modules carry their own copy of the runtime instead, whose per-thread exception
// record is one of these variables (python/src/frame/exception_record.cc).
#pragma once

#define VELLUMAR_THREAD_LOCAL [[gnu::tls_model("initial-exec")]] thread_local
