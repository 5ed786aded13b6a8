// The allocation hooks of this test binary.
#define VELLUMAR_DEFINE_ALLOC_HOOKS
#include "storage/alloc_hooks.h"
