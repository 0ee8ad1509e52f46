/*
 * Drives the pedal's processor through the calls a host makes: the parameter list, bus layouts,
 * program calls, saved state and audio processing. Settings are written with setRaw and read back
 * with rawValue, both in the parameter's own units. setStateInformation returns nothing, so the
 * state tests set parameters to known values first, feed in bytes and judge the outcome by what
 * the parameters read afterwards. Processors are local to a test, and often to a single case, so
 * settings do not carry over.
 */
#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace
{
    // Raw values are in the parameter's own units (dB for LEVEL), not the normalised 0 to 1 that a
    // host sends.
    struct ExpectedParameter
    {
        const char* id;
        const char* name;
        const char* label;
        float defaultRaw;
        float minRaw;
        float maxRaw;
    };

    // The row order is part of the check, since row i is compared with getParameters()[i]. A
    // parameter that moves in the processor fails the test even if nothing else about it changes.
    // The round-trip test takes its IDs from here too.
    const ExpectedParameter expectedParameters[] = {
        { "ONOFF", "On/Off", "", 1.0f, 0.0f, 1.0f },
        { "SUSTAIN", "Sustain", "", 0.5f, 0.0f, 1.0f },
        { "TONE", "Tone", "", 5.0f, 0.0f, 10.0f },
        { "LEVEL", "Output level", "dB", 0.0f, -18.0f, 18.0f },
        { "MODE", "Mode", "", 0.0f, 0.0f, 2.0f },
    };

    // Reads the atomic value that the parameter tree keeps for the ID. The ID must exist:
    // getRawParameterValue returns null for an unknown one, and the result is dereferenced at
    // once.
    float rawValue (VaskGrunProcessor& processor, const char* id)
    {
        return processor.parameterState.getRawParameterValue (id)->load();
    }

    // Takes the route of a host's automation move: the raw value is normalised (TONE 5 becomes
    // 0.5), then set with the listeners told, so that rawValue sees it straight away.
    void setRaw (VaskGrunProcessor& processor, const char* id, float raw)
    {
        auto* parameter = processor.parameterState.getParameter (id);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (raw));
    }

    // The path is relative to the source tree's root, which the build passes in as a macro. A file
    // that cannot be read records a failure with its path, but the caller still goes on with the
    // block it gets, because a function that returns a value cannot use ASSERT.
    juce::MemoryBlock readFile (const char* relativePath)
    {
        juce::MemoryBlock block;
        EXPECT_TRUE (juce::File (juce::String (VASKGRUN_SOURCE_DIR) + "/" + relativePath).loadFileAsData (block)) << relativePath;
        return block;
    }

    // JUCE's binary XML container, as the host hands it back: "VC2!", the
    // text's length (32-bit little-endian), the text and a zero byte.
    juce::MemoryBlock container (const std::string& text)
    {
        juce::MemoryOutputStream out;
        out.write ("VC2!", 4);
        // The length leaves out the closing zero byte: a text of 5 characters gives 05 00 00 00
        // here and a block of 4 + 4 + 5 + 1 = 14 bytes. writeInt is little-endian on every
        // platform.
        out.writeInt ((int) text.size());
        // Written as raw bytes, without passing through juce::String, because some cases carry
        // invalid UTF-8 that has to arrive unchanged.
        out.write (text.data(), text.size());
        out.writeByte (0);
        return out.getMemoryBlock();
    }

    // A disabled set still adds a bus, so the disabled cases describe a bus with no channels, not
    // a missing bus.
    juce::AudioProcessor::BusesLayout layout (juce::AudioChannelSet in, juce::AudioChannelSet out)
    {
        juce::AudioProcessor::BusesLayout result;
        result.inputBuses.add (in);
        result.outputBuses.add (out);
        return result;
    }
} // namespace

TEST (Processor, ParametersAppearInHostOrderWithTheirRangesAndDefaults)
{
    VaskGrunProcessor processor;
    const auto& parameters = processor.getParameters();
    // Fatal on purpose: the loop below uses the processor's count to index expectedParameters, and
    // a sixth parameter would read past the end of the table.
    ASSERT_EQ (parameters.size(), 5);

    for (int i = 0; i < parameters.size(); ++i)
    {
        const auto& expected = expectedParameters[i];
        // The list holds base class pointers, which offer neither the ID nor the range conversion.
        // A null cast has to end the test before the pointer is used.
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (parameters[i]);
        ASSERT_NE (parameter, nullptr) << expected.id;

        EXPECT_EQ (parameter->getParameterID(), expected.id);
        // JUCE's Audio Unit wrapper uses this hint when it orders parameters, so a new value could
        // change the order that existing sessions rely on.
        EXPECT_EQ (parameter->getVersionHint(), 0) << expected.id;
        // 100 is the longest name the caller accepts, far above the 12 characters of "Output
        // level", so no name is shortened.
        EXPECT_EQ (parameter->getName (100), expected.name);
        EXPECT_EQ (parameter->getLabel(), expected.label) << expected.id;
        EXPECT_TRUE (parameter->isAutomatable());
        EXPECT_FALSE (parameter->isMetaParameter());
        EXPECT_EQ (parameter->getCategory(), juce::AudioProcessorParameter::genericParameter);
        // Nothing has been set on this processor yet, so the current value is the default.
        EXPECT_FLOAT_EQ (rawValue (processor, expected.id), expected.defaultRaw) << expected.id;
        EXPECT_FLOAT_EQ (parameter->convertFrom0to1 (0.0f), expected.minRaw) << expected.id;
        EXPECT_FLOAT_EQ (parameter->convertFrom0to1 (1.0f), expected.maxRaw) << expected.id;
    }

    EXPECT_NE (dynamic_cast<juce::AudioParameterBool*> (parameters[0]), nullptr);
    EXPECT_NE (dynamic_cast<juce::AudioParameterInt*> (parameters[4]), nullptr);

    // Mode is a switch: three positions, which hosts show by name.
    auto* mode = parameters[4];
    EXPECT_TRUE (mode->isDiscrete());
    EXPECT_EQ (mode->getNumSteps(), 3);
    EXPECT_EQ (mode->getAllValueStrings(), juce::StringArray ({ "1", "2", "3" }));
    // The result is normalised, not raw. The names run one ahead of the raw values: "3" is raw 2,
    // which is 2 / 2 = 1.0, and "1" is raw 0.
    EXPECT_FLOAT_EQ (mode->getValueForText ("3"), 1.0f);
    EXPECT_FLOAT_EQ (mode->getValueForText ("1"), 0.0f);
}

TEST (Processor, NormalisedValuesSnapToTheParameterSteps)
{
    struct Case
    {
        const char* id;
        float normalised;
        float raw;
        const char* text;
    };

    // MODE spans 0 to 2, so 0.3 becomes 0.6, rounds to 1 and shows as "2", while 0.9 becomes 1.8
    // and rounds to 2. SUSTAIN drops its third decimal, and the switch stays off below one half.
    const Case cases[] = {
        { "SUSTAIN", 0.123f, 0.12f, "0.12" },
        { "TONE", 0.5f, 5.0f, "5.00" },
        { "LEVEL", 0.0f, -18.0f, "-18.00" },
        { "MODE", 0.0f, 0.0f, "1" },
        { "MODE", 0.3f, 1.0f, "2" },
        { "MODE", 0.9f, 2.0f, "3" },
        { "ONOFF", 0.3f, 0.0f, "Off" },
    };

    for (const auto& c : cases)
    {
        // MODE appears three times, so a shared processor could carry a value over from one case
        // and hide a change that never happened in the next.
        VaskGrunProcessor processor;
        auto* parameter = processor.parameterState.getParameter (c.id);
        parameter->setValueNotifyingHost (c.normalised);
        EXPECT_FLOAT_EQ (rawValue (processor, c.id), c.raw) << c.id << " " << c.normalised;
        EXPECT_EQ (parameter->getCurrentValueAsText(), c.text) << c.id;
    }
}

TEST (Processor, AcceptsMonoOrStereoOnEitherSideAndNothingElse)
{
    using Set = juce::AudioChannelSet;

    struct Case
    {
        Set in, out;
        bool accepted;
    };

    // The two sides need not match, but both must be mono or stereo. One disabled or wider side is
    // enough to refuse the layout, whichever side it is.
    const Case cases[] = {
        { Set::mono(), Set::mono(), true },
        { Set::stereo(), Set::stereo(), true },
        { Set::mono(), Set::stereo(), true },
        { Set::stereo(), Set::mono(), true },
        { Set::create5point1(), Set::create5point1(), false },
        { Set::stereo(), Set::create5point1(), false },
        { Set::createLCR(), Set::stereo(), false },
        { Set::quadraphonic(), Set::quadraphonic(), false },
        { Set::mono(), Set::disabled(), false },
        { Set::disabled(), Set::disabled(), false },
        { Set::disabled(), Set::stereo(), false },
    };

    VaskGrunProcessor processor;

    // This call only asks and does not apply the layout, so one processor can serve every case and
    // still has its initial buses for the checks below.
    for (const auto& c : cases)
        EXPECT_EQ (processor.checkBusesLayoutSupported (layout (c.in, c.out)), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();

    EXPECT_EQ (processor.getBusCount (true), 1);
    EXPECT_EQ (processor.getBusCount (false), 1);
    EXPECT_EQ (processor.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (processor.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (processor.getMainBusNumInputChannels(), 2);
}

TEST (Processor, FixedHostAnswers)
{
    VaskGrunProcessor processor;

    EXPECT_EQ (processor.getName(), "Vask Grun");
    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_FALSE (processor.isMidiEffect());
    EXPECT_TRUE (processor.hasEditor());
    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getProgramName (0), "");
    EXPECT_EQ (processor.getProgramName (7), "");

    // A value other than the default of 5, so that a program change that reset the parameters
    // would show up in the last line.
    setRaw (processor, "TONE", 7.0f);
    // There is one program, without a name. Selecting number 3 or renaming number 0 has to be
    // ignored, leaving both the answers and the settings as they were.
    processor.setCurrentProgram (3);
    processor.changeProgramName (0, "Renamed");
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    EXPECT_EQ (processor.getProgramName (0), "");
    EXPECT_FLOAT_EQ (rawValue (processor, "TONE"), 7.0f);
}

// The five values all differ from the defaults, so a restore that did nothing would fail for every
// parameter.
TEST (ProcessorState, SavedSettingsComeBackInAFreshInstance)
{
    VaskGrunProcessor original;
    setRaw (original, "ONOFF", 0.0f);
    setRaw (original, "SUSTAIN", 0.83f);
    setRaw (original, "TONE", 2.25f);
    setRaw (original, "LEVEL", -7.5f);
    setRaw (original, "MODE", 2.0f);

    juce::MemoryBlock saved;
    original.getStateInformation (saved);
    ASSERT_GT (saved.getSize(), 0u);

    VaskGrunProcessor restored;
    restored.setStateInformation (saved.getData(), (int) saved.getSize());

    // Compared with what the original reads back, not with the numbers above, so any snapping to
    // steps applies to both sides.
    for (const auto& expected : expectedParameters)
        EXPECT_FLOAT_EQ (rawValue (restored, expected.id), rawValue (original, expected.id)) << expected.id;
}

// Refused data has to leave the current settings alone, not reset them. The values set before each
// case (3, 4 and 0.25) therefore differ from the defaults (5, 0 and 0.5) and from the numbers in
// the data.
TEST (ProcessorState, ForeignOrBrokenStateLeavesParametersAsTheyWere)
{
    juce::MemoryBlock good;
    {
        VaskGrunProcessor source;
        // If the truncated copy were read after all, TONE would turn up as 9 instead of staying at
        // 3.
        setRaw (source, "TONE", 9.0f);
        source.getStateInformation (good);
    }

    auto binaryXml = [] (const juce::String& text)
    {
        juce::MemoryBlock block;
        // JUCE builds the container itself here. The text must be well-formed XML, because
        // parseXML returns null otherwise and its result is dereferenced.
        juce::AudioProcessor::copyXmlToBinary (*juce::parseXML (text), block);
        return block;
    };

    // The fixed seed gives the same 4096 bytes in every run, so a failure can be repeated.
    juce::Random random (1234);
    juce::MemoryBlock noise (4096);
    for (size_t i = 0; i < noise.getSize(); ++i)
        noise[i] = (char) random.nextInt (256);

    struct Case
    {
        const char* what;
        juce::MemoryBlock data;
    };

    // The last case has the right tags and nesting, so it gets as far as the single entries: a
    // word, a "nan", a missing value and a missing ID. None of them may change a parameter.
    const Case cases[] = {
        { "empty", {} },
        { "truncated", juce::MemoryBlock (good.getData(), good.getSize() / 2) },
        { "random bytes", noise },
        { "plain text", juce::MemoryBlock ("hello", 5) },
        { "another plug-in's parameter tree",
          binaryXml (R"(<parameters><PARAM id="TONE" value="1"/><PARAM id="gain" value="3"/></parameters>)") },
        { "another tag", binaryXml (R"(<OtherState><parameters><PARAM id="TONE" value="1"/></parameters></OtherState>)") },
        { "no parameters", binaryXml (R"(<VaskGrunState version="1"/>)") },
        { "invalid UTF-8 in a closing tag", readFile ("tests/fuzz/regressions/state/invalid-utf8-in-closing-tag.bin") },
        { "10,000 nested elements", readFile ("tests/fuzz/regressions/state/ten-thousand-nested-elements.bin") },
        { "nonsense values",
          binaryXml (R"(<VaskGrunState version="1"><parameters><PARAM id="TONE" value="loud"/>)"
                     R"(<PARAM id="LEVEL" value="nan"/><PARAM id="SUSTAIN"/><PARAM value="0.1"/></parameters></VaskGrunState>)") },
    };

    for (const auto& c : cases)
    {
        VaskGrunProcessor processor;
        setRaw (processor, "TONE", 3.0f);
        setRaw (processor, "LEVEL", 4.0f);
        setRaw (processor, "SUSTAIN", 0.25f);

        processor.setStateInformation (c.data.getData(), (int) c.data.getSize());

        EXPECT_FLOAT_EQ (rawValue (processor, "TONE"), 3.0f) << c.what;
        EXPECT_FLOAT_EQ (rawValue (processor, "LEVEL"), 4.0f) << c.what;
        EXPECT_FLOAT_EQ (rawValue (processor, "SUSTAIN"), 0.25f) << c.what;
    }

    VaskGrunProcessor processor;
    // A null pointer has to be turned away whatever size comes with it. This processor is new, so
    // TONE still has its default of 5.
    processor.setStateInformation (nullptr, 100);
    EXPECT_FLOAT_EQ (rawValue (processor, "TONE"), 5.0f);
}

// LEVEL 99 ends at the top of its range, 18, and MODE is taken as it is. TONE is not in the state,
// so it keeps the 3 set beforehand instead of going back to its default of 5.
TEST (ProcessorState, PartialStateRestoresWhatItHoldsAndClampsToRanges)
{
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (
        *juce::parseXML (R"(<VaskGrunState version="1"><parameters><PARAM id="LEVEL" value="99"/>)"
                         R"(<PARAM id="MODE" value="1"/></parameters></VaskGrunState>)"),
        block);

    VaskGrunProcessor processor;
    setRaw (processor, "TONE", 3.0f);
    processor.setStateInformation (block.getData(), (int) block.getSize());

    EXPECT_FLOAT_EQ (rawValue (processor, "LEVEL"), 18.0f);
    EXPECT_FLOAT_EQ (rawValue (processor, "MODE"), 1.0f);
    EXPECT_FLOAT_EQ (rawValue (processor, "TONE"), 3.0f);
}

// The round-trip test still passes when writer and reader change together; this one does not,
// because its bytes are fixed. Regenerating the fixture after a format change would defeat the
// test.
TEST (ProcessorState, AStateSavedByTheFirstReleaseStillRestores)
{
    // Written by getStateInformation with the pedal off, Sustain 0.83, Tone 2.25,
    // Level -7.5 dB and Mode 2.
    const auto saved = readFile ("tests/fixtures/state-v1.bin");

    VaskGrunProcessor processor;
    processor.setStateInformation (saved.getData(), (int) saved.getSize());

    EXPECT_FLOAT_EQ (rawValue (processor, "ONOFF"), 0.0f);
    EXPECT_FLOAT_EQ (rawValue (processor, "SUSTAIN"), 0.83f);
    EXPECT_FLOAT_EQ (rawValue (processor, "TONE"), 2.25f);
    EXPECT_FLOAT_EQ (rawValue (processor, "LEVEL"), -7.5f);
    EXPECT_FLOAT_EQ (rawValue (processor, "MODE"), 2.0f);
}

// Every text holds TONE 1.5 somewhere and the processor starts at 3, so reading 1.5 means the
// state was accepted and 3 means it was refused. Refusal covers the whole document: a valid TONE
// in front of the faulty part must not get through.
TEST (ProcessorState, OnlyWellFormedStatesOfTheWrittenShapeAreRead)
{
    const std::string declaration = R"(<?xml version="1.0" encoding="UTF-8"?> )";
    const std::string tone = R"(<PARAM id="TONE" value="1.5"/>)";
    const auto state = [&] (const std::string& parameters)
    {
        return declaration + R"(<VaskGrunState version="1"><parameters>)" + parameters + "</parameters></VaskGrunState>";
    };

    struct Case
    {
        const char* what;
        std::string text;
        bool read;
    };

    // Depth counts from the root: VaskGrunState is 1 and parameters 2, so a to f reach 8, the
    // deepest level accepted, and g is the ninth. The entries with TONE 9 sit where they must be
    // ignored. Four of the UTF-8 cases put the bad bytes in another entry's ID, behind a valid
    // TONE, so the bytes themselves have to cause the refusal.
    const Case cases[] = {
        { "as written", state (tone), true },
        { "without the declaration", "<VaskGrunState><parameters>" + tone + "</parameters></VaskGrunState>", true },
        { "indented over several lines",
          "<VaskGrunState version=\"1\">\n  <parameters>\n\t<PARAM id=\"TONE\" value=\"1.5\" />\r\n  </parameters>\n</VaskGrunState>\n",
          true },
        { "single quotes, spaces around '=', attributes swapped",
          "<VaskGrunState><parameters><PARAM value = ' 1.5' id='TONE'/></parameters></VaskGrunState>",
          true },
        { "a second parameter list is not read",
          "<VaskGrunState><parameters>" + tone + "</parameters><parameters><PARAM id=\"TONE\" value=\"9\"/></parameters></VaskGrunState>",
          true },
        { "deeper elements are not parameters", state ("<group><PARAM id=\"TONE\" value=\"9\"/></group>" + tone), true },
        { "eight levels deep", state (tone + "<a><b><c><d><e><f/></e></d></c></b></a>"), true },
        { "other languages' text", state (tone + "<PARAM id=\"Kl\xc3\xa4ng \xe2\x82\xac \xf0\x9f\x8e\xb8\" value=\"2\"/>"), true },
        { "padded to 60 kB", state (tone) + std::string (60000, ' '), true },

        { "padded past 64 kB", state (tone) + std::string (66000, ' '), false },
        { "nine levels deep", state (tone + "<a><b><c><d><e><f><g/></f></e></d></c></b></a>"), false },
        { "invalid UTF-8 in a value", state ("<PARAM id=\"TONE\" value=\"1.5\xff\"/>"), false },
        { "a truncated sequence", state (tone + "<PARAM id=\"\xe2\x82\"/>"), false },
        { "an overlong slash", state (tone + "<PARAM id=\"\xc0\xaf\"/>"), false },
        { "an encoded surrogate", state (tone + "<PARAM id=\"\xed\xa0\x80\"/>"), false },
        { "past U+10FFFF", state (tone + "<PARAM id=\"\xf4\x90\x80\x80\"/>"), false },
        { "mismatched closing tag", declaration + "<VaskGrunState><parameters>" + tone + "</parameter></VaskGrunState>", false },
        { "unclosed root", declaration + "<VaskGrunState><parameters>" + tone + "</parameters>", false },
        { "a second root", state (tone) + "<VaskGrunState/>", false },
        { "text between elements", state (tone + "loud"), false },
        { "a comment", state (tone + "<!-- note -->"), false },
        { "CDATA", state (tone + "<![CDATA[x]]>"), false },
        { "unterminated attribute value", state ("<PARAM id=\"TONE\" value=\"1.5/>"), false },
        { "attribute without a value", state ("<PARAM id=\"TONE\" value/>" + tone), false },
        { "'<' in an attribute value", state ("<PARAM id=\"TONE\" value=\"<1\"/>" + tone), false },
        { "unterminated declaration", "<?xml version=\"1.0\" <VaskGrunState><parameters>" + tone + "</parameters></VaskGrunState>", false },
    };

    for (const auto& c : cases)
    {
        VaskGrunProcessor processor;
        setRaw (processor, "TONE", 3.0f);
        const auto data = container (c.text);
        processor.setStateInformation (data.getData(), (int) data.getSize());
        EXPECT_FLOAT_EQ (rawValue (processor, "TONE"), c.read ? 1.5f : 3.0f) << c.what;
    }
}

// The audio thread processes, a second thread automates, and the test's own thread saves and
// restores like a host. The final checks are modest, since a data race need not change either
// result; a run under a tool such as ThreadSanitizer tells more.
TEST (ProcessorState, SavingRestoringAndAutomatingWhileAudioRuns)
{
    VaskGrunProcessor processor;
    processor.prepareToPlay (48000.0, 256);

    std::atomic<bool> running { true }, allFinite { true };

    std::thread audio ([&]
                       {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;

        while (running)
        {
            // processBlock works in place, so the sine is written again each time; otherwise the
            // pedal would be fed its own output.
            for (int channel = 0; channel < 2; ++channel)
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                    buffer.setSample (channel, i, 0.3f * std::sin (0.05f * (float) i));

            processor.processBlock (buffer, midi);

            if (! std::isfinite (buffer.getMagnitude (0, buffer.getNumSamples())))
                allFinite = false;
        } });

    // The host's automation arrives on a thread of its own.
    std::thread automation ([&]
                            {
        for (int i = 0; running; ++i)
        {
            // The remainders sweep the ranges: TONE 0 to 10, SUSTAIN 0 to 0.9 and MODE 0 to 2.
            setRaw (processor, "TONE", (float) (i % 11));
            setRaw (processor, "SUSTAIN", 0.1f * (float) (i % 10));
            setRaw (processor, "MODE", (float) (i % 3));
            std::this_thread::yield();
        } });

    juce::MemoryBlock saved;

    for (int i = 0; i < 300; ++i)
    {
        processor.getStateInformation (saved);
        // The other thread may have moved a parameter since the save, so the end values depend on
        // timing and are not compared.
        processor.setStateInformation (saved.getData(), (int) saved.getSize());
        setRaw (processor, "LEVEL", (float) (i % 7) - 3.0f);
    }

    // The flag has to fall before the joins, or they would wait forever. Both threads use the
    // processor and the flags by reference, so they must have ended before these go out of scope.
    running = false;
    audio.join();
    automation.join();

    EXPECT_TRUE (allFinite);
    EXPECT_GT (saved.getSize(), 0u);
}

// The format wrappers set a value that the host sends with a processing call
// without telling the parameter's listeners there (they are told later, on
// the message thread): processBlock and the saved state must use it at once.
TEST (ProcessorState, AValueSetWithoutNotifyingIsProcessedAndSavedAtOnce)
{
    VaskGrunProcessor processor;
    // Prepared while the pedal is still switched on, so processBlock itself has to notice the new
    // values in its first block.
    processor.prepareToPlay (44100.0, 64);

    auto& onOff = *processor.parameterState.getParameter ("ONOFF");
    auto& sustain = *processor.parameterState.getParameter ("SUSTAIN");
    // Plain setValue is the point of this test. setRaw would tell the listeners as well and so
    // hide a processor that depends on them.
    onOff.setValue (0.0f);
    sustain.setValue (sustain.convertTo0to1 (0.83f));

    juce::AudioBuffer<float> buffer (2, 64);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 64; ++i)
            buffer.setSample (ch, i, 0.25f * std::sin (0.1f * (float) i));

    // A copy, because processBlock overwrites the buffer.
    const auto input = buffer;
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);

    // Switched off: untouched, as late as the latency.
    const auto latency = processor.getLatencySamples();

    // With a latency of 3, for example, samples 0 to 2 must be zero and sample 3 must equal input
    // sample 0. The comparison is exact, so a switched-off pedal may only delay, not filter or
    // scale.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ (buffer.getSample (ch, i), i >= latency ? input.getSample (ch, i - latency) : 0.0f) << "switched off";

    juce::MemoryBlock saved;
    processor.getStateInformation (saved);
    VaskGrunProcessor restored;
    restored.setStateInformation (saved.getData(), (int) saved.getSize());

    EXPECT_FLOAT_EQ (rawValue (restored, "ONOFF"), 0.0f);
    EXPECT_FLOAT_EQ (rawValue (restored, "SUSTAIN"), 0.83f);
    EXPECT_FLOAT_EQ (rawValue (restored, "TONE"), 5.0f);
}
