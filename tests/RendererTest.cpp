// vaskgrun-render, run as a child process the way a user runs it.

#include "AudioFileFormats.h"
#include "BinaryData.h"
#include "NetworkStage.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <nlohmann/json.hpp>

#include <array>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
    // The defaults stand for a child that never started: exit code -1 and no output. No test
    // expects -1, so such a run fails its exit code check.
    struct Run
    {
        int exitCode = -1;
        juce::String output;
    };

    // Blocks until the child has ended or has been killed at the time limit, then collects its
    // output. By default only stderr is captured, so a test that needs stdout as well has to ask
    // for both streams.
    Run runRenderer (const juce::StringArray& arguments, int streams = juce::ChildProcess::wantStdErr)
    {
        // The command is a list, not one string, so a path added as its own element reaches the
        // renderer as one argument even if it contains spaces.
        juce::StringArray command { VASKGRUN_RENDER_EXE };
        command.addArray (arguments);

        juce::ChildProcess process;

        if (! process.start (command, streams))
            return {};

        // The renderer says little, so its output waits in the pipe until it
        // exits; only a hung renderer ever reaches this limit.
        const auto finished = process.waitForProcessToFinish (120000);

        // Without the kill, the read below would wait for a pipe that a hung child still holds
        // open.
        if (! finished)
            process.kill();

        Run run;
        run.output = process.readAllProcessOutput();
        // A killed child counts as -1 whatever status the system reports for it, so a hang can't
        // pass for an ordinary failure with code 1 or 2.
        run.exitCode = finished ? (int) process.getExitCode() : -1;
        return run;
    }

    // Turns a table row into an argument list. The folder name goes in before the text is cut at
    // spaces, so the folder's own path must not contain one. Quotes have no special meaning here,
    // and an empty row gives an empty list, not a list with one empty argument.
    juce::StringArray split (const juce::String& arguments, const juce::File& folder)
    {
        return juce::StringArray::fromTokens (arguments.replace ("{dir}", folder.getFullPathName()), " ", "");
    }

    // A short, deterministic guitar-like take: decaying partials and a pick
    // transient, different in each channel.
    juce::AudioBuffer<float> makeTake (int numChannels, int numSamples, double sampleRate)
    {
        juce::AudioBuffer<float> take (numChannels, numSamples);
        // The fixed seed makes every call with the same arguments return the same take. One
        // generator runs on through all channels, so the second channel's pick noise differs from
        // the first's.
        juce::Random random (7);

        for (int channel = 0; channel < numChannels; ++channel)
        {
            // 82.41 Hz in the first channel and 164.82 Hz in the second, so swapped or merged
            // channels would show up in a comparison.
            const auto fundamental = 82.41 * (channel + 1);

            for (int i = 0; i < numSamples; ++i)
            {
                const auto t = i / sampleRate;
                auto value = 0.0;

                for (int partial = 1; partial <= 5; ++partial)
                    value += std::sin (juce::MathConstants<double>::twoPi * fundamental * partial * t) / partial;

                // Noise of up to 0.3 for the first 200 samples, about 4.5 ms at 44.1 kHz.
                const auto pick = i < 200 ? 0.3 * (random.nextDouble() * 2.0 - 1.0) : 0.0;
                // The five partials sum to less than 1.9, so the peak stays below 0.35 * 1.9 + 0.3
                // = 0.965 and a take can be written to an integer format without clipping.
                take.setSample (channel, i, (float) (0.35 * value * std::exp (-4.0 * t) + pick));
            }
        }

        return take;
    }

    // Chooses by file extension alone and returns nullptr if no registered format has it. The
    // manager is filled on first use and owns the returned format, so it must outlive the pointer.
    juce::AudioFormat* formatFor (const juce::File& file, juce::AudioFormatManager& formats)
    {
        if (formats.getNumKnownFormats() == 0)
            registerAudioFileFormats (formats);

        return formats.findFormatForFileExtension (file.getFileExtension());
    }

    // Returns void because the ASSERT macros need it. A failed one leaves only this helper: the
    // calling test is marked as failed but carries on.
    void writeAudio (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate, int bitsPerSample)
    {
        juce::AudioFormatManager formats;
        auto* format = formatFor (file, formats);
        ASSERT_NE (format, nullptr) << file.getFileName();

        // The stream appends to a file that already exists, so a caller that reuses a name has to
        // delete the old file first.
        auto stream = file.createOutputStream();
        ASSERT_NE (stream, nullptr);
        // The writer takes over the stream only if it is created successfully. Until then the
        // unique_ptr keeps ownership, so a refused channel count or bit depth doesn't leak the
        // stream.
        std::unique_ptr<juce::AudioFormatWriter> writer (format->createWriterFor (stream.get(), sampleRate, (unsigned int) audio.getNumChannels(), bitsPerSample, {}, 0));
        ASSERT_NE (writer, nullptr) << file.getFileName();
        // The writer now deletes the stream; without the release it would be deleted twice.
        stream.release();
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()));
    }

    // An empty buffer with rate 0 is what readAudio returns for a file it can't open, so callers
    // check the length or channel count before they index the samples.
    struct Audio
    {
        juce::AudioBuffer<float> samples;
        double sampleRate = 0.0;
    };

    Audio readAudio (const juce::File& file)
    {
        juce::AudioFormatManager formats;
        // Called only to register the formats; the reader below finds the right one itself.
        formatFor (file, formats);
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));

        if (reader == nullptr)
            return {};

        Audio audio { juce::AudioBuffer<float> ((int) reader->numChannels, (int) reader->lengthInSamples), reader->sampleRate };
        // Integer files arrive here converted to float, with full scale at 1.0, so takes of any
        // bit depth can be compared directly.
        reader->read (&audio.samples, 0, audio.samples.getNumSamples(), 0, true, true);
        return audio;
    }

    // What a host gets from the pedal for this audio, block by block.
    juce::AudioBuffer<float> processInProcess (const Audio& input, const std::map<juce::String, float>& settings, int blockSize)
    {
        const auto numChannels = input.samples.getNumChannels();
        const auto channels = juce::AudioChannelSet::canonicalChannelSet (numChannels);

        VaskGrunProcessor pedal;
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (channels);
        layout.outputBuses.add (channels);
        // The layout has to be in place before prepareToPlay, as the pedal otherwise keeps its
        // default channel count instead of the input's.
        EXPECT_TRUE (pedal.setBusesLayout (layout));

        // The map holds plain values such as 3.3 for TONE, while setValueNotifyingHost takes 0 to
        // 1, hence the conversion. Parameters left out of the map keep their defaults, as options
        // left off the command line do. Each id must exist, since the pointer isn't checked.
        for (const auto& [id, value] : settings)
        {
            auto* parameter = pedal.parameterState.getParameter (id);
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
        }

        // Comes after the settings, so that the pedal is prepared with them already in place, and
        // before the latency is read.
        pedal.prepareToPlay (input.sampleRate, blockSize);

        // As a host with delay compensation plays it: the latency taken out.
        const auto latency = pedal.getLatencySamples();
        const auto length = input.samples.getNumSamples();
        // The extra silent samples at the end push the last input samples out through the pedal's
        // delay; without them the tail of the input would be lost.
        juce::AudioBuffer<float> output (numChannels, length + latency);
        output.clear();

        for (int channel = 0; channel < numChannels; ++channel)
            output.copyFrom (channel, 0, input.samples, channel, 0, length);

        juce::MidiBuffer midi;

        for (int start = 0; start < output.getNumSamples(); start += blockSize)
        {
            // The last block holds whatever is left: 1000 samples in blocks of 333 make three full
            // blocks and one of a single sample.
            const auto numSamples = juce::jmin (blockSize, output.getNumSamples() - start);
            // This buffer refers to the memory of `output` and copies nothing, so processBlock
            // replaces the dry samples in place.
            juce::AudioBuffer<float> block (output.getArrayOfWritePointers(), numChannels, start, numSamples);
            pedal.processBlock (block, midi);
        }

        // Skips the first `latency` samples, which brings the result back to the input's start and
        // length.
        juce::AudioBuffer<float> aligned (numChannels, length);

        for (int channel = 0; channel < numChannels; ++channel)
            aligned.copyFrom (channel, 0, output, channel, latency, length);

        return aligned;
    }

    // Every file in the folder, hidden ones included, with its bytes.
    std::map<juce::String, juce::MemoryBlock> snapshot (const juce::File& folder)
    {
        // Folders are listed too, with empty contents, so a stray empty folder also makes two
        // snapshots differ. The map sorts by relative path, which makes == independent of the
        // order in which the file system lists things.
        std::map<juce::String, juce::MemoryBlock> files;

        for (const auto& file : folder.findChildFiles (juce::File::findFilesAndDirectories, true))
        {
            juce::MemoryBlock bytes;
            file.loadFileAsData (bytes);
            files[file.getRelativePathFrom (folder)] = bytes;
        }

        return files;
    }

    // The names come out sorted, as they are the keys of the snapshot's map; a list compared with
    // them must be sorted in the same way.
    std::vector<juce::String> namesIn (const juce::File& folder)
    {
        std::vector<juce::String> names;

        for (const auto& [name, bytes] : snapshot (folder))
            names.push_back (name);

        return names;
    }

    constexpr double sampleRate = 44100.0;

    // The pedal's sound without its latency, built from its parts: the network
    // stage with its delay taken out (as vaskgrun-network does), then the tone
    // filters with the coefficients the pedal uses at these settings. Level
    // 0 dB: the output gain is 1 from the first sample.
    std::vector<float> alignedReference (const std::vector<float>& input, double rate, float sustain, float tone, int mode)
    {
        const auto document = nlohmann::json::parse (std::string (BinaryData::vasker_model_json, (size_t) BinaryData::vasker_model_jsonSize));
        RT_LSTM left, right;
        // Both networks are loaded with the same weights. The line is mono, but the stage's calls
        // take a pair.
        left.load_json (document);
        right.load_json (document);

        constexpr int blockSize = 512;
        NetworkStage stage;
        stage.prepare (rate, blockSize, 1, left, right);
        // At rest on silence, as the pedal is when the host prepares it.
        stage.startAtRest (sustain, left, right);

        const auto latency = (size_t) stage.getLatencySamples();
        auto samples = input;
        // Silence is appended for the stage's delay and the same number of samples is cut from the
        // front afterwards, so the result has the input's length and lines up with it.
        samples.resize (input.size() + latency, 0.0f);

        for (size_t start = 0; start < samples.size(); start += blockSize)
        {
            // A one-channel buffer laid over the vector's own memory, so the stage's output
            // overwrites `samples` directly.
            float* channels[] = { samples.data() + start };
            juce::AudioBuffer<float> block (channels, 1, (int) std::min ((size_t) blockSize, samples.size() - start));
            stage.process (block, sustain, left, right);
        }

        samples.erase (samples.begin(), samples.begin() + (std::ptrdiff_t) latency);

        // This pedal never sees the line. It is set to the same TONE and MODE and run on one
        // silent sample, and then serves only as the source of the filter coefficients. They are
        // read after processBlock, so they are those of a pedal that is already running.
        VaskGrunProcessor pedal;
        pedal.parameterState.getParameter ("TONE")->setValueNotifyingHost (pedal.parameterState.getParameter ("TONE")->convertTo0to1 (tone));
        pedal.parameterState.getParameter ("MODE")->setValueNotifyingHost (pedal.parameterState.getParameter ("MODE")->convertTo0to1 ((float) mode));
        pedal.prepareToPlay (rate, blockSize);
        juce::AudioBuffer<float> oneSample (2, 1);
        oneSample.clear();
        juce::MidiBuffer midi;
        pedal.processBlock (oneSample, midi);

        // The four filters run in series, each over the whole line before the next one starts.
        // They are linear and their coefficients are fixed, so this equals running all four sample
        // by sample.
        for (int stageIndex = 0; stageIndex < 4; ++stageIndex)
        {
            // Each stage gets a new filter with cleared state and its own copy of the
            // coefficients, which the filter's reference-counted pointer keeps alive and frees.
            juce::dsp::IIR::Filter<float> filter (new juce::dsp::IIR::Coefficients<float> (pedal.getToneFilterCoefficients (stageIndex)));

            for (auto& sample : samples)
                sample = filter.processSample (sample);
        }

        return samples;
    }

    // A played line: a plucked note every 0.15 s, each with a noisy pick.
    std::vector<float> playedLine (int numSamples, double rate)
    {
        std::vector<float> samples ((size_t) numSamples);
        juce::Random random (11);
        // 6615 samples at 44.1 kHz and 7200 at 48 kHz.
        const auto noteLength = (int) (0.15 * rate);

        for (int i = 0; i < numSamples; ++i)
        {
            const auto note = i / noteLength;
            const auto t = (i % noteLength) / rate;
            // Steps of three semitones over five notes, then round again: 110, 130.8, 155.6, 185
            // and 220 Hz.
            const auto frequency = 110.0 * std::pow (2.0, (note % 5) * 3.0 / 12.0);
            auto value = 0.0;

            for (int partial = 1; partial <= 4; ++partial)
                value += std::sin (juce::MathConstants<double>::twoPi * frequency * partial * t) / partial;

            // The noise lasts 4 ms from the start of each note. It has no period, so a shift by
            // even one sample changes the error clearly, which a steady tone alone would show less
            // well.
            const auto pick = t < 0.004 ? 0.4 * (random.nextDouble() * 2.0 - 1.0) : 0.0;
            samples[(size_t) i] = (float) (0.3 * value * std::exp (-6.0 * t) + pick);
        }

        return samples;
    }

    // Error-to-signal ratio of `got` against `wanted` moved by `lag` samples
    // (got[i] against wanted[i + lag]), over [from, to).
    double errorToSignal (const juce::AudioBuffer<float>& got, const std::vector<float>& wanted, int lag, int from, int to)
    {
        // Only channel 0 is compared. The caller must keep i + lag inside `wanted` for the whole
        // range, and `wanted` must not be silent there, as the signal is the divisor. An output
        // that is 1 % too loud throughout gives 0.01 * 0.01 = 1e-4.
        double error = 0.0, signal = 0.0;

        for (int i = from; i < to; ++i)
        {
            const auto w = (double) wanted[(size_t) (i + lag)];
            const auto difference = (double) got.getSample (0, i) - w;
            error += difference * difference;
            signal += w * w;
        }

        return error / signal;
    }
} // namespace

// GoogleTest builds a new fixture for each test, so each one works in a temporary folder of its
// own, and files left by one test can't affect the next.
class Renderer : public ::testing::Test
{
protected:
    // If the folder can't be created, the failed ASSERT in SetUp keeps the test body from running.
    void SetUp() override { ASSERT_TRUE (folder.createDirectory()); }
    void TearDown() override { folder.deleteRecursively(); }

    // This only picks a name that is still free; SetUp creates the folder.
    const juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                  .getNonexistentChildFile ("vaskgrun-render-test", {}, false);
};

TEST_F (Renderer, RefusesBadInvocationsWithOneLineAndLeavesEveryFileAsItWas)
{
    struct Case
    {
        // In `arguments` and `message`, {dir} stands for the test folder, whose path isn't known
        // until the test runs.
        const char* arguments;
        const char* message;
        // 2 for a command line that is wrong in itself, 1 for a file or model that can't be used.
        int exitCode;
    };

    const Case cases[] {
        // usage errors
        { "--tone 12 {dir}/take.wav", "--tone: must be between 0 and 10, got 12", 2 },
        { "--sustain -0.1 {dir}/take.wav", "--sustain: must be between 0 and 1, got -0.1", 2 },
        { "--level=18.5 {dir}/take.wav", "--level: must be between -18 and 18, got 18.5", 2 },
        { "--mode 3 {dir}/take.wav", "--mode: must be a whole number between 0 and 2, got 3", 2 },
        { "--mode 1.5 {dir}/take.wav", "--mode: must be a whole number between 0 and 2, got 1.5", 2 },
        { "--tone loud {dir}/take.wav", "--tone: needs a number, got 'loud'", 2 },
        { "--level nan {dir}/take.wav", "--level: needs a number, got 'nan'", 2 },
        { "{dir}/take.wav --tone", "--tone: 1 required X missing", 2 },
        { "{dir}/take.wav -o", "--output: 1 required FILE.wav missing", 2 },
        { "--block-size 0 {dir}/take.wav", "--block-size: must be a whole number between 1 and 65536, got 0", 2 },
        { "--block-size 2.5 {dir}/take.wav", "--block-size: must be a whole number between 1 and 65536, got 2.5", 2 },
        { "--fuzz {dir}/take.wav", "argument was not expected: --fuzz (see --help)", 2 },
        { "--bypass=yes {dir}/take.wav", "bypass was given a disallowed flag override", 2 },
        { "{dir}/take.wav {dir}/notes.txt", "argument was not expected: {dir}/notes.txt", 2 },
        { "-o {dir}/take.mp3 {dir}/take.wav", "--output: needs a name ending in .wav, got '{dir}/take.mp3'", 2 },
        { "--plot {dir}/take.jpg {dir}/take.wav", "--plot: needs a name ending in .png, got '{dir}/take.jpg'", 2 },
        { "-o {dir}/take.wav {dir}/take.wav", "the output would replace the input file", 2 },
        { "--out-dir {dir}/demo {dir}/take.wav", "INPUT excludes --out-dir", 2 },
        { "--sustain 0.3 --out-dir {dir}/demo", "--sustain requires INPUT", 2 },
        // files that cannot be read or written
        { "{dir}/missing.wav", "no such file: {dir}/missing.wav", 1 },
        { "{dir}", "{dir} is a folder, not an audio file", 1 },
        { "{dir}/notes.txt", "unknown format (expected .wav, .aif, .aiff or .flac)", 1 },
        { "{dir}/broken.wav", "cannot read it as WAV file", 1 },
        { "{dir}/six.wav", "has 6 channels; only mono and stereo files can be rendered", 1 },
        { "-o {dir}/nowhere/out.wav {dir}/take.wav", "the folder {dir}/nowhere does not exist", 1 },
        { "--plot {dir}/nowhere/take.png {dir}/take.wav", "the folder {dir}/nowhere does not exist", 1 },
        // model documents
        { "--model {dir}/missing.json {dir}/take.wav", "no such model file: {dir}/missing.json", 1 },
        { "--model {dir}/empty.json {dir}/take.wav", "{dir}/empty.json: the model file is empty", 1 },
        { "--model {dir}/bad.json {dir}/take.wav", "{dir}/bad.json: the model did not load: ", 1 },
        { "--model {dir}/bad.json --out-dir {dir}/demo", "{dir}/bad.json: the model did not load: ", 1 },
    };

    // A valid input, so rows that name it fail because of their other arguments.
    writeAudio (folder.getChildFile ("take.wav"), makeTake (1, 2000, sampleRate), sampleRate, 32);
    // Only the channel count matters for this file.
    writeAudio (folder.getChildFile ("six.wav"), juce::AudioBuffer<float> (6, 100), sampleRate, 16);
    // An earlier output, which no failed run may touch.
    folder.getChildFile ("take-vaskgrun.wav").replaceWithText ("an earlier render");
    folder.getChildFile ("notes.txt").replaceWithText ("not audio");
    folder.getChildFile ("broken.wav").replaceWithText ("RIFF\x10\0\0\0WAVEjunk");
    folder.getChildFile ("empty.json").create();
    // Well-formed JSON without any weights, so the failure comes from loading the model and not
    // from parsing the text.
    folder.getChildFile ("bad.json").replaceWithText (R"({ "model_data": { "hidden_size": 3 } })");
    // Taken once all the files are in place. Each case is compared with this same state, so the
    // first case that changes a file is the one whose trace shows it.
    const auto before = snapshot (folder);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.arguments);
        const auto run = runRenderer (split (c.arguments, folder));
        const auto message = juce::String (c.message).replace ("{dir}", folder.getFullPathName());

        EXPECT_EQ (run.exitCode, c.exitCode);
        EXPECT_TRUE (run.output.startsWith ("vaskgrun-render: ")) << run.output;
        EXPECT_TRUE (run.output.contains (message)) << run.output;
        // Checks for a single line: the text must end in a newline and have no other before it, so
        // "a\nb\n" fails.
        EXPECT_TRUE (run.output.endsWith ("\n") && ! run.output.trimEnd().containsChar ('\n')) << run.output;
        EXPECT_TRUE (snapshot (folder) == before);
    }
}

TEST_F (Renderer, HelpListsEveryOptionWithThePluginsRangesAndDefaults)
{
    // Both streams are captured, so the check doesn't depend on which one the help is printed to.
    const auto run = runRenderer ({ "--help" }, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr);
    EXPECT_EQ (run.exitCode, 0) << run.output;

    // Looks for fragments and not for the whole text, so layout and wording may change while
    // names, ranges and defaults may not.
    for (const auto* expected : { "INPUT FILE", "--sustain X", "0 to 1 (default 0.5)", "--tone X", "0 to 10 (default 5)", "--level X", "-18 to 18 dB (default 0)", "--mode N", "0 to 2 (default 0)", "--bypass", "-o,--output FILE.wav", "--float", "--plot FILE.png", "--model FILE.json", "--block-size N", "1 to 65536 (default 512)", "--out-dir DIR", "-h,--help", "Exit codes" })
        EXPECT_TRUE (run.output.contains (expected)) << expected << "\n"
                                                     << run.output;
}

TEST_F (Renderer, OutputMatchesThePedalRunInProcessWithTheSameSettingsAndBlocks)
{
    // `settings` and `blockSize` must repeat what `arguments` says, because the in-process pedal
    // is driven by them alone. A row without --block-size needs 512, the renderer's default.
    struct Case
    {
        const char* input;
        int numChannels;
        int inputBits;
        const char* arguments;
        std::map<juce::String, float> settings; // what the arguments set
        int blockSize;
        const char* output; // where the output should land
        const char* plot; // or nullptr
    };

    const Case cases[] {
        { "take.wav", 2, 32, "--sustain 0.8 --tone 3.3 --level -2 --mode 1 --block-size 100 --float -o {dir}/fuzzed.wav --plot {dir}/take.png", { { "SUSTAIN", 0.8f }, { "TONE", 3.3f }, { "LEVEL", -2.0f }, { "MODE", 1.0f } }, 100, "fuzzed.wav", "take.png" },
        { "mono.wav", 1, 24, "", {}, 512, "mono-vaskgrun.wav", nullptr },
        { "take.flac", 2, 24, "--mode=2 --tone=8 --block-size=64 --float", { { "MODE", 2.0f }, { "TONE", 8.0f } }, 64, "take-vaskgrun.wav", nullptr },
        { "take.aiff", 1, 24, "--sustain 0.2 --level 6 --block-size 1000 --float", { { "SUSTAIN", 0.2f }, { "LEVEL", 6.0f } }, 1000, "take-vaskgrun.wav", nullptr },
        { "take.aif", 2, 16, "--bypass --block-size 333 --float", { { "ONOFF", 0.0f } }, 333, "take-vaskgrun.wav", nullptr },
        { "short.wav", 1, 32, "--sustain 0.6 --block-size 1 --float", { { "SUSTAIN", 0.6f } }, 1, "short-vaskgrun.wav", nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.input + juce::String (" ") + c.arguments);
        // Three rows write take-vaskgrun.wav and the list of files is checked exactly, so each row
        // needs an empty folder.
        ASSERT_TRUE (folder.deleteRecursively() && folder.createDirectory());

        const auto input = folder.getChildFile (c.input);
        // 13230 samples leave a last block of 30 at a block size of 100, and of 430 at 512.
        const auto length = juce::String (c.input).startsWith ("short") ? 1500 : 13230; // not a multiple of any block size
        writeAudio (input, makeTake (c.numChannels, length, sampleRate), sampleRate, c.inputBits);

        auto arguments = split (c.arguments, folder);
        // Added after the split, as an element of its own.
        arguments.add (input.getFullPathName());
        const auto run = runRenderer (arguments);

        ASSERT_EQ (run.exitCode, 0) << run.output;

        std::vector<juce::String> expectedFiles { c.input, c.output };

        if (c.plot != nullptr)
        {
            expectedFiles.push_back (c.plot);
            const auto image = juce::ImageFileFormat::loadFrom (folder.getChildFile (c.plot));
            EXPECT_TRUE (image.isValid());
            EXPECT_GT (image.getWidth(), 800);
        }

        // namesIn returns sorted names, so this list has to be sorted too. The exact comparison
        // also catches a temporary file left behind by a successful run.
        std::sort (expectedFiles.begin(), expectedFiles.end());
        EXPECT_EQ (namesIn (folder), expectedFiles);

        // The input is read back from disk and not taken from makeTake, so the in-process pedal
        // gets the same samples, already rounded to 16 or 24 bits, that the renderer reads.
        const auto dry = readAudio (input);
        const auto expected = processInProcess (dry, c.settings, c.blockSize);
        const auto rendered = readAudio (folder.getChildFile (c.output));
        const auto floatOutput = juce::String (c.arguments).contains ("--float");
        // Float output can hold values beyond 1.0; 24-bit output can't, so a warning is expected
        // exactly when the pedal's own result goes over.
        const auto clips = ! floatOutput && expected.getMagnitude (0, length) > 1.0f;

        // No progress bar when stderr is not a terminal; only a warning if 24 bits clipped.
        EXPECT_EQ (run.output.isEmpty(), ! clips) << run.output;
        EXPECT_EQ (run.output.contains ("was clipped in 24 bits"), clips) << run.output;

        ASSERT_EQ (rendered.samples.getNumChannels(), c.numChannels);
        ASSERT_EQ (rendered.samples.getNumSamples(), length);
        EXPECT_EQ (rendered.sampleRate, sampleRate);

        auto worst = 0.0f;

        for (int channel = 0; channel < c.numChannels; ++channel)
            for (int i = 0; i < length; ++i)
            {
                const auto wanted = expected.getSample (channel, i);
                const auto got = rendered.samples.getSample (channel, i);
                // For a 24-bit file the wanted value is limited to full scale first, as a clipped
                // sample can't match the pedal's larger one.
                worst = juce::jmax (worst, std::abs ((floatOutput ? wanted : juce::jlimit (-1.0f, 1.0f, wanted)) - got));
            }

        // One step of a 24-bit file is about 1.2e-7, so the limit allows for rounding but not for
        // a different setting or block size.
        EXPECT_LE (worst, 1.0e-6f);
    }
}

TEST_F (Renderer, ARenderStartsAtTheSteadyLevelAndSilenceStaysSilent)
{
    // A held sine, -20 dBFS at 440 Hz: with no fade-in, its first 10 ms come
    // out as loud as the rest.
    for (const auto rate : { 44100.0, 48000.0 })
    {
        SCOPED_TRACE (juce::String (rate) + " Hz");
        const auto length = (int) (0.5 * rate);
        juce::AudioBuffer<float> dry (1, length);

        for (int i = 0; i < length; ++i)
            dry.setSample (0, i, 0.1f * (float) std::sin (juce::MathConstants<double>::twoPi * 440.0 * i / rate));

        const auto input = folder.getChildFile ("sine.wav");
        // On the first pass there is nothing to delete, and deleteFile still returns true.
        ASSERT_TRUE (input.deleteFile());
        writeAudio (input, dry, rate, 32);

        const auto run = runRenderer ({ "--sustain", "0", "--float", input.getFullPathName() });
        ASSERT_EQ (run.exitCode, 0) << run.output;
        const auto rendered = readAudio (folder.getChildFile ("sine-vaskgrun.wav"));
        ASSERT_EQ (rendered.samples.getNumSamples(), length);

        const auto first = rendered.samples.getRMSLevel (0, 0, (int) (0.010 * rate));
        // The last argument is a length, not an end: this measures from 0.2 s to 0.4 s of the 0.5
        // s file.
        const auto steady = rendered.samples.getRMSLevel (0, (int) (0.2 * rate), (int) (0.2 * rate));
        // Guards the division below, since a silent output would give a ratio without meaning.
        ASSERT_GT (steady, 0.01f);
        EXPECT_NEAR (first / steady, 1.0f, 0.01f) << "first 10 ms " << first << ", steady " << steady;

        // Silence comes out as silence from the first sample: the pedal starts
        // where it rests, with no transient from its settling networks.
        juce::AudioBuffer<float> silence (1, length);
        silence.clear();
        const auto quiet = folder.getChildFile ("silence.wav");
        ASSERT_TRUE (quiet.deleteFile());
        writeAudio (quiet, silence, rate, 32);
        const auto runOnSilence = runRenderer ({ "--sustain", "1", "--float", quiet.getFullPathName() });
        ASSERT_EQ (runOnSilence.exitCode, 0) << runOnSilence.output;
        EXPECT_LT (readAudio (folder.getChildFile ("silence-vaskgrun.wav")).samples.getMagnitude (0, 0, length), 1.0e-5f);
    }
}

TEST_F (Renderer, OutputLinesUpWithItsInputAndHasItsLengthAtEveryRateAndBlockSize)
{
    constexpr float sustain = 0.7f, tone = 7.0f;
    constexpr int mode = 1;
    // Lags from -8 to 8 are tried, which gives 17 ratios with lag 0 at index 8.
    constexpr int maximumLag = 8;

    for (const auto rate : { 44100.0, 48000.0, 96000.0 })
    {
        // Not a multiple of any block size, so the last block is a short one.
        const auto length = (int) (0.6 * rate) + 37;
        const auto line = playedLine (length, rate);
        // Computed once per rate, in blocks of 512, and compared with renders at all three block
        // sizes, so a result that depended on the block size would fail.
        const auto reference = alignedReference (line, rate, sustain, tone, mode);

        juce::AudioBuffer<float> dry (1, length);
        std::copy (line.begin(), line.end(), dry.getWritePointer (0));
        const auto input = folder.getChildFile ("line.wav");
        ASSERT_TRUE (input.deleteFile()); // a new file, not appended to the last rate's
        writeAudio (input, dry, rate, 32);

        for (const auto blockSize : { 64, 512, 4096 })
        {
            SCOPED_TRACE (juce::String (rate) + " Hz, blocks of " + juce::String (blockSize));
            const auto output = folder.getChildFile ("line-vaskgrun.wav");
            const auto run = runRenderer ({ "--sustain", juce::String (sustain), "--tone", juce::String (tone), "--mode", juce::String (mode), "--float", "--block-size", juce::String (blockSize), input.getFullPathName() });
            ASSERT_EQ (run.exitCode, 0) << run.output;

            const auto rendered = readAudio (output);
            ASSERT_EQ (rendered.samples.getNumSamples(), length);
            EXPECT_EQ (rendered.sampleRate, rate);

            // Judged past the first 10 ms, where the pedal's settled start and
            // the reference's differ in the last bits, to the end.
            const auto from = (int) (0.01 * rate);
            std::vector<double> ratios;

            // The range stops `maximumLag` samples short of the end so that i + lag stays inside
            // the reference; at the front, `from` is at least 441 samples, far more than the
            // largest negative lag.
            for (int lag = -maximumLag; lag <= maximumLag; ++lag)
                ratios.push_back (errorToSignal (rendered.samples, reference, lag, from, length - maximumLag));

            // Turns an index back into a lag: index 8 is lag 0, index 7 is lag -1.
            const auto best = (int) (std::min_element (ratios.begin(), ratios.end()) - ratios.begin()) - maximumLag;
            EXPECT_EQ (best, 0);
            EXPECT_LT (ratios[maximumLag], 1.0e-8);
            // A shift of one sample either way must be at least 100000 times worse than the limit
            // for lag 0. This shows that the material can tell neighbouring lags apart, so the
            // best lag isn't a matter of chance.
            EXPECT_GT (std::min (ratios[maximumLag - 1], ratios[maximumLag + 1]), 1.0e-3);

            // The input's last samples come out too.
            EXPECT_LT (errorToSignal (rendered.samples, reference, 0, length - maximumLag, length), 1.0e-6);
        }
    }
}

TEST_F (Renderer, DemoWritesTheDryRiffItsTakesAndAPlotAndSaysWhere)
{
    // The test doesn't create this folder; the renderer has to.
    const auto demo = folder.getChildFile ("demo");
    const auto run = runRenderer ({ "--out-dir", demo.getFullPathName(), "--block-size", "2048" },
                                  juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr);
    ASSERT_EQ (run.exitCode, 0) << run.output;

    const std::vector<juce::String> takes { "mode-2.wav", "mode-3.wav", "sustain-high.wav", "sustain-low.wav", "sustain-mid.wav" };
    auto expectedFiles = takes;
    // Put at the front because both names sort before the takes, which keeps the list in the order
    // namesIn returns.
    expectedFiles.insert (expectedFiles.begin(), { "demo-plot.png", "dry.wav" });
    EXPECT_EQ (namesIn (demo), expectedFiles);

    for (const auto& name : expectedFiles)
        EXPECT_TRUE (run.output.contains (demo.getChildFile (name).getFullPathName())) << name;

    EXPECT_TRUE (juce::ImageFileFormat::loadFrom (demo.getChildFile ("demo-plot.png")).isValid());

    const auto dry = readAudio (demo.getChildFile ("dry.wav"));
    ASSERT_EQ (dry.samples.getNumChannels(), 1);
    EXPECT_EQ (dry.sampleRate, 44100.0);
    EXPECT_GT (dry.samples.getNumSamples(), 5 * 44100);
    EXPECT_NEAR (dry.samples.getMagnitude (0, 0, dry.samples.getNumSamples()), 0.5f, 1.0e-6f);

    // Every take has its own settings, so no two sound the same.
    std::vector<juce::AudioBuffer<float>> rendered;

    for (const auto& name : takes)
    {
        SCOPED_TRACE (name);
        const auto take = readAudio (demo.getChildFile (name));
        // Must hold before the loops below, which index every take by the same sample number.
        ASSERT_EQ (take.samples.getNumSamples(), dry.samples.getNumSamples());

        // Each take is compared with all those before it, so five takes give ten pairs.
        for (const auto& other : rendered)
        {
            auto difference = 0.0f;

            for (int i = 0; i < take.samples.getNumSamples(); ++i)
                difference = juce::jmax (difference, std::abs (take.samples.getSample (0, i) - other.getSample (0, i)));

            // One sample that differs by more than 0.01 is enough.
            EXPECT_GT (difference, 0.01f);
        }

        rendered.push_back (take.samples);
    }

    // Bypassed, a second demo returns the very same riff in every take.
    const auto bypassed = folder.getChildFile ("bypassed");
    // Runs at the default block size while the first demo used 2048, so the riff must not depend
    // on it either.
    ASSERT_EQ (runRenderer ({ "--out-dir", bypassed.getFullPathName(), "--bypass" }).exitCode, 0);
    juce::MemoryBlock firstRiff, secondRiff;
    demo.getChildFile ("dry.wav").loadFileAsData (firstRiff);
    bypassed.getChildFile ("dry.wav").loadFileAsData (secondRiff);
    EXPECT_TRUE (firstRiff == secondRiff) << "the riff is synthesised the same way every time";

    for (const auto& name : takes)
    {
        const auto take = readAudio (bypassed.getChildFile (name));
        ASSERT_EQ (take.samples.getNumSamples(), dry.samples.getNumSamples()) << name;

        // Exact equality, as bypass must not alter a sample. ASSERT stops at the first difference,
        // where EXPECT could report hundreds of thousands.
        for (int i = 0; i < take.samples.getNumSamples(); ++i)
            ASSERT_EQ (take.samples.getSample (0, i), dry.samples.getSample (0, i)) << name << " at " << i;
    }
}

TEST_F (Renderer, AnInterruptedRenderLeavesNoFileAndKeepsTheEarlierOutput)
{
    // Long enough that the render is still running when the signal arrives.
    const auto input = folder.getChildFile ("long.wav");
    // Two minutes, or 5292000 samples.
    writeAudio (input, makeTake (1, 120 * 44100, sampleRate), sampleRate, 16);
    folder.getChildFile ("long-vaskgrun.wav").replaceWithText ("an earlier render");
    const auto before = snapshot (folder);
    // Built before the fork, so that the child has no memory to allocate and calls only open,
    // dup2, execl and _exit.
    const auto inputPath = input.getFullPathName().toStdString();

    // runRenderer returns only after its child has ended. Here the test has to signal the child
    // while it works, so it needs the process id.
    const auto pid = fork();
    ASSERT_GE (pid, 0);

    if (pid == 0)
    {
        const auto devNull = open ("/dev/null", O_WRONLY);
        dup2 (devNull, STDOUT_FILENO);
        dup2 (devNull, STDERR_FILENO);
        execl (VASKGRUN_RENDER_EXE, VASKGRUN_RENDER_EXE, inputPath.c_str(), (char*) nullptr);
        // Reached only if execl fails. _exit ends the child without the exit handlers and buffered
        // output it inherited from the test program.
        _exit (127);
    }

    // Interrupt once the render is under way, i.e. its temporary file exists.
    int status = 0;
    auto exited = false, temporaryFileSeen = false;

    // Also ends if the child exits early, for instance because it couldn't start, so the test
    // can't wait forever for a file that never comes.
    while (! exited && ! temporaryFileSeen)
    {
        // `before` holds two files, the input and the earlier output, so a third one is the
        // renderer's temporary file.
        temporaryFileSeen = folder.getNumberOfChildFiles (juce::File::findFiles) > (int) before.size();
        // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended, and
        // then `status` is filled in.
        exited = waitpid (pid, &status, WNOHANG) == pid;
        juce::Thread::sleep (1);
    }

    // Once waitpid has collected the child, its pid may belong to another process, so it must be
    // neither signalled nor waited for again.
    if (! exited)
    {
        kill (pid, SIGINT);
        waitpid (pid, &status, 0);
    }

    EXPECT_TRUE (temporaryFileSeen);
    // The renderer has to handle the signal and exit by itself; a process killed by SIGINT has no
    // exit status to read. 130 is the shell convention of 128 plus the signal number, 2.
    ASSERT_TRUE (WIFEXITED (status));
    EXPECT_EQ (WEXITSTATUS (status), 130);
    // Covers both halves of the promise: the temporary file is gone and the earlier output still
    // has its old bytes.
    EXPECT_TRUE (snapshot (folder) == before);
}
