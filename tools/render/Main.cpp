/*
 * Runs the program: parses the command line, renders either one input file or the built-in demo,
 * and turns the outcome into an exit code. Errors inside the two render paths are thrown as
 * Failure, mostly through check, and caught in main, so the progress bar and other locals are
 * destroyed before the message is printed. A signal only sets a flag; the progress callback reads
 * it and returns false, which is how an interrupt reaches the renderer.
 */
#include "AtomicWrite.h"
#include "CommandLine.h"
#include "DemoRiff.h"
#include "Render.h"

#include <juce_events/juce_events.h>

#include <csignal>
#include <iostream>
#include <unistd.h>

namespace
{
    // volatile sig_atomic_t is the type a signal handler may portably write while ordinary code
    // reads it. The handler does nothing else, because stream output and allocation are not
    // allowed there.
    volatile std::sig_atomic_t interrupted = 0;

    void onInterrupt (int)
    {
        interrupted = 1;
    }

    /** "[#########...........]  45%  label" on stderr, only when it is a
        terminal: piped or logged output stays clean.
    */
    class ProgressBar
    {
    public:
        explicit ProgressBar (juce::String labelToShow)
            : label (std::move (labelToShow)), enabled (isatty (STDERR_FILENO) != 0)
        {
        }

        // Erases the bar when it goes out of scope, also while a Failure unwinds, so the next
        // message starts on an empty line. If nothing was drawn, shownPercent is still -1 and no
        // escape codes are sent.
        ~ProgressBar()
        {
            if (shownPercent >= 0)
                std::cerr << "\r\033[K" << std::flush;
        }

        // Redraws only when the whole percentage changes, which keeps frequent calls cheap. A
        // fraction of 0.457 gives 45 percent and 45 * 30 / 100 = 13 filled cells.
        bool update (double fraction)
        {
            const auto percent = juce::jlimit (0, 100, (int) (fraction * 100.0));

            if (enabled && percent != shownPercent)
            {
                constexpr int width = 30;
                const auto filled = percent * width / 100;
                std::cerr << "\r[" << std::string ((size_t) filled, '#') << std::string ((size_t) (width - filled), '.')
                          << "] " << juce::String (percent).paddedLeft (' ', 3) << "%  " << label << std::flush;
                shownPercent = percent;
            }

            // Evaluated even when the bar is disabled, so an interrupt also works with redirected
            // stderr.
            return interrupted == 0;
        }

        // The returned function holds a pointer to this bar, so the bar must outlive the render
        // that calls it.
        ProgressCallback callback()
        {
            return [this] (double fraction)
            { return update (fraction); };
        }

    private:
        juce::String label;
        bool enabled;
        // Matches no real percentage, so the first update draws even at 0.
        int shownPercent = -1;
    };

    struct Failure
    {
        juce::String message;
    };

    // Turns a failed Result into a Failure, and does nothing for ok. A context is put in front of
    // the message, as in "model.json: reason".
    void check (const juce::Result& result, const juce::String& context = {})
    {
        if (result.failed())
            throw Failure { context.isEmpty() ? result.getErrorMessage() : context + ": " + result.getErrorMessage() };
    }

    RenderSettings settingsFrom (const RenderOptions& options)
    {
        RenderSettings settings;
        settings.parameters = options.parameters;
        settings.blockSize = options.blockSize;
        settings.floatOutput = options.floatOutput;
        // Signal summaries are only needed for a plot. renderDemo overrides this for each take.
        settings.summarise = options.plot != juce::File();

        if (options.model != juce::File())
        {
            // loadFileAsString returns an empty string for a missing file, so without this test a
            // mistyped name would be reported as an empty model.
            if (! options.model.existsAsFile())
                throw Failure { "no such model file: " + options.model.getFullPathName() };

            settings.modelDocument = options.model.loadFileAsString();

            // An empty document would quietly mean "the built-in model".
            if (settings.modelDocument.trim().isEmpty())
                throw Failure { options.model.getFullPathName() + ": the model file is empty" };

            check (checkModelDocument (settings.modelDocument), options.model.getFullPathName());
        }

        return settings;
    }

    // Only a warning: the file is kept and the exit code is not affected.
    void warnIfClipped (const RenderReport& report, const juce::File& output)
    {
        if (report.clipped)
            std::cerr << "warning: " << output.getFileName() << " peaks above full scale and was clipped in 24 bits; "
                      << "use --float or a lower --level\n";
    }

    void writePlot (const RenderReport& report, const juce::File& plot, const juce::String& title)
    {
        check (writePng (drawPlot (report.input, report.output, title, report.settingsText), plot));
    }

    // juce::String's plain char constructor expects ASCII, so the UTF-8 bytes go through
    // CharPointer_UTF8.
    const juce::String arrow { juce::CharPointer_UTF8 (" \xe2\x86\x92 ") };

    void renderOne (const RenderOptions& options)
    {
        // Everything that can be checked is checked before the long part.
        const auto settings = settingsFrom (options);
        check (checkCanWrite (options.output));

        if (options.plot != juce::File())
            check (checkCanWrite (options.plot));

        juce::String error;
        const auto reader = openAudioFile (options.input, error);

        if (reader == nullptr)
            throw Failure { error };

        RenderReport report;
        {
            // The inner scope ends the bar's life before anything else is printed, so the warning
            // and the "wrote" line do not run into it.
            ProgressBar progress (options.input.getFileName());
            check (renderFile (*reader, options.output, settings, report, progress.callback()));
        }

        warnIfClipped (report, options.output);

        if (options.plot != juce::File())
            writePlot (report, options.plot, options.input.getFileName() + arrow + options.output.getFileName());

        std::cout << "wrote " << options.output.getFullPathName() << "\n";

        if (options.plot != juce::File())
            std::cout << "plot  " << options.plot.getFullPathName() << "\n";
    }

    // mode is the raw parameter value, counted from 0, while the file names count from 1:
    // "mode-2.wav" uses 1. The mode takes share sustain-mid's Sustain of 0.5, so those three
    // differ in mode alone.
    struct DemoTake
    {
        const char* fileName;
        float sustain;
        int mode;
    };

    constexpr DemoTake demoTakes[] {
        { "sustain-low.wav", 0.15f, 0 },
        { "sustain-mid.wav", 0.5f, 0 },
        { "sustain-high.wav", 0.9f, 0 },
        { "mode-2.wav", 0.5f, 1 },
        { "mode-3.wav", 0.5f, 2 },
    };

    // Must equal one of the file names in demoTakes. renderDemo finds the take to summarise by
    // comparing this text, and without a match the plot would have no data.
    constexpr const char* plottedTake = "sustain-mid.wav";

    void renderDemo (const RenderOptions& options)
    {
        constexpr double sampleRate = 44100.0; // the rate the network was trained at

        const auto baseSettings = settingsFrom (options);
        const auto folder = options.outputDirectory;
        const auto plot = options.plot != juce::File() ? options.plot : folder.getChildFile ("demo-plot.png");

        if (folder.existsAsFile())
            throw Failure { folder.getFullPathName() + " is a file; --out-dir needs a folder" };

        // The folder has to exist before the plot's path is checked, because by default the plot
        // goes inside it.
        check (folder.createDirectory(), "cannot create " + folder.getFullPathName());
        check (checkCanWrite (plot));

        // The takes read the dry riff from an in-memory float WAV, so they all
        // start from exactly the synthesised samples.
        const auto riff = synthesiseDemoRiff (sampleRate);
        juce::MemoryBlock riffWav;
        {
            // The writer owns the stream, and destroying it completes the WAV header and the
            // memory block. The scope makes that happen before any reader opens riffWav.
            std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (
                new juce::MemoryOutputStream (riffWav, false), sampleRate, 1, 32, {}, 0));
            writer->writeFromAudioSampleBuffer (riff, 0, riff.getNumSamples());
        }

        const auto dry = folder.getChildFile ("dry.wav");
        check (writeWavFile (riff, sampleRate, dry, true));
        std::cout << "wrote " << dry.getFullPathName() << "\n";

        // Only the plotted take's report is needed after the loop; the other four takes overwrite
        // each other in others.
        RenderReport plotted, others;

        for (const auto& take : demoTakes)
        {
            // A fresh copy for each take, so Sustain and Mode entries do not pile up from one take
            // to the next.
            auto settings = baseSettings;
            settings.floatOutput = true; // the pedal's peaks may pass full scale: keep them
            settings.parameters.emplace_back ("SUSTAIN", take.sustain);
            settings.parameters.emplace_back ("MODE", (float) take.mode);
            settings.summarise = juce::String (take.fileName) == plottedTake;

            // A new reader starts each take at the first sample. The false makes the stream refer
            // to riffWav without copying it, so riffWav must outlive the reader.
            std::unique_ptr<juce::AudioFormatReader> reader (juce::WavAudioFormat().createReaderFor (
                new juce::MemoryInputStream (riffWav, false), true));
            jassert (reader != nullptr);

            const auto target = folder.getChildFile (take.fileName);
            auto& report = juce::String (take.fileName) == plottedTake ? plotted : others;
            {
                ProgressBar progress (take.fileName);
                check (renderFile (*reader, target, settings, report, progress.callback()));
            }

            std::cout << "wrote " << target.getFullPathName() << "  (" << report.settingsText << ")\n";
        }

        writePlot (plotted, plot, "Demo riff" + arrow + plottedTake);
        std::cout << "plot  " << plot.getFullPathName() << "\n";
    }
} // namespace

int main (int argc, char* argv[])
{
    // The parameters and the plot's fonts need JUCE's runtime.
    const juce::ScopedJuceInitialiser_GUI juceRuntime;

    const auto parsed = parseCommandLine (argc, argv);

    if (parsed.error.isNotEmpty())
    {
        std::cerr << "vaskgrun-render: " << parsed.error << "\n";
        return exitUsage;
    }

    if (parsed.help.isNotEmpty())
    {
        std::cout << parsed.help;
        return exitSuccess;
    }

    // Installed only after parsing; until here a signal has its default effect and simply ends the
    // process.
    std::signal (SIGINT, onInterrupt);
    std::signal (SIGTERM, onInterrupt);

    try
    {
        if (parsed.options.isDemo())
            renderDemo (parsed.options);
        else
            renderOne (parsed.options);
    }
    catch (const Failure& failure)
    {
        // Once a signal has arrived, the flag decides the text and the exit code, whatever message
        // the Failure carries. SIGTERM gives the same code as Ctrl-C.
        std::cerr << "vaskgrun-render: " << (interrupted != 0 ? juce::String ("interrupted") : failure.message) << "\n";
        return interrupted != 0 ? exitInterrupted : exitFailure;
    }

    return exitSuccess;
}
