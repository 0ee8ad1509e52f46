#include "CommandLine.h"

#include "PluginProcessor.h"

#include <cmath>
#include <optional>
#include <sstream>

namespace
{
    struct ParameterOption
    {
        const char* flag;
        const char* parameterId;
    };

    constexpr ParameterOption parameterOptions[] {
        { "--sustain", "SUSTAIN" },
        { "--tone", "TONE" },
        { "--level", "LEVEL" },
        { "--mode", "MODE" },
    };

    constexpr int maxBlockSize = 65536;

    const ParameterOption* findParameterOption (const juce::String& flag)
    {
        for (const auto& option : parameterOptions)
            if (flag == option.flag)
                return &option;

        return nullptr;
    }

    // Strict: the whole text must be one finite number, so "3x" or "nan" is
    // refused rather than read as something the user did not mean.
    std::optional<double> parseNumber (const juce::String& text)
    {
        const auto utf8 = text.trim().toStdString();

        if (utf8.empty())
            return {};

        char* end = nullptr;
        const auto value = std::strtod (utf8.c_str(), &end);

        if (end != utf8.c_str() + utf8.size() || ! std::isfinite (value))
            return {};

        return value;
    }

    juce::String formatNumber (double value)
    {
        std::ostringstream stream;
        stream << value;
        return stream.str();
    }

    // Checks one numeric option against [low, high]; an empty result means the
    // value is fine.
    juce::String checkRange (const juce::String& flag, const juce::String& text, double low, double high, bool wholeNumber)
    {
        const auto value = parseNumber (text);

        if (! value.has_value())
            return flag + " needs a number, got '" + text + "'";

        if (*value < low || *value > high || (wholeNumber && *value != std::floor (*value)))
            return flag + " must be " + (wholeNumber ? "a whole number " : "")
                   + "between " + formatNumber (low) + " and " + formatNumber (high) + ", got " + text;

        return {};
    }

    juce::File resolvePath (const juce::String& path)
    {
        return juce::File::getCurrentWorkingDirectory().getChildFile (path);
    }
} // namespace

juce::File defaultOutputFor (const juce::File& input)
{
    return input.getSiblingFile (input.getFileNameWithoutExtension() + "-vaskgrun.wav");
}

ParsedCommandLine parseCommandLine (const juce::StringArray& arguments)
{
    ParsedCommandLine result;
    auto& options = result.options;

    const auto fail = [&result] (const juce::String& message)
    {
        result.error = message;
        return result;
    };

    // The ranges come from the plug-in itself, so the two can never disagree.
    VaskGrunProcessor processor;
    bool sustainOrModeGiven = false;
    bool outputGiven = false;
    bool outputDirectoryGiven = false;

    for (int i = 0; i < arguments.size(); ++i)
    {
        auto flag = arguments[i];
        std::optional<juce::String> inlineValue;

        if (flag.startsWith ("--") && flag.containsChar ('='))
        {
            inlineValue = flag.fromFirstOccurrenceOf ("=", false, false);
            flag = flag.upToFirstOccurrenceOf ("=", false, false);
        }

        if (flag == "-h" || flag == "--help" || flag == "--bypass" || flag == "--float")
        {
            if (inlineValue.has_value())
                return fail (flag + " takes no value");

            if (flag == "--bypass")
                options.parameters.emplace_back ("ONOFF", 0.0f);
            else if (flag == "--float")
                options.floatOutput = true;
            else
                options.showHelp = true;

            continue;
        }

        const auto* parameterOption = findParameterOption (flag);
        const auto takesValue = parameterOption != nullptr
                                || flag == "-o" || flag == "--output" || flag == "--out-dir"
                                || flag == "--plot" || flag == "--model" || flag == "--block-size";

        if (! takesValue)
        {
            if (flag.startsWith ("-"))
                return fail ("unknown option '" + flag + "' (see --help)");

            if (options.input != juce::File())
                return fail ("one input file at a time, got '" + options.input.getFullPathName()
                             + "' and '" + flag + "'");

            options.input = resolvePath (flag);
            continue;
        }

        juce::String value;

        if (inlineValue.has_value())
            value = *inlineValue;
        else if (i + 1 < arguments.size())
            value = arguments[++i];
        else
            return fail (flag + " needs a value");

        if (parameterOption != nullptr)
        {
            const auto* parameter = processor.parameterState.getParameter (parameterOption->parameterId);
            const auto& range = parameter->getNormalisableRange();
            const auto error = checkRange (flag, value, range.start, range.end, range.interval == 1.0f);

            if (error.isNotEmpty())
                return fail (error);

            options.parameters.emplace_back (parameterOption->parameterId, (float) *parseNumber (value));
            sustainOrModeGiven |= (flag == "--sustain" || flag == "--mode");
        }
        else if (flag == "--block-size")
        {
            const auto error = checkRange (flag, value, 1, maxBlockSize, true);

            if (error.isNotEmpty())
                return fail (error);

            options.blockSize = (int) *parseNumber (value);
        }
        else if (value.isEmpty())
        {
            return fail (flag + " needs a file name");
        }
        else if (flag == "-o" || flag == "--output")
        {
            options.output = resolvePath (value);
            outputGiven = true;
        }
        else if (flag == "--out-dir")
        {
            options.outputDirectory = resolvePath (value);
            outputDirectoryGiven = true;
        }
        else if (flag == "--plot")
        {
            options.plot = resolvePath (value);
        }
        else
        {
            options.model = resolvePath (value);
        }
    }

    if (options.showHelp)
        return result;

    if (options.isDemo())
    {
        if (outputGiven)
            return fail ("-o/--output needs an input file; the demo writes to --out-dir");

        if (sustainOrModeGiven)
            return fail ("the demo sweeps Sustain and Mode itself; --sustain and --mode need an input file");

        if (! outputDirectoryGiven)
            options.outputDirectory = resolvePath ("vaskgrun-demo");
    }
    else
    {
        if (outputDirectoryGiven)
            return fail ("--out-dir is for the demo; with an input file use -o");

        if (! outputGiven)
            options.output = defaultOutputFor (options.input);

        if (! options.output.hasFileExtension ("wav"))
            return fail ("the output is always a WAV file; give -o a name ending in .wav, got '"
                         + options.output.getFileName() + "'");

        if (options.output == options.input)
            return fail ("the output would replace the input file; choose another -o");
    }

    if (options.plot != juce::File() && ! options.plot.hasFileExtension ("png"))
        return fail ("the plot is a PNG picture; give --plot a name ending in .png, got '"
                     + options.plot.getFileName() + "'");

    return result;
}

juce::String helpText()
{
    return R"(vaskgrun-render: run audio through the Vask Grun fuzz pedal.

Usage:
  vaskgrun-render [options] INPUT            render one file
  vaskgrun-render [options]                  render the built-in demo riff

INPUT is a WAV, AIFF or FLAC file, mono or stereo (files with more channels
are refused: mix them down first). The output is a WAV file at the input's
sample rate, 24-bit unless --float is given.

Pedal settings (the defaults are the plug-in's):
  --sustain X        0 to 1 (0.5)
  --tone X           0 to 10 (5)
  --level DB         -18 to 18 dB (0)
  --mode N           voicing 0, 1 or 2 (0)
  --bypass           foot-switch off: the audio passes unchanged

Other options:
  -o, --output FILE  the WAV to write (default: INPUT's name + "-vaskgrun.wav",
                     in INPUT's folder)
  --float            write 32-bit float samples instead of 24-bit
  --plot FILE.png    draw the input and output waveforms and spectra
  --model FILE.json  use this model document instead of the built-in one
  --block-size N     samples per processing block, as a host would send them,
                     1 to 65536 (512)
  --out-dir DIR      demo only: where its files go (default: ./vaskgrun-demo)
  -h, --help         show this text

Options also take the form --name=value. Values outside a range are refused,
never clamped. A progress bar is shown when stderr is a terminal. The output
is written under a temporary name and renamed when complete, so a failed run
leaves no partial file and keeps any earlier output.

The demo synthesises a short plucked-guitar riff (single notes, a chord,
palm-muted chugs, a slide) and renders it at low, mid and high Sustain and
in the three modes, next to the dry riff and a plot (dry against mid Sustain).
All are 32-bit float WAVs at 44.1 kHz. --tone, --level, --bypass, --model and
--block-size apply to every demo render.

Exit codes:
  0  success
  1  a file could not be read or written, or the model did not load
  2  the command line is wrong (unknown option, missing or bad value)
  130  interrupted (Ctrl-C)

Examples:
  vaskgrun-render riff.wav
  vaskgrun-render --sustain 0.8 --tone 6.5 --mode 2 -o fuzzed.wav riff.flac
  vaskgrun-render --plot riff.png --float riff.aiff
  vaskgrun-render --out-dir demo
)";
}
