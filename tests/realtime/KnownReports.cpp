// The real-time context, and the reports let through on purpose: none in the
// plug-in's code, one in the test's own host.
//
// RealtimeSanitizer 19 stops at its first report and reads no suppressions.
// So the lock calls below stand in for its own interceptors (this program's
// definitions take the place of the runtime's weak ones, for the bundles it
// loads too) and let a call through, unreported, only when one of the
// functions listed is on the stack; every other call goes to the sanitizer's
// check.

#include "RealtimeContext.h"

#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

extern "C"
{
    void __rtsan_realtime_enter();
    void __rtsan_realtime_exit();
    void __rtsan_off();
    void __rtsan_on();
    int __sanitizer_get_module_and_offset_for_pc (void* pc, char* moduleName, size_t moduleNameSize, void** offset);
    int ___interceptor_pthread_mutex_lock (pthread_mutex_t*);
    int ___interceptor_pthread_mutex_unlock (pthread_mutex_t*);
}

namespace
{
    // Lock calls are let through when one of these functions (mangled names)
    // is on the stack.
    const char* const knownCallers[] = {
        // juce::lv2_host::LV2AudioPluginInstance::processAtomPort: JUCE's LV2
        // hosting, the host side of these tests, not the plug-in. When the
        // plug-in reports a parameter value on its atom output (after it is
        // instantiated or activated, or its state restored), JUCE's host sets
        // its own copy of the parameter with setValueNotifyingHost in the
        // processing call, which takes that parameter's listener lock.
        "_ZN4juce8lv2_host22LV2AudioPluginInstance15processAtomPortERKNS0_8AtomPortERNS_10MidiBufferE",
    };

    using Ranges = std::vector<std::pair<std::uintptr_t, std::uintptr_t>>;

    // Where the known functions lie in a module (a loaded bundle or this
    // program), from its ELF symbol table.
    Ranges findKnownCallers (const char* modulePath)
    {
        std::ifstream file (modulePath, std::ios::binary);
        const std::vector<char> bytes ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());
        Ranges ranges;

        if (bytes.size() < sizeof (Elf64_Ehdr) || std::memcmp (bytes.data(), ELFMAG, SELFMAG) != 0)
            return ranges;

        const auto* header = reinterpret_cast<const Elf64_Ehdr*> (bytes.data());
        const auto* sections = reinterpret_cast<const Elf64_Shdr*> (bytes.data() + header->e_shoff);

        for (int i = 0; i < header->e_shnum; ++i)
        {
            if (sections[i].sh_type != SHT_SYMTAB)
                continue;

            const auto* symbols = reinterpret_cast<const Elf64_Sym*> (bytes.data() + sections[i].sh_offset);
            const auto* names = bytes.data() + sections[sections[i].sh_link].sh_offset;

            for (size_t s = 0; s < sections[i].sh_size / sizeof (Elf64_Sym); ++s)
                for (const auto* caller : knownCallers)
                    if (std::strcmp (names + symbols[s].st_name, caller) == 0)
                        ranges.emplace_back (symbols[s].st_value, symbols[s].st_value + symbols[s].st_size);
        }

        return ranges;
    }

    thread_local int realtimeDepth = 0;
    std::atomic<long> callsLetThrough { 0 };
    thread_local bool checking = false;

    bool isInKnownFunction (void* pc)
    {
        char modulePath[4096] {};
        void* offset = nullptr;

        if (__sanitizer_get_module_and_offset_for_pc (pc, modulePath, sizeof (modulePath), &offset) == 0)
            return false;

        static std::map<std::string, Ranges> rangesByModule;
        auto found = rangesByModule.find (modulePath);

        // Reading a module's symbols allocates: done once per module.
        if (found == rangesByModule.end())
            found = rangesByModule.emplace (modulePath, findKnownCallers (modulePath)).first;

        const auto address = reinterpret_cast<std::uintptr_t> (offset) - 1; // the call instruction

        for (const auto& [start, end] : found->second)
            if (address >= start && address < end)
                return true;

        return false;
    }

    // Whether the calling thread is marked real-time and a known function is
    // on its stack. The stack walk and the symbol lookups run unmarked.
    bool isCalledFromKnownFunction()
    {
        if (realtimeDepth == 0 || checking)
            return false;

        checking = true;
        __rtsan_off();

        std::array<void*, 64> frames {};
        const auto numFrames = backtrace (frames.data(), (int) frames.size());
        bool known = false;

        for (int i = 1; i < numFrames && ! known; ++i)
            known = isInKnownFunction (frames[(size_t) i]);

        __rtsan_on();
        checking = false;
        return known;
    }

    // The mutexes taken on a real-time thread by a call let through, or by a
    // try-lock (which never waits, and which the sanitizer does not check):
    // their unlock, which never waits either, is let through too. (It is often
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

    // backtrace() loads the unwinder on its first call: done at start-up.
    const int backtraceLoaded = []
    {
        std::array<void*, 4> frames {};
        return backtrace (frames.data(), (int) frames.size());
    }();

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

long ScopedRealtimeContext::getNumCallsLetThrough() noexcept
{
    return callsLetThrough;
}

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

extern "C" int pthread_mutex_lock (pthread_mutex_t* mutex) noexcept
{
    if (! isCalledFromKnownFunction())
        return ___interceptor_pthread_mutex_lock (mutex);

    rememberHeld (mutex);
    ++callsLetThrough;
    return unchecked ([mutex] { return ___interceptor_pthread_mutex_lock (mutex); });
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
