#include "FuzzTargets.h"
#include "PluginProcessor.h"
#include "SavedState.h"

#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

namespace
{
    juce::AudioBuffer<float> testSignal (int channels, int numSamples)
    {
        juce::AudioBuffer<float> buffer (channels, numSamples);

        for (int channel = 0; channel < channels; ++channel)
            for (int i = 0; i < numSamples; ++i)
                buffer.setSample (channel, i, 0.5f * std::sin (0.01f * (float) (i * (channel + 1))));

        // What a broken source upstream can deliver.
        const float wild[] = { std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), 1.0e30f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -1.0e-40f, 1000.5f };

        for (int i = 0; i < numSamples; i += 5)
            buffer.setSample (i % channels, i, wild[(size_t) (i / 5) % std::size (wild)]);

        return buffer;
    }

    // Whether `output`, the block from `start` on, is the input stream (the
    // same `block` played over and over) as late as `latency`, bit for bit.
    bool isDelayedInput (const juce::AudioBuffer<float>& output, const juce::AudioBuffer<float>& block, int start, int latency)
    {
        const auto blockSize = block.getNumSamples();

        for (int channel = 0; channel < output.getNumChannels(); ++channel)
        {
            for (int i = 0; i < output.getNumSamples(); ++i)
            {
                const auto source = start + i - latency;
                const auto expected = source < 0 ? 0.0f : block.getSample (channel, source % blockSize);
                const auto actual = output.getSample (channel, i);

                if (std::memcmp (&expected, &actual, sizeof (float)) != 0)
                    return false;
            }
        }

        return true;
    }
} // namespace

std::string FuzzTargets::restoreStateAndPlay (const uint8_t* data, size_t size)
{
    VaskGrunProcessor processor;
    const auto sizeInBytes = (int) std::min (size, (size_t) INT_MAX);
    processor.setStateInformation (data, sizeInBytes);

    juce::MemoryBlock saved;
    processor.getStateInformation (saved);

    VaskGrunProcessor restored;
    restored.setStateInformation (saved.getData(), (int) saved.getSize());

    for (int i = 0; i < processor.getParameters().size(); ++i)
        if (processor.getParameters()[i]->getValue() != restored.getParameters()[i]->getValue())
            return "parameter " + std::to_string (i) + " changed in a save and restore";

    // A state that is not read leaves the defaults, which the seed corpus
    // already plays; preparing (the model load) is by far the slowest step.
    if (! SavedState::readParameters (data, (size_t) sizeInBytes, "VaskGrunState", "parameters"))
        return {};

    // The input picks the setting it is played at, so the corpus covers them all.
    constexpr std::array<double, 4> sampleRates { 8000.0, 44100.0, 96000.0, 384000.0 };
    constexpr std::array<int, 5> blockSizes { 1, 17, 64, 256, 512 };
    const auto sampleRate = sampleRates[size % sampleRates.size()];
    const auto blockSize = blockSizes[(size / sampleRates.size()) % blockSizes.size()];
    const auto channels = (size / 20) % 2 == 0 ? 2 : 1;

    const auto set = juce::AudioChannelSet::canonicalChannelSet (channels);
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);

    if (! processor.setBusesLayout (layout))
        return "the processor refused a " + std::to_string (channels) + "-channel layout";

    processor.prepareToPlay (sampleRate, blockSize);

    const auto effectOn = processor.parameterState.getRawParameterValue ("ONOFF")->load() != 0.0f;
    juce::MidiBuffer midi;

    for (int round = 0; round < 2; ++round)
    {
        const auto input = testSignal (channels, blockSize);
        auto buffer = input;
        processor.processBlock (buffer, midi);

        // Switched off, the audio passes untouched, as late as the latency
        // the host compensates for.
        if (! effectOn && ! isDelayedInput (buffer, input, round * blockSize, processor.getLatencySamples()))
            return "switched off, the signal did not pass unchanged";

        if (effectOn)
            for (int channel = 0; channel < channels; ++channel)
                for (int i = 0; i < blockSize; ++i)
                    if (! std::isfinite (buffer.getSample (channel, i)))
                        return "a non-finite output sample at " + std::to_string (sampleRate) + " Hz";
    }

    processor.releaseResources();
    return {};
}
