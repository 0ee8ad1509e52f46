#pragma once

#include <cstddef>

/** Counts heap allocations made on the current thread while an instance is alive. */
class ScopedAllocationCounter final
{
public:
    ScopedAllocationCounter();
    ~ScopedAllocationCounter();

    size_t getCount() const noexcept;

private:
    size_t countAtStart;
};
