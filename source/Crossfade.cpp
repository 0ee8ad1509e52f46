/*
 * Computes the gain curve once in prepare, so that advance only has to walk an index up or down a
 * table.
 */
#include "Crossfade.h"

#include <algorithm>
#include <cmath>

float Crossfade::gainAt (int step, int length) noexcept
{
    if (step <= 0)
        return 0.0f;

    if (step >= length)
        return 1.0f;

    constexpr double pi = 3.141592653589793238;
    return (float) (0.5 - 0.5 * std::cos (pi * step / length));
}

void Crossfade::prepare (double sampleRate, double seconds, bool startAtOne)
{
    length = std::max (1, (int) std::lround (sampleRate * seconds));
    curve.resize ((size_t) length + 1);

    for (int step = 0; step <= length; ++step)
        curve[(size_t) step] = gainAt (step, length);

    // Comes last, because a start at 1 takes the new length as its position.
    reset (startAtOne);
}

void Crossfade::reset (bool atOne) noexcept
{
    rising = atOne;
    position = atOne ? length : 0;
}

void Crossfade::advance (float* gains, int numSamples) noexcept
{
    // Before prepare there is no curve to read, so the gain jumps straight to its target.
    if (curve.empty())
    {
        std::fill (gains, gains + numSamples, rising ? 1.0f : 0.0f);
        return;
    }

    const auto step = rising ? 1 : -1;
    const auto end = rising ? length : 0;

    for (int i = 0; i < numSamples; ++i)
    {
        // Moves before it reads: a turn at position 100 gives entry 99 next, and a settled gain
        // repeats its end value.
        if (position != end)
            position += step;

        gains[i] = curve[(size_t) position];
    }
}
