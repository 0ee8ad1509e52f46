#pragma once

#include "Oversampler.h"
#include "RT_LSTM.h"

#include <juce_dsp/juce_dsp.h>

#include <cmath>
#include <vector>

/** Runs the two channels' networks so that they sound the same at every host
    sample rate.

    The network learned its time constants at 44.1 kHz, one step per sample.
    Here it runs at an internal rate of about twice that, whatever the
    host's rate: the block is oversampled by a power of two (x2 at 44.1 and
    48 kHz, x1 from 88.2 kHz, up to x16 at 8 kHz), which also keeps the
    network's own distortion from aliasing, and each network takes its
    recurrent state from internal rate / 44.1 kHz steps back, so that it
    behaves exactly as at the training rate.

    A stereo track fed the same signal on both sides (a mono guitar, most
    often) runs one channel for both: while the two channels' inputs and
    every filter's and network's state are identical, the right channel is
    given the left one's results and state, which are the same to the bit.

    The pedal's coupling capacitors run as exact fixed high-passes at the
    host rate, since the network holds their time constants (10 to 22 ms)
    badly. Ahead of it, the input coupling (15.9 Hz) and the interstage
    coupling (33.9 Hz) weighted by 1 - Sustain: the latter sits after the
    first clipper, which barely works at Sustain 0, while at Sustain 1 the
    network itself makes what the capacitor does to the clipped wave. After
    it, the output coupling (7.2 Hz): no offset under held notes or in
    silence. The network was trained between the same filters.
*/
class NetworkStage final
{
public:
    /** The rate the network was trained at. */
    static constexpr double trainingRate = 44100.0;

    /** Prepares for a host rate and block size: picks the oversampling
        factor, builds its filters and sets both networks' state delay (which
        clears their recurrent state). Allocates; never call it from the
        audio thread.
    */
    void prepare (double sampleRate, int maximumBlockSize, int numChannels, RT_LSTM& left, RT_LSTM& right);

    /** Brings both channels to where they rest on silence at this
        conditioning value, so that the first block starts there, with no
        transient: settles both networks on silence, runs a short silence
        through the stage, and the output coupling takes the networks' offset
        as settled. Call it after prepare() and reset(). Allocates; never call
        it from the audio thread.
    */
    void startAtRest (float condition, RT_LSTM& left, RT_LSTM& right);

    /** Clears the oversampling filters' and the coupling capacitors' state. */
    void reset() noexcept;

    /** Runs channel 0 through `left` and channels 1 and up through `right`,
        in place, with the given conditioning value. Blocks of any size are
        taken (longer ones than prepared for are run in pieces).
    */
    void process (juce::AudioBuffer<float>& buffer, float condition, RT_LSTM& left, RT_LSTM& right) noexcept;

    /** Keeps the block's input in a delay line as long as the stage's latency;
        with `replaceWithDelayed`, the block becomes what comes out of it: the
        audio untouched, as late as the processed audio would be. Call it for
        every block, processed or not, so that the line always holds the latest
        input: a switched-off or bypassed pedal then keeps the timing the host
        compensates for, and switching does not jump in time.
    */
    void delayUnprocessed (juce::AudioBuffer<float>& buffer, bool replaceWithDelayed) noexcept;

    /** The delay the stage adds, in host samples (a whole number). */
    int getLatencySamples() const noexcept { return latencySamples; }

    /** The oversampling factor in use: 1, 2, 4, 8 or 16. */
    int getOversamplingFactor() const noexcept { return oversamplingFactor; }

    /** The state delay the networks run with: internal rate / training rate. */
    float getStateDelay() const noexcept { return stateDelay; }

    /** For benchmarks and comparisons: with false, stages prepared from now on
        run one network step per host sample, with no oversampling and no
        state delay, the way the pedal ran before this stage existed.
    */
    static void setAdaptsToTheHostRate (bool shouldAdapt) noexcept;

    /** The internal rate the network runs at, as a multiple of the training
        rate: 2 unless a comparison asked for another with
        setInternalRateMultiple.
    */
    static int getInternalRateMultiple() noexcept;

    /** For comparisons: stages prepared from now on aim for this multiple of
        the training rate (1, 2 or 4; anything else is taken as the default 2).
    */
    static void setInternalRateMultiple (int multiple) noexcept;

    /** How many blocks (or pieces of longer blocks) since the last prepare
        ran one network for both channels: for tests and measurements.
    */
    int getBlocksRunOnce() const noexcept { return blocksRunOnce; }

    /** Whether a channel is at rest: its input has been digital silence long
        enough for its couplings, oversampling filters and network to settle
        to the bit, so that further silent blocks at the same Sustain are
        answered with the rest output without running them.
    */
    bool isChannelResting (int channel) const noexcept { return rest[channel & 1].resting; }

    /** How many channel blocks (or pieces of longer blocks) since the last
        prepare were answered at rest without running: for tests and
        measurements.
    */
    int getBlocksSkippedAtRest() const noexcept { return blocksSkippedAtRest; }

    /** For comparisons: with false, stages never skip a channel at rest and
        run every block (the default is true).
    */
    static void setSkipsChannelsAtRest (bool shouldSkip) noexcept;

    /** The input coupling's time constant: 100 nF into 100 kOhm. */
    static constexpr double inputCouplingSeconds = 100.0e-9 * 100.0e3;

    /** The interstage coupling's time constant: 47 nF into 100 kOhm. */
    static constexpr double interstageCouplingSeconds = 47.0e-9 * 100.0e3;

    /** The output coupling's time constant: 220 nF into 100 kOhm. */
    static constexpr double outputCouplingSeconds = 220.0e-9 * 100.0e3;

    /** The oversampling factor for a host sample rate: the smallest power of
        two (at most 16) that brings the rate to about getInternalRateMultiple()
        times the training rate.
    */
    static int chooseOversamplingFactor (double sampleRate) noexcept;

private:
    void settleNetworks (float condition, RT_LSTM& left, RT_LSTM& right) const noexcept;

    // First-order high-pass by the bilinear transform, state in double: at
    // 384 kHz the output coupling's pole lies 1.2e-4 from 1, too close for
    // float rounding.
    struct CouplingCapacitor
    {
        double pole = 0.0, gain = 1.0;
        double previousInput[2] {}, previousOutput[2] {};

        void prepare (double timeConstantSeconds, double sampleRate) noexcept;
        void reset() noexcept;
        bool channelsInSameState() const noexcept;
        void copyLeftStateToRight() noexcept;
        void process (float* samples, int numSamples, int channel) noexcept;

        double processSample (double x, int channel) noexcept
        {
            const auto y = pole * previousOutput[channel] + gain * (x - previousInput[channel]);
            previousInput[channel] = x;
            previousOutput[channel] = y;
            return y;
        }

        // Long silence decays the output towards the double denormals.
        void flushTinyOutput (int channel) noexcept
        {
            if (std::abs (previousOutput[channel]) < 1.0e-30)
                previousOutput[channel] = 0.0;
        }
    };

    bool channelsInSameState (const RT_LSTM& left, const RT_LSTM& right) const noexcept;
    void copyLeftStateToRight (const RT_LSTM& left, RT_LSTM& right) noexcept;
    void processFrontEnd (float* samples, int numSamples, int channel, float fromCondition, float toCondition) noexcept;

    // What a silent block did to a channel's state, and the channel's rest.
    struct RestCheck
    {
        std::vector<float> stateBefore, stateAfter, restOutput;
        double couplingsBefore[4] {}, couplingsAfter[4] {}; // the input and interstage couplings
        int restLength = 0;
        bool resting = false;
        float condition = 0.0f;
    };

    size_t getChannelStateSize() const noexcept;
    void copyChannelState (const RT_LSTM& network, int channel, float* destination, double* couplings) const noexcept;
    void setChannelState (RT_LSTM& network, int channel, const float* source, const double* couplings) noexcept;
    void settle (RT_LSTM& network, int channel, const float* output, int numSamples, float condition) noexcept;
    void runChannel (RT_LSTM& network, int channel, float* samples, int numSamples, float fromCondition, float toCondition) noexcept;

    // The input of the last latencySamples host samples and more, per channel.
    struct UnprocessedDelay
    {
        std::vector<float> history[2];
        int mask = 0;
        int writeIndex = 0;

        void prepare (int latency);
        void reset() noexcept;
    };

    Oversampler oversampler;
    UnprocessedDelay unprocessedDelay;
    CouplingCapacitor inputCoupling, interstageCoupling, outputCoupling;
    float frontEndCondition = -1.0f; // the Sustain the last block ended on; < 0: none yet
    int oversamplingFactor = 1;
    int maximumBlock = 0;
    int preparedChannels = 0;
    int latencySamples = 0;
    float stateDelay = 1.0f;
    bool networksShareWeights = false;
    int blocksRunOnce = 0;
    RestCheck rest[2];
    int blocksSkippedAtRest = 0;
};
