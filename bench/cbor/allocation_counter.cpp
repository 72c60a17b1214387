// Replaces the C allocation functions of the process with counting wrappers around glibc's own
// implementation. Every library (libstdc++'s operator new, Qt) allocates through these.
#include "allocation_counter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
#define PELL_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Nested, since a compiler without __has_feature could not parse the call within one condition.
#define PELL_SANITIZED_ALLOCATOR 1
#endif
#endif

#ifdef PELL_SANITIZED_ALLOCATOR

bool allocations_counted()
{
    return false;
}

uint64_t allocation_count()
{
    return 0;
}

#else

namespace
{
// Constant-initialised, so it already counts for constructors that allocate before main().
std::atomic<uint64_t> allocations{0};

void count_one()
{
    // Relaxed order is enough: the increments are atomic and no other data is published through
    // the counter.
    allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

extern "C" {
// glibc's allocator under its internal names.
void *__libc_malloc(size_t size) noexcept;
void *__libc_calloc(size_t count, size_t size) noexcept;
void *__libc_realloc(void *block, size_t size) noexcept;
void *__libc_memalign(size_t alignment, size_t size) noexcept;
void __libc_free(void *block) noexcept;

void *malloc(size_t size) noexcept
{
    count_one();
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) noexcept
{
    count_one();
    return __libc_calloc(count, size);
}

void *realloc(void *block, size_t size) noexcept
{
    // One call counts once, whether the block moves or stays.
    count_one();
    return __libc_realloc(block, size);
}

void *memalign(size_t alignment, size_t size) noexcept
{
    count_one();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) noexcept
{
    count_one();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) noexcept
{
    // Only powers of two no smaller than a pointer pass: 24 & 23 is 16, so 24 is refused, while 16
    // & 15 is 0. A refused call is not counted.
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    count_one();
    void *block = __libc_memalign(alignment, size);
    // On failure `*out` stays untouched, though the attempt has been counted.
    if (!block)
        return ENOMEM;
    *out = block;
    return 0;
}

void free(void *block) noexcept
{
    // Leaves the counter alone: it tells allocations made, not blocks still held.
    __libc_free(block);
}
}

bool allocations_counted()
{
    return true;
}

uint64_t allocation_count()
{
    // Covers all threads; a caller measures a stretch of code by subtracting two readings.
    return allocations.load(std::memory_order_relaxed);
}

#endif
