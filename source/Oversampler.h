#pragma once

#include <cstddef>
#include <vector>

/** Linear-phase oversampling by powers of two: a cascade of equiripple
    half-band low-passes (the same designs as JUCE's maximum-quality FIR
    oversampling), run polyphase so that each input sample costs one
    multiply per pair of symmetric taps, for up to two channels. A whole
    number of samples at the highest rate is added, where needed, to make
    the round trip's delay a whole number of host samples.
*/
class Oversampler final
{
public:
    /** Designs the filters and sizes every buffer: factor 1 (none), 2,
        4, 8 or 16. Allocates.
    */
    void prepare (int factor, int numChannels, int maximumBlockSize);

    /** Clears every filter's and delay's state. */
    void reset() noexcept;

    /** Upsamples numSamples samples of each channel into the internal
        buffer and returns its channel pointers' first sample, factor
        times as many samples.
    */
    float* up (int channel, const float* input, int numSamples) noexcept;

    /** Filters and decimates the internal buffer of a channel back to
        numSamples host samples.
    */
    void down (int channel, float* output, int numSamples) noexcept;

    /** The round trip's delay in host samples. */
    int getLatencySamples() const noexcept { return latencySamples; }

    /** Whether channel 1's filters hold the same state as channel 0's. */
    bool channelsInSameState() const noexcept;

    /** Gives channel 1's filters channel 0's state. */
    void copyLeftStateToRight() noexcept;

    /** How many values one channel's filter and delay state holds. */
    size_t getChannelStateSize() const noexcept;

    /** Copies one channel's filter and delay state, getChannelStateSize()
        values, to `destination`: two channels (or one channel at two times)
        whose copies are equal to the bit compute the same from now on.
    */
    void copyChannelState (int channel, float* destination) const noexcept;

    /** Puts back a channel's state written by copyChannelState. */
    void setChannelState (int channel, const float* source) noexcept;

private:
    struct HalfBand
    {
        std::vector<float> sideTaps; // the nonzero taps of one half, outermost first
        float centreTap = 0.0f;
        int halfOrder = 0; // (filter order) / 2: the centre's offset from the newest sample

        void design (float normalisedTransitionWidth, float stopbandDecibels);
    };

    // A channel's input to one filter: the last `length` samples of the
    // blocks before, then room for a block, so that a block's filter
    // windows are all contiguous.
    struct History
    {
        std::vector<float> samples;
        int length = 0;

        void prepare (int historyLength, int maximumBlockSize);
        void reset() noexcept;
        bool sameAs (const History& other) const noexcept;
        void copyHistoryFrom (const History& other) noexcept;
        float* blockStart() noexcept { return samples.data() + length; }
        void keepLast (int blockLength) noexcept; // after a block of blockLength samples
    };

    struct Stage
    {
        HalfBand upFilter, downFilter;
        History upHistory[2], downEvenHistory[2], downOddHistory[2];
    };

    // numSamples outputs of a half-band's even phase, one per window.
    static void sideSums (const HalfBand& filter, const float* windows, float* output, int numSamples) noexcept;

    std::vector<Stage> stages;
    std::vector<float> buffers[2], scratch, evenPhase;
    History alignmentDelay[2];
    int latencySamples = 0;
};
