/*
 * Asks glibc to return unused heap memory to the system.
 */
#include <malloc.h>

#include <vanta/kel/memory.hpp>

namespace vanta::kel {

void return_free_memory() {
    ::malloc_trim(0);
}

}  // namespace vanta::kel
