#pragma once
// Memory the program is about to fill.
#include <cstddef>

namespace memory {

// Maps the whole pages inside [data, data + size) writable ahead of their first write, in one
// system call. On virtual machines a page fault can cost tens of microseconds, so filling tens of
// MiB of fresh memory one faulting page at a time costs more than the filling itself. The contents
// stay as they are; a kernel without the facility (before Linux 5.14) leaves the pages to fault
// as usual. A range that holds no whole page costs nothing.
void populate_for_write(void* data, std::size_t size);

}  // namespace memory
