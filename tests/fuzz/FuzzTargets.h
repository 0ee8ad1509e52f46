#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

/** The entry points that are fuzzed, shared by the libFuzzer harnesses and by
    the unit test that replays every kept input. Each takes arbitrary bytes
    and returns an empty string, or a description of a result the plug-in
    must never give (the harnesses turn that into a crash report).
*/
namespace FuzzTargets
{
    /** Parses the bytes as a model document and loads it into a network. A
        network that loads is then run with its inputs at their limits
        (samples of +-1000, conditioning 0 and 1): every output must be finite
        and within the bound the loader promises.
    */
    std::string loadModelDocument (const uint8_t* data, size_t size);

    /** Hands the bytes to a fresh processor as a saved state, saves its state
        again and restores that in a second processor (the parameters must come
        back the same). If the state was read, it then prepares the processor
        at a sample rate, block size and channel count picked from the input's
        length and plays a signal with huge and non-finite samples through it:
        with the effect on every output sample must be finite, switched off
        the signal must pass bit for bit.
    */
    std::string restoreStateAndPlay (const uint8_t* data, size_t size);
} // namespace FuzzTargets
