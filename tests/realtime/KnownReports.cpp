// The real-time context, and the reports let through on purpose: none in the
// plug-in's code, none in the tests' own hosts; only the unlock of a mutex
// that a try-lock took.
//
// RealtimeSanitizer 19 stops at its first report and reads no suppressions.
// So the lock calls below stand in for its own interceptors (this program's
// definitions take the place of the runtime's weak ones, for the bundles it
// loads too): a try-lock, which never waits and which the sanitizer does not
// check, remembers the mutex it took on a real-time thread, and that mutex's
// unlock, which never waits either, is let through. Every other call goes to
// the sanitizer's check.

#include "RealtimeContext.h"

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstddef>

extern "C"
{
    void __rtsan_realtime_enter();
    void __rtsan_realtime_exit();
    void __rtsan_off();
    void __rtsan_on();
    int ___interceptor_pthread_mutex_unlock (pthread_mutex_t*);
}

namespace
{
    thread_local int realtimeDepth = 0;

    // The mutexes a try-lock took on a real-time thread. (The unlock is often
    // a tail call, made from the caller's caller.)
    thread_local std::array<pthread_mutex_t*, 16> heldMutexes {};
    thread_local size_t numHeldMutexes = 0;

    void rememberHeld (pthread_mutex_t* mutex)
    {
        if (numHeldMutexes < heldMutexes.size())
            heldMutexes[numHeldMutexes++] = mutex;
    }

    bool forgetHeld (pthread_mutex_t* mutex)
    {
        for (auto i = numHeldMutexes; i > 0; --i)
        {
            if (heldMutexes[i - 1] == mutex)
            {
                std::copy (heldMutexes.begin() + (std::ptrdiff_t) i, heldMutexes.begin() + (std::ptrdiff_t) numHeldMutexes, heldMutexes.begin() + (std::ptrdiff_t) i - 1);
                --numHeldMutexes;
                return true;
            }
        }

        return false;
    }

    using TryLock = int (*) (pthread_mutex_t*);
    TryLock realTryLock = reinterpret_cast<TryLock> (dlsym (RTLD_NEXT, "pthread_mutex_trylock"));

    template <typename Call>
    int unchecked (Call&& call)
    {
        __rtsan_off();
        const auto result = call();
        __rtsan_on();
        return result;
    }
} // namespace

ScopedRealtimeContext::ScopedRealtimeContext() noexcept
{
    ++realtimeDepth;
    __rtsan_realtime_enter();
}

ScopedRealtimeContext::~ScopedRealtimeContext()
{
    __rtsan_realtime_exit();
    --realtimeDepth;
}

extern "C" int pthread_mutex_trylock (pthread_mutex_t* mutex) noexcept
{
    if (realTryLock == nullptr)
        realTryLock = reinterpret_cast<TryLock> (dlsym (RTLD_NEXT, "pthread_mutex_trylock"));

    const auto result = realTryLock (mutex);

    if (result == 0 && realtimeDepth > 0)
        rememberHeld (mutex);

    return result;
}

extern "C" int pthread_mutex_unlock (pthread_mutex_t* mutex) noexcept
{
    if (realtimeDepth > 0 && forgetHeld (mutex))
        return unchecked ([mutex] { return ___interceptor_pthread_mutex_unlock (mutex); });

    return ___interceptor_pthread_mutex_unlock (mutex);
}
