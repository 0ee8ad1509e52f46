// What one block of audio costs: the network alone, and the whole processor.
// Reported per sample and channel, and as the real-time factor at 48 kHz.

#include "BinaryData.h"
#include "PluginProcessor.h"
#include "RT_LSTM.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace
{
    constexpr int blockSize = 512;
    constexpr double sampleRate = 48000.0;

    // One second of a decaying low E, cycled through block by block.
    const std::vector<float>& guitarLike()
    {
        static const auto signal = []
        {
            std::vector<float> samples ((size_t) sampleRate - (size_t) sampleRate % blockSize);
            for (size_t i = 0; i < samples.size(); ++i)
            {
                const auto t = (float) i / (float) sampleRate;
                samples[i] = 0.4f * std::sin (juce::MathConstants<float>::twoPi * 82.4f * t) * std::exp (-2.0f * t);
            }
            return samples;
        }();
        return signal;
    }

    const float* nextBlock (size_t& position)
    {
        const auto& signal = guitarLike();
        const auto* block = signal.data() + position;
        position = (position + blockSize) % signal.size();
        return block;
    }

    void reportRates (benchmark::State& state, int channels)
    {
        const auto samples = (double) state.iterations() * blockSize * channels;
        state.SetItemsProcessed ((int64_t) samples);
        // Seconds of 48 kHz audio rendered per second of CPU time, per channel.
        state.counters["realtime_x"] = benchmark::Counter ((double) state.iterations() * blockSize / sampleRate,
                                                           benchmark::Counter::kIsRate);
        state.counters["ns_per_sample"] = benchmark::Counter (samples * 1.0e-9,
                                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
} // namespace

// Each benchmark runs on one kernel path, forced for the networks it loads.
// "reference" is the portable Eigen step: the code a baseline-only build ran
// before the kernels were dispatched, kept as the yardstick.
static void LstmProcessBlock (benchmark::State& state, vaskgrun::lstm::KernelPath path)
{
    vaskgrun::lstm::setPreferredPath (path);
    RT_LSTM network;
    network.load_json (nlohmann::json::parse (std::string (BinaryData::vasker_model_json, (size_t) BinaryData::vasker_model_jsonSize)));
    std::vector<float> block (blockSize);
    size_t position = 0;

    for (auto _ : state)
    {
        std::copy_n (nextBlock (position), blockSize, block.data());
        network.process (block.data(), block.data(), 0.7f, blockSize);
        benchmark::DoNotOptimize (block.data());
    }

    reportRates (state, 1);
}

static void ProcessorProcessBlock (benchmark::State& state, vaskgrun::lstm::KernelPath path, int numChannels, bool adaptsToTheHostRate)
{
    vaskgrun::lstm::setPreferredPath (path);
    NetworkStage::setAdaptsToTheHostRate (adaptsToTheHostRate);
    juce::ScopedJuceInitialiser_GUI juce;
    VaskGrunProcessor processor;
    const auto channels = numChannels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (channels);
    layout.outputBuses.add (channels);
    processor.setBusesLayout (layout);
    processor.prepareToPlay (sampleRate, blockSize);
    juce::AudioBuffer<float> buffer (numChannels, blockSize);
    juce::MidiBuffer midi;
    size_t position = 0;

    for (auto _ : state)
    {
        const auto* input = nextBlock (position);
        for (int ch = 0; ch < numChannels; ++ch)
            buffer.copyFrom (ch, 0, input, blockSize);

        processor.processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }

    reportRates (state, numChannels);
    NetworkStage::setAdaptsToTheHostRate (true);
}

int main (int argc, char** argv)
{
    using vaskgrun::lstm::KernelPath;

    // The pedal as it ran before it followed the host's rate: one network
    // step per host sample on the portable Eigen step, as a baseline-only
    // build did. The yardstick for the cost of everything below.
    benchmark::RegisterBenchmark ("ProcessBlockStereo/one-step-per-sample/reference", ProcessorProcessBlock, KernelPath::reference, 2, false);

    for (auto path : { KernelPath::reference, KernelPath::sse2, KernelPath::avx2, KernelPath::avx512 })
    {
        if (! vaskgrun::lstm::isAvailable (path))
            continue;

        const std::string name = vaskgrun::lstm::getName (path);
        benchmark::RegisterBenchmark (("LstmProcessBlock/" + name).c_str(), LstmProcessBlock, path);
        benchmark::RegisterBenchmark (("ProcessBlockMono/" + name).c_str(), ProcessorProcessBlock, path, 1, true);
        benchmark::RegisterBenchmark (("ProcessBlockStereo/" + name).c_str(), ProcessorProcessBlock, path, 2, true);
    }

    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
