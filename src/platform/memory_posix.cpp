#include <malloc.h>

#include "platform/memory.h"

namespace rd {

void limit_thread_heaps() { mallopt(M_ARENA_MAX, 2); }

void release_free_memory() { malloc_trim(0); }

}  // namespace rd
