/*
 * Runs a signal through a pedal instance offline and writes the result as a WAV, with checks that
 * reject a bad model or input file early. A render needs an open reader: openAudioFile supplies
 * one, and renderFile pulls blocks from it, passes them through the processor in place and hands
 * them to the writer. The WAV helpers are shared with writeWavFile, and both writing functions
 * work on a temporary file provided by writeAtomically. Failures travel back as a juce::Result or
 * an error string with text meant for the user.
 */
#include "Render.h"

#include "AtomicWrite.h"
#include "AudioFileFormats.h"
#include "PluginProcessor.h"

namespace
{
    /** A WAV writer on a new file, and that file's stream to check for errors. */
    struct WavOutput
    {
        std::unique_ptr<juce::AudioFormatWriter> writer;
        juce::FileOutputStream* stream = nullptr; // owned by writer
    };

    juce::Result openWavOutput (const juce::File& file, double sampleRate, int numChannels, bool floatOutput, WavOutput& output)
    {
        // The stream starts at the end of a file that already exists, so this must be given a new
        // or empty one.
        auto stream = file.createOutputStream();

        if (stream == nullptr)
            return juce::Result::fail ("cannot create a file in " + file.getParentDirectory().getFullPathName());

        // 32 bits means IEEE float samples to JUCE's WAV writer.
        output.writer.reset (juce::WavAudioFormat().createWriterFor (stream.get(), sampleRate, (unsigned int) numChannels, floatOutput ? 32 : 24, {}, 0));

        if (output.writer == nullptr)
            return juce::Result::fail ("cannot write a WAV file with " + juce::String (numChannels)
                                       + " channels at " + juce::String (sampleRate) + " Hz");

        // The writer owns the stream only once it has been created. Until then the unique_ptr
        // keeps it, so the failure return above still closes the file.
        output.stream = stream.release();
        return juce::Result::ok();
    }

    juce::Result closeWavOutput (WavOutput& output, const juce::File& file)
    {
        // Samples may sit in the stream's buffer until now, so a full disk can first show here.
        // The status has to be read before the writer is reset, because that deletes the stream
        // too.
        const auto flushed = output.writer->flush() && output.stream->getStatus().wasOk();
        output.writer.reset();

        return flushed ? juce::Result::ok()
                       : juce::Result::fail ("cannot finish writing " + file.getFullPathName() + " (is the disk full?)");
    }

    juce::String describeSettings (const juce::AudioProcessor& processor)
    {
        juce::StringArray parts;

        for (const auto* parameter : processor.getParameters())
            parts.add ((parameter->getName (64) + " " + parameter->getCurrentValueAsText() + " " + parameter->getLabel()).trim());

        return parts.joinIntoString (", ");
    }
} // namespace

juce::Result checkModelDocument (const juce::String& jsonText)
{
    VaskGrunProcessor pedal;
    // Same order as in renderFile: document, prepare, then the error, so a document is judged here
    // as it will be in a render.
    pedal.setModelDocument (jsonText);
    pedal.prepareToPlay (44100.0, 512);
    const auto error = pedal.getModelLoadError();
    pedal.releaseResources();

    return error.isEmpty() ? juce::Result::ok() : juce::Result::fail ("the model did not load: " + error);
}

std::unique_ptr<juce::AudioFormatReader> openAudioFile (const juce::File& file, juce::String& error)
{
    const auto name = file.getFullPathName();

    // Tested first because existsAsFile() is also false for a folder, which would then be reported
    // as missing.
    if (file.isDirectory())
    {
        error = name + " is a folder, not an audio file";
        return {};
    }

    if (! file.existsAsFile())
    {
        error = "no such file: " + name;
        return {};
    }

    juce::AudioFormatManager formats;
    registerAudioFileFormats (formats);

    // Chosen by extension alone. A FLAC file named .wav gets the WAV format and fails below, when
    // the reader is created.
    auto* format = formats.findFormatForFileExtension (file.getFileExtension());

    if (format == nullptr)
    {
        error = name + ": unknown format (expected .wav, .aif, .aiff or .flac)";
        return {};
    }

    auto stream = file.createInputStream();

    if (stream == nullptr)
    {
        error = "cannot open " + name;
        return {};
    }

    // The true makes the format delete the stream if it cannot open it, so releasing it here leaks
    // nothing.
    std::unique_ptr<juce::AudioFormatReader> reader (format->createReaderFor (stream.release(), true));

    if (reader == nullptr || reader->sampleRate <= 0.0 || reader->lengthInSamples < 0)
    {
        error = name + ": cannot read it as " + format->getFormatName() + " (damaged, or an encoding that is not supported)";
        return {};
    }

    if (reader->numChannels < 1 || reader->numChannels > 2)
    {
        error = name + " has " + juce::String (reader->numChannels) + " channels; only mono and stereo files can be rendered (mix it down first)";
        return {};
    }

    return reader;
}

juce::Result renderFile (juce::AudioFormatReader& reader, const juce::File& target, const RenderSettings& settings, RenderReport& report, const ProgressCallback& progress)
{
    const auto numChannels = (int) reader.numChannels;
    const auto length = reader.lengthInSamples;
    // A block size of 0 would never advance the position in the loop below.
    const auto blockSize = juce::jmax (1, settings.blockSize);

    VaskGrunProcessor pedal;
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::canonicalChannelSet (numChannels));
    layout.outputBuses.add (juce::AudioChannelSet::canonicalChannelSet (numChannels));

    if (numChannels > 2 || ! pedal.setBusesLayout (layout))
        return juce::Result::fail ("the pedal takes mono or stereo audio, not " + juce::String (numChannels) + " channels");

    for (const auto& [id, value] : settings.parameters)
    {
        auto* parameter = pedal.parameterState.getParameter (id);
        jassert (parameter != nullptr);
        // The host call takes 0 to 1, so the raw value goes through the parameter's own range
        // first. If an ID occurs twice, the later value stays.
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    }

    pedal.setModelDocument (settings.modelDocument);
    pedal.prepareToPlay (reader.sampleRate, blockSize);

    // Returning here leaves the target and the report untouched.
    if (pedal.getModelLoadError().isNotEmpty())
        return juce::Result::fail ("the model did not load: " + pedal.getModelLoadError());

    report.settingsText = describeSettings (pedal);
    report.clipped = false;
    report.input.reset (settings.summarise ? length : 0, reader.sampleRate, numChannels);
    report.output.reset (settings.summarise ? length : 0, reader.sampleRate, numChannels);

    // The output lines up with the input, as a host's delay compensation
    // makes it: the pedal gets as many samples of silence after the input as
    // it delays by, and that many of its first output samples are dropped.
    const auto latency = (juce::int64) pedal.getLatencySamples();
    // With 1000 input samples, a latency of 100 and blocks of 512, the total is 1100, run as 512,
    // 512 and 76. These read 512, 488 and 0 input samples and drop 100, 0 and 0, leaving 412 + 512
    // + 76 = 1000.
    const auto total = length + latency;

    const auto result = writeAtomically (target, [&] (const juce::File& temporary)
                                         {
        // Local to the lambda, so an early return destroys the writer and closes the temporary
        // file before writeAtomically continues.
        WavOutput output;

        if (const auto opened = openWavOutput (temporary, reader.sampleRate, numChannels, settings.floatOutput, output); opened.failed())
            return opened;

        juce::AudioBuffer<float> buffer (numChannels, blockSize);
        juce::MidiBuffer midi;

        // With a total of 0 the body never runs: the WAV gets no samples, and the progress
        // division by zero cannot occur.
        for (juce::int64 position = 0; position < total;)
        {
            // The last block is shorter, as a host's may be.
            const auto numSamples = (int) std::min ((juce::int64) blockSize, total - position);
            const auto numInput = (int) juce::jlimit ((juce::int64) 0, (juce::int64) numSamples, length - position);
            buffer.setSize (numChannels, numSamples, false, false, true);
            // The read fills only numInput samples; the rest must be silence, not the previous
            // block's output.
            buffer.clear();

            if (numInput > 0 && ! reader.read (&buffer, 0, numInput, position, true, true))
                return juce::Result::fail ("cannot read the input at sample " + juce::String (position));

            // Has to come before processBlock, which overwrites the buffer. Counting numInput
            // keeps the padding silence out of the summary.
            if (settings.summarise)
                report.input.add (buffer, numInput);

            pedal.processBlock (buffer, midi);

            // What of this block belongs to the output: from sample `latency` on.
            const auto skip = (int) juce::jlimit ((juce::int64) 0, (juce::int64) numSamples, latency - position);
            const auto numOutput = numSamples - skip;
            // Refers to the buffer's memory without copying, so it is valid only until the next
            // resize. It is empty while the latency covers the whole block.
            const juce::AudioBuffer<float> kept (buffer.getArrayOfWritePointers(), numChannels, skip, numOutput);

            if (settings.summarise)
                report.output.add (kept, numOutput);

            // Float files keep samples beyond full scale, so only 24-bit output is checked.
            // Exactly 1.0 does not count.
            if (! settings.floatOutput && numOutput > 0 && kept.getMagnitude (0, numOutput) > 1.0f)
                report.clipped = true;

            if (! output.writer->writeFromAudioSampleBuffer (kept, 0, numOutput))
                return juce::Result::fail ("cannot write " + target.getFullPathName() + " (is the disk full?)");

            position += numSamples;

            // The position has already advanced, so the last call reports 1.0, and returning false
            // even then fails the render.
            if (progress != nullptr && ! progress ((double) position / (double) total))
                return juce::Result::fail ("interrupted");
        }

        return closeWavOutput (output, target); });

    // Reached after a failed or stopped render too; the summaries then cover only the blocks added
    // so far.
    report.input.finish();
    report.output.finish();
    pedal.releaseResources();
    return result;
}

juce::Result writeWavFile (const juce::AudioBuffer<float>& audio, double sampleRate, const juce::File& target, bool floatOutput)
{
    return writeAtomically (target, [&] (const juce::File& temporary)
                            {
        WavOutput output;

        if (const auto opened = openWavOutput (temporary, sampleRate, audio.getNumChannels(), floatOutput, output); opened.failed())
            return opened;

        // Written in one call, with no record of clipping, unlike renderFile.
        if (! output.writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()))
            return juce::Result::fail ("cannot write " + target.getFullPathName() + " (is the disk full?)");

        return closeWavOutput (output, target); });
}
