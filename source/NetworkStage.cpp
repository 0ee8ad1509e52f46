#include "NetworkStage.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>

namespace
{
    std::atomic<bool> adaptsToTheHostRate { true };

    // Twice the training rate: with linear-phase half-bands as accurate as
    // four times, at half the network steps; the network, fine-tuned to
    // alias less there, folds back at most a few dB more than the circuit.
    constexpr int defaultInternalRateMultiple = 2;
    std::atomic<int> internalRateMultiple { defaultInternalRateMultiple };

    std::atomic<bool> skipsChannelsAtRest { true };

    bool isDigitalSilence (const float* samples, int numSamples) noexcept
    {
        // On the bits: -0.0 is not silence here, since it can leave a sign in
        // the filters' state that +0.0 would not.
        uint32_t any = 0;

        for (int i = 0; i < numSamples; ++i)
        {
            uint32_t bits;
            std::memcpy (&bits, samples + i, sizeof (bits));
            any |= bits;
        }

        return any == 0;
    }

    // A coupling capacitor's state per channel, two doubles, in floats' room.
    constexpr size_t valuesPerCoupling = 2 * sizeof (double) / sizeof (float);

    template <typename Value>
    bool sameBits (const Value& a, const Value& b) noexcept
    {
        return std::memcmp (&a, &b, sizeof (Value)) == 0;
    }
} // namespace

void NetworkStage::setSkipsChannelsAtRest (bool shouldSkip) noexcept
{
    skipsChannelsAtRest = shouldSkip;
}

int NetworkStage::getInternalRateMultiple() noexcept
{
    return internalRateMultiple.load();
}

void NetworkStage::setInternalRateMultiple (int multiple) noexcept
{
    internalRateMultiple = (multiple == 1 || multiple == 2 || multiple == 4) ? multiple : defaultInternalRateMultiple;
}

void NetworkStage::setAdaptsToTheHostRate (bool shouldAdapt) noexcept
{
    adaptsToTheHostRate = shouldAdapt;
}

int NetworkStage::chooseOversamplingFactor (double sampleRate) noexcept
{
    // A little below the target counts, so that 44.1 kHz itself gets an
    // exact multiple.
    const auto targetRate = getInternalRateMultiple() * trainingRate * 0.99;
    int factor = 1;

    while (factor < 16 && sampleRate * factor < targetRate)
        factor *= 2;

    return factor;
}

void NetworkStage::prepare (double sampleRate, int maximumBlockSize, int numChannels, RT_LSTM& left, RT_LSTM& right)
{
    const auto adapts = adaptsToTheHostRate.load();
    oversamplingFactor = adapts ? chooseOversamplingFactor (sampleRate) : 1;
    maximumBlock = juce::jmax (1, maximumBlockSize);
    preparedChannels = juce::jlimit (1, 2, numChannels);

    // Linear-phase half-bands: about a millisecond of delay at 44.1 and
    // 48 kHz (reported, so hosts compensate it). Polyphase IIR half-bands
    // delay only a few samples, but their phase bends near the top of the
    // band, where the network's distortion lands: that doubled the
    // pre-emphasised error at full Sustain (tripled it at twice the rate).
    oversampler.prepare (oversamplingFactor, preparedChannels, maximumBlock);
    latencySamples = oversampler.getLatencySamples();
    unprocessedDelay.prepare (latencySamples);

    inputCoupling.prepare (inputCouplingSeconds, sampleRate);
    interstageCoupling.prepare (interstageCouplingSeconds, sampleRate);
    outputCoupling.prepare (outputCouplingSeconds, sampleRate);

    stateDelay = adapts ? (float) (sampleRate * oversamplingFactor / trainingRate) : 1.0f;
    left.set_state_delay (stateDelay);
    right.set_state_delay (stateDelay);
    networksShareWeights = left.has_same_weights_as (right);
    blocksRunOnce = 0;
    blocksSkippedAtRest = 0;

    for (auto& check : rest)
    {
        check.stateBefore.assign (getChannelStateSize(), 0.0f);
        check.stateAfter.assign (getChannelStateSize(), 0.0f);
        check.restOutput.assign ((size_t) maximumBlock, 0.0f);
        check.resting = false;
    }
}

void NetworkStage::startAtRest (float condition, RT_LSTM& left, RT_LSTM& right)
{
    settleNetworks (condition, left, right);

    // Long enough to fill every oversampling filter with the networks' rest
    // output at every factor.
    constexpr int settlingSamples = 256;
    juce::AudioBuffer<float> silence (preparedChannels, maximumBlock);

    for (int done = 0; done < settlingSamples; done += maximumBlock)
    {
        silence.clear();
        process (silence, condition, left, right);
    }

    // The output coupling has seen the networks' offset from the start.
    for (auto& previousOutput : outputCoupling.previousOutput)
        previousOutput = 0.0;

    blocksRunOnce = 0;
    blocksSkippedAtRest = 0;
}

void NetworkStage::settleNetworks (float condition, RT_LSTM& left, RT_LSTM& right) const noexcept
{
    // A freshly reset network is not at rest: from its zero state its output
    // swings for a few samples before settling, which would be heard as a
    // tick every time the host reactivates the plug-in. The networks run at
    // the internal rate, so settling takes as many more steps as the
    // oversampling gives.
    const auto settleSamples = 1024 * oversamplingFactor;
    constexpr int chunk = 256;
    std::array<float, chunk> silence {}, scratch {};

    for (int done = 0; done < settleSamples; done += chunk)
    {
        left.process (silence.data(), scratch.data(), condition, chunk);
        right.process (silence.data(), scratch.data(), condition, chunk);
    }
}

void NetworkStage::reset() noexcept
{
    oversampler.reset();
    unprocessedDelay.reset();

    inputCoupling.reset();
    interstageCoupling.reset();
    outputCoupling.reset();
    frontEndCondition = -1.0f;

    for (auto& check : rest)
        check.resting = false;
}

void NetworkStage::UnprocessedDelay::prepare (int latency)
{
    const auto size = juce::nextPowerOfTwo (latency + 1);
    mask = size - 1;

    for (auto& channel : history)
        channel.assign ((size_t) size, 0.0f);

    writeIndex = 0;
}

void NetworkStage::UnprocessedDelay::reset() noexcept
{
    for (auto& channel : history)
        std::fill (channel.begin(), channel.end(), 0.0f);

    writeIndex = 0;
}

void NetworkStage::delayUnprocessed (juce::AudioBuffer<float>& buffer, bool replaceWithDelayed) noexcept
{
    auto& line = unprocessedDelay;
    const auto numSamples = buffer.getNumSamples();
    const auto numChannels = juce::jmin (buffer.getNumChannels(), preparedChannels);

    if (line.mask == 0 || numSamples <= 0)
        return; // no latency (or not prepared): nothing to delay

    for (int channel = 0; channel < numChannels; ++channel)
    {
        auto* samples = buffer.getWritePointer (channel);
        auto* history = line.history[channel].data();

        for (int i = 0; i < numSamples; ++i)
        {
            const auto index = line.writeIndex + i;
            history[index & line.mask] = samples[i];

            if (replaceWithDelayed)
                samples[i] = history[(index - latencySamples) & line.mask];
        }
    }

    line.writeIndex = (line.writeIndex + numSamples) & line.mask;
}

bool NetworkStage::channelsInSameState (const RT_LSTM& left, const RT_LSTM& right) const noexcept
{
    for (const auto* coupling : { &inputCoupling, &interstageCoupling, &outputCoupling })
        if (! coupling->channelsInSameState())
            return false;

    return oversampler.channelsInSameState() && left.has_same_state_as (right);
}

void NetworkStage::copyLeftStateToRight (const RT_LSTM& left, RT_LSTM& right) noexcept
{
    for (auto* coupling : { &inputCoupling, &interstageCoupling, &outputCoupling })
        coupling->copyLeftStateToRight();

    oversampler.copyLeftStateToRight();
    right.copy_state_from (left);
}

bool NetworkStage::CouplingCapacitor::channelsInSameState() const noexcept
{
    return std::memcmp (&previousInput[0], &previousInput[1], sizeof (double)) == 0
           && std::memcmp (&previousOutput[0], &previousOutput[1], sizeof (double)) == 0;
}

void NetworkStage::CouplingCapacitor::copyLeftStateToRight() noexcept
{
    previousInput[1] = previousInput[0];
    previousOutput[1] = previousOutput[0];
}

void NetworkStage::CouplingCapacitor::prepare (double timeConstantSeconds, double sampleRate) noexcept
{
    const auto k = 2.0 * timeConstantSeconds * sampleRate;
    pole = (k - 1.0) / (k + 1.0);
    gain = k / (k + 1.0);
    reset();
}

void NetworkStage::CouplingCapacitor::reset() noexcept
{
    for (int channel = 0; channel < 2; ++channel)
        previousInput[channel] = previousOutput[channel] = 0.0;
}

void NetworkStage::CouplingCapacitor::process (float* samples, int numSamples, int channel) noexcept
{
    for (int i = 0; i < numSamples; ++i)
        samples[i] = (float) processSample ((double) samples[i], channel);

    flushTinyOutput (channel);
}

void NetworkStage::processFrontEnd (float* samples, int numSamples, int channel, float fromCondition, float toCondition) noexcept
{
    // The Sustain moves linearly across the block, as the networks' own
    // conditioning does.
    const auto step = (toCondition - fromCondition) / (float) numSamples;

    for (int i = 0; i < numSamples; ++i)
    {
        const auto sustain = (double) (i == numSamples - 1 ? toCondition : fromCondition + (float) (i + 1) * step);
        const auto coupled = inputCoupling.processSample ((double) samples[i], channel);
        const auto both = interstageCoupling.processSample (coupled, channel);
        samples[i] = (float) (both + sustain * (coupled - both));
    }

    inputCoupling.flushTinyOutput (channel);
    interstageCoupling.flushTinyOutput (channel);
}

size_t NetworkStage::getChannelStateSize() const noexcept
{
    return oversampler.getChannelStateSize() + (size_t) RT_LSTM::recurrentStateSize;
}

void NetworkStage::copyChannelState (const RT_LSTM& network, int channel, float* destination, double* couplings) const noexcept
{
    oversampler.copyChannelState (channel, destination);
    network.copy_recurrent_state (destination + oversampler.getChannelStateSize());

    for (const auto* coupling : { &inputCoupling, &interstageCoupling })
    {
        *couplings++ = coupling->previousInput[channel];
        *couplings++ = coupling->previousOutput[channel];
    }
}

void NetworkStage::setChannelState (RT_LSTM& network, int channel, const float* source, const double* couplings) noexcept
{
    oversampler.setChannelState (channel, source);
    network.set_recurrent_state (source + oversampler.getChannelStateSize());

    for (auto* coupling : { &inputCoupling, &interstageCoupling })
    {
        coupling->previousInput[channel] = *couplings++;
        coupling->previousOutput[channel] = *couplings++;
    }
}

void NetworkStage::settle (RT_LSTM& network, int channel, const float* output, int numSamples, float condition) noexcept
{
    // The network never comes to rest to the bit: in silence its state keeps
    // wandering in its last bits (a few 1e-7), without repeating. A silent
    // block after which no value of the network's and oversampling filters'
    // state has moved by more than that (and the couplings ahead, which
    // settle on exact zeros, not at all) puts that state back where the block
    // began: from there, every silent block of the same length is the same
    // block again, with the same output. The output coupling after them is
    // not part of it; it goes on filtering that output.
    constexpr float largestWander = 2.0e-6f;
    auto& check = rest[channel];
    copyChannelState (network, channel, check.stateAfter.data(), check.couplingsAfter);

    for (size_t i = 0; i < check.stateBefore.size(); ++i)
        if (! (std::abs (check.stateAfter[i] - check.stateBefore[i]) <= largestWander))
            return;

    if (std::memcmp (check.couplingsBefore, check.couplingsAfter, sizeof (check.couplingsBefore)) != 0)
        return;

    setChannelState (network, channel, check.stateBefore.data(), check.couplingsBefore);
    check.resting = true;
    check.condition = condition;
    check.restLength = numSamples;
    std::copy (output, output + numSamples, check.restOutput.begin());
}

void NetworkStage::runChannel (RT_LSTM& network, int channel, float* samples, int numSamples, float fromCondition, float toCondition) noexcept
{
    processFrontEnd (samples, numSamples, channel, fromCondition, toCondition);
    auto* oversampled = oversampler.up (channel, samples, numSamples);
    network.process (oversampled, oversampled, toCondition, numSamples * oversamplingFactor);
    oversampler.down (channel, samples, numSamples);
}

void NetworkStage::process (juce::AudioBuffer<float>& buffer, float condition, RT_LSTM& left, RT_LSTM& right) noexcept
{
    const auto numChannels = juce::jmin (buffer.getNumChannels(), preparedChannels);
    const auto numSamples = buffer.getNumSamples();

    if (preparedChannels == 0 || numChannels == 0)
        return;

    if (numSamples == 0)
    {
        // Nothing to run, but the networks still take over the new value.
        left.process (nullptr, nullptr, condition, 0);

        if (numChannels > 1)
            right.process (nullptr, nullptr, condition, 0);

        return;
    }

    juce::dsp::AudioBlock<float> whole (buffer);

    for (int start = 0; start < numSamples; start += maximumBlock)
    {
        const auto length = juce::jmin (maximumBlock, numSamples - start);
        auto piece = whole.getSubBlock ((size_t) start, (size_t) length).getSubsetChannelBlock (0, (size_t) numChannels);

        // A channel at rest, fed a silent block of its rest's length at the
        // Sustain it came to rest at, would run that very block again: its
        // rest output is the block's output, and its state stays.
        bool skip[2] {}, silent[2] {};
        RT_LSTM* networks[2] = { &left, &right };

        for (int channel = 0; channel < numChannels; ++channel)
        {
            auto& check = rest[channel];
            silent[channel] = isDigitalSilence (piece.getChannelPointer ((size_t) channel), length);
            skip[channel] = skipsChannelsAtRest.load() && check.resting && silent[channel] && check.restLength == length
                            && sameBits (check.condition, condition);
        }

        // Same input, and every filter and network of the right channel in
        // the same state as the left one's: the right channel would come out
        // exactly as the left one, so the left one's result and state serve
        // both.
        const auto runOnce = numChannels == 2 && ! skip[0] && ! skip[1] && networksShareWeights
                             && std::memcmp (piece.getChannelPointer (0), piece.getChannelPointer (1), sizeof (float) * (size_t) length) == 0
                             && channelsInSameState (left, right);
        const bool run[2] = { ! skip[0], numChannels == 2 && ! skip[1] && ! runOnce };

        const auto fromCondition = frontEndCondition < 0.0f ? condition : frontEndCondition;
        bool settling[2] {};

        for (int channel = 0; channel < numChannels; ++channel)
        {
            // Only silence with nothing ramping settles.
            settling[channel] = run[channel] && silent[channel] && sameBits (fromCondition, condition)
                                && sameBits (networks[channel]->get_last_condition(), condition);

            if (run[channel])
                rest[channel].resting = false;

            if (settling[channel])
                copyChannelState (*networks[channel], channel, rest[channel].stateBefore.data(), rest[channel].couplingsBefore);
        }

        if (run[0] && run[1] && networksShareWeights)
        {
            // One pass over the shared weights serves both channels.
            for (int channel = 0; channel < 2; ++channel)
                processFrontEnd (piece.getChannelPointer ((size_t) channel), length, channel, fromCondition, condition);

            const auto oversampledLength = length * oversamplingFactor;
            auto* leftSamples = oversampler.up (0, piece.getChannelPointer (0), length);
            auto* rightSamples = oversampler.up (1, piece.getChannelPointer (1), length);
            left.process_together (right, leftSamples, leftSamples, rightSamples, rightSamples, condition, oversampledLength);

            for (int channel = 0; channel < 2; ++channel)
                oversampler.down (channel, piece.getChannelPointer ((size_t) channel), length);
        }
        else
        {
            for (int channel = 0; channel < numChannels; ++channel)
                if (run[channel])
                    runChannel (*networks[channel], channel, piece.getChannelPointer ((size_t) channel), length, fromCondition, condition);
        }

        frontEndCondition = condition;

        for (int channel = 0; channel < numChannels; ++channel)
        {
            auto* samples = piece.getChannelPointer ((size_t) channel);

            if (skip[channel])
            {
                std::copy (rest[channel].restOutput.begin(), rest[channel].restOutput.begin() + length, samples);
                ++blocksSkippedAtRest;
            }
            else if (settling[channel])
            {
                settle (*networks[channel], channel, samples, length, condition);
            }

            if (run[channel] || skip[channel])
                outputCoupling.process (samples, length, channel);
        }

        if (runOnce)
        {
            std::memcpy (piece.getChannelPointer (1), piece.getChannelPointer (0), sizeof (float) * (size_t) length);
            copyLeftStateToRight (left, right);
            rest[1].resting = rest[0].resting;
            rest[1].condition = rest[0].condition;
            rest[1].restLength = rest[0].restLength;
            std::copy (rest[0].restOutput.begin(), rest[0].restOutput.begin() + rest[0].restLength, rest[1].restOutput.begin());
            ++blocksRunOnce;
        }
    }
}
