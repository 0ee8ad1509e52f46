#pragma once

/** Marks the calling thread real-time for its lifetime, as a host's audio
    callback is: while it lives, any call the thread makes that can block or
    allocate is reported by RealtimeSanitizer, which then stops the program.
    Nestable. (Defined in KnownReports.cpp, beside the reports let through.)
*/
struct ScopedRealtimeContext
{
    ScopedRealtimeContext() noexcept;
    ~ScopedRealtimeContext();

    ScopedRealtimeContext (const ScopedRealtimeContext&) = delete;
    ScopedRealtimeContext& operator= (const ScopedRealtimeContext&) = delete;
};
