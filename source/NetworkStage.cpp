#include "NetworkStage.h"

#include <algorithm>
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
}

void NetworkStage::reset() noexcept
{
    oversampler.reset();
    unprocessedDelay.reset();

    inputCoupling.reset();
    interstageCoupling.reset();
    outputCoupling.reset();
    frontEndCondition = -1.0f;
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

        // Same input, and every filter and network of the right channel in
        // the same state as the left one's: the right channel would come out
        // exactly as the left one, so the left one's result and state serve
        // both.
        const auto runOnce = numChannels == 2 && networksShareWeights
                             && std::memcmp (piece.getChannelPointer (0), piece.getChannelPointer (1), sizeof (float) * (size_t) length) == 0
                             && channelsInSameState (left, right);
        const auto channelsToRun = runOnce ? 1 : numChannels;

        const auto fromCondition = frontEndCondition < 0.0f ? condition : frontEndCondition;

        for (int channel = 0; channel < channelsToRun; ++channel)
            processFrontEnd (piece.getChannelPointer ((size_t) channel), length, channel, fromCondition, condition);

        frontEndCondition = condition;

        const auto oversampledLength = length * oversamplingFactor;
        auto* leftSamples = oversampler.up (0, piece.getChannelPointer (0), length);

        if (channelsToRun == 2 && networksShareWeights)
        {
            // One pass over the shared weights serves both channels.
            auto* rightSamples = oversampler.up (1, piece.getChannelPointer (1), length);
            left.process_together (right, leftSamples, leftSamples, rightSamples, rightSamples, condition, oversampledLength);
        }
        else
        {
            left.process (leftSamples, leftSamples, condition, oversampledLength);

            if (channelsToRun == 2)
            {
                auto* rightSamples = oversampler.up (1, piece.getChannelPointer (1), length);
                right.process (rightSamples, rightSamples, condition, oversampledLength);
            }
        }

        for (int channel = 0; channel < channelsToRun; ++channel)
        {
            oversampler.down (channel, piece.getChannelPointer ((size_t) channel), length);
            outputCoupling.process (piece.getChannelPointer ((size_t) channel), length, channel);
        }

        if (runOnce)
        {
            std::memcpy (piece.getChannelPointer (1), piece.getChannelPointer (0), sizeof (float) * (size_t) length);
            copyLeftStateToRight (left, right);
            ++blocksRunOnce;
        }
    }
}

//==============================================================================
void NetworkStage::Oversampler::HalfBand::design (float normalisedTransitionWidth, float stopbandDecibels)
{
    const auto coefficients = juce::dsp::FilterDesign<float>::designFIRLowpassHalfBandEquirippleMethod (normalisedTransitionWidth, stopbandDecibels);
    const auto* taps = coefficients->getRawCoefficients();
    halfOrder = (int) coefficients->getFilterOrder() / 2;

    // A half-band's taps are zero at even offsets from the centre, which
    // these designs put at an odd index.
    jassert (halfOrder % 2 == 1);
    sideTaps.clear();

    for (int m = 0; 2 * m < halfOrder; ++m)
        sideTaps.push_back (taps[2 * m]);

    centreTap = taps[halfOrder];
}

void NetworkStage::Oversampler::History::prepare (int historyLength, int maximumBlockSize)
{
    length = historyLength;
    samples.assign ((size_t) (historyLength + juce::jmax (1, maximumBlockSize)), 0.0f);
}

void NetworkStage::Oversampler::History::reset() noexcept
{
    std::fill (samples.begin(), samples.end(), 0.0f);
}

void NetworkStage::Oversampler::History::keepLast (int blockLength) noexcept
{
    std::memmove (samples.data(), samples.data() + blockLength, sizeof (float) * (size_t) length);
}

void NetworkStage::Oversampler::History::copyHistoryFrom (const History& other) noexcept
{
    jassert (length == other.length);
    std::copy (other.samples.begin(), other.samples.begin() + length, samples.begin());
}

bool NetworkStage::Oversampler::History::sameAs (const History& other) const noexcept
{
    // Only the history counts: the block part is overwritten before it is read.
    return length == other.length && std::memcmp (samples.data(), other.samples.data(), sizeof (float) * (size_t) length) == 0;
}

bool NetworkStage::Oversampler::channelsInSameState() const noexcept
{
    for (const auto& stage : stages)
        if (! (stage.upHistory[0].sameAs (stage.upHistory[1]) && stage.downEvenHistory[0].sameAs (stage.downEvenHistory[1])
               && stage.downOddHistory[0].sameAs (stage.downOddHistory[1])))
            return false;

    return alignmentDelay[0].sameAs (alignmentDelay[1]);
}

void NetworkStage::Oversampler::copyLeftStateToRight() noexcept
{
    for (auto& stage : stages)
    {
        stage.upHistory[1].copyHistoryFrom (stage.upHistory[0]);
        stage.downEvenHistory[1].copyHistoryFrom (stage.downEvenHistory[0]);
        stage.downOddHistory[1].copyHistoryFrom (stage.downOddHistory[0]);
    }

    alignmentDelay[1].copyHistoryFrom (alignmentDelay[0]);
}

void NetworkStage::Oversampler::sideSums (const HalfBand& filter, const float* windows, float* output, int numSamples) noexcept
{
    // Output i is the sum over the side taps m of tap m times the pair of
    // samples it weighs, newer[i - m] and windows[i + m] (symmetric taps: one
    // multiply per pair). Every output adds its terms in the same order, tap
    // by tap, so the result does not depend on where blocks begin. The
    // outputs go in runs short enough for their sums to stay in registers
    // through all the taps (a loop the compiler vectorises), so each tap
    // costs two loads per vector of outputs rather than four memory moves.
    const auto* taps = filter.sideTaps.data();
    const auto numTaps = (int) filter.sideTaps.size();
    const auto* newer = windows + filter.halfOrder;

    const auto sumRun = [&] (auto runLength, int first)
    {
        constexpr int length = decltype (runLength)::value;
        float sums[(size_t) length] {};

        for (int m = 0; m < numTaps; ++m)
        {
            const auto tap = taps[m];
            const auto* newerPairs = newer - m + first;
            const auto* olderPairs = windows + m + first;

            for (int i = 0; i < length; ++i)
                sums[i] += tap * (newerPairs[i] + olderPairs[i]);
        }

        std::copy (sums, sums + length, output + first);
    };

    constexpr int run = 32;
    int first = 0;

    for (; first + run <= numSamples; first += run)
        sumRun (std::integral_constant<int, run>(), first);

    for (; first < numSamples; ++first)
        sumRun (std::integral_constant<int, 1>(), first);
}

void NetworkStage::Oversampler::prepare (int factor, int numChannels, int maximumBlockSize)
{
    const auto numStages = factor > 1 ? (int) std::lround (std::log2 (factor)) : 0;
    stages.assign ((size_t) numStages, {});

    // Per stage, JUCE's maximum-quality designs: the first stage, nearest the
    // audio band, narrowest; later ones, whose bands the first one has
    // already cleared, wider and a little less deep.
    int delayAtTopRate = 0;

    for (int n = 0; n < numStages; ++n)
    {
        auto& stage = stages[(size_t) n];
        const auto widthScale = n == 0 ? 0.5f : 1.0f;
        stage.upFilter.design (0.10f * widthScale, -90.0f + 10.0f * (float) n);
        stage.downFilter.design (0.12f * widthScale, -75.0f + 10.0f * (float) n);

        // Stage n's up filter takes blocks of up to maximumBlockSize << n
        // samples, and so does each phase of its down filter.
        const auto stageBlockSize = juce::jmax (1, maximumBlockSize) << n;

        for (int channel = 0; channel < 2; ++channel)
        {
            stage.upHistory[channel].prepare (stage.upFilter.halfOrder, stageBlockSize);
            stage.downEvenHistory[channel].prepare (stage.downFilter.halfOrder, stageBlockSize);
            stage.downOddHistory[channel].prepare ((stage.downFilter.halfOrder + 1) / 2, stageBlockSize);
        }

        // Each filter delays by its half order at this stage's output rate.
        const auto samplesPerStageSample = factor >> (n + 1);
        delayAtTopRate += (stage.upFilter.halfOrder + stage.downFilter.halfOrder) * samplesPerStageSample;
    }

    const auto alignment = (factor - delayAtTopRate % factor) % factor;
    latencySamples = (delayAtTopRate + alignment) / factor;

    const auto capacity = (size_t) (juce::jmax (1, maximumBlockSize) * factor);

    for (auto& delay : alignmentDelay)
        delay.prepare (alignment, (int) capacity);

    for (int channel = 0; channel < 2; ++channel)
        buffers[channel].assign (channel < numChannels ? capacity : 0, 0.0f);

    scratch.assign (numStages > 1 ? capacity : 0, 0.0f);
    evenPhase.assign (numStages > 0 ? capacity / 2 : 0, 0.0f);
}

void NetworkStage::Oversampler::reset() noexcept
{
    for (auto& stage : stages)
        for (int channel = 0; channel < 2; ++channel)
            for (auto* history : { &stage.upHistory[channel], &stage.downEvenHistory[channel], &stage.downOddHistory[channel] })
                history->reset();

    for (auto& delay : alignmentDelay)
        delay.reset();
}

float* NetworkStage::Oversampler::up (int channel, const float* input, int numSamples) noexcept
{
    auto* result = buffers[channel].data();
    const auto numStages = (int) stages.size();

    if (numStages == 0)
    {
        std::copy (input, input + numSamples, result);
        return result;
    }

    // Ping-pong between the scratch and the result so that the last stage
    // writes the result.
    const auto* source = input;
    auto length = numSamples;

    for (int n = 0; n < numStages; ++n)
    {
        auto& stage = stages[(size_t) n];
        auto& history = stage.upHistory[channel];
        auto* target = (numStages - 1 - n) % 2 == 0 ? result : scratch.data();
        const auto& filter = stage.upFilter;

        // Zero-stuffing doubles the rate and halves the level: gain 2. The
        // odd phase of a half-band is its centre tap alone.
        auto* windows = history.samples.data();
        auto* block = history.blockStart();

        for (int i = 0; i < length; ++i)
            block[i] = 2.0f * source[i];

        sideSums (filter, windows, evenPhase.data(), length);
        const auto* centre = windows + (filter.halfOrder + 1) / 2;

        for (int i = 0; i < length; ++i)
        {
            target[2 * i] = evenPhase[(size_t) i];
            target[2 * i + 1] = filter.centreTap * centre[i];
        }

        history.keepLast (length);
        source = target;
        length *= 2;
    }

    auto& delay = alignmentDelay[channel];

    if (delay.length > 0)
    {
        std::copy (result, result + length, delay.blockStart());
        std::copy (delay.samples.data(), delay.samples.data() + length, result);
        delay.keepLast (length);
    }

    return result;
}

void NetworkStage::Oversampler::down (int channel, float* output, int numSamples) noexcept
{
    auto* samples = buffers[channel].data();
    auto length = numSamples << stages.size();

    if (stages.empty())
    {
        std::copy (samples, samples + numSamples, output);
        return;
    }

    // In place, from the highest rate down: output i reads inputs 2i and 2i + 1.
    for (auto n = (int) stages.size() - 1; n >= 0; --n)
    {
        auto& stage = stages[(size_t) n];
        auto& even = stage.downEvenHistory[channel];
        auto& odd = stage.downOddHistory[channel];
        const auto& filter = stage.downFilter;
        auto* target = n == 0 ? output : samples;
        length /= 2;

        auto* evenBlock = even.blockStart();
        auto* oddBlock = odd.blockStart();

        for (int i = 0; i < length; ++i)
        {
            evenBlock[i] = samples[2 * i];
            oddBlock[i] = samples[2 * i + 1];
        }

        sideSums (filter, even.samples.data(), target, length);
        const auto* centre = odd.samples.data();

        for (int i = 0; i < length; ++i)
            target[i] += filter.centreTap * centre[i];

        even.keepLast (length);
        odd.keepLast (length);
    }
}
