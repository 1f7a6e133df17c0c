#include "platform/memory.hpp"

#include <malloc.h>

namespace qb::platform {

void release_free_memory() { malloc_trim(0); }

} // namespace qb::platform
