#pragma once

#include <vector>

/** A gain that moves between 0 and 1 along a raised cosine (half a Hann
    window), one step per sample, for switching between two signals without
    a click: the curve starts and ends with zero slope, so neither signal is
    cut. A change of direction on the way turns back from where the gain is.
*/
class Crossfade final
{
public:
    /** Sets the time a whole move takes (at least one sample) and settles
        the gain at 1 or 0. Allocates; never call it from the audio thread.
    */
    void prepare (double sampleRate, double seconds, bool startAtOne);

    /** Settles the gain at 1 or 0 at once. */
    void reset (bool atOne) noexcept;

    /** The direction the gain moves in from the next sample on. */
    void setTarget (bool towardsOne) noexcept { rising = towardsOne; }

    bool isRising() const noexcept { return rising; }

    /** True while the gain is on its way (or has yet to turn back). */
    bool isMoving() const noexcept { return rising ? position < length : position > 0; }

    /** True when the gain rests at exactly 1 (or 0) and is not about to leave it. */
    bool isAtOne() const noexcept { return rising && position == length; }
    bool isAtZero() const noexcept { return ! rising && position == 0; }

    /** Writes the gains of the next samples, one step along the curve each;
        the move's last sample gets exactly 1 (or 0).
    */
    void advance (float* gains, int numSamples) noexcept;

    /** Samples a whole move takes. */
    int getLength() const noexcept { return length; }

    /** The gain after `step` steps from 0 of a move of `length` samples, for
        tests and measurements.
    */
    static float gainAt (int step, int length) noexcept;

private:
    std::vector<float> curve; // length + 1 gains, from exactly 0 to exactly 1
    int length = 1;
    int position = 0;
    bool rising = false;
};
