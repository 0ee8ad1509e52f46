/*
 * Hands each fuzzer input to the model loading check and aborts with its message when one comes
 * back, so that libFuzzer records a crash.
 */
#include "FuzzTargets.h"

#include <cstdio>
#include <cstdlib>

// libFuzzer calls this.
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto problem = FuzzTargets::loadModelDocument (data, size);

    if (! problem.empty())
    {
        std::fprintf (stderr, "model loader: %s\n", problem.c_str());
        std::abort();
    }

    return 0;
}
