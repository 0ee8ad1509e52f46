/*
 * Builds a CLI11 parser whose pedal options come from a table combined with the plug-in's live
 * parameter ranges, runs it, and copies what was given into RenderOptions. Validators reject bad
 * text during the parse, so the code after it only handles accepted values. Most options land in
 * local variables first and are converted to JUCE files and floats afterwards. Help, version and
 * errors return early with the options only partly filled, so a caller must look at error and help
 * before using them.
 */
#include "CommandLine.h"

#include "PluginProcessor.h"

#include <CLI/CLI.hpp>

#include <array>
#include <cmath>
#include <sstream>

namespace
{
    // One row per pedal option. parseCommandLine walks the table twice, once to register the
    // options and once to collect them, and its parameterValues array runs parallel to it by
    // index.
    struct ParameterOption
    {
        const char* flag;
        const char* parameterId;
        const char* what;
        const char* unit;
    };

    constexpr ParameterOption parameterOptions[] {
        { "--sustain", "SUSTAIN", "the fuzz's drive", "" },
        { "--tone", "TONE", "brightness", "" },
        { "--level", "LEVEL", "output level", " dB" },
        { "--mode", "MODE", "voicing", "" },
    };

    constexpr int maxBlockSize = 65536;

    std::string formatNumber (double value)
    {
        // Default stream formatting drops trailing zeros, so 10.0 reads "10" and 0.5 reads "0.5"
        // in help and error texts.
        std::ostringstream stream;
        stream << value;
        return stream.str();
    }

    // Strict: the whole text must be one finite number, so "3x" or "nan" is
    // refused rather than read as something the user did not mean (CLI11's
    // own Range lets "nan" through); a value outside the range is refused,
    // never clamped.
    CLI::Validator numberBetween (double low, double high, bool wholeNumber)
    {
        const auto range = std::string (wholeNumber ? "a whole number " : "")
                           + "between " + formatNumber (low) + " and " + formatNumber (high);

        // Captures by value because the validator is kept by the parser after this function has
        // returned; references to low, high or range would dangle.
        return { [=] (const std::string& text) -> std::string
                 {
                     char* end = nullptr;
                     const auto value = std::strtod (text.c_str(), &end);

                     // strtod also accepts "inf" and turns an overflow such as "1e999" into
                     // infinity, hence isfinite on top of the end check. Empty text needs its own
                     // test, because there end already equals the end of the text.
                     if (text.empty() || end != text.c_str() + text.size() || ! std::isfinite (value))
                         return "needs a number, got '" + text + "'";

                     // Both ends of the range are allowed. With wholeNumber set, "2.0" passes and
                     // "2.5" does not.
                     if (value < low || value > high || (wholeNumber && value != std::floor (value)))
                         return "must be " + range + ", got " + text;

                     // An empty string is how a CLI11 validator says the value is valid.
                     return {};
                 },
                 "" };
    }

    const CLI::Validator fileName { [] (const std::string& text)
                                    { return text.empty() ? std::string ("needs a file name") : std::string(); },
                                    "" };

    CLI::Validator fileNameEndingIn (const std::string& extension)
    {
        return { [=] (const std::string& text) -> std::string
                 {
                     // The size test refuses a bare ".wav", which has no name before the
                     // extension; "A.WAV" passes because case is ignored.
                     if (text.size() > extension.size() && juce::String (text).endsWithIgnoreCase (extension))
                         return {};

                     return "needs a name ending in " + extension + ", got '" + text + "'";
                 },
                 "" };
    }

    juce::File resolvePath (const std::string& path)
    {
        // getChildFile returns an absolute path as it is, so relative and absolute arguments both
        // work here.
        return juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (path.c_str()));
    }

    constexpr auto description = R"(vaskgrun-render: run audio through the Vask Grun fuzz pedal.

INPUT is a WAV, AIFF or FLAC file, mono or stereo (files with more channels
are refused: mix them down first). The output is a WAV file at the input's
sample rate, 24-bit unless --float is given. The pedal's defaults are the
plug-in's.
)";

    constexpr auto footer = R"(Options also take the form --name=value. A progress bar is shown when stderr
is a terminal. The output is written under a temporary name and renamed when
complete, so a failed run leaves no partial file and keeps any earlier output.

The demo synthesises a short plucked-guitar riff (single notes, a chord,
palm-muted chugs, a slide) and renders it at low, mid and high Sustain and
in the three modes, next to the dry riff and a plot (dry against mid Sustain).
All are 32-bit float WAVs at 44.1 kHz. --tone, --level, --bypass, --model and
--block-size apply to every demo render.

Exit codes:
  0    success
  1    a file could not be read or written, or the model did not load
  2    the command line is wrong (unknown option, missing or bad value)
  130  interrupted (Ctrl-C)

Examples:
  vaskgrun-render riff.wav
  vaskgrun-render --sustain 0.8 --tone 6.5 --mode 2 -o fuzzed.wav riff.flac
  vaskgrun-render --plot riff.png --float riff.aiff
  vaskgrun-render --out-dir demo
)";
} // namespace

ParsedCommandLine parseCommandLine (int argc, const char* const* argv)
{
    ParsedCommandLine result;
    auto& options = result.options;

    CLI::App app { description, "vaskgrun-render" };
    app.footer (footer);
    app.get_formatter()->column_width (38);
    // A repeated option is no error: "--tone 3 --tone 7" gives 7. This has to come before the
    // add_option calls, because each option copies these defaults when it is created.
    app.option_defaults()->multi_option_policy (CLI::MultiOptionPolicy::TakeLast);
    app.set_version_flag ("--version", std::string ("vaskgrun-render ") + JucePlugin_VersionString, "print the version and exit");

    std::string input, output, outputDirectory = "vaskgrun-demo", plot, model;
    auto* inputOption = app.add_option ("INPUT", input, "the file to render (none: render the built-in demo riff)")->type_name ("FILE")->check (fileName);

    // The ranges and defaults come from the plug-in itself, so the two can never disagree.
    VaskGrunProcessor processor;
    // CLI11 keeps a reference to each slot until the parse, so this storage must not move; a
    // growing vector would break that.
    std::array<double, std::size (parameterOptions)> parameterValues {};

    for (size_t i = 0; i < parameterValues.size(); ++i)
    {
        const auto& option = parameterOptions[i];
        const auto* parameter = processor.parameterState.getParameter (option.parameterId);
        const auto& range = parameter->getNormalisableRange();
        const auto wholeNumber = range.interval == 1.0f;
        // getDefaultValue is normalised to 0..1, so it is converted to the parameter's own units
        // for the help text.
        const auto defaultValue = parameter->convertFrom0to1 (parameter->getDefaultValue());

        app.add_option (option.flag, parameterValues[i], std::string (option.what) + ", " + formatNumber (range.start) + " to " + formatNumber (range.end) + option.unit + " (default " + formatNumber (defaultValue) + ")")
            ->type_name (wholeNumber ? "N" : "X")
            ->check (numberBetween (range.start, range.end, wholeNumber))
            ->group ("Pedal settings");
    }

    // The demo sweeps Sustain and Mode itself.
    app.get_option ("--sustain")->needs (inputOption);
    app.get_option ("--mode")->needs (inputOption);
    app.add_flag ("--bypass", "foot-switch off: the audio passes unchanged")->group ("Pedal settings");

    app.add_option ("-o,--output", output, "the WAV to write (default: INPUT-vaskgrun.wav beside it)")->type_name ("FILE.wav")->check (fileNameEndingIn (".wav"))->needs (inputOption);
    app.add_flag ("--float", options.floatOutput, "32-bit float samples instead of 24-bit");
    app.add_option ("--plot", plot, "plot the waveforms and spectra, in and out")->type_name ("FILE.png")->check (fileNameEndingIn (".png"));
    app.add_option ("--model", model, "a model document instead of the built-in one")->type_name ("FILE.json")->check (fileName);

    // Held as a double because numberBetween accepts spellings such as "1e3". A checked value is
    // whole and at most 65536, so the later cast to int loses nothing.
    double blockSize = options.blockSize;
    app.add_option ("--block-size", blockSize, "samples per block, as a host sends them, 1 to " + std::to_string (maxBlockSize) + " (default " + std::to_string (options.blockSize) + ")")
        ->type_name ("N")
        ->check (numberBetween (1, maxBlockSize, true));

    app.add_option ("--out-dir", outputDirectory, "the demo's folder (default: vaskgrun-demo)")->type_name ("DIR")->check (fileName)->excludes (inputOption);

    // Acts only on options already registered, so a new option has to be added above this loop.
    for (auto* option : app.get_options())
        option->disable_flag_override(); // "--float=yes" is a mistake, not a setting

    // CLI11 reports --help and --version by throwing too. Both types derive from ParseError, so
    // their handlers must stand before the general one or they would be shown as errors.
    try
    {
        app.parse (argc, argv);
    }
    catch (const CLI::CallForHelp&)
    {
        result.help = app.help();
        return result;
    }
    catch (const CLI::CallForVersion& version)
    {
        result.help = juce::String (version.what()) + "\n";
        return result;
    }
    catch (const CLI::ParseError& error)
    {
        result.error = juce::String (error.what()) + " (see --help)";
        return result;
    }

    // Only options that were typed are recorded. An untouched slot holds 0.0, which could not be
    // told from a typed 0.
    for (size_t i = 0; i < parameterValues.size(); ++i)
        if (app.count (parameterOptions[i].flag) > 0)
            options.parameters.emplace_back (parameterOptions[i].parameterId, (float) parameterValues[i]);

    if (app.count ("--bypass") > 0)
        options.parameters.emplace_back ("ONOFF", 0.0f);

    options.blockSize = (int) blockSize;

    if (! plot.empty())
        options.plot = resolvePath (plot);

    if (! model.empty())
        options.model = resolvePath (model);

    // The fileName check refuses an empty INPUT, so empty here means none was given. options.input
    // stays unset, which makes isDemo() true.
    if (input.empty())
    {
        options.outputDirectory = resolvePath (outputDirectory);
        return result;
    }

    options.input = resolvePath (input);
    // For "takes/riff.flac" the default is "takes/riff-vaskgrun.wav".
    options.output = output.empty() ? options.input.getSiblingFile (options.input.getFileNameWithoutExtension() + "-vaskgrun.wav")
                                    : resolvePath (output);

    // The default name is longer than the input's, so only an explicit -o can trigger this.
    if (options.output == options.input)
        result.error = "the output would replace the input file; choose another -o";

    return result;
}
