#include "FuzzTargets.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstdlib>

// libFuzzer calls these.
extern "C" int LLVMFuzzerInitialize (int*, char***);
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // The parameters and their host notifications need JUCE's message
    // manager for the whole run. It is never shut down: at exit JUCE's own
    // statics may already be gone.
    static auto* initialiser = new juce::ScopedJuceInitialiser_GUI();
    juce::ignoreUnused (initialiser);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto problem = FuzzTargets::restoreStateAndPlay (data, size);

    if (! problem.empty())
    {
        std::fprintf (stderr, "saved state: %s\n", problem.c_str());
        std::abort();
    }

    return 0;
}
