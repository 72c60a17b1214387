// Counts the heap allocations of the whole process (C and C++ alike), when the build allows it.
#pragma once

#include <cstdint>

// False in sanitizer builds, whose own allocator must not be replaced.
bool allocations_counted();

// Allocations (malloc, calloc, realloc, aligned forms; operator new goes through malloc) since
// the process started.
uint64_t allocation_count();
