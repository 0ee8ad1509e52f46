// Renders the pedal through its processor as a host drives it, with the
// controls moved at block boundaries, and prints what is heard where they
// move, against renders held in the states before and after:
//
//   click      energy above 4 kHz in the 10 ms after each switch or Mode
//              change, in dB above the larger of the held renders' (0 dB or
//              less: masked), and the largest sample-to-sample step there
//              as a multiple of the held renders' largest;
//   re-engage  how far the output is, in the first 10 ms and from 10 to
//              50 ms after switching on, from a render that was on all along
//              (error energy in dB of that render's energy);
//   zipper     the energy off the harmonics of a held sine while Tone sweeps
//              0 -> 10 -> 0 in 2 s, a value per block, in dB of the whole.
//
// Each figure is given for the pedal as it switched before it crossfaded
// ("cut": the switches cut and freeze the pedal, Mode switches at once, Tone
// steps per block) and as it switches now ("faded"). The material is a
// 110 Hz sine and the renderer's demo riff, neither of which the model was
// trained on.
//
//   vaskgrun-switching [--quick]

#include "DemoRiff.h"
#include "PluginProcessor.h"

#include <juce_dsp/juce_dsp.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace
{
    constexpr double rate = 44100.0;

    struct Settings
    {
        float sustain, tone;
    };

    // Before each block: sets the controls for the block starting at
    // `position` and says whether the host bypasses it.
    using Score = std::function<bool (VaskGrunProcessor&, int position)>;

    void set (VaskGrunProcessor& processor, const char* id, float raw)
    {
        auto* parameter = processor.parameterState.getParameter (id);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (raw));
    }

    std::vector<float> render (const std::vector<float>& input, int blockSize, Settings settings, bool smoothly, const Score& score, int toneStep = VaskGrunProcessor::defaultToneStepSamples)
    {
        VaskGrunProcessor::setSwitchesSmoothly (smoothly);
        VaskGrunProcessor::setToneStepSamples (toneStep);
        VaskGrunProcessor processor;
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (juce::AudioChannelSet::mono());
        layout.outputBuses.add (juce::AudioChannelSet::mono());
        processor.setBusesLayout (layout);
        set (processor, "SUSTAIN", settings.sustain);
        set (processor, "TONE", settings.tone);
        score (processor, 0);
        processor.prepareToPlay (rate, blockSize);

        auto output = input;
        juce::MidiBuffer midi;

        for (int position = 0; position < (int) output.size(); position += blockSize)
        {
            const auto size = juce::jmin (blockSize, (int) output.size() - position);
            float* channels[] = { output.data() + position };
            juce::AudioBuffer<float> block (channels, 1, size);

            if (score (processor, position))
                processor.processBlockBypassed (block, midi);
            else
                processor.processBlock (block, midi);
        }

        VaskGrunProcessor::setSwitchesSmoothly (true);
        VaskGrunProcessor::setToneStepSamples (VaskGrunProcessor::defaultToneStepSamples);
        return output;
    }

    // Fourth-order Butterworth high-pass at 4 kHz.
    std::vector<float> above4k (const std::vector<float>& signal)
    {
        using Coefficients = juce::dsp::IIR::Coefficients<float>;
        juce::dsp::IIR::Filter<float> first (Coefficients::makeHighPass (rate, 4000.0, 0.5412f));
        juce::dsp::IIR::Filter<float> second (Coefficients::makeHighPass (rate, 4000.0, 1.3066f));
        std::vector<float> result (signal.size());

        for (size_t i = 0; i < signal.size(); ++i)
            result[i] = second.processSample (first.processSample (signal[i]));

        return result;
    }

    double energy (const std::vector<float>& signal, int start, int length)
    {
        double sum = 0.0;

        for (int i = start; i < start + length && i < (int) signal.size(); ++i)
            sum += (double) signal[(size_t) i] * signal[(size_t) i];

        return sum;
    }

    double largestStep (const std::vector<float>& signal, int start, int length)
    {
        double largest = 0.0;

        for (int i = juce::jmax (1, start); i < start + length && i < (int) signal.size(); ++i)
            largest = juce::jmax (largest, (double) std::abs (signal[(size_t) i] - signal[(size_t) i - 1]));

        return largest;
    }

    double decibels (double ratio) { return 10.0 * std::log10 (juce::jmax (ratio, 1.0e-30)); }

    struct Figures
    {
        double worst = -1.0e9, best = 1.0e9, worstStep = 0.0;

        void add (double db, double stepRatio)
        {
            worst = juce::jmax (worst, db);
            best = juce::jmin (best, db);
            worstStep = juce::jmax (worstStep, stepRatio);
        }

        std::string text() const
        {
            char line[96];
            std::snprintf (line, sizeof (line), "%+6.1f to %+6.1f dB, steps %5.2fx", best, worst, worstStep);
            return line;
        }
    };

    // The click of each change at `times` against the held renders of the
    // states before and after it.
    void clicks (Figures& figures, const std::vector<float>& switched, const std::vector<int>& times, const std::function<const std::vector<float>&(size_t change, bool after)>& held)
    {
        const auto window = (int) std::lround (0.010 * rate);
        const auto high = above4k (switched);

        for (size_t change = 0; change < times.size(); ++change)
        {
            const auto at = times[change];
            const auto& before = held (change, false);
            const auto& after = held (change, true);
            const auto heldEnergy = juce::jmax (energy (above4k (before), at, window), energy (above4k (after), at, window));
            const auto heldStep = juce::jmax (largestStep (before, at, window), largestStep (after, at, window));
            figures.add (decibels (energy (high, at, window) / heldEnergy), largestStep (switched, at, window) / heldStep);
        }
    }

    struct Material
    {
        const char* name;
        std::vector<float> samples;
        Settings settings;
        std::vector<int> toggles; // off, on, off, on, ...
    };

    std::vector<int> atBlockBoundaries (std::initializer_list<double> seconds)
    {
        std::vector<int> result;

        for (auto s : seconds)
            result.push_back ((int) (s * rate) / 512 * 512);

        return result;
    }

    // Whether the pedal is on at `position` under a score that switches at `times`.
    bool onAt (const std::vector<int>& times, int position)
    {
        bool on = true;

        for (auto t : times)
            if (position >= t)
                on = ! on;

        return on;
    }

    int modeAt (const std::vector<int>& times, int position)
    {
        int mode = 0;

        for (auto t : times)
            if (position >= t)
                mode = (mode + 1) % 3;

        return mode;
    }

    void evaluateSwitching (const Material& material, int blockSize)
    {
        const auto& in = material.samples;
        const auto& times = material.toggles;
        const auto held = [&] (bool on, int mode)
        {
            return render (in, blockSize, material.settings, true, [=] (VaskGrunProcessor& p, int)
                           {
                               set (p, "ONOFF", on ? 1.0f : 0.0f);
                               set (p, "MODE", (float) mode);
                               return false; });
        };

        const std::vector<float> heldOn = held (true, 0), heldOff = held (false, 0);
        const std::vector<std::vector<float>> heldModes { heldOn, held (true, 1), held (true, 2) };

        std::printf ("\n%s, blocks of %d\n", material.name, blockSize);

        for (const auto smoothly : { false, true })
        {
            const auto footSwitch = render (in, blockSize, material.settings, smoothly, [&] (VaskGrunProcessor& p, int position)
                                            {
                                                set (p, "ONOFF", onAt (times, position) ? 1.0f : 0.0f);
                                                return false; });
            const auto hostBypass = render (in, blockSize, material.settings, smoothly, [&] (VaskGrunProcessor&, int position)
                                            { return ! onAt (times, position); });
            const auto modes = render (in, blockSize, material.settings, smoothly, [&] (VaskGrunProcessor& p, int position)
                                       {
                                           set (p, "MODE", (float) modeAt (times, position));
                                           return false; });

            Figures off, on, bypassOn, bypassOff, mode;
            std::vector<int> offTimes, onTimes;

            for (size_t i = 0; i < times.size(); ++i)
                (i % 2 == 0 ? offTimes : onTimes).push_back (times[i]);

            const auto offHeld = [&] (size_t, bool after) -> const std::vector<float>&
            { return after ? heldOff : heldOn; };
            const auto onHeld = [&] (size_t, bool after) -> const std::vector<float>&
            { return after ? heldOn : heldOff; };
            clicks (off, footSwitch, offTimes, offHeld);
            clicks (on, footSwitch, onTimes, onHeld);
            clicks (bypassOn, hostBypass, offTimes, offHeld);
            clicks (bypassOff, hostBypass, onTimes, onHeld);
            clicks (mode, modes, times, [&] (size_t change, bool after) -> const std::vector<float>&
                    { return heldModes[(change + (after ? 1 : 0)) % 3]; });

            const auto* how = smoothly ? "faded" : "cut  ";
            std::printf ("  %s click  foot-switch on->off %s | off->on %s\n", how, off.text().c_str(), on.text().c_str());
            std::printf ("  %s click  host bypass on      %s | off     %s\n", how, bypassOn.text().c_str(), bypassOff.text().c_str());
            std::printf ("  %s click  Mode 0->1->2->0     %s\n", how, mode.text().c_str());

            // Re-engaging, against the render that was on all along.
            const auto tenMs = (int) std::lround (0.010 * rate), fiftyMs = (int) std::lround (0.050 * rate);
            double first = -1.0e9, later = -1.0e9;

            for (auto at : onTimes)
            {
                std::vector<float> error (in.size());

                for (size_t i = 0; i < in.size(); ++i)
                    error[i] = footSwitch[i] - heldOn[i];

                first = juce::jmax (first, decibels (energy (error, at, tenMs) / energy (heldOn, at, tenMs)));
                later = juce::jmax (later, decibels (energy (error, at + tenMs, fiftyMs - tenMs) / energy (heldOn, at + tenMs, fiftyMs - tenMs)));
            }

            std::printf ("  %s re-engage  off the render on all along: first 10 ms %+6.1f dB, 10-50 ms %+6.1f dB (worst of %d)\n", how, first, later, (int) onTimes.size());
        }
    }

    // The energy away from the harmonics of `fundamental`, in dB of the whole.
    double offHarmonic (const std::vector<float>& signal, int start, int length, double fundamental)
    {
        const auto order = juce::roundToInt (std::ceil (std::log2 ((double) length)));
        const auto size = 1 << order;
        juce::dsp::FFT fft (order);
        std::vector<float> data ((size_t) size * 2, 0.0f);

        // Blackman-Harris: its side lobes lie 92 dB down.
        for (int i = 0; i < length; ++i)
        {
            const auto x = juce::MathConstants<double>::twoPi * i / (length - 1);
            const auto w = 0.35875 - 0.48829 * std::cos (x) + 0.14128 * std::cos (2 * x) - 0.01168 * std::cos (3 * x);
            data[(size_t) i] = (float) (w * signal[(size_t) (start + i)]);
        }

        fft.performFrequencyOnlyForwardTransform (data.data(), true);
        double total = 0.0, away = 0.0;

        for (int bin = 1; bin < size / 2; ++bin)
        {
            const auto frequency = bin * rate / size;
            const auto power = (double) data[(size_t) bin] * data[(size_t) bin];
            const auto harmonic = std::round (frequency / fundamental);
            total += power;

            // A slow sweep spreads each harmonic by a few Hz.
            if (harmonic < 1.0 || std::abs (frequency - harmonic * fundamental) > 20.0)
                away += power;
        }

        return decibels (away / total);
    }

    void evaluateToneSweep (int blockSize)
    {
        constexpr double fundamental = 110.0;
        const auto sweepLength = (int) (2.0 * rate);
        const auto lead = (int) (0.5 * rate); // the pedal settles on the note first
        std::vector<float> sine ((size_t) (lead + sweepLength));

        for (size_t i = 0; i < sine.size(); ++i)
            sine[i] = 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * fundamental * (double) i / rate);

        const auto score = [=] (VaskGrunProcessor& p, int position)
        {
            // The value at the block's start, as a host's automation sends it.
            const auto x = juce::jlimit (0.0, 1.0, (double) (position - lead) / sweepLength);
            set (p, "TONE", (float) (10.0 * (1.0 - std::abs (2.0 * x - 1.0))));
            return false;
        };

        const Settings settings { 0.5f, 0.0f };
        const auto stepped = render (sine, blockSize, settings, false, score);
        const auto gliding = render (sine, blockSize, settings, true, score);
        const auto perSample = render (sine, blockSize, settings, true, score, 1);
        std::printf ("\nTone swept 0 -> 10 -> 0 in 2 s, a value per block of %d, 110 Hz sine, Sustain 0.5: off the harmonics\n", blockSize);
        std::printf ("  cut    (designs per block)             %+6.1f dB\n", offHarmonic (stepped, lead, sweepLength, fundamental));
        std::printf ("  faded  (designs every %2d samples)      %+6.1f dB\n", VaskGrunProcessor::defaultToneStepSamples, offHarmonic (gliding, lead, sweepLength, fundamental));
        std::printf ("  reference (designs every sample)       %+6.1f dB\n", offHarmonic (perSample, lead, sweepLength, fundamental));
    }
} // namespace

int main (int argc, char** argv)
{
    const auto quick = argc > 1 && std::string (argv[1]) == "--quick";
    juce::ScopedJuceInitialiser_GUI juce;

    std::vector<Material> materials;
    {
        const auto seconds = 3.5;
        std::vector<float> sine ((size_t) (seconds * rate));

        for (size_t i = 0; i < sine.size(); ++i)
            sine[i] = 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * 110.0 * (double) i / rate);

        materials.push_back ({ "110 Hz sine at 0.5, Sustain 0.5, Tone 0", sine, { 0.5f, 0.0f }, atBlockBoundaries ({ 0.5, 1.0, 1.5, 2.0, 2.5, 3.0 }) });
    }
    {
        const auto riff = synthesiseDemoRiff (rate);
        std::vector<float> guitar (riff.getReadPointer (0), riff.getReadPointer (0) + riff.getNumSamples());
        materials.push_back ({ "demo riff, Sustain 0.5, Tone 5", guitar, { 0.5f, 5.0f }, atBlockBoundaries ({ 0.2, 0.7, 2.3, 2.9, 5.5, 6.2 }) });
    }

    std::printf ("Switch crossfade %.0f ms, Mode crossfade %.0f ms (raised cosine); 44.1 kHz, mono.\n",
                 VaskGrunProcessor::switchFadeSeconds * 1000.0,
                 VaskGrunProcessor::voicingFadeSeconds * 1000.0);
    std::printf ("click: energy above 4 kHz in the 10 ms after each change, dB above the louder held render (range over the changes);\n"
                 "       steps: largest sample-to-sample step there, as a multiple of the held renders' largest.\n");

    for (const auto blockSize : quick ? std::vector<int> { 512 } : std::vector<int> { 64, 512 })
    {
        for (const auto& material : materials)
            evaluateSwitching (material, blockSize);

        evaluateToneSweep (blockSize);
    }

    return 0;
}
