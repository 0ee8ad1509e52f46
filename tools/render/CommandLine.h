#pragma once

#include <juce_core/juce_core.h>

#include <utility>
#include <vector>

/** What one invocation of vaskgrun-render asks for. */
struct RenderOptions
{
    juce::File input; // none: render the built-in demo riff
    juce::File output; // with an input: the WAV to write
    juce::File outputDirectory; // without one: where the demo goes
    juce::File plot; // none: no plot
    juce::File model; // none: the model built into the plug-in

    /** Parameter ID and raw value. */
    std::vector<std::pair<juce::String, float>> parameters;

    int blockSize = 512;
    bool floatOutput = false;

    bool isDemo() const { return input == juce::File(); }
};

/** Options to run with, the help text to show, or why the command line is wrong. */
struct ParsedCommandLine
{
    RenderOptions options;
    juce::String help;
    juce::String error;
};

/** Reads the program's arguments. Parameter values are checked against the
    plug-in's own parameter ranges; paths are resolved against the working
    folder.
*/
ParsedCommandLine parseCommandLine (int argc, const char* const* argv);

/** Exit codes, also listed in --help. */
enum ExitCode
{
    exitSuccess = 0,
    exitFailure = 1, // a file could not be read or written, or the model did not load
    exitUsage = 2, // the command line is wrong
    exitInterrupted = 130
};
