// The real-time context, and the reports let through on purpose.
//
// RealtimeSanitizer 19 stops at its first report and reads no suppressions.
// So the lock calls below stand in for its own interceptors (this program's
// definitions take the place of the runtime's weak ones, for the bundles it
// loads too) and let a call through, unreported, only when it comes from one
// of the functions listed; every other call goes to the sanitizer's check.

#include "RealtimeContext.h"

#include <dlfcn.h>
#include <elf.h>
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
    // The functions (mangled names) whose lock calls are let through. Each one
    // is explained where it is listed.
    const char* const knownCallers[] = {
        // juce::AudioProcessorParameter::sendValueChangedMessageToListeners:
        // setValueNotifyingHost calls the parameter's listeners under the
        // parameter's own lock (a CriticalSection). Both wrappers call it on
        // the audio thread for every parameter change the host sends, and the
        // plug-in needs it there: its value tree takes the new value from that
        // notification. Another thread holds the lock only while it adds or
        // removes a listener of that parameter (an editor opens or closes) or
        // changes that same parameter at the same moment.
        "_ZN4juce23AudioProcessorParameter34sendValueChangedMessageToListenersEf",
        // juce::AudioProcessorValueTreeState::ParameterAdapter::parameterValueChanged:
        // the first of those listeners, the value tree's adapter of the
        // parameter, stores the new value (the plug-in reads it there) and
        // calls the value tree's own listeners of the parameter under another
        // lock. The plug-in adds none, so that lock too is held elsewhere only
        // while the same parameter changes on another thread, for a call over
        // an empty list.
        "_ZN4juce28AudioProcessorValueTreeState16ParameterAdapter21parameterValueChangedEif",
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

    bool isKnownCaller (void* returnAddress)
    {
        if (realtimeDepth == 0 || checking)
            return false;

        // Reading a module's symbols allocates: done unmarked, once per module.
        checking = true;
        __rtsan_off();

        char modulePath[4096] {};
        void* offset = nullptr;
        bool known = false;

        if (__sanitizer_get_module_and_offset_for_pc (returnAddress, modulePath, sizeof (modulePath), &offset) != 0)
        {
            static std::map<std::string, Ranges> rangesByModule;
            auto found = rangesByModule.find (modulePath);

            if (found == rangesByModule.end())
                found = rangesByModule.emplace (modulePath, findKnownCallers (modulePath)).first;

            const auto address = reinterpret_cast<std::uintptr_t> (offset) - 1; // the call instruction

            for (const auto& [start, end] : found->second)
                known = known || (address >= start && address < end);
        }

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
    if (! isKnownCaller (__builtin_return_address (0)))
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
