#pragma once

/** Marks the calling thread real-time for its lifetime, as a host's audio
    callback is: while it lives, any call the thread makes that can block or
    allocate is reported by RealtimeSanitizer, which then stops the program.
    Nestable. (Defined in KnownReports.cpp, beside the few reports let through.)
*/
struct ScopedRealtimeContext
{
    ScopedRealtimeContext() noexcept;
    ~ScopedRealtimeContext();

    /** How many lock calls from the known callers (KnownReports.cpp) were let
        through unreported so far, in the whole program.
    */
    static long getNumCallsLetThrough() noexcept;

    ScopedRealtimeContext (const ScopedRealtimeContext&) = delete;
    ScopedRealtimeContext& operator= (const ScopedRealtimeContext&) = delete;
};
