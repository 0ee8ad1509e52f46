#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>
#include <juce_graphics/juce_graphics.h>

#include <vector>

/** What the plot shows of a signal of any length, gathered block by block
    so that long files never have to be held in memory: the waveform's extent
    in a fixed number of time slices, and the magnitude spectrum averaged over
    the whole signal and all its channels.
*/
class SignalSummary
{
public:
    static constexpr int numSlices = 2048;
    static constexpr int fftOrder = 13;
    static constexpr int fftSize = 1 << fftOrder;

    void reset (juce::int64 totalSamples, double sampleRate, int numChannels);
    void add (const juce::AudioBuffer<float>& block, int numSamples);

    /** Call once after the last block. */
    void finish();

    double getSampleRate() const noexcept { return sampleRate; }
    double getLengthSeconds() const noexcept { return sampleRate > 0.0 ? (double) totalSamples / sampleRate : 0.0; }
    float getPeak() const noexcept { return peak; }

    /** The lowest and highest sample in one stretch of time. */
    struct Slice
    {
        float low = 0.0f, high = 0.0f;
        bool empty = true; // no sample fell into it: the signal is shorter than numSlices
    };

    const std::vector<Slice>& getSlices() const noexcept { return slices; }

    /** Mean power per FFT bin, scaled so that a full-scale sine reads 1. */
    const std::vector<double>& getPowerSpectrum() const noexcept { return power; }
    double getBinWidth() const noexcept { return sampleRate / fftSize; }

private:
    void analyseFrames();

    juce::int64 totalSamples = 0, position = 0;
    double sampleRate = 0.0;
    float peak = 0.0f;
    std::vector<Slice> slices;

    juce::dsp::FFT fft { fftOrder };
    juce::dsp::WindowingFunction<float> window { (size_t) fftSize, juce::dsp::WindowingFunction<float>::hann, false };
    double windowSum = 0.0;
    juce::AudioBuffer<float> frames;
    std::vector<float> scratch;
    int framePosition = 0, framesAnalysed = 0;
    std::vector<double> power;
};

/** Draws input and output waveforms above their spectra (log frequency). */
juce::Image drawPlot (const SignalSummary& input, const SignalSummary& output, const juce::String& title, const juce::String& subtitle);

/** Writes a PNG, through a temporary file like every other output. */
juce::Result writePng (const juce::Image& image, const juce::File& target);
