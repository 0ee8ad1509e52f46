// Loads the built VST3 and LV2 bundles through JUCE's own plug-in hosting and
// checks what a host sees of them: identity, parameters, layouts, audio, state.

#include <juce_audio_processors/juce_audio_processors.h>

#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstunits.h>

#include "FactoryPresets.h"
#include "HostedInstance.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <thread>

// These tests drive the built plug-in from the host's side, so they see it through hosting calls
// and saved bytes and not through its own classes. Each test creates its own instance through
// createInstance, moves parameters, runs blocks from makeGuitarishBlock, and compares the outcome
// with small tables of expected values. Saved state is taken apart by helpers: componentStateOf
// unwraps the host's XML and parseVst3Blob splits the result, while pluginValuesInLv2State digs
// the plug-in's part out of the LV2 text. In the LV2 tests a parameter change has to be followed
// by a processed block before the saved state is read.
bool prepareXServerForHosting();

namespace
{
    constexpr double sampleRate = 44100.0;
    constexpr int blockSize = 512;

    // The bundles under test: the ones in the build tree, or installed copies
    // named in the environment (the package tests run these checks on what a
    // package or archive put in place).
    juce::String bundleUnderTest (const char* variable, const char* builtBundle)
    {
        // A variable that is set but empty counts as unset, so a script can export it blank and
        // still test the build tree.
        const auto* installed = std::getenv (variable);
        return installed != nullptr && *installed != 0 ? juce::String (installed) : juce::String (builtBundle);
    }

    // These are filled in while the program starts, before a test body runs, so setting the
    // variables from inside a test has no effect on them.
    const juce::String vst3Bundle = bundleUnderTest ("VASKGRUN_TEST_VST3_BUNDLE", VASKGRUN_VST3_BUNDLE);
    const juce::String lv2Bundle = bundleUnderTest ("VASKGRUN_TEST_LV2_BUNDLE", VASKGRUN_LV2_BUNDLE);
    const juce::String vst3Presets = bundleUnderTest ("VASKGRUN_TEST_VST3_PRESETS", VASKGRUN_VST3_PRESETS);

    // A factory preset's values as the host's normalised parameter values, by
    // VST3 parameter number (the wrapper's Bypass last: a preset leaves it off).
    std::vector<std::pair<const char*, float>> normalisedValuesOf (const FactoryPresets::Preset& preset)
    {
        // Tone runs from 0 to 10, the level from -18 to 18 dB and the mode from 0 to 2, each
        // mapped onto 0 to 1. A level of 0 dB gives (0 + 18) / 36 = 0.5, and mode 1 gives 1 / 2 =
        // 0.5, which the host shows as "2". If a range changes in the plug-in, the divisor here
        // has to follow.
        return {
            { "75360016", 1.0f },
            { "1013575171", preset.sustain },
            { "2580850", preset.tone / 10.0f },
            { "72328036", (preset.level + 18.0f) / 36.0f },
            { "2372003", (float) preset.mode / 2.0f },
            { "1652125811", 0.0f },
        };
    }

    // One expected row of the host's parameter list. The default is the normalised value, while
    // the text is what the host prints for it, so the two together also check the conversion into
    // units.
    struct HostedParameter
    {
        const char* id;
        const char* name;
        const char* label;
        float defaultValue;
        // A null pointer means the text of this parameter is left unchecked.
        const char* defaultText;
    };

    // The VST3 parameter numbers are the 31-bit hashes of the identifiers.
    const HostedParameter vst3Parameters[] = {
        { "75360016", "On/Off", "", 1.0f, "On" },
        { "1013575171", "Sustain", "", 0.5f, "0.50" },
        { "2580850", "Tone", "", 0.5f, "5.00" },
        { "72328036", "Output level", "dB", 0.5f, "0.00" },
        { "2372003", "Mode", "", 0.0f, "1" },
        { "1652125811", "Bypass", "", 0.0f, nullptr },
    };

    // Fixes the rate and block size for the whole suite, so that blocks of blockSize samples match
    // what the instance was created for. The string is a bundle path for VST3 and a URI for LV2.
    // Callers check the result for null before using it.
    std::unique_ptr<juce::AudioPluginInstance> createInstance (juce::AudioPluginFormat& format,
                                                               const juce::String& fileOrIdentifier)
    {
        return createHostedInstance (format, fileOrIdentifier, sampleRate, blockSize);
    }

    // Looks a parameter up by its identifier, which needs the cast because plain processor
    // parameters carry none. The result is null when nothing matches; otherwise the instance owns
    // it, so it must not be used after the instance is gone.
    juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& instance, const juce::String& id)
    {
        for (auto* parameter : instance.getParameters())
            if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (parameter))
                if (hosted->getParameterID() == id)
                    return parameter;

        return nullptr;
    }

    // Makes a decaying 196 Hz tone, the same on each channel. The offset is the position of the
    // first sample in the whole signal, so passing block * blockSize makes successive blocks join
    // without a jump, and subtracting a latency gives the delayed signal.
    juce::AudioBuffer<float> makeGuitarishBlock (int channels, int samples, int offset)
    {
        juce::AudioBuffer<float> buffer (channels, samples);

        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < samples; ++i)
            {
                // The two integers are added before the conversion, so a sample's value depends on
                // its absolute position alone. Sample 0 at offset 512 and sample 512 at offset 0
                // are the same float, which the exact comparison in the bypass test relies on.
                const auto t = (float) (i + offset) / (float) sampleRate;
                // The decay is slow against the test runs: after 16 blocks, 8192 samples or about
                // 0.19 s, the envelope is still near 0.69, so the input does not fade into silence
                // before a run ends.
                buffer.setSample (ch, i, 0.4f * std::sin (juce::MathConstants<float>::twoPi * 196.0f * t) * std::exp (-2.0f * t));
            }

        return buffer;
    }

    // Fails on the first NaN or infinity. A buffer without channels or samples passes.
    bool allFinite (const juce::AudioBuffer<float>& buffer)
    {
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                if (! std::isfinite (buffer.getSample (ch, i)))
                    return false;

        return true;
    }

    // The component state split into its parts. In the bytes the order is: processor state, 8
    // reserved bytes, the private data tree, its size in 8 bytes, and the 15-character marker at
    // the very end.
    struct Vst3Blob
    {
        juce::MemoryBlock processorState;
        // Starts at -1 so that a blob that was not parsed cannot be mistaken for one whose
        // reserved field is 0.
        juce::int64 reserved = -1;
        juce::ValueTree privateData;
        // Set as the last step of parsing, so the other fields are meaningful only when it is
        // true.
        bool wellFormed = false;
    };

    // JUCE's VST3 host wraps the component state in XML, base64-encoded.
    juce::MemoryBlock componentStateOf (juce::AudioPluginInstance& instance)
    {
        juce::MemoryBlock hostState;
        instance.getStateInformation (hostState);
        auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());

        // Stays empty when the host state is not XML or has no IComponent element. parseVst3Blob
        // then reports such a block as not well formed, so callers see the failure there.
        juce::MemoryBlock component;

        if (xml != nullptr)
            if (auto* child = xml->getChildByName ("IComponent"))
                component.fromBase64Encoding (child->getAllSubText());

        return component;
    }

    // Reads from the end backwards, because the processor state in front has no length of its own:
    // its size is whatever the trailer leaves over.
    Vst3Blob parseVst3Blob (const juce::MemoryBlock& blob)
    {
        static constexpr const char marker[] = "JUCEPrivateData";
        // The terminating zero of the literal is not part of the marker in the blob.
        constexpr size_t markerSize = sizeof (marker) - 1;
        Vst3Blob result;
        const auto size = blob.getSize();
        const auto* bytes = static_cast<const char*> (blob.getData());

        // The length is tested first, because the marker comparison would otherwise read before
        // the start of a short block. The smallest accepted blob is 15 + 16 = 31 bytes: the marker
        // and the two 8-byte fields.
        if (size < markerSize + 16 || std::memcmp (bytes + size - markerSize, marker, markerSize) != 0)
            return result;

        const auto privateSize = (size_t) juce::ByteOrder::littleEndianInt64 (bytes + size - markerSize - 8);

        if (privateSize + markerSize + 16 > size)
            return result;

        // With a blob of 1000 bytes and 100 bytes of private data, the processor state is 1000 -
        // 15 - 16 - 100 = 869 bytes. The reserved field then starts at 869, the private data at
        // 877, its size at 977 and the marker at 985.
        const auto processorSize = size - markerSize - 16 - privateSize;
        result.processorState.append (bytes, processorSize);
        result.reserved = (juce::int64) juce::ByteOrder::littleEndianInt64 (bytes + processorSize);
        result.privateData = juce::ValueTree::readFromData (bytes + processorSize + 8, privateSize);
        result.wellFormed = true;
        return result;
    }

    // The plug-in reads its LV2 parameter ports in run(), so a value the host
    // sets needs a run of the plug-in.
    void processOneBlock (juce::AudioPluginInstance& instance)
    {
        // The block starts at position 0 on each call and its output is dropped; the call serves
        // to carry parameter values into the plug-in. The instance has to be prepared and take two
        // channels.
        auto buffer = makeGuitarishBlock (2, blockSize, 0);
        juce::MidiBuffer midi;
        instance.processBlock (buffer, midi);
    }

    // Preparing comes first, and the block after it lets the plug-in read its ports, so a state
    // saved next reflects them.
    void prepareAndRunOneBlock (juce::AudioPluginInstance& instance)
    {
        instance.prepareToPlay (sampleRate, blockSize);
        processOneBlock (instance);
    }

    // The plug-in's own values (by parameter ID, in its units) in an LV2 host's
    // saved state: its part of the state, which the host keeps as a string.
    std::map<juce::String, float> pluginValuesInLv2State (juce::AudioPluginInstance& instance)
    {
        juce::MemoryBlock saved;
        instance.getStateInformation (saved);
        const auto text = saved.toString();
        // The saved state is searched as text and not parsed: the plug-in's part is the first
        // quoted string after this key, and the two positions below are the bounds of what stands
        // between the quotes.
        const auto key = text.indexOf (":StateString>");
        const auto valueStart = text.indexOf (key, "\"") + 1;
        const auto valueEnd = text.indexOf (valueStart, "\"");

        juce::MemoryBlock pluginState;
        std::map<juce::String, float> values;

        // The key is tested before the decoding, since the bounds mean nothing when it was not
        // found. A missing or undecodable part gives an empty map, which callers notice by its
        // size or by a wrong value.
        if (key < 0 || ! pluginState.fromBase64Encoding (text.substring (valueStart, valueEnd)))
            return values;

        // The values are in the plug-in's units, so Tone reads 7 here where the host's parameter
        // reads 0.7.
        if (auto xml = juce::AudioProcessor::getXmlFromBinary (pluginState.getData(), (int) pluginState.getSize()))
            if (auto* parameters = xml->getChildByName ("parameters"))
                for (auto* parameter : parameters->getChildIterator())
                    values[parameter->getStringAttribute ("id")] = (float) parameter->getDoubleAttribute ("value");

        return values;
    }

    // The LV2 tests look parameters up by the name the host shows. The match is exact and the
    // first one wins; 100 is just a length limit well above the names in use. Null means there is
    // no such name.
    juce::AudioProcessorParameter* findByName (juce::AudioPluginInstance& instance, const juce::String& name)
    {
        for (auto* parameter : instance.getParameters())
            if (parameter->getName (100) == name)
                return parameter;

        return nullptr;
    }

    // Gives each test its own format object, so nothing a test does with it carries over to the
    // next.
    class Vst3Host : public ::testing::Test
    {
    protected:
        juce::VST3PluginFormat format;
    };

    // The same for LV2, where plug-ins are addressed by URI and the format has to learn first
    // which bundles exist.
    class Lv2Host : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // The search takes the folder that holds the bundle, not the bundle itself, and does
            // not go into subfolders. Without it a lookup by URI would not find a bundle lying
            // outside the standard LV2 folders.
            format.searchPathsForPlugins (juce::FileSearchPath (juce::File (lv2Bundle).getParentDirectory().getFullPathName()), false, false);
        }

        juce::LV2PluginFormat format;
    };
} // namespace

TEST_F (Vst3Host, FindsThePlugInUnderItsIdentity)
{
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, vst3Bundle);
    // Stops the test here on any other count, because the checks below read the first entry.
    ASSERT_EQ (types.size(), 1);

    const auto& description = *types[0];
    EXPECT_EQ (description.name, "Vask Grun");
    EXPECT_EQ (description.manufacturerName, "morvelda3");
    EXPECT_EQ (description.version, VASKGRUN_VERSION);
    EXPECT_EQ (description.category, "Fx");
    EXPECT_EQ (description.pluginFormatName, "VST3");
    EXPECT_FALSE (description.isInstrument);
    // The channel counts are those of the default layout, stereo in and out.
    EXPECT_EQ (description.numInputChannels, 2);
    EXPECT_EQ (description.numOutputChannels, 2);
}

// Checks the order as well as the contents: row i of the table is compared with the host's
// parameter i, so adding or moving a parameter means changing the table too.
TEST_F (Vst3Host, ListsFiveParametersThenTheWrapperBypass)
{
    auto instance = createInstance (format, vst3Bundle);
    ASSERT_NE (instance, nullptr);

    const auto& parameters = instance->getParameters();
    // Has to stop the test on a mismatch, since the loop runs over the host's count and would read
    // past the table.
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

    // Compares the pointers: the parameter the host uses as its bypass switch must be the very
    // last one in the list, not another with the same name.
    EXPECT_EQ (instance->getBypassParameter(), parameters.getLast());
}

TEST_F (Vst3Host, PublishesNoProgramListForItsOneProgram)
{
    using namespace Steinberg;

    auto instance = createInstance (format, vst3Bundle);
    ASSERT_NE (instance, nullptr);

    // JUCE's host counts programs from a program-change parameter.
    EXPECT_EQ (instance->getNumPrograms(), 0);

    // The host passes its VST3 client to this visitor while getExtensions runs. The component
    // pointer it keeps is borrowed from the instance and takes no reference, so it is not released
    // here. It stays null if no VST3 client was offered.
    struct ComponentFinder final : public juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override { component = static_cast<Vst::IComponent*> (client.getIComponentPtr()); }
        Vst::IComponent* component = nullptr;
    } finder;

    instance->getExtensions (finder);
    auto* component = finder.component;
    ASSERT_NE (component, nullptr);

    Vst::IUnitInfo* units = nullptr;
    // A successful query adds a reference, which the release at the end of the test gives back.
    ASSERT_EQ (component->queryInterface (Vst::IUnitInfo::iid, (void**) &units), kResultOk);
    ASSERT_NE (units, nullptr);

    EXPECT_EQ (units->getProgramListCount(), 0);

    // The root unit must exist and name no program list, so that it agrees with the count of 0
    // above.
    Vst::UnitInfo root {};
    EXPECT_EQ (units->getUnitInfo (0, root), kResultTrue);
    EXPECT_EQ (root.id, Vst::kRootUnitId);
    EXPECT_EQ (root.programListId, Vst::kNoProgramListId);

    Vst::ProgramListInfo list {};
    // Asking for the first list has to fail, since there is none.
    EXPECT_NE (units->getProgramListInfo (0, list), kResultTrue);

    units->release();
}

TEST_F (Vst3Host, ValueTextsShowTheParameterSteps)
{
    auto instance = createInstance (format, vst3Bundle);
    ASSERT_NE (instance, nullptr);

    struct Case
    {
        const char* id;
        float normalised;
        const char* text;
    };

    // The normalised value is converted to units and rounded to the step. Sustain 0.123 becomes
    // 0.12, Tone 0.25 becomes 2.50, and the level at 1.0 becomes 1.0 * 36 - 18 = 18.00. Mode 0.5
    // is the middle one of three positions and is shown as "2".
    const Case cases[] = {
        { "1013575171", 0.123f, "0.12" },
        { "2580850", 0.25f, "2.50" },
        { "72328036", 1.0f, "18.00" },
        { "72328036", 0.0f, "-18.00" },
        { "2372003", 0.0f, "1" },
        { "2372003", 0.5f, "2" },
        { "2372003", 1.0f, "3" },
        { "75360016", 0.0f, "Off" },
    };

    for (const auto& c : cases)
    {
        auto* parameter = findParameter (*instance, c.id);
        ASSERT_NE (parameter, nullptr) << c.id;
        EXPECT_EQ (parameter->getText (c.normalised, 100), c.text) << c.id << " at " << c.normalised;
    }
}

// Looks at the same parameter twice: first through JUCE's hosting, then through the raw VST3
// interfaces, where the step count and the list flag can be read directly.
TEST_F (Vst3Host, ShowsModeAsASwitchWithThreeNamedPositions)
{
    auto instance = createInstance (format, vst3Bundle);
    ASSERT_NE (instance, nullptr);

    auto* mode = findParameter (*instance, "2372003");
    ASSERT_NE (mode, nullptr);
    EXPECT_TRUE (mode->isDiscrete());
    // JUCE counts positions, while VST3 counts the steps between them, so the 3 here and the 2
    // further down describe the same switch.
    EXPECT_EQ (mode->getNumSteps(), 3);

    for (const auto& [normalised, text] : { std::pair { 0.0f, "1" }, std::pair { 0.5f, "2" }, std::pair { 1.0f, "3" } })
        EXPECT_EQ (mode->getText (normalised, 100), text);

    EXPECT_FALSE (findParameter (*instance, "1013575171")->isDiscrete()) << "Sustain stays a knob";

    // What a host's generic editor goes by: two steps, and a list, so that it
    // shows the positions by name. Read from a component and controller made
    // by the module's factory and connected, as a host does.
    using namespace Steinberg;
    // The search is recursive because the binary lies in a platform folder below Contents. Exactly
    // one match is required, so there is no doubt which file gets loaded.
    const auto module = juce::File (VASKGRUN_VST3_BUNDLE).getChildFile ("Contents").findChildFiles (juce::File::findFiles, true, "*.so");
    ASSERT_EQ (module.size(), 1);
    juce::DynamicLibrary library;
    ASSERT_TRUE (library.open (module[0].getFullPathName()));

    // On Linux a VST3 module is initialised through this function, with the library's handle,
    // before its factory is asked for.
    if (auto* entry = (bool (*) (void*)) library.getFunction ("ModuleEntry"))
        entry (library.getNativeHandle());

    // The factory comes with a reference that belongs to the caller, released as the last step of
    // the test.
    auto* factory = ((IPluginFactory * (*) ()) library.getFunction ("GetPluginFactory"))();
    ASSERT_NE (factory, nullptr);
    PClassInfo componentClass, controllerClass;
    // The test relies on the order of the factory's classes, component first and controller
    // second. If that changed, creating an object with the wrong interface would fail below.
    ASSERT_EQ (factory->getClassInfo (0, &componentClass), kResultOk);
    ASSERT_EQ (factory->getClassInfo (1, &controllerClass), kResultOk);
    Vst::IComponent* component = nullptr;
    Vst::IEditController* controller = nullptr;
    ASSERT_EQ (factory->createInstance (componentClass.cid, Vst::IComponent::iid, (void**) &component), kResultOk);
    ASSERT_EQ (factory->createInstance (controllerClass.cid, Vst::IEditController::iid, (void**) &controller), kResultOk);
    // Both objects are initialised before they are connected, here without a host context.
    component->initialize (nullptr);
    controller->initialize (nullptr);
    Vst::IConnectionPoint *componentConnection = nullptr, *controllerConnection = nullptr;
    ASSERT_EQ (component->queryInterface (Vst::IConnectionPoint::iid, (void**) &componentConnection), kResultOk);
    ASSERT_EQ (controller->queryInterface (Vst::IConnectionPoint::iid, (void**) &controllerConnection), kResultOk);
    // Component and controller are separate objects, so each is told about the other. This is done
    // before the parameters are read, and undone in both directions before either object is
    // terminated.
    componentConnection->connect (controllerConnection);
    controllerConnection->connect (componentConnection);
    bool found = false;

    for (int32 index = 0; index < controller->getParameterCount(); ++index)
    {
        Vst::ParameterInfo info {};
        ASSERT_EQ (controller->getParameterInfo (index, info), kResultOk);
        const auto isMode = info.id == 2372003;
        found = found || isMode;
        // Two steps make three positions. For parameters other than Mode the count is compared
        // with itself, so just Mode is held to a number here.
        EXPECT_EQ (info.stepCount, isMode ? 2 : info.stepCount) << info.id;
        // Tests both ways: Mode must carry the list flag, and a parameter other than Mode must
        // not.
        EXPECT_EQ ((info.flags & Vst::ParameterInfo::kIsList) != 0, isMode) << info.id;
    }

    // Without this the loop could pass without having met Mode at all.
    EXPECT_TRUE (found);
    componentConnection->disconnect (controllerConnection);
    controllerConnection->disconnect (componentConnection);

    // Gives back the references taken by the two interface queries. The objects themselves live on
    // until their own release below, which has to come after terminate.
    for (auto* object : std::initializer_list<FUnknown*> { componentConnection, controllerConnection })
        object->release();

    controller->terminate();
    component->terminate();
    controller->release();
    component->release();
    factory->release();
}

// Every mono and stereo pairing plays the guitar on every output; anything
// else is refused, and the layout stays as it was.
TEST_F (Vst3Host, PlaysInEveryMonoAndStereoLayoutAndRefusesTheRest)
{
    using Set = juce::AudioChannelSet;

    struct Case
    {
        Set in, out;
        bool accepted;
    };

    const Case cases[] = {
        { Set::mono(), Set::mono(), true },
        { Set::stereo(), Set::stereo(), true },
        { Set::mono(), Set::stereo(), true },
        { Set::stereo(), Set::mono(), true },
        { Set::create5point1(), Set::create5point1(), false },
        { Set::stereo(), Set::quadraphonic(), false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.in.getDescription() + " -> " + c.out.getDescription());
        // Each case gets a new instance, so a layout set by one case cannot influence the next.
        auto instance = createInstance (format, VASKGRUN_VST3_BUNDLE);
        ASSERT_NE (instance, nullptr);

        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        // Asking about a layout and setting it must give the same answer.
        EXPECT_EQ (instance->checkBusesLayoutSupported (layout), c.accepted);
        EXPECT_EQ (instance->setBusesLayout (layout), c.accepted);

        if (! c.accepted)
        {
            // The new instance starts in stereo, so two channels each way show that the refused
            // layout changed nothing.
            EXPECT_EQ (instance->getTotalNumInputChannels(), 2);
            EXPECT_EQ (instance->getTotalNumOutputChannels(), 2);
            continue;
        }

        const auto numIn = c.in.size(), numOut = c.out.size();
        ASSERT_EQ (instance->getTotalNumInputChannels(), numIn);
        ASSERT_EQ (instance->getTotalNumOutputChannels(), numOut);
        instance->prepareToPlay (sampleRate, blockSize);
        juce::MidiBuffer midi;
        std::vector<double> energy ((size_t) numOut);

        for (int block = 0; block < 16; ++block)
        {
            auto input = makeGuitarishBlock (numIn, blockSize, block * blockSize);
            // Processing happens in place, so the buffer needs room for the larger side. From mono
            // to stereo it has two channels: the input goes into the first and the second is
            // cleared, so sound found there afterwards was put there by the plug-in.
            juce::AudioBuffer<float> buffer (juce::jmax (numIn, numOut), blockSize);
            buffer.clear();

            for (int ch = 0; ch < numIn; ++ch)
                buffer.copyFrom (ch, 0, input, ch, 0, blockSize);

            instance->processBlock (buffer, midi);
            EXPECT_TRUE (allFinite (buffer));

            // Levels are summed for each output separately, so that one silent output cannot hide
            // behind a loud one.
            for (int ch = 0; ch < numOut; ++ch)
                energy[(size_t) ch] += buffer.getRMSLevel (ch, 0, blockSize);
        }

        // The sum over 16 blocks is divided back into a mean level. The threshold of 0.01 is far
        // below the input, whose level is about 0.28 at the start, so it tells sound from silence
        // and does not judge loudness.
        for (int ch = 0; ch < numOut; ++ch)
            EXPECT_GT (energy[(size_t) ch] / 16.0, 0.01) << "output " << ch << " is silent";

        instance->releaseResources();
    }
}

// Runs the pedal first, then switches the bypass on and follows the crossfade sample by sample,
// once in mono and once in stereo.
TEST_F (Vst3Host, ProcessesAudioAndPassesItUntouchedWhenBypassed)
{
    for (const auto channels : { 1, 2 })
    {
        auto instance = createInstance (format, vst3Bundle);
        ASSERT_NE (instance, nullptr);

        const auto set = juce::AudioChannelSet::canonicalChannelSet (channels);
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (set);
        layout.outputBuses.add (set);
        ASSERT_TRUE (instance->setBusesLayout (layout));

        instance->prepareToPlay (sampleRate, blockSize);
        juce::MidiBuffer midi;

        // These blocks play with the bypass off, so the processor is already running its own sound
        // when the switch comes and the fade has something to fade from.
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
        // Zero would make the delayed comparison below meaningless. A latency under one block
        // means the delayed input of a block reaches back no further than the block before it.
        ASSERT_GT (latency, 0);
        ASSERT_LT (latency, blockSize);

        // The wrapper's bypass crossfades as the foot-switch does: the block
        // it reaches the processor in starts with the pedal and ends dry.
        const auto fade = (int) std::lround (0.010 * sampleRate);
        // The fade is 0.010 * 44100 = 441 samples, which fits into a block of 512 and leaves
        // samples 441 to 511 to show that the end is dry.
        ASSERT_LT (fade, blockSize);
        // The number of the first block that ends dry, or -1 while there is none.
        int dryFrom = -1;

        for (int block = 0; block < 4; ++block)
        {
            auto buffer = makeGuitarishBlock (channels, blockSize, block * blockSize);
            instance->processBlock (buffer, midi);
            // The input as it should come out when bypassed, shifted by the latency. It is
            // computed from the same absolute positions as the played signal, so dryAt can ask for
            // equality without a tolerance.
            const auto delayedInput = makeGuitarishBlock (channels, blockSize, block * blockSize - latency);
            const auto dryAt = [&] (int i)
            {
                // A sample counts as dry when it matches on each channel; one differing channel is
                // enough to fail it.
                for (int ch = 0; ch < channels; ++ch)
                    if (buffer.getSample (ch, i) != delayedInput.getSample (ch, i))
                        return false;

                return true;
            };

            // The last sample tells whether the fade finished in this block. A block before that
            // is not judged here, as the switch may not have arrived yet.
            if (dryFrom < 0 && dryAt (blockSize - 1))
            {
                dryFrom = block;
                // The first sample must still differ from the dry signal, or there was no
                // crossfade.
                EXPECT_FALSE (dryAt (0)) << "cut at once, channels " << channels;
                // Sample 439 must still carry some of the pedal's sound, and from 441 on
                // everything must be dry. Sample 440 is left open, so the fade may end on either
                // side of it.
                EXPECT_FALSE (dryAt (fade - 2)) << "faded too fast, channels " << channels;

                for (int i = fade; i < blockSize; ++i)
                    ASSERT_TRUE (dryAt (i)) << "sample " << i << ", channels " << channels;
            }
            else if (dryFrom >= 0)
            {
                // Once the fade is over, later blocks must be dry from their first sample on.
                for (int i = 0; i < blockSize; ++i)
                    ASSERT_TRUE (dryAt (i)) << "block " << block << " sample " << i << ", channels " << channels;
            }
        }

        // The switch may take one block to reach the processor.
        EXPECT_GE (dryFrom, 0) << "channels " << channels;
        EXPECT_LE (dryFrom, 1) << "channels " << channels;

        instance->releaseResources();
    }
}

// The bypass belongs to the wrapper and is looked for in its trailer, while Sustain is looked for
// in the processor's own XML in front of it. A project file depends on both parts staying where
// they are.
TEST_F (Vst3Host, StateBlobCarriesOurStateThenTheWrapperTrailer)
{
    auto instance = createInstance (format, vst3Bundle);
    ASSERT_NE (instance, nullptr);

    findParameter (*instance, "1013575171")->setValueNotifyingHost (0.123f);
    instance->getBypassParameter()->setValueNotifyingHost (1.0f);

    // The host's XML wrapping comes off first, then the bytes inside are split.
    const auto blob = parseVst3Blob (componentStateOf (*instance));
    ASSERT_TRUE (blob.wellFormed);
    // The parser's starting value is -1, so a 0 here was read from the blob.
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
    auto instance = createInstance (format, vst3Bundle);
    ASSERT_NE (instance, nullptr);
    instance->prepareToPlay (sampleRate, blockSize);

    // Set from a thread other than the message thread, JUCE's hosting sends
    // it with the next processing call only.
    std::thread automation ([&]
                            { findParameter (*instance, "1013575171")->setValue (0.83f); });
    // Joining first makes sure the value is waiting before the block that is meant to carry it.
    automation.join();
    processOneBlock (*instance);

    // The message loop is not run between the block and this save, so the value has to be in the
    // state without waiting for the listeners' later notification.
    const auto blob = parseVst3Blob (componentStateOf (*instance));
    ASSERT_TRUE (blob.wellFormed);
    auto ours = juce::AudioProcessor::getXmlFromBinary (blob.processorState.getData(), (int) blob.processorState.getSize());
    ASSERT_NE (ours, nullptr);
    auto* parameters = ours->getChildByName ("parameters");
    ASSERT_NE (parameters, nullptr);
    auto* sustain = parameters->getChildByAttribute ("id", "SUSTAIN");
    ASSERT_NE (sustain, nullptr);
    // 0.83 lies on Sustain's step of 0.01, so it is expected back unrounded.
    EXPECT_FLOAT_EQ ((float) sustain->getDoubleAttribute ("value"), 0.83f);
}

TEST_F (Vst3Host, SavedProjectRestoresEveryParameterAndTheBypassSwitch)
{
    // Each value differs from the default in vst3Parameters, so a parameter that was not restored
    // shows up as a failure.
    const std::pair<const char*, float> settings[] = {
        { "75360016", 0.0f },
        { "1013575171", 0.83f },
        { "2580850", 0.2f },
        { "72328036", 0.75f },
        { "2372003", 1.0f },
        { "1652125811", 1.0f },
    };

    // Declared outside the block below, so that the bytes outlive the first instance. That one is
    // gone before the second is created, and the saved state is all that passes between them.
    juce::MemoryBlock saved;
    {
        auto original = createInstance (format, vst3Bundle);
        ASSERT_NE (original, nullptr);

        for (const auto& [id, value] : settings)
            findParameter (*original, id)->setValueNotifyingHost (value);

        original->getStateInformation (saved);
    }

    auto restored = createInstance (format, vst3Bundle);
    ASSERT_NE (restored, nullptr);
    restored->setStateInformation (saved.getData(), (int) saved.getSize());

    for (const auto& [id, value] : settings)
        EXPECT_NEAR (findParameter (*restored, id)->getValue(), value, 1.0e-6f) << id;
}

// Each factory .vstpreset, loaded as a VST3 host loads one (the SDK's preset
// file reader hands its component state chunk to the component), sets its
// values; the component then writes back exactly the state the file holds.
TEST_F (Vst3Host, EachFactoryPresetFileLoadsItsValues)
{
    auto instance = createInstance (format, vst3Bundle);
    ASSERT_NE (instance, nullptr);

    // The file has to be filled in before the visitor is handed to the instance, as the loading
    // happens inside the visit. The flag stays false if the preset was refused or no VST3 client
    // was offered.
    struct PresetLoader final : public juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override
        {
            loaded = client.setPreset (file);
            stateAfter = client.getPreset();
        }

        juce::MemoryBlock file, stateAfter;
        bool loaded = false;
    };

    for (const auto& preset : FactoryPresets::all)
    {
        SCOPED_TRACE (preset.name);
        const auto path = juce::File (vst3Presets).getChildFile (juce::String (preset.name) + ".vstpreset");
        PresetLoader loader;
        ASSERT_TRUE (path.loadFileAsData (loader.file)) << path.getFullPathName();

        // The header: "VST3", version 1, the component's class ID, the chunk list.
        const auto* bytes = static_cast<const char*> (loader.file.getData());
        // The header takes 4 + 4 + 32 + 8 = 48 bytes, so this check comes before the fields in it
        // are read.
        ASSERT_GT (loader.file.getSize(), 48u);
        EXPECT_EQ (juce::String (bytes, 4), "VST3");
        EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes + 4), 1u);
        EXPECT_EQ (juce::String (bytes + 8, 32), "ABCDEF019182FAEB47726E764D313832");
        const auto listOffset = (size_t) juce::ByteOrder::littleEndianInt64 (bytes + 40);
        // The chunk list is 4 bytes of name, 4 of count and one entry of 4 + 8 + 8 bytes, 28 in
        // all. It must end exactly where the file does, which leaves no room for a second chunk.
        ASSERT_EQ (listOffset + 28, loader.file.getSize());
        EXPECT_EQ (juce::String (bytes + listOffset, 4), "List");
        EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes + listOffset + 4), 1u);
        EXPECT_EQ (juce::String (bytes + listOffset + 8, 4), "Comp");
        // Inside the list the entry starts at 8 with its name, followed by the chunk's offset at
        // 12 and its size at 20.
        const auto chunkOffset = (size_t) juce::ByteOrder::littleEndianInt64 (bytes + listOffset + 12);
        const auto chunkSize = (size_t) juce::ByteOrder::littleEndianInt64 (bytes + listOffset + 20);
        ASSERT_EQ (chunkOffset, 48u);
        // The component state must fill the space between header and list with no gap on either
        // side.
        ASSERT_EQ (chunkOffset + chunkSize, listOffset);

        // Another setting first, so that every value must come from the file.
        for (const auto& [id, value] : normalisedValuesOf (preset))
            findParameter (*instance, id)->setValueNotifyingHost (1.0f - value);

        // The visitor is called before this returns, so the result can be tested on the next line.
        instance->getExtensions (loader);
        ASSERT_TRUE (loader.loaded);

        juce::StringArray shown;

        for (const auto& [id, value] : normalisedValuesOf (preset))
        {
            auto* parameter = findParameter (*instance, id);
            EXPECT_NEAR (parameter->getValue(), value, 1.0e-6f) << id;
            // Trimming removes the space left behind when a parameter has no unit.
            shown.add (parameter->getName (100) + " " + (parameter->getCurrentValueAsText() + " " + parameter->getLabel()).trim());
        }

        // What the host shows after loading it, for the log.
        std::cout << path.getFileName() << ": " << shown.joinIntoString (", ") << "\n";

        const auto component = componentStateOf (*instance);
        // Compares length and content, wrapper trailer included. A change in how the state is
        // written therefore means the preset files have to be made again.
        EXPECT_TRUE (component.matches (bytes + chunkOffset, chunkSize)) << "the component writes another state than the preset holds";
    }
}

TEST_F (Vst3Host, OpensThePedalFaceInAWindow)
{
    // Without a display the test is skipped and not failed, so the suite can run on a machine
    // without a screen.
    if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
        GTEST_SKIP() << "needs a display: ctest runs it once more under xvfb-run";

    ASSERT_TRUE (prepareXServerForHosting());

    auto instance = createInstance (format, vst3Bundle);
    ASSERT_NE (instance, nullptr);
    ASSERT_TRUE (instance->hasEditor());

    // The same instance opens its editor three times, so that something left behind by a closed
    // window has a chance to show.
    for (int opening = 0; opening < 3; ++opening)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (instance->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        editor->addToDesktop (0);
        editor->setVisible (true);
        // A window is created and sized through messages, so the loop runs for 300 ms before the
        // size is read.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (300);

        EXPECT_EQ (editor->getWidth(), 180);
        EXPECT_EQ (editor->getHeight(), 320);

        // The window is taken down before the editor is deleted, and the editor is deleted before
        // the next round, because createEditorIfNeeded returns an existing editor instead of
        // making a new one.
        editor->removeFromDesktop();
        editor.reset();
    }
}

TEST_F (Lv2Host, FindsThePlugInByItsUri)
{
    juce::OwnedArray<juce::PluginDescription> types;
    // Takes the URI and not a path, which works because SetUp has already searched the bundle's
    // folder.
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

    // The foot-switch is the port designated lv2:enabled, which the host
    // takes as its own bypass switch (JUCE's host names it "Bypass", and
    // inverts it); the wrapper's own "enabled" port is a plain toggle.
    for (const auto* name : { "Bypass", "Sustain", "Tone", "Output level", "Mode", "Enabled" })
        EXPECT_TRUE (names.contains (name)) << name << " missing from " << names.joinIntoString (", ");

    // Together with the six names found above, the count of six rules out any further parameter.
    EXPECT_EQ (names.size(), 6) << names.joinIntoString (", ");
    ASSERT_NE (instance->getBypassParameter(), nullptr);
    EXPECT_EQ (instance->getBypassParameter()->getName (100), "Bypass");

    instance->prepareToPlay (sampleRate, blockSize);
    juce::MidiBuffer midi;

    for (int block = 0; block < 8; ++block)
    {
        auto buffer = makeGuitarishBlock (2, blockSize, block * blockSize);
        instance->processBlock (buffer, midi);
        EXPECT_TRUE (allFinite (buffer));
    }

    // The defaults the bundle declares for the parameter ports.
    const std::pair<const char*, float> defaults[] = { { "Bypass", 0.0f }, { "Sustain", 0.5f }, { "Tone", 0.5f }, { "Output level", 0.5f }, { "Mode", 0.0f } };

    // Checked after eight blocks of audio, so this also shows that processing leaves the host's
    // values alone. The values are normalised: Tone's 0.5 is 5 in its own units.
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

// JUCE's LV2 hosting reads presets with lilv, as Ardour and jalv do, and
// offers them as programs.
TEST_F (Lv2Host, ListsTheFactoryPresetsAndEachSetsItsValues)
{
    auto instance = createInstance (format, VASKGRUN_LV2_URI);
    ASSERT_NE (instance, nullptr);
    // The plug-in is running before the programs are listed and switched.
    prepareAndRunOneBlock (*instance);

    std::map<juce::String, int> programs;

    for (int i = 0; i < instance->getNumPrograms(); ++i)
        programs[instance->getProgramName (i)] = i;

    // The map joins programs that share a name into one entry. If it and the host's own count both
    // equal the number of presets, the names are all different.
    EXPECT_EQ (programs.size(), FactoryPresets::all.size());
    EXPECT_EQ ((size_t) instance->getNumPrograms(), FactoryPresets::all.size()); // no preset without a name

    for (const auto& preset : FactoryPresets::all)
    {
        SCOPED_TRACE (preset.name);
        ASSERT_EQ (programs.count (preset.name), 1u);
        instance->setCurrentProgram (programs[preset.name]);
        // A program changes the host's ports, and the plug-in picks them up in the next run.
        processOneBlock (*instance);

        const auto values = pluginValuesInLv2State (*instance);
        // Stops here if a value is missing, because at() below throws for an unknown key.
        ASSERT_EQ (values.size(), 5u);
        EXPECT_FLOAT_EQ (values.at ("ONOFF"), 1.0f);
        // These are the plug-in's own units, so the preset's fields are compared as they stand,
        // without the scaling in normalisedValuesOf.
        EXPECT_FLOAT_EQ (values.at ("SUSTAIN"), preset.sustain);
        EXPECT_FLOAT_EQ (values.at ("TONE"), preset.tone);
        EXPECT_FLOAT_EQ (values.at ("LEVEL"), preset.level);
        EXPECT_FLOAT_EQ (values.at ("MODE"), (float) preset.mode);
    }

    instance->releaseResources();
}

TEST_F (Lv2Host, SavedStateRestoresTheParameters)
{
    // Pairs the two views of one parameter: the name and normalised value on the host's side, and
    // the identifier and value in units on the plug-in's side.
    struct Setting
    {
        const char* name;
        const char* id;
        float sent;
        float played; // in the parameter's units; the plug-in keeps Sustain in steps of 0.01
    };

    // Tone 0.2 is 2 on a scale of 10, Sustain 0.834 snaps to 0.83, and Mode 1.0 is the third
    // position, stored as 2. Bypass is the foot-switch inverted, so 1 on the host's side is 0 in
    // the plug-in.
    const Setting settings[] = { { "Tone", "TONE", 0.2f, 2.0f }, { "Sustain", "SUSTAIN", 0.834f, 0.83f }, { "Mode", "MODE", 1.0f, 2.0f }, { "Bypass", "ONOFF", 1.0f, 0.0f } };

    juce::MemoryBlock saved;
    {
        auto original = createInstance (format, VASKGRUN_LV2_URI);
        ASSERT_NE (original, nullptr);

        // Set once prepared: preparing makes JUCE's host create a new instance
        // from the saved state, whose ports a value set before reached not yet.
        original->prepareToPlay (sampleRate, blockSize);

        for (const auto& setting : settings)
            findByName (*original, setting.name)->setValueNotifyingHost (setting.sent);

        // Without this run the saved state would hold the new port values next to a plug-in part
        // that had not seen them.
        processOneBlock (*original);
        original->getStateInformation (saved);
    }

    // The host shows the port values it saved; the plug-in plays its own.
    auto restored = createInstance (format, VASKGRUN_LV2_URI);
    ASSERT_NE (restored, nullptr);
    restored->setStateInformation (saved.getData(), (int) saved.getSize());

    // Preparing again makes JUCE's host create, restore and activate a new instance.
    for (const auto* when : { "restored", "prepared again" })
    {
        // The first round prepares the instance after the restore, the second prepares it once
        // more. Both must end with the same values.
        prepareAndRunOneBlock (*restored);
        auto played = pluginValuesInLv2State (*restored);

        for (const auto& setting : settings)
        {
            // The host keeps the 0.834 it was given, while the plug-in plays 0.83. The two checks
            // differ on purpose and must not be merged.
            EXPECT_NEAR (findByName (*restored, setting.name)->getValue(), setting.sent, 1.0e-6f) << setting.name << ", " << when;
            EXPECT_NEAR (played[setting.id], setting.played, 1.0e-6f) << setting.name << ", " << when;
        }
    }
}

// Settles which side wins when the port value and the plug-in's own part of a state disagree: a
// port that does not move leaves the plug-in's value standing, a port that moves overrides it.
TEST_F (Lv2Host, ARestoredStateKeepsItsValuesUntilTheHostMovesAPort)
{
    auto instance = createInstance (format, VASKGRUN_LV2_URI);
    ASSERT_NE (instance, nullptr);
    prepareAndRunOneBlock (*instance);
    auto* tone = findByName (*instance, "Tone");
    ASSERT_NE (tone, nullptr);

    // Moves the Tone port, runs a block so that the plug-in takes it over, and returns the whole
    // saved state as text.
    const auto stateWithTone = [&] (float value)
    {
        tone->setValueNotifyingHost (value);
        processOneBlock (*instance);
        juce::MemoryBlock saved;
        instance->getStateInformation (saved);
        return saved.toString();
    };

    // States whose Tone port holds 2, as the host's does now, and whose
    // plug-in part holds Tone 7, or nothing.
    const auto toneSeven = stateWithTone (0.7f);
    // Has to come second: it leaves the host's port at 2, the same value as in the text that the
    // mixed states below are built on.
    const auto toneTwo = stateWithTone (0.2f);

    const auto withPluginPart = [&] (const juce::String& pluginPartFrom)
    {
        const auto pluginPart = [] (const juce::String& text)
        {
            // For a text without the key both searches give -1, so the start is -1 + 1 = 0 and the
            // end -1. A juce::Range does not end before it starts, so this becomes the empty range
            // 0 to 0 and the plug-in part comes out empty.
            const auto valueStart = text.indexOf (text.indexOf (":StateString>"), "\"") + 1;
            return juce::Range<int> (valueStart, text.indexOf (valueStart, "\""));
        };

        const auto into = pluginPart (toneTwo);
        const auto from = pluginPart (pluginPartFrom);
        // Just the text between the quotes is exchanged; the port values around it stay those of
        // toneTwo.
        return toneTwo.replaceSection (into.getStart(), into.getLength(), pluginPartFrom.substring (from.getStart(), from.getEnd()));
    };

    struct Restore
    {
        const char* what;
        juce::String state;
        float toneAfterwards;
    };

    // The order matters. The first restore brings Tone to 7, and the second, with nothing in the
    // plug-in part, must leave that 7 in place.
    const Restore restores[] = { { "plug-in part with Tone 7", withPluginPart (toneSeven), 7.0f },
                                 { "empty plug-in part", withPluginPart ({}), 7.0f } };

    for (const auto& restore : restores)
    {
        instance->setStateInformation (restore.state.toRawUTF8(), (int) restore.state.getNumBytesAsUTF8());
        // This run reads the ports again. The Tone port still holds 2, as before the restore, and
        // must not push the restored value aside.
        processOneBlock (*instance);
        EXPECT_NEAR (pluginValuesInLv2State (*instance)["TONE"], restore.toneAfterwards, 1.0e-6f) << restore.what;
    }

    // Now the port really changes, from 2 to 4, and the plug-in has to follow it.
    tone->setValueNotifyingHost (0.4f);
    processOneBlock (*instance);
    EXPECT_NEAR (pluginValuesInLv2State (*instance)["TONE"], 4.0f, 1.0e-6f) << "after the host moved the port";

    // A new instance, whose Tone port the restore moves from its default 5:
    // the port's value wins.
    auto fresh = createInstance (format, VASKGRUN_LV2_URI);
    ASSERT_NE (fresh, nullptr);
    const auto mixed = withPluginPart (toneSeven);
    fresh->setStateInformation (mixed.toRawUTF8(), (int) mixed.getNumBytesAsUTF8());
    prepareAndRunOneBlock (*fresh);
    // The same text gave 7 in the first restore above. There the port already stood at 2 and did
    // not move; here it goes from 5 to 2, which counts as a move.
    EXPECT_NEAR (pluginValuesInLv2State (*fresh)["TONE"], 2.0f, 1.0e-6f);
}
