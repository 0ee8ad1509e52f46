// The built VST3 and LV2 bundles hosted under RealtimeSanitizer, loaded by
// JUCE's hosting as the host tests do, with the host's audio thread marked
// real-time around the plug-in's processing call: what the format wrappers
// do around processBlock on that thread is checked too. Parameter changes
// and the bypass switch reach the plug-in as a host sends them: set from the
// audio thread and from another thread, and delivered with the next
// processing call.

#include "RealtimeContext.h"
#include "../host/HostedInstance.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <iostream>
#include <thread>
#include <vector>

bool prepareXServerForHosting();

namespace
{
    constexpr int preparedBlockSize = 512;

    std::unique_ptr<juce::AudioPluginInstance> createInstance (juce::AudioPluginFormat& format,
                                                               const juce::String& fileOrIdentifier,
                                                               double sampleRate)
    {
        return createHostedInstance (format, fileOrIdentifier, sampleRate, preparedBlockSize);
    }

    bool setLayout (juce::AudioPluginInstance& instance, int channels)
    {
        const auto set = juce::AudioChannelSet::canonicalChannelSet (channels);
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (set);
        layout.outputBuses.add (set);
        return instance.setBusesLayout (layout);
    }

    void fillWithString (juce::AudioBuffer<float>& buffer, int numSamples, double sampleRate, juce::int64 position)
    {
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        {
            auto* samples = buffer.getWritePointer (ch);

            for (int i = 0; i < numSamples; ++i)
            {
                const auto t = (double) (position + i) / sampleRate;
                samples[i] = (float) (0.5 * std::exp (-1.5 * std::fmod (t, 2.0)) * std::sin (2.0 * juce::MathConstants<double>::pi * 110.0 * t));
            }
        }
    }

    bool allFinite (const juce::AudioBuffer<float>& buffer, int numSamples)
    {
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int i = 0; i < numSamples; ++i)
                if (! std::isfinite (buffer.getSample (ch, i)))
                    return false;

        return true;
    }

    Steinberg::Vst::IComponent* componentOf (juce::AudioPluginInstance& instance)
    {
        struct ComponentFinder final : public juce::ExtensionsVisitor
        {
            void visitVST3Client (const VST3Client& client) override { component = static_cast<Steinberg::Vst::IComponent*> (client.getIComponentPtr()); }
            Steinberg::Vst::IComponent* component = nullptr;
        } finder;

        instance.getExtensions (finder);
        return finder.component;
    }

    // The parameter changes a VST3 host hands over with one process call:
    // a queue of points per parameter, in fixed storage. (The plug-in is
    // given them for the length of the call only, so no reference counting.)
    class ParameterQueue final : public Steinberg::Vst::IParamValueQueue
    {
    public:
        Steinberg::Vst::ParamID PLUGIN_API getParameterId() override { return id; }
        Steinberg::int32 PLUGIN_API getPointCount() override { return numPoints; }

        Steinberg::tresult PLUGIN_API getPoint (Steinberg::int32 index, Steinberg::int32& sampleOffset, Steinberg::Vst::ParamValue& value) override
        {
            if (index < 0 || index >= numPoints)
                return Steinberg::kInvalidArgument;

            sampleOffset = points[(size_t) index].first;
            value = points[(size_t) index].second;
            return Steinberg::kResultTrue;
        }

        Steinberg::tresult PLUGIN_API addPoint (Steinberg::int32 sampleOffset, Steinberg::Vst::ParamValue value, Steinberg::int32& index) override
        {
            if (numPoints == (Steinberg::int32) points.size())
                return Steinberg::kResultFalse;

            points[(size_t) numPoints] = { sampleOffset, value };
            index = numPoints++;
            return Steinberg::kResultTrue;
        }

        Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID, void** object) override
        {
            *object = nullptr;
            return Steinberg::kNoInterface;
        }

        Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
        Steinberg::uint32 PLUGIN_API release() override { return 1; }

        Steinberg::Vst::ParamID id = 0;
        Steinberg::int32 numPoints = 0;
        std::array<std::pair<Steinberg::int32, Steinberg::Vst::ParamValue>, 8> points {};
    };

    class ParameterChanges final : public Steinberg::Vst::IParameterChanges
    {
    public:
        void clear() noexcept { numQueues = 0; }

        // Like addParameterData, for the host's side.
        void add (Steinberg::Vst::ParamID id, Steinberg::int32 sampleOffset, double value)
        {
            Steinberg::int32 index = 0;

            if (auto* queue = addParameterData (id, index))
                queue->addPoint (sampleOffset, value, index);
        }

        Steinberg::int32 PLUGIN_API getParameterCount() override { return numQueues; }

        Steinberg::Vst::IParamValueQueue* PLUGIN_API getParameterData (Steinberg::int32 index) override
        {
            return index >= 0 && index < numQueues ? &queues[(size_t) index] : nullptr;
        }

        Steinberg::Vst::IParamValueQueue* PLUGIN_API addParameterData (const Steinberg::Vst::ParamID& id, Steinberg::int32& index) override
        {
            for (index = 0; index < numQueues; ++index)
                if (queues[(size_t) index].id == id)
                    return &queues[(size_t) index];

            if (numQueues == (Steinberg::int32) queues.size())
                return nullptr;

            auto& queue = queues[(size_t) numQueues];
            queue.id = id;
            queue.numPoints = 0;
            index = numQueues++;
            return &queue;
        }

        Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID, void** object) override
        {
            *object = nullptr;
            return Steinberg::kNoInterface;
        }

        Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
        Steinberg::uint32 PLUGIN_API release() override { return 1; }

    private:
        std::array<ParameterQueue, 16> queues;
        Steinberg::int32 numQueues = 0;
    };

    // What a host's other threads (its user interface, a control surface)
    // last set, for the audio thread to send with its next process call.
    struct PendingValues
    {
        explicit PendingValues (size_t size)
            : values (size) { clear(); }

        void clear()
        {
            for (auto& value : values)
                value = -1.0f;
        }

        std::vector<std::atomic<float>> values; // < 0: nothing new
    };

    void reportProcessCalls (const std::string& what, long calls, long automationSteps)
    {
        ::testing::Test::RecordProperty ("processCalls", (int) calls);
        std::cout << what << ": " << calls << " process calls, " << automationSteps << " automation steps" << std::endl;
    }

    const double hostedSampleRates[] = { 8000.0, 44100.0, 96000.0, 384000.0 };

    // Cycled: hosts may call with fewer samples than prepared, or none.
    const int hostedBlockSizes[] = { 512, 1, 64, 511, 0, 128, 333, 512 };
    constexpr int blocksPerRun = 2000;
} // namespace

// JUCE's hosting loads, lays out, prepares and activates the bundle and
// keeps the plug-in's controller told of parameter changes on the message
// thread; the audio thread calls the plug-in's IAudioProcessor::process
// itself, as a host's engine does, and only that call is marked (JUCE's
// own VST3 processing takes a lock and allocates: host code, not ours).
//
// With a display (ctest runs it once more under xvfb-run) the plug-in's
// editor is open meanwhile, so its controls follow the parameters too.
TEST (RealtimeHost, Vst3ProcessWhileTheHostAutomatesEveryParameterAndTheBypass)
{
    using namespace Steinberg;

    const auto withEditor = juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty();

    if (withEditor)
    {
        ASSERT_TRUE (prepareXServerForHosting());
    }

    juce::VST3PluginFormat format;
    long processCalls = 0, automationSteps = 0;

    for (const auto sampleRate : hostedSampleRates)
    {
        for (const auto channels : { 1, 2 })
        {
            auto instance = createInstance (format, VASKGRUN_VST3_BUNDLE, sampleRate);
            ASSERT_NE (instance, nullptr);
            ASSERT_TRUE (setLayout (*instance, channels));
            instance->prepareToPlay (sampleRate, preparedBlockSize);

            auto* component = componentOf (*instance);
            ASSERT_NE (component, nullptr);
            Vst::IAudioProcessor* processor = nullptr;
            ASSERT_EQ (component->queryInterface (Vst::IAudioProcessor::iid, (void**) &processor), kResultOk);

            // Every parameter the host sees, the wrapper's bypass last.
            const auto parameters = instance->getParameters();
            ASSERT_EQ (parameters.size(), 6);
            auto* bypass = instance->getBypassParameter();
            ASSERT_EQ (bypass, parameters.getLast());

            std::vector<Vst::ParamID> ids;

            for (auto* parameter : parameters)
                ids.push_back ((Vst::ParamID) dynamic_cast<juce::HostedAudioProcessorParameter*> (parameter)->getParameterID().getLargeIntValue());

            std::unique_ptr<juce::AudioProcessorEditor> editor;

            if (withEditor)
            {
                editor.reset (instance->createEditorIfNeeded());
                ASSERT_NE (editor, nullptr);
                editor->addToDesktop (0);
                editor->setVisible (true);
            }

            PendingValues pending (ids.size());
            std::atomic<bool> audioFinished { false };
            std::atomic<long> blocksDone { 0 };
            bool finite = true;

            std::thread audio ([&]
                               {
                                   juce::AudioBuffer<float> input (channels, preparedBlockSize), output (channels, preparedBlockSize);
                                   ParameterChanges inputChanges, outputChanges;
                                   Vst::ProcessContext context {};
                                   context.sampleRate = sampleRate;
                                   context.state = Vst::ProcessContext::kPlaying;

                                   Vst::AudioBusBuffers inputBus {}, outputBus {};
                                   inputBus.numChannels = outputBus.numChannels = channels;
                                   std::array<float*, 2> inputChannels {}, outputChannels {};

                                   for (int ch = 0; ch < channels; ++ch)
                                   {
                                       inputChannels[(size_t) ch] = input.getWritePointer (ch);
                                       outputChannels[(size_t) ch] = output.getWritePointer (ch);
                                   }

                                   inputBus.channelBuffers32 = inputChannels.data();
                                   outputBus.channelBuffers32 = outputChannels.data();

                                   Vst::ProcessData data;
                                   data.processMode = Vst::kRealtime;
                                   data.symbolicSampleSize = Vst::kSample32;
                                   data.numInputs = data.numOutputs = 1;
                                   data.inputs = &inputBus;
                                   data.outputs = &outputBus;
                                   data.inputParameterChanges = &inputChanges;
                                   data.outputParameterChanges = &outputChanges;
                                   data.processContext = &context;

                                   juce::int64 position = 0;

                                   for (int block = 0; block < blocksPerRun; ++block)
                                   {
                                       const auto blockSize = hostedBlockSizes[block % (int) std::size (hostedBlockSizes)];
                                       fillWithString (input, blockSize, sampleRate, position);
                                       inputChanges.clear();
                                       outputChanges.clear();

                                       // What the other threads set since the last call ...
                                       for (size_t i = 0; i < ids.size(); ++i)
                                       {
                                           const auto value = pending.values[i].exchange (-1.0f);

                                           if (value >= 0.0f)
                                               inputChanges.add (ids[i], 0, value);
                                       }

                                       // ... and automation the host plays back itself, a ramp
                                       // across the block on one of the five controls.
                                       const auto automated = (size_t) block % (ids.size() - 1);
                                       inputChanges.add (ids[automated], 0, (double) (block % 17) / 16.0);
                                       inputChanges.add (ids[automated], juce::jmax (0, blockSize - 1), (double) ((block + 1) % 17) / 16.0);

                                       data.numSamples = blockSize;
                                       context.projectTimeSamples = position;

                                       {
                                           const ScopedRealtimeContext audioCallback;
                                           processor->process (data);
                                       }

                                       position += blockSize;
                                       finite = finite && allFinite (output, blockSize);
                                       ++blocksDone;
                                   }

                                   audioFinished = true;
                               });

            // The host's user interface or a control surface: the knobs move,
            // and the effect is bypassed and back. JUCE's hosting passes each
            // value on to the plug-in's controller on the message thread; the
            // audio thread sends it to the processor.
            std::thread automation ([&]
                                    {
                                        for (int step = 0; ! audioFinished; ++step)
                                        {
                                            const auto value = (float) (step % 23) / 22.0f;

                                            for (int i = 0; i < parameters.size(); ++i)
                                            {
                                                const auto newValue = parameters[i] == bypass ? ((step / 5) % 2 == 0 ? 1.0f : 0.0f) : value;
                                                parameters[i]->setValue (newValue);
                                                pending.values[(size_t) i] = newValue;
                                            }

                                            ++automationSteps;
                                            std::this_thread::sleep_for (std::chrono::microseconds (300));
                                        }
                                    });

            while (! audioFinished)
                juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

            audio.join();
            automation.join();
            processCalls += blocksDone;
            processor->release();

            if (editor != nullptr)
            {
                editor->removeFromDesktop();
                editor.reset();
            }

            instance->releaseResources();
            EXPECT_TRUE (finite) << sampleRate << " Hz, " << channels << " channels";
        }
    }

    reportProcessCalls (withEditor ? "VST3, editor open" : "VST3", processCalls, automationSteps);
}

// JUCE's LV2 hosting runs the plug-in; the whole processing call is marked.
// Parameter values reach the plug-in as its control ports' values, read in
// the next run() call.
TEST (RealtimeHost, Lv2RunWhileTheHostAutomatesEveryParameter)
{
    juce::LV2PluginFormat format;
    format.searchPathsForPlugins (juce::FileSearchPath (juce::File (VASKGRUN_LV2_BUNDLE).getParentDirectory().getFullPathName()), false, false);
    long processCalls = 0, automationSteps = 0;

    for (const auto sampleRate : hostedSampleRates)
    {
        // An LV2 plug-in's audio ports are fixed: stereo only.
        constexpr int channels = 2;
        auto instance = createInstance (format, VASKGRUN_LV2_URI, sampleRate);
        ASSERT_NE (instance, nullptr);
        instance->prepareToPlay (sampleRate, preparedBlockSize);

        const auto parameters = instance->getParameters();
        ASSERT_GE (parameters.size(), 5);

        std::atomic<bool> audioFinished { false };
        std::atomic<long> blocksDone { 0 };
        bool finite = true;

        std::thread audio ([&]
                           {
                               juce::AudioBuffer<float> buffer (channels, preparedBlockSize);
                               juce::MidiBuffer midi;
                               juce::int64 position = 0;

                               for (int block = 0; block < blocksPerRun; ++block)
                               {
                                   const auto blockSize = hostedBlockSizes[block % (int) std::size (hostedBlockSizes)];

                                   // Automation the host plays back itself, from its audio thread.
                                   parameters[block % parameters.size()]->setValue ((float) (block % 17) / 16.0f);
                                   fillWithString (buffer, blockSize, sampleRate, position);
                                   juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), channels, 0, blockSize);

                                   {
                                       const ScopedRealtimeContext audioCallback;
                                       instance->processBlock (view, midi);
                                   }

                                   position += blockSize;
                                   finite = finite && allFinite (buffer, blockSize);
                                   ++blocksDone;
                               }

                               audioFinished = true;
                           });

        std::thread automation ([&]
                                {
                                    for (int step = 0; ! audioFinished; ++step)
                                    {
                                        const auto value = (float) (step % 23) / 22.0f;

                                        for (auto* parameter : parameters)
                                            parameter->setValue (value);

                                        ++automationSteps;
                                        std::this_thread::sleep_for (std::chrono::microseconds (300));
                                    }
                                });

        while (! audioFinished)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

        audio.join();
        automation.join();
        processCalls += blocksDone;

        instance->releaseResources();
        EXPECT_TRUE (finite) << sampleRate << " Hz";
    }

    reportProcessCalls ("LV2", processCalls, automationSteps);
}

// The sanitizer's interceptors reach into a bundle that the host loaded:
// activating the plug-in (which loads its model) on a real-time thread stops
// the program with a report whose stack runs through the bundle.
TEST (RealtimeSanitizerHarness, CatchesAnAllocationInsideALoadedBundle)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";

    juce::VST3PluginFormat format;
    auto instance = createInstance (format, VASKGRUN_VST3_BUNDLE, 44100.0);
    ASSERT_NE (instance, nullptr);

    auto* component = componentOf (*instance);
    ASSERT_NE (component, nullptr);
    component->setActive (false);

    EXPECT_DEATH (
        {
            const ScopedRealtimeContext audioCallback;
            component->setActive (true);
        },
        "Real-time violation: intercepted call to real-time unsafe function .*Vask Grun\\.so");
}
