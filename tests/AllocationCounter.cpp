/*
 * Replaces the program's global operator new and delete so that a test can count the allocations a
 * stretch of code makes. The replaced forms of new go through allocate, which raises a per-thread
 * total while at least one counter is alive on that thread. A counter remembers the total at its
 * construction and reports the difference, so the total itself is not reset.
 */
#include "AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace
{
    // A depth rather than a flag, so that when an inner counter ends, an outer one goes on
    // counting.
    thread_local int countingDepth = 0;
    thread_local size_t allocationCount = 0;

    void* allocate (std::size_t size, std::size_t alignment = 0)
    {
        if (countingDepth > 0)
            ++allocationCount;

        // malloc may return null for 0 bytes, which would be taken for a failure below.
        if (size == 0)
            size = 1;

        void* result = nullptr;

        if (alignment > alignof (std::max_align_t))
        {
            if (posix_memalign (&result, alignment, size) != 0)
                result = nullptr;
        }
        else
        {
            result = std::malloc (size);
        }

        if (result == nullptr)
            throw std::bad_alloc();

        return result;
    }
} // namespace

ScopedAllocationCounter::ScopedAllocationCounter()
    : countAtStart (allocationCount) { ++countingDepth; }
ScopedAllocationCounter::~ScopedAllocationCounter() { --countingDepth; }
size_t ScopedAllocationCounter::getCount() const noexcept { return allocationCount - countAtStart; }

void* operator new (std::size_t size) { return allocate (size); }
void* operator new[] (std::size_t size) { return allocate (size); }
void* operator new (std::size_t size, std::align_val_t alignment) { return allocate (size, (std::size_t) alignment); }
void* operator new[] (std::size_t size, std::align_val_t alignment) { return allocate (size, (std::size_t) alignment); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return allocate (size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return allocate (size);
    }
    catch (...)
    {
        return nullptr;
    }
}
// free releases what malloc and posix_memalign return alike, so the deletes need neither size nor
// alignment.
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
