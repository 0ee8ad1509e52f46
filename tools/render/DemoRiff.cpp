#include "DemoRiff.h"

#include <cmath>
#include <vector>

namespace
{
    struct Note
    {
        double start; // seconds
        double duration; // until the string is stopped by the hand
        float frequency;
        float loudness;
        bool palmMuted = false;
        float slideTo = 0.0f; // non-zero: glide to this frequency...
        double slideStart = 0.0, slideLength = 0.0; // ...seconds after the pluck
    };

    constexpr float e2 = 82.41f, g2 = 98.0f, a2 = 110.0f, b2 = 123.47f, d3 = 146.83f,
                    e3 = 164.81f, gSharp3 = 207.65f, b3 = 246.94f, e4 = 329.63f;

    std::vector<Note> riff()
    {
        std::vector<Note> notes {
            // single notes
            { 0.00, 0.50, e2, 0.9f },
            { 0.50, 0.50, g2, 0.8f },
            { 1.00, 0.25, a2, 0.8f },
            { 1.25, 0.25, b2, 0.7f },
            { 1.50, 0.50, d3, 0.8f },
        };

        // an open E major chord, strummed down
        const float chord[] { e2, b2, e3, gSharp3, b3, e4 };

        for (int string = 0; string < 6; ++string)
            notes.push_back ({ 2.0 + 0.012 * string, 1.5 - 0.012 * string, chord[string], 0.55f });

        // palm-muted chugs in eighths, the last two accented
        for (int chug = 0; chug < 6; ++chug)
            notes.push_back ({ 3.5 + 0.25 * chug, 0.22, e2, chug >= 4 ? 1.0f : 0.8f, true });

        // a slide up a fifth, left to ring
        notes.push_back ({ 5.0, 2.0, a2, 0.9f, false, e3, 0.4, 0.3 });
        return notes;
    }

    // One plucked string: a burst of noise circulating in a delay line whose
    // length sets the pitch; a two-point average in the loop and a little loss
    // make it decay, faster for a palm-muted string.
    void addPluckedString (juce::AudioBuffer<float>& out, double sampleRate, const Note& note, int seed)
    {
        juce::Random random (seed);
        const auto lowest = juce::jmin (note.frequency, note.slideTo > 0.0f ? note.slideTo : note.frequency);
        std::vector<float> delay ((size_t) (sampleRate / lowest) + 4, 0.0f);
        const auto size = (int) delay.size();

        const auto decaySeconds = note.palmMuted ? 0.12 : 2.5;
        const auto releaseSeconds = 0.03;
        const auto first = (int) std::round (note.start * sampleRate);
        const auto total = (int) std::round ((note.duration + releaseSeconds) * sampleRate);
        const auto pickSamples = (int) (sampleRate / note.frequency);

        float excitationState = 0.0f, pickupState = 0.0f;
        const auto excitationSmoothing = note.palmMuted ? 0.15f : 0.6f; // a muted pick sounds dull
        int writeIndex = 0;

        for (int i = 0; i < total && first + i < out.getNumSamples(); ++i)
        {
            const auto t = i / sampleRate;
            auto frequency = (double) note.frequency;

            if (note.slideTo > 0.0f && t > note.slideStart)
            {
                const auto x = juce::jmin (1.0, (t - note.slideStart) / note.slideLength);
                const auto eased = x * x * (3.0 - 2.0 * x);
                frequency = note.frequency * std::pow ((double) note.slideTo / note.frequency, eased);
            }

            // The average in the loop delays by half a sample more.
            const auto period = sampleRate / frequency - 0.5;
            const auto loss = std::pow (0.001, 1.0 / (decaySeconds * frequency));

            const auto read = [&] (double samplesAgo)
            {
                auto position = writeIndex - samplesAgo;

                while (position < 0.0)
                    position += size;

                const auto index = (int) position;
                const auto fraction = (float) (position - index);
                return delay[(size_t) index] * (1.0f - fraction) + delay[(size_t) ((index + 1) % size)] * fraction;
            };

            float excitation = 0.0f;

            if (i < pickSamples)
            {
                excitationState += excitationSmoothing * (random.nextFloat() * 2.0f - 1.0f - excitationState);
                excitation = excitationState * note.loudness;
            }

            const auto value = excitation + (float) loss * 0.5f * (read (period) + read (period + 1.0));
            delay[(size_t) writeIndex] = value;
            writeIndex = (writeIndex + 1) % size;

            // The hand stops the string at the end of the note.
            const auto release = juce::jlimit (0.0, 1.0, (note.duration + releaseSeconds - t) / releaseSeconds);
            pickupState += (note.palmMuted ? 0.3f : 0.8f) * (value - pickupState);
            out.addSample (0, first + i, pickupState * (float) release);
        }
    }
} // namespace

juce::AudioBuffer<float> synthesiseDemoRiff (double sampleRate)
{
    const auto notes = riff();
    double end = 0.0;

    for (const auto& note : notes)
        end = juce::jmax (end, note.start + note.duration);

    juce::AudioBuffer<float> out (1, (int) std::ceil ((end + 0.3) * sampleRate));
    out.clear();

    for (size_t i = 0; i < notes.size(); ++i)
        addPluckedString (out, sampleRate, notes[i], 1000 + (int) i);

    // The noise bursts carry some offset; a guitar's signal has none.
    juce::IIRFilter dcBlocker;
    dcBlocker.setCoefficients (juce::IIRCoefficients::makeHighPass (sampleRate, 40.0));
    dcBlocker.processSamples (out.getWritePointer (0), out.getNumSamples());

    const auto peak = out.getMagnitude (0, 0, out.getNumSamples());

    if (peak > 0.0f)
        out.applyGain (0.5f / peak);

    return out;
}
