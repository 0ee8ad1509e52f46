#include "NetworkStage.h"

#include <atomic>
#include <cmath>
#include <cstring>

namespace
{
    std::atomic<bool> adaptsToTheHostRate { true };

    // Twice the training rate: measured against four times, the aliasing of
    // steady tones stays below the circuit's own and the accuracy holds, at
    // half the network steps.
    constexpr int defaultInternalRateMultiple = 2;
    std::atomic<int> internalRateMultiple { defaultInternalRateMultiple };
} // namespace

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

    // Polyphase IIR half-bands: a delay of a few samples, where linear-phase
    // filters of the same flatness would add a millisecond or more. The
    // fractional part of that delay is made up to a whole sample, so that
    // hosts can compensate it exactly.
    const auto numStages = (size_t) std::log2 (oversamplingFactor);
    oversampling = std::make_unique<juce::dsp::Oversampling<float>> ((size_t) preparedChannels,
                                                                     numStages,
                                                                     juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR,
                                                                     true,
                                                                     true);
    oversampling->initProcessing ((size_t) maximumBlock);
    latencySamples = (int) std::lround (oversampling->getLatencyInSamples());

    inputCoupling.prepare (inputCouplingSeconds, sampleRate);
    interstageCoupling.prepare (interstageCouplingSeconds, sampleRate);
    outputCoupling.prepare (outputCouplingSeconds, sampleRate);

    stateDelay = adapts ? (float) (sampleRate * oversamplingFactor / trainingRate) : 1.0f;
    left.set_state_delay (stateDelay);
    right.set_state_delay (stateDelay);
    networksShareWeights = left.has_same_weights_as (right);
    blocksRunOnce = 0;
}

void NetworkStage::reset() noexcept
{
    if (oversampling != nullptr)
        oversampling->reset();

    inputCoupling.reset();
    interstageCoupling.reset();
    outputCoupling.reset();
    frontEndCondition = -1.0f;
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

void NetworkStage::process (juce::AudioBuffer<float>& buffer, float condition, RT_LSTM& left, RT_LSTM& right) noexcept
{
    const auto numChannels = juce::jmin (buffer.getNumChannels(), preparedChannels);
    const auto numSamples = buffer.getNumSamples();

    if (oversampling == nullptr || numChannels == 0)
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

        const auto fromCondition = frontEndCondition < 0.0f ? condition : frontEndCondition;

        for (int channel = 0; channel < numChannels; ++channel)
            processFrontEnd (piece.getChannelPointer ((size_t) channel), length, channel, fromCondition, condition);

        frontEndCondition = condition;

        auto oversampled = oversampling->processSamplesUp (piece);
        const auto oversampledLength = (int) oversampled.getNumSamples();
        auto* leftSamples = oversampled.getChannelPointer (0);
        auto* rightSamples = numChannels > 1 ? oversampled.getChannelPointer (1) : nullptr;

        // Same weights, same state, same input: the right network would
        // compute exactly what the left one does.
        const auto runOnce = rightSamples != nullptr && networksShareWeights
                             && std::memcmp (leftSamples, rightSamples, sizeof (float) * (size_t) oversampledLength) == 0
                             && left.has_same_state_as (right);

        if (runOnce)
        {
            left.process (leftSamples, leftSamples, condition, oversampledLength);
            std::memcpy (rightSamples, leftSamples, sizeof (float) * (size_t) oversampledLength);
            right.copy_state_from (left);
            ++blocksRunOnce;
        }
        else if (rightSamples != nullptr && networksShareWeights)
        {
            // One pass over the shared weights serves both channels.
            left.process_together (right, leftSamples, leftSamples, rightSamples, rightSamples, condition, oversampledLength);
        }
        else
        {
            left.process (leftSamples, leftSamples, condition, oversampledLength);

            if (rightSamples != nullptr)
                right.process (rightSamples, rightSamples, condition, oversampledLength);
        }

        oversampling->processSamplesDown (piece);

        for (int channel = 0; channel < numChannels; ++channel)
            outputCoupling.process (piece.getChannelPointer ((size_t) channel), length, channel);
    }
}
