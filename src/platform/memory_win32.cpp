#include "platform/memory.h"

namespace rd {

void limit_thread_heaps() {}

void release_free_memory() {}

}  // namespace rd
