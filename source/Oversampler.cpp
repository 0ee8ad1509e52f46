#include "Oversampler.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>
#include <cstring>

void Oversampler::HalfBand::design (float normalisedTransitionWidth, float stopbandDecibels)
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

void Oversampler::History::prepare (int historyLength, int maximumBlockSize)
{
    length = historyLength;
    samples.assign ((size_t) (historyLength + juce::jmax (1, maximumBlockSize)), 0.0f);
}

void Oversampler::History::reset() noexcept
{
    std::fill (samples.begin(), samples.end(), 0.0f);
}

void Oversampler::History::keepLast (int blockLength) noexcept
{
    std::memmove (samples.data(), samples.data() + blockLength, sizeof (float) * (size_t) length);
}

void Oversampler::History::copyHistoryFrom (const History& other) noexcept
{
    jassert (length == other.length);
    std::copy (other.samples.begin(), other.samples.begin() + length, samples.begin());
}

bool Oversampler::History::sameAs (const History& other) const noexcept
{
    // Only the history counts: the block part is overwritten before it is read.
    return length == other.length && std::memcmp (samples.data(), other.samples.data(), sizeof (float) * (size_t) length) == 0;
}

bool Oversampler::channelsInSameState() const noexcept
{
    for (const auto& stage : stages)
        if (! (stage.upHistory[0].sameAs (stage.upHistory[1]) && stage.downEvenHistory[0].sameAs (stage.downEvenHistory[1])
               && stage.downOddHistory[0].sameAs (stage.downOddHistory[1])))
            return false;

    return alignmentDelay[0].sameAs (alignmentDelay[1]);
}

void Oversampler::copyLeftStateToRight() noexcept
{
    for (auto& stage : stages)
    {
        stage.upHistory[1].copyHistoryFrom (stage.upHistory[0]);
        stage.downEvenHistory[1].copyHistoryFrom (stage.downEvenHistory[0]);
        stage.downOddHistory[1].copyHistoryFrom (stage.downOddHistory[0]);
    }

    alignmentDelay[1].copyHistoryFrom (alignmentDelay[0]);
}

size_t Oversampler::getChannelStateSize() const noexcept
{
    auto size = (size_t) alignmentDelay[0].length;

    for (const auto& stage : stages)
        size += (size_t) (stage.upHistory[0].length + stage.downEvenHistory[0].length + stage.downOddHistory[0].length);

    return size;
}

void Oversampler::copyChannelState (int channel, float* destination) const noexcept
{
    const auto copyHistory = [&destination] (const History& history)
    {
        destination = std::copy (history.samples.begin(), history.samples.begin() + history.length, destination);
    };

    for (const auto& stage : stages)
    {
        copyHistory (stage.upHistory[channel]);
        copyHistory (stage.downEvenHistory[channel]);
        copyHistory (stage.downOddHistory[channel]);
    }

    copyHistory (alignmentDelay[channel]);
}

void Oversampler::setChannelState (int channel, const float* source) noexcept
{
    const auto setHistory = [&source] (History& history)
    {
        std::copy (source, source + history.length, history.samples.begin());
        source += history.length;
    };

    for (auto& stage : stages)
    {
        setHistory (stage.upHistory[channel]);
        setHistory (stage.downEvenHistory[channel]);
        setHistory (stage.downOddHistory[channel]);
    }

    setHistory (alignmentDelay[channel]);
}

void Oversampler::sideSums (const HalfBand& filter, const float* windows, float* output, int numSamples) noexcept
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

void Oversampler::prepare (int factor, int numChannels, int maximumBlockSize)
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

void Oversampler::reset() noexcept
{
    for (auto& stage : stages)
        for (int channel = 0; channel < 2; ++channel)
            for (auto* history : { &stage.upHistory[channel], &stage.downEvenHistory[channel], &stage.downOddHistory[channel] })
                history->reset();

    for (auto& delay : alignmentDelay)
        delay.reset();
}

float* Oversampler::up (int channel, const float* input, int numSamples) noexcept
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

void Oversampler::down (int channel, float* output, int numSamples) noexcept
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
