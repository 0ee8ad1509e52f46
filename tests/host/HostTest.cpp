// Loads the built VST3 and LV2 bundles through JUCE's own plug-in hosting and
// checks what a host sees of them: identity, parameters, layouts, audio, state.

#include <juce_audio_processors/juce_audio_processors.h>

#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstunits.h>

#include <gtest/gtest.h>

#include <thread>

bool prepareXServerForHosting();

namespace
{
    constexpr double sampleRate = 44100.0;
    constexpr int blockSize = 512;

    struct HostedParameter
    {
        const char* id;
        const char* name;
        const char* label;
        float defaultValue;
        const char* defaultText;
    };

    // The VST3 parameter numbers are the 31-bit hashes of the identifiers.
    const HostedParameter vst3Parameters[] = {
        { "75360016", "On/Off", "", 1.0f, "On" },
        { "1013575171", "Sustain", "", 0.5f, "0.50" },
        { "2580850", "Tone", "", 0.5f, "5.00" },
        { "72328036", "Output level", "dB", 0.5f, "0.00" },
        { "2372003", "Mode", "", 0.0f, "0" },
        { "1652125811", "Bypass", "", 0.0f, nullptr },
    };

    std::unique_ptr<juce::AudioPluginInstance> createInstance (juce::AudioPluginFormat& format,
                                                               const juce::String& fileOrIdentifier)
    {
        juce::OwnedArray<juce::PluginDescription> types;
        format.findAllTypesForFile (types, fileOrIdentifier);

        if (types.size() != 1)
        {
            ADD_FAILURE() << "expected one plug-in in " << fileOrIdentifier << ", found " << types.size();
            return nullptr;
        }

        juce::String error;
        auto instance = format.createInstanceFromDescription (*types[0], sampleRate, blockSize, error);
        EXPECT_NE (instance, nullptr) << error;
        return instance;
    }

    juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& instance, const juce::String& id)
    {
        for (auto* parameter : instance.getParameters())
            if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (parameter))
                if (hosted->getParameterID() == id)
                    return parameter;

        return nullptr;
    }

    juce::AudioBuffer<float> makeGuitarishBlock (int channels, int samples, int offset)
    {
        juce::AudioBuffer<float> buffer (channels, samples);

        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < samples; ++i)
            {
                const auto t = (float) (i + offset) / (float) sampleRate;
                buffer.setSample (ch, i, 0.4f * std::sin (juce::MathConstants<float>::twoPi * 196.0f * t) * std::exp (-2.0f * t));
            }

        return buffer;
    }

    bool allFinite (const juce::AudioBuffer<float>& buffer)
    {
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                if (! std::isfinite (buffer.getSample (ch, i)))
                    return false;

        return true;
    }

    struct Vst3Blob
    {
        juce::MemoryBlock processorState;
        juce::int64 reserved = -1;
        juce::ValueTree privateData;
        bool wellFormed = false;
    };

    // JUCE's VST3 host wraps the component state in XML, base64-encoded.
    juce::MemoryBlock componentStateOf (juce::AudioPluginInstance& instance)
    {
        juce::MemoryBlock hostState;
        instance.getStateInformation (hostState);
        auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());

        juce::MemoryBlock component;

        if (xml != nullptr)
            if (auto* child = xml->getChildByName ("IComponent"))
                component.fromBase64Encoding (child->getAllSubText());

        return component;
    }

    Vst3Blob parseVst3Blob (const juce::MemoryBlock& blob)
    {
        static constexpr const char marker[] = "JUCEPrivateData";
        constexpr size_t markerSize = sizeof (marker) - 1;
        Vst3Blob result;
        const auto size = blob.getSize();
        const auto* bytes = static_cast<const char*> (blob.getData());

        if (size < markerSize + 16 || std::memcmp (bytes + size - markerSize, marker, markerSize) != 0)
            return result;

        const auto privateSize = (size_t) juce::ByteOrder::littleEndianInt64 (bytes + size - markerSize - 8);

        if (privateSize + markerSize + 16 > size)
            return result;

        const auto processorSize = size - markerSize - 16 - privateSize;
        result.processorState.append (bytes, processorSize);
        result.reserved = (juce::int64) juce::ByteOrder::littleEndianInt64 (bytes + processorSize);
        result.privateData = juce::ValueTree::readFromData (bytes + processorSize + 8, privateSize);
        result.wellFormed = true;
        return result;
    }

    // LV2 parameters travel through the plug-in's atom ports, so both
    // directions need a run of the plug-in.
    void processOneBlock (juce::AudioPluginInstance& instance)
    {
        auto buffer = makeGuitarishBlock (2, blockSize, 0);
        juce::MidiBuffer midi;
        instance.processBlock (buffer, midi);
    }

    void prepareAndRunOneBlock (juce::AudioPluginInstance& instance)
    {
        instance.prepareToPlay (sampleRate, blockSize);
        processOneBlock (instance);
    }

    juce::AudioProcessorParameter* findByName (juce::AudioPluginInstance& instance, const juce::String& name)
    {
        for (auto* parameter : instance.getParameters())
            if (parameter->getName (100) == name)
                return parameter;

        return nullptr;
    }

    class Vst3Host : public ::testing::Test
    {
    protected:
        juce::VST3PluginFormat format;
    };

    class Lv2Host : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            format.searchPathsForPlugins (juce::FileSearchPath (juce::File (VASKGRUN_LV2_BUNDLE).getParentDirectory().getFullPathName()), false, false);
        }

        juce::LV2PluginFormat format;
    };
} // namespace

TEST_F (Vst3Host, FindsThePlugInUnderItsIdentity)
{
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, VASKGRUN_VST3_BUNDLE);
    ASSERT_EQ (types.size(), 1);

    const auto& description = *types[0];
    EXPECT_EQ (description.name, "Vask Grun");
    EXPECT_EQ (description.manufacturerName, "morvelda3");
    EXPECT_EQ (description.version, "1.0.0");
    EXPECT_EQ (description.category, "Fx");
    EXPECT_EQ (description.pluginFormatName, "VST3");
    EXPECT_FALSE (description.isInstrument);
    EXPECT_EQ (description.numInputChannels, 2);
    EXPECT_EQ (description.numOutputChannels, 2);
}

TEST_F (Vst3Host, ListsFiveParametersThenTheWrapperBypass)
{
    auto instance = createInstance (format, VASKGRUN_VST3_BUNDLE);
    ASSERT_NE (instance, nullptr);

    const auto& parameters = instance->getParameters();
    ASSERT_EQ (parameters.size(), (int) std::size (vst3Parameters));

    for (int i = 0; i < parameters.size(); ++i)
    {
        const auto& expected = vst3Parameters[i];
        auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (parameters[i]);
        ASSERT_NE (hosted, nullptr);

        EXPECT_EQ (hosted->getParameterID(), expected.id);
        EXPECT_EQ (parameters[i]->getName (100), expected.name);
        EXPECT_EQ (parameters[i]->getLabel(), expected.label) << expected.name;
        EXPECT_FLOAT_EQ (parameters[i]->getDefaultValue(), expected.defaultValue) << expected.name;

        if (expected.defaultText != nullptr)
        {
            EXPECT_EQ (parameters[i]->getText (expected.defaultValue, 100), expected.defaultText);
        }
    }

    EXPECT_EQ (instance->getBypassParameter(), parameters.getLast());
}

TEST_F (Vst3Host, PublishesNoProgramListForItsOneProgram)
{
    using namespace Steinberg;

    auto instance = createInstance (format, VASKGRUN_VST3_BUNDLE);
    ASSERT_NE (instance, nullptr);

    // JUCE's host counts programs from a program-change parameter.
    EXPECT_EQ (instance->getNumPrograms(), 0);

    struct ComponentFinder final : public juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override { component = static_cast<Vst::IComponent*> (client.getIComponentPtr()); }
        Vst::IComponent* component = nullptr;
    } finder;

    instance->getExtensions (finder);
    auto* component = finder.component;
    ASSERT_NE (component, nullptr);

    Vst::IUnitInfo* units = nullptr;
    ASSERT_EQ (component->queryInterface (Vst::IUnitInfo::iid, (void**) &units), kResultOk);
    ASSERT_NE (units, nullptr);

    EXPECT_EQ (units->getProgramListCount(), 0);

    Vst::UnitInfo root {};
    EXPECT_EQ (units->getUnitInfo (0, root), kResultTrue);
    EXPECT_EQ (root.id, Vst::kRootUnitId);
    EXPECT_EQ (root.programListId, Vst::kNoProgramListId);

    Vst::ProgramListInfo list {};
    EXPECT_NE (units->getProgramListInfo (0, list), kResultTrue);

    units->release();
}

TEST_F (Vst3Host, ValueTextsShowTheParameterSteps)
{
    auto instance = createInstance (format, VASKGRUN_VST3_BUNDLE);
    ASSERT_NE (instance, nullptr);

    struct Case
    {
        const char* id;
        float normalised;
        const char* text;
    };

    const Case cases[] = {
        { "1013575171", 0.123f, "0.12" },
        { "2580850", 0.25f, "2.50" },
        { "72328036", 1.0f, "18.00" },
        { "72328036", 0.0f, "-18.00" },
        { "2372003", 0.3f, "1" },
        { "2372003", 1.0f, "2" },
        { "75360016", 0.0f, "Off" },
    };

    for (const auto& c : cases)
    {
        auto* parameter = findParameter (*instance, c.id);
        ASSERT_NE (parameter, nullptr) << c.id;
        EXPECT_EQ (parameter->getText (c.normalised, 100), c.text) << c.id << " at " << c.normalised;
    }
}

TEST_F (Vst3Host, AcceptsOnlyMonoToMonoAndStereoToStereo)
{
    auto instance = createInstance (format, VASKGRUN_VST3_BUNDLE);
    ASSERT_NE (instance, nullptr);

    using Set = juce::AudioChannelSet;

    struct Case
    {
        Set in, out;
        bool accepted;
    };

    const Case cases[] = {
        { Set::mono(), Set::mono(), true },
        { Set::stereo(), Set::stereo(), true },
        { Set::mono(), Set::stereo(), false },
        { Set::stereo(), Set::mono(), false },
        { Set::create5point1(), Set::create5point1(), false },
    };

    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        EXPECT_EQ (instance->checkBusesLayoutSupported (layout), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }
}

TEST_F (Vst3Host, ProcessesAudioAndPassesItUntouchedWhenBypassed)
{
    for (const auto channels : { 1, 2 })
    {
        auto instance = createInstance (format, VASKGRUN_VST3_BUNDLE);
        ASSERT_NE (instance, nullptr);

        const auto set = juce::AudioChannelSet::canonicalChannelSet (channels);
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (set);
        layout.outputBuses.add (set);
        ASSERT_TRUE (instance->setBusesLayout (layout));

        instance->prepareToPlay (sampleRate, blockSize);
        juce::MidiBuffer midi;

        for (int block = 0; block < 8; ++block)
        {
            auto buffer = makeGuitarishBlock (channels, blockSize, block * blockSize);
            instance->processBlock (buffer, midi);
            EXPECT_TRUE (allFinite (buffer));
        }

        // Bypassed, the sound passes unchanged, as late as the reported latency
        // (which the plug-in reports once prepared, the host hears of it
        // on its message thread).
        instance->getBypassParameter()->setValueNotifyingHost (1.0f);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
        const auto latency = instance->getLatencySamples();
        ASSERT_GT (latency, 0);
        ASSERT_LT (latency, blockSize);

        for (int block = 0; block < 4; ++block)
        {
            auto buffer = makeGuitarishBlock (channels, blockSize, block * blockSize);
            instance->processBlock (buffer, midi);

            if (block > 0) // the switch may take one block to reach the processor
            {
                const auto delayedInput = makeGuitarishBlock (channels, blockSize, block * blockSize - latency);

                for (int ch = 0; ch < channels; ++ch)
                    for (int i = 0; i < blockSize; ++i)
                        ASSERT_EQ (buffer.getSample (ch, i), delayedInput.getSample (ch, i)) << "channels " << channels;
            }
        }

        instance->releaseResources();
    }
}

TEST_F (Vst3Host, StateBlobCarriesOurStateThenTheWrapperTrailer)
{
    auto instance = createInstance (format, VASKGRUN_VST3_BUNDLE);
    ASSERT_NE (instance, nullptr);

    findParameter (*instance, "1013575171")->setValueNotifyingHost (0.123f);
    instance->getBypassParameter()->setValueNotifyingHost (1.0f);

    const auto blob = parseVst3Blob (componentStateOf (*instance));
    ASSERT_TRUE (blob.wellFormed);
    EXPECT_EQ (blob.reserved, 0);
    EXPECT_TRUE (blob.privateData.hasType ("JUCEPrivateData"));
    EXPECT_TRUE ((bool) blob.privateData.getProperty ("Bypass"));

    auto ours = juce::AudioProcessor::getXmlFromBinary (blob.processorState.getData(), (int) blob.processorState.getSize());
    ASSERT_NE (ours, nullptr);
    EXPECT_TRUE (ours->hasTagName ("VaskGrunState"));

    auto* parameters = ours->getChildByName ("parameters");
    ASSERT_NE (parameters, nullptr);
    auto* sustain = parameters->getChildByAttribute ("id", "SUSTAIN");
    ASSERT_NE (sustain, nullptr);
    EXPECT_FLOAT_EQ ((float) sustain->getDoubleAttribute ("value"), 0.12f); // snapped to its step
}

// Automation a host plays reaches the plug-in with the processing call, where
// the wrapper sets it without telling listeners (they hear of it later, on
// the message thread); a project saved right after must still hold it.
TEST_F (Vst3Host, AutomationSentWithAudioIsInAStateSavedRightAfter)
{
    auto instance = createInstance (format, VASKGRUN_VST3_BUNDLE);
    ASSERT_NE (instance, nullptr);
    instance->prepareToPlay (sampleRate, blockSize);

    // Set from a thread other than the message thread, JUCE's hosting sends
    // it with the next processing call only.
    std::thread automation ([&] { findParameter (*instance, "1013575171")->setValue (0.83f); });
    automation.join();
    processOneBlock (*instance);

    const auto blob = parseVst3Blob (componentStateOf (*instance));
    ASSERT_TRUE (blob.wellFormed);
    auto ours = juce::AudioProcessor::getXmlFromBinary (blob.processorState.getData(), (int) blob.processorState.getSize());
    ASSERT_NE (ours, nullptr);
    auto* parameters = ours->getChildByName ("parameters");
    ASSERT_NE (parameters, nullptr);
    auto* sustain = parameters->getChildByAttribute ("id", "SUSTAIN");
    ASSERT_NE (sustain, nullptr);
    EXPECT_FLOAT_EQ ((float) sustain->getDoubleAttribute ("value"), 0.83f);
}

TEST_F (Vst3Host, SavedProjectRestoresEveryParameterAndTheBypassSwitch)
{
    const std::pair<const char*, float> settings[] = {
        { "75360016", 0.0f },
        { "1013575171", 0.83f },
        { "2580850", 0.2f },
        { "72328036", 0.75f },
        { "2372003", 1.0f },
        { "1652125811", 1.0f },
    };

    juce::MemoryBlock saved;
    {
        auto original = createInstance (format, VASKGRUN_VST3_BUNDLE);
        ASSERT_NE (original, nullptr);

        for (const auto& [id, value] : settings)
            findParameter (*original, id)->setValueNotifyingHost (value);

        original->getStateInformation (saved);
    }

    auto restored = createInstance (format, VASKGRUN_VST3_BUNDLE);
    ASSERT_NE (restored, nullptr);
    restored->setStateInformation (saved.getData(), (int) saved.getSize());

    for (const auto& [id, value] : settings)
        EXPECT_NEAR (findParameter (*restored, id)->getValue(), value, 1.0e-6f) << id;
}

TEST_F (Vst3Host, OpensThePedalFaceInAWindow)
{
    if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
        GTEST_SKIP() << "needs a display: ctest runs it once more under xvfb-run";

    ASSERT_TRUE (prepareXServerForHosting());

    auto instance = createInstance (format, VASKGRUN_VST3_BUNDLE);
    ASSERT_NE (instance, nullptr);
    ASSERT_TRUE (instance->hasEditor());

    for (int opening = 0; opening < 3; ++opening)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (instance->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        editor->addToDesktop (0);
        editor->setVisible (true);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (300);

        EXPECT_EQ (editor->getWidth(), 180);
        EXPECT_EQ (editor->getHeight(), 320);

        editor->removeFromDesktop();
        editor.reset();
    }
}

TEST_F (Lv2Host, FindsThePlugInByItsUri)
{
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, VASKGRUN_LV2_URI);
    ASSERT_EQ (types.size(), 1);

    EXPECT_EQ (types[0]->name, "Vask Grun");
    EXPECT_EQ (types[0]->manufacturerName, "morvelda3");
    EXPECT_EQ (types[0]->pluginFormatName, "LV2");
    EXPECT_FALSE (types[0]->isInstrument);
}

TEST_F (Lv2Host, ShowsTheFiveParametersAndProcessesAudio)
{
    auto instance = createInstance (format, VASKGRUN_LV2_URI);
    ASSERT_NE (instance, nullptr);

    juce::StringArray names;
    for (auto* parameter : instance->getParameters())
        names.add (parameter->getName (100));

    for (const auto* name : { "On/Off", "Sustain", "Tone", "Output level", "Mode" })
        EXPECT_TRUE (names.contains (name)) << name << " missing from " << names.joinIntoString (", ");

    instance->prepareToPlay (sampleRate, blockSize);
    juce::MidiBuffer midi;

    for (int block = 0; block < 8; ++block)
    {
        auto buffer = makeGuitarishBlock (2, blockSize, block * blockSize);
        instance->processBlock (buffer, midi);
        EXPECT_TRUE (allFinite (buffer));
    }

    // What the plug-in reported once running: its defaults.
    const std::pair<const char*, float> defaults[] = { { "On/Off", 1.0f }, { "Sustain", 0.5f }, { "Tone", 0.5f }, { "Output level", 0.5f }, { "Mode", 0.0f } };

    for (auto* parameter : instance->getParameters())
        for (const auto& [name, value] : defaults)
        {
            if (parameter->getName (100) == name)
            {
                EXPECT_NEAR (parameter->getValue(), value, 1.0e-6f) << name;
            }
        }

    instance->releaseResources();
}

TEST_F (Lv2Host, SavedStateRestoresTheParameters)
{
    struct Setting
    {
        const char* name;
        float sent, kept; // the plug-in keeps Sustain in steps of 0.01
    };

    const Setting settings[] = { { "Tone", 0.2f, 0.2f }, { "Sustain", 0.834f, 0.83f }, { "Mode", 1.0f, 1.0f }, { "On/Off", 0.0f, 0.0f } };

    juce::MemoryBlock saved;
    {
        auto original = createInstance (format, VASKGRUN_LV2_URI);
        ASSERT_NE (original, nullptr);

        for (const auto& setting : settings)
            findByName (*original, setting.name)->setValueNotifyingHost (setting.sent);

        prepareAndRunOneBlock (*original);
        original->getStateInformation (saved);
    }

    // The restored plug-in reports the values it holds, not the ones the host sent.
    auto restored = createInstance (format, VASKGRUN_LV2_URI);
    ASSERT_NE (restored, nullptr);
    restored->setStateInformation (saved.getData(), (int) saved.getSize());
    prepareAndRunOneBlock (*restored);

    for (const auto& setting : settings)
        EXPECT_NEAR (findByName (*restored, setting.name)->getValue(), setting.kept, 1.0e-6f) << setting.name;

    // Preparing again makes JUCE's host create, restore and activate a new instance.
    prepareAndRunOneBlock (*restored);

    for (const auto& setting : settings)
        EXPECT_NEAR (findByName (*restored, setting.name)->getValue(), setting.kept, 1.0e-6f) << setting.name << ", prepared again";
}

TEST_F (Lv2Host, ReportsTheValuesItKeepsAfterARestoreItIgnores)
{
    auto instance = createInstance (format, VASKGRUN_LV2_URI);
    ASSERT_NE (instance, nullptr);
    prepareAndRunOneBlock (*instance);

    // The plug-in keeps Sustain in steps of 0.01 and does not echo a value the
    // host sent, so the host shows 0.834 while the plug-in holds 0.83.
    auto* sustain = findByName (*instance, "Sustain");
    ASSERT_NE (sustain, nullptr);
    sustain->setValueNotifyingHost (0.834f);
    processOneBlock (*instance);

    // A saved state whose plug-in part is empty: the plug-in keeps its values.
    juce::MemoryBlock saved;
    instance->getStateInformation (saved);
    auto text = saved.toString();
    const auto start = text.indexOf (":StateString>");
    ASSERT_GE (start, 0) << text;
    const auto valueStart = text.indexOf (start, "\"") + 1;
    const auto valueEnd = text.indexOf (valueStart, "\"");
    text = text.replaceSection (valueStart, valueEnd - valueStart, {});

    instance->setStateInformation (text.toRawUTF8(), (int) text.getNumBytesAsUTF8());
    processOneBlock (*instance);

    EXPECT_NEAR (sustain->getValue(), 0.83f, 1.0e-6f);
}
