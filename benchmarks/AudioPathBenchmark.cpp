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

    // One second of a decaying string, cycled through block by block: a low
    // E, and for a second take on the other channel an A.
    std::vector<float> decayingString (float frequency)
    {
        std::vector<float> samples ((size_t) sampleRate - (size_t) sampleRate % blockSize);
        for (size_t i = 0; i < samples.size(); ++i)
        {
            const auto t = (float) i / (float) sampleRate;
            samples[i] = 0.4f * std::sin (juce::MathConstants<float>::twoPi * frequency * t) * std::exp (-2.0f * t);
        }
        return samples;
    }

    const float* blockAt (size_t position, int take = 0)
    {
        static const std::vector<float> takes[] = { decayingString (82.4f), decayingString (110.0f) };
        return takes[take].data() + position;
    }

    void advance (size_t& position)
    {
        position = (position + blockSize) % ((size_t) sampleRate - (size_t) sampleRate % blockSize);
    }

    enum class Channels
    {
        mono,
        stereoTwoTakes, // left and right differ, as two microphones or two guitars
        stereoAlike, // a mono guitar on a stereo track
        stereoIdle, // a stereo track between takes: digital silence, at rest
        stereoOneSilent, // a mono guitar on the left, silence on the right
        monoTrack, // two inputs, one output: what a strict mono track in Ardour asks
        stereoSwitchedOff, // two takes, the foot-switch off for seconds: the pedal at rest on silence
        stereoSwitching // two takes, the foot-switch stepped on and off every 25 blocks (0.27 s)
    };

    bool isStereoIn (Channels layout) { return layout != Channels::mono; }
    bool isStereoOut (Channels layout) { return layout != Channels::mono && layout != Channels::monoTrack; }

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
// The network alone, one step per sample: with a state delay of 1 each step
// waits for the one before; with the delay the network stage uses at 48 kHz
// (2.18) the steps go in pairs; and two networks together, as the stage runs
// a stereo pair.
static void LstmProcessBlock (benchmark::State& state, vaskgrun::lstm::KernelPath path, float stateDelay, int numNetworks)
{
    vaskgrun::lstm::setPreferredPath (path);
    const auto document = nlohmann::json::parse (std::string (BinaryData::vasker_model_json, (size_t) BinaryData::vasker_model_jsonSize));
    RT_LSTM network, other;

    for (auto* n : { &network, &other })
    {
        n->load_json (document);
        n->set_state_delay (stateDelay);
    }

    std::vector<float> block (blockSize), otherBlock (blockSize);
    size_t position = 0;

    for (auto _ : state)
    {
        std::copy_n (blockAt (position), blockSize, block.data());
        std::copy_n (blockAt (position, 1), blockSize, otherBlock.data());
        advance (position);

        if (numNetworks == 2)
            network.process_together (other, block.data(), block.data(), otherBlock.data(), otherBlock.data(), 0.7f, blockSize);
        else
            network.process (block.data(), block.data(), 0.7f, blockSize);

        benchmark::DoNotOptimize (block.data());
        benchmark::DoNotOptimize (otherBlock.data());
    }

    reportRates (state, numNetworks);
}

static void ProcessorProcessBlock (benchmark::State& state, vaskgrun::lstm::KernelPath path, Channels layout, int internalRateMultiple)
{
    const auto numInputs = isStereoIn (layout) ? 2 : 1;
    const auto numOutputs = isStereoOut (layout) ? 2 : 1;
    vaskgrun::lstm::setPreferredPath (path);
    // 0: the pedal as it ran before it followed the host's rate.
    NetworkStage::setAdaptsToTheHostRate (internalRateMultiple > 0);
    NetworkStage::setInternalRateMultiple (internalRateMultiple);
    juce::ScopedJuceInitialiser_GUI juce;
    VaskGrunProcessor processor;
    juce::AudioProcessor::BusesLayout buses;
    buses.inputBuses.add (juce::AudioChannelSet::canonicalChannelSet (numInputs));
    buses.outputBuses.add (juce::AudioChannelSet::canonicalChannelSet (numOutputs));
    processor.setBusesLayout (buses);

    const auto setSwitch = [&processor] (bool on)
    {
        auto* onOff = processor.parameterState.getParameter ("ONOFF");
        onOff->setValueNotifyingHost (on ? 1.0f : 0.0f);
    };

    setSwitch (layout != Channels::stereoSwitchedOff);
    processor.prepareToPlay (sampleRate, blockSize);
    juce::AudioBuffer<float> buffer (juce::jmax (numInputs, numOutputs), blockSize);
    juce::MidiBuffer midi;
    size_t position = 0;

    const auto fill = [&]
    {
        for (int ch = 0; ch < numInputs; ++ch)
        {
            const auto silent = layout == Channels::stereoIdle || (layout == Channels::stereoOneSilent && ch == 1);

            if (silent)
                buffer.clear (ch, 0, blockSize);
            else
                buffer.copyFrom (ch, 0, blockAt (position, layout == Channels::stereoAlike || layout == Channels::monoTrack ? 0 : ch), blockSize);
        }

        advance (position);
    };

    // Silent channels come to rest within a few seconds: measured at rest.
    if (layout == Channels::stereoIdle || layout == Channels::stereoOneSilent || layout == Channels::stereoSwitchedOff)
    {
        for (int block = 0; block < (int) (5.0 * sampleRate) / blockSize; ++block)
        {
            fill();
            processor.processBlock (buffer, midi);
        }

        if (! processor.getNetworkStage().isChannelResting (1))
            state.SkipWithError ("the silent channel did not come to rest");
    }

    int blocks = 0;

    for (auto _ : state)
    {
        if (layout == Channels::stereoSwitching && blocks++ % 25 == 0)
            setSwitch (blocks / 25 % 2 == 0);

        fill();
        processor.processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }

    reportRates (state, numOutputs);
    NetworkStage::setAdaptsToTheHostRate (true);
    NetworkStage::setInternalRateMultiple (0);
}

int main (int argc, char** argv)
{
    using vaskgrun::lstm::KernelPath;

    // The pedal as it ran before it followed the host's rate: one network
    // step per host sample on the portable Eigen step, as a baseline-only
    // build did. The yardstick for the cost of everything below. Stereo rows
    // play two different takes unless they say "alike".
    benchmark::RegisterBenchmark ("ProcessBlockStereo/one-step-per-sample/reference", ProcessorProcessBlock, KernelPath::reference, Channels::stereoTwoTakes, 0);

    for (auto path : { KernelPath::reference, KernelPath::sse2, KernelPath::avx2, KernelPath::avx512, KernelPath::neon })
    {
        if (! vaskgrun::lstm::isAvailable (path))
            continue;

        const std::string name = vaskgrun::lstm::getName (path);
        benchmark::RegisterBenchmark (("LstmProcessBlock/" + name).c_str(), LstmProcessBlock, path, 1.0f, 1);
        benchmark::RegisterBenchmark (("LstmProcessBlock/delay-2.18/" + name).c_str(), LstmProcessBlock, path, 96000.0f / 44100.0f, 1);
        benchmark::RegisterBenchmark (("LstmProcessBlock/delay-2.18/two-together/" + name).c_str(), LstmProcessBlock, path, 96000.0f / 44100.0f, 2);
        benchmark::RegisterBenchmark (("ProcessBlockMono/" + name).c_str(), ProcessorProcessBlock, path, Channels::mono, 2);
        benchmark::RegisterBenchmark (("ProcessBlockStereo/" + name).c_str(), ProcessorProcessBlock, path, Channels::stereoTwoTakes, 2);
        benchmark::RegisterBenchmark (("ProcessBlockStereoAlike/" + name).c_str(), ProcessorProcessBlock, path, Channels::stereoAlike, 2);
        benchmark::RegisterBenchmark (("ProcessBlockStereoIdle/" + name).c_str(), ProcessorProcessBlock, path, Channels::stereoIdle, 2);
        benchmark::RegisterBenchmark (("ProcessBlockStereoOneSilent/" + name).c_str(), ProcessorProcessBlock, path, Channels::stereoOneSilent, 2);
        benchmark::RegisterBenchmark (("ProcessBlockMonoTrack/" + name).c_str(), ProcessorProcessBlock, path, Channels::monoTrack, 2);
        benchmark::RegisterBenchmark (("ProcessBlockStereoSwitchedOff/" + name).c_str(), ProcessorProcessBlock, path, Channels::stereoSwitchedOff, 2);
        benchmark::RegisterBenchmark (("ProcessBlockStereoSwitching/" + name).c_str(), ProcessorProcessBlock, path, Channels::stereoSwitching, 2);
        // Four times the training rate, as the pedal ran before its fine-tune
        // against aliasing: twice the network steps, for comparison.
        benchmark::RegisterBenchmark (("ProcessBlockStereo/x4/" + name).c_str(), ProcessorProcessBlock, path, Channels::stereoTwoTakes, 4);
        // The network at the host's rate at 44.1 and 48 kHz, one step per
        // sample (its state from 48 / 44.1 steps back), no half-bands.
        benchmark::RegisterBenchmark (("ProcessBlockMono/x1/" + name).c_str(), ProcessorProcessBlock, path, Channels::mono, 1);
        benchmark::RegisterBenchmark (("ProcessBlockStereo/x1/" + name).c_str(), ProcessorProcessBlock, path, Channels::stereoTwoTakes, 1);
    }

    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
