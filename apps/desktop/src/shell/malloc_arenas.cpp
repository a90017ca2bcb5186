/*
 * Caps how many arenas glibc malloc may create, ignoring mallopt's result.
 */
#include "qx/desktop/shell/malloc_arenas.hpp"

#include <malloc.h>

namespace qx::desktop {

void limit_malloc_arenas() { (void)mallopt(M_ARENA_MAX, kMallocArenas); }

}  // namespace qx::desktop
