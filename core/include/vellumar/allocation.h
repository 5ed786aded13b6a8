// Up-front checks of buffers whose size is known before they are allocated. A size that cannot
// be represented, or that exceeds this machine's memory and swap together (an allocation the
// kernel refuses anyway), is refused by throwing std::bad_alloc, exactly as the failed
// allocation would be, so that every boundary that handles allocation failure handles it too.
// Allocators that abort instead of throwing (the sanitizers') never see such a request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace vellumar {

// Physical memory plus swap, in bytes; the largest buffer that can ever be allocated here.
uint64_t memory_ceiling();

// The product of `factors` (for example element count and element size) as a byte count;
// throws std::bad_alloc when it overflows or exceeds memory_ceiling().
size_t checked_buffer_bytes(std::initializer_list<uint64_t> factors);

}  // namespace vellumar
