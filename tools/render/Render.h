#pragma once

#include "Plot.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

/** How to run the pedal over one signal. */
struct RenderSettings
{
    /** Parameter ID and raw value, applied in order. */
    std::vector<std::pair<juce::String, float>> parameters;
    juce::String modelDocument; // empty: the model built into the plug-in
    int blockSize = 512;
    bool floatOutput = false;
    bool summarise = false; // fill the report's signal summaries, for a plot (their spectra cost more than the pedal)
};

/** What a finished render looked like. */
struct RenderReport
{
    SignalSummary input, output; // empty unless the settings asked for them
    juce::String settingsText; // the pedal's settings as its parameters show them
    bool clipped = false; // the 24-bit file had to clip samples beyond full scale
};

/** Loads a model document into a pedal, to say early whether it is usable. */
juce::Result checkModelDocument (const juce::String& jsonText);

/** Opens a WAV, AIFF or FLAC file, or explains in `error` why it cannot. */
std::unique_ptr<juce::AudioFormatReader> openAudioFile (const juce::File& file, juce::String& error);

/** Told the fraction done; returns false to stop the render. */
using ProgressCallback = std::function<bool (double fraction)>;

/** Runs everything the reader holds through a freshly prepared pedal, in
    blocks of settings.blockSize as a host would, into a WAV at target (at the
    reader's sample rate). Mono stays mono and stereo stays stereo. The
    output has the input's length and lines up with it: the pedal's latency
    is taken out.
*/
juce::Result renderFile (juce::AudioFormatReader& reader, const juce::File& target, const RenderSettings& settings, RenderReport& report, const ProgressCallback& progress = nullptr);

/** Writes a buffer as it is: used for the demo's dry riff. */
juce::Result writeWavFile (const juce::AudioBuffer<float>& audio, double sampleRate, const juce::File& target, bool floatOutput);
