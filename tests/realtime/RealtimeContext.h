#pragma once

// The RealtimeSanitizer runtime's entry points (linked into the program by
// cmake/RealtimeSanitizer.cmake). While a thread is marked real-time, any
// call it makes that can block or allocate is reported and stops the program.
extern "C" void __rtsan_realtime_enter();
extern "C" void __rtsan_realtime_exit();

/** Marks the calling thread real-time for its lifetime, as a host's audio
    callback is. Nestable.
*/
struct ScopedRealtimeContext
{
    ScopedRealtimeContext() noexcept { __rtsan_realtime_enter(); }
    ~ScopedRealtimeContext() { __rtsan_realtime_exit(); }

    ScopedRealtimeContext (const ScopedRealtimeContext&) = delete;
    ScopedRealtimeContext& operator= (const ScopedRealtimeContext&) = delete;
};
