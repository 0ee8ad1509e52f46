#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>

// Switching the pedal on and off (by its foot-switch or the host's bypass)
// and changing its Mode while it plays, at host block sizes: no step at the
// switch, and each crossfade ends on exactly what the state switched to
// gives.
namespace
{
    constexpr double rate = 44100.0;

    juce::AudioBuffer<float> guitarLike (int channels, int numSamples)
    {
        juce::AudioBuffer<float> buffer (channels, numSamples);

        for (int i = 0; i < numSamples; ++i)
        {
            const auto t = (float) (i / rate);
            const auto pluck = std::exp (-2.0f * std::fmod (t, 0.4f));

            for (int ch = 0; ch < channels; ++ch)
            {
                // The right side a fifth up, so that stereo runs two pedals.
                const auto f = ch == 0 ? 110.0f : 165.0f;
                const auto value = 0.4f * pluck * (std::sin (juce::MathConstants<float>::twoPi * f * t) + 0.3f * std::sin (juce::MathConstants<float>::twoPi * 3.0f * f * t));
                buffer.setSample (ch, i, value);
            }
        }

        return buffer;
    }

    struct Pedal
    {
        Pedal (int channels, int blockSizeIn)
            : blockSize (blockSizeIn)
        {
            juce::AudioProcessor::BusesLayout layout;
            layout.inputBuses.add (juce::AudioChannelSet::canonicalChannelSet (channels));
            layout.outputBuses.add (juce::AudioChannelSet::canonicalChannelSet (channels));
            EXPECT_TRUE (processor.setBusesLayout (layout));
            // Tone low: the pedal's own edges rounded, as on a clean note.
            set ("SUSTAIN", 0.5f);
            set ("TONE", 0.0f);
        }

        void set (const char* id, float raw)
        {
            auto* parameter = processor.parameterState.getParameter (id);
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (raw));
        }

        // Runs a copy of the input in blocks; before each block, `score` may
        // move the controls and say whether the host bypasses it.
        juce::AudioBuffer<float> render (const juce::AudioBuffer<float>& input, const std::function<bool (int position)>& score)
        {
            processor.prepareToPlay (rate, juce::jmax (blockSize, preparedBlockSize));
            auto output = input;
            juce::MidiBuffer midi;

            for (int position = 0; position < input.getNumSamples(); position += blockSize)
            {
                const auto size = juce::jmin (blockSize, input.getNumSamples() - position);
                const auto bypassed = score (position);
                juce::AudioBuffer<float> block (output.getArrayOfWritePointers(), output.getNumChannels(), position, size);

                if (bypassed)
                    processor.processBlockBypassed (block, midi);
                else
                    processor.processBlock (block, midi);
            }

            return output;
        }

        VaskGrunProcessor processor;
        int blockSize;
        int preparedBlockSize = 0;
    };

    float largestStep (const juce::AudioBuffer<float>& buffer, int channel, int start, int end)
    {
        float largest = 0.0f;

        for (int i = juce::jmax (1, start); i < end; ++i)
            largest = juce::jmax (largest, std::abs (buffer.getSample (channel, i) - buffer.getSample (channel, i - 1)));

        return largest;
    }

    // The first sample from which `a` and `b` are the same to the bit up to
    // `end`, or -1 if they differ at end - 1.
    int firstOfIdenticalTail (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int channel, int end)
    {
        for (int i = end - 1; i >= 0; --i)
            if (a.getSample (channel, i) != b.getSample (channel, i))
                return i == end - 1 ? -1 : i + 1;

        return 0;
    }

    enum class Event
    {
        footSwitchOff,
        footSwitchOn,
        hostBypassOn,
        hostBypassOff,
        modes
    };

    const char* nameOf (Event event)
    {
        switch (event)
        {
            case Event::footSwitchOff:
                return "foot-switch on to off";
            case Event::footSwitchOn:
                return "foot-switch off to on";
            case Event::hostBypassOn:
                return "host bypass on";
            case Event::hostBypassOff:
                return "host bypass off";
            case Event::modes:
                return "Mode 0 to 1 to 2 to 0";
        }

        return "";
    }
} // namespace

TEST (Switching, EverySwitchFadesWithoutAStepAndEndsOnTheStateItSwitchedTo)
{
    constexpr int switchAt = 8192;
    constexpr int modeSpacing = 2048;
    constexpr int length = switchAt + 4 * modeSpacing;
    const auto fade = (int) std::lround (VaskGrunProcessor::switchFadeSeconds * rate);
    const auto voicingFade = (int) std::lround (VaskGrunProcessor::voicingFadeSeconds * rate);

    for (const auto event : { Event::footSwitchOff, Event::footSwitchOn, Event::hostBypassOn, Event::hostBypassOff, Event::modes })
    {
        for (const auto blockSize : { 1, 64, 512 })
        {
            for (const auto channels : { 1, 2 })
            {
                SCOPED_TRACE (std::string (nameOf (event)) + ", blocks of " + std::to_string (blockSize) + ", " + std::to_string (channels) + " channels");
                const auto input = guitarLike (channels, length);

                // Mode positions over time; on or off before and after the switch.
                const auto modeAt = [] (int position)
                { return position < switchAt ? 0 : position < switchAt + modeSpacing   ? 1
                                               : position < switchAt + 2 * modeSpacing ? 2
                                                                                       : 0; };
                const auto onBefore = event == Event::footSwitchOff || event == Event::hostBypassOn || event == Event::modes;
                const auto onAfter = ! (event == Event::footSwitchOff || event == Event::hostBypassOn);
                const auto byHost = event == Event::hostBypassOn || event == Event::hostBypassOff;

                const auto held = [&] (bool on, int mode)
                {
                    Pedal pedal (channels, blockSize);
                    pedal.set ("MODE", (float) mode);
                    pedal.set ("ONOFF", on || byHost ? 1.0f : 0.0f);
                    return pedal.render (input, [&] (int)
                                         { return byHost && ! on; });
                };

                Pedal switched (channels, blockSize);
                const auto output = switched.render (input, [&] (int position)
                                                     {
                                                         const auto after = position >= switchAt;
                                                         if (event == Event::modes)
                                                             switched.set ("MODE", (float) modeAt (position));
                                                         else if (! byHost)
                                                             switched.set ("ONOFF", (after ? onAfter : onBefore) ? 1.0f : 0.0f);
                                                         return byHost && ! (after ? onAfter : onBefore); });

                // Each change, the held renders before and after it.
                struct Change
                {
                    int at;
                    juce::AudioBuffer<float> before, after;
                };

                std::vector<Change> changes;

                if (event == Event::modes)
                    for (int i = 0; i < 3; ++i)
                        changes.push_back ({ switchAt + i * modeSpacing, held (true, modeAt (switchAt + (i - 1) * modeSpacing)), held (true, modeAt (switchAt + i * modeSpacing)) });
                else
                    changes.push_back ({ switchAt, held (onBefore, 0), held (onAfter, 0) });

                const auto latency = switched.processor.getLatencySamples();

                for (const auto& change : changes)
                {
                    const auto end = change.at + (event == Event::modes ? voicingFade : fade + latency) + 64;

                    for (int ch = 0; ch < channels; ++ch)
                    {
                        const auto heldStep = juce::jmax (largestStep (change.before, ch, change.at, end), largestStep (change.after, ch, change.at, end));
                        EXPECT_LE (largestStep (output, ch, change.at, end), 1.05f * heldStep) << "change at " << change.at << ", channel " << ch;
                    }
                }

                // Where each crossfade ends, the output is the state's own.
                if (event == Event::modes)
                {
                    // What an instant Mode switch gives from then on.
                    VaskGrunProcessor::setSwitchesSmoothly (false);
                    Pedal instant (channels, blockSize);
                    const auto reference = instant.render (input, [&] (int position)
                                                           {
                                                               instant.set ("MODE", (float) modeAt (position));
                                                               return false; });
                    VaskGrunProcessor::setSwitchesSmoothly (true);

                    for (int ch = 0; ch < channels; ++ch)
                    {
                        for (int i = 0; i < 3; ++i)
                        {
                            const auto at = switchAt + i * modeSpacing;
                            const auto from = firstOfIdenticalTail (output, reference, ch, at + modeSpacing);
                            EXPECT_GE (from, 0) << "change at " << at << ", channel " << ch;
                            EXPECT_LE (from, at + voicingFade) << "change at " << at << ", channel " << ch;
                            EXPECT_GT (from, at) << "no crossfade at " << at;
                        }
                    }
                }
                else if (! onAfter)
                {
                    // Off: the input, as late as the latency.
                    for (int ch = 0; ch < channels; ++ch)
                        for (int i = switchAt + fade; i < length; ++i)
                            ASSERT_EQ (output.getSample (ch, i), input.getSample (ch, i - latency)) << "channel " << ch << " sample " << i;
                }
                else
                {
                    // On: a pedal that was on all along, fed what this one
                    // heard: silence while off, then the input faded in.
                    auto heard = input;

                    for (int ch = 0; ch < channels; ++ch)
                        for (int i = 0; i < switchAt + fade; ++i)
                            heard.setSample (ch, i, i < switchAt ? 0.0f : input.getSample (ch, i) * Crossfade::gainAt (i - switchAt + 1, fade));

                    Pedal on (channels, blockSize);
                    const auto reference = on.render (heard, [] (int)
                                                      { return false; });

                    for (int ch = 0; ch < channels; ++ch)
                    {
                        const auto from = firstOfIdenticalTail (output, reference, ch, length);
                        EXPECT_GE (from, 0) << "channel " << ch;
                        EXPECT_LE (from, switchAt + fade) << "channel " << ch;
                    }
                }

                EXPECT_EQ (switched.processor.isSounding(), onAfter);
            }
        }
    }
}

// Tone held, the filters are designed once per block from its value, as
// ever: the same coefficients and samples as a pedal that steps Tone per
// block. Moved, Tone glides across the block: as if the host had sent the
// block in short pieces with the values along the way, and it ends on the
// new value's designs.
TEST (Switching, ToneGlidesWithinTheBlockAndHeldChangesNothing)
{
    constexpr int blockSize = 512, numBlocks = 24;
    const auto input = guitarLike (2, blockSize * numBlocks);
    // Steps of 3.2 in a block: the values along the way of 16-sample pieces
    // lie on the parameter's 0.01 grid.
    const auto toneAt = [] (int block, bool moves)
    {
        constexpr float tones[] = { 0.0f, 3.2f, 6.4f, 9.6f, 6.4f, 3.2f };
        return moves ? tones[block % 6] : 3.0f;
    };

    for (const auto moves : { false, true })
    {
        SCOPED_TRACE (moves ? "Tone moving" : "Tone held");
        const auto play = [&] (bool smoothly, int pieceLength)
        {
            Pedal pedal (2, blockSize);
            pedal.set ("TONE", toneAt (0, moves));
            VaskGrunProcessor::setSwitchesSmoothly (smoothly);
            float tone = 0.0f;
            const auto output = pedal.render (input, [&] (int position)
                                              {
                                                  const auto block = position / blockSize;
                                                  const auto nextTone = toneAt (block, moves);
                                                  const auto previous = block == 0 ? nextTone : toneAt (block - 1, moves);
                                                  // The value along the way at the end of this piece.
                                                  const auto end = position % blockSize + pieceLength;
                                                  tone = pieceLength == blockSize || end == blockSize ? nextTone : previous + (nextTone - previous) * (float) end / (float) blockSize;
                                                  pedal.set ("TONE", tone);
                                                  pedal.set ("LEVEL", (float) (block % 5) - 2.0f);
                                                  return false; });
            VaskGrunProcessor::setSwitchesSmoothly (true);
            std::array<std::array<float, 5>, 4> coefficients;
            for (int stage = 0; stage < 4; ++stage)
                for (int i = 0; i < 5; ++i)
                    coefficients[(size_t) stage][(size_t) i] = pedal.processor.getToneFilterCoefficients (stage).getRawCoefficients()[i];
            return std::make_pair (output, coefficients);
        };

        if (! moves)
        {
            const auto smooth = play (true, blockSize), stepped = play (false, blockSize);
            EXPECT_EQ (smooth.second, stepped.second);

            for (int ch = 0; ch < 2; ++ch)
                EXPECT_EQ (firstOfIdenticalTail (smooth.first, stepped.first, ch, input.getNumSamples()), 0) << "channel " << ch;

            continue;
        }

        // Blocks of 16 whose Tone the host moves by the glide's steps.
        const auto whole = play (true, blockSize);
        const auto stepped = play (false, blockSize);
        Pedal inPieces (2, VaskGrunProcessor::defaultToneStepSamples);
        inPieces.set ("TONE", toneAt (0, true));
        inPieces.preparedBlockSize = blockSize;
        const auto pieces = inPieces.render (input, [&] (int position)
                                             {
                                                 const auto block = position / blockSize;
                                                 const auto nextTone = toneAt (block, true);
                                                 const auto previous = block == 0 ? nextTone : toneAt (block - 1, true);
                                                 const auto end = position % blockSize + VaskGrunProcessor::defaultToneStepSamples;
                                                 inPieces.set ("TONE", end == blockSize ? nextTone : previous + (nextTone - previous) * (float) end / (float) blockSize);
                                                 inPieces.set ("LEVEL", (float) (block % 5) - 2.0f);
                                                 return false; });

        float fromPieces = 0.0f, fromStepped = 0.0f;

        for (int ch = 0; ch < 2; ++ch)
        {
            for (int i = 0; i < input.getNumSamples(); ++i)
            {
                fromPieces = juce::jmax (fromPieces, std::abs (whole.first.getSample (ch, i) - pieces.getSample (ch, i)));
                fromStepped = juce::jmax (fromStepped, std::abs (whole.first.getSample (ch, i) - stepped.first.getSample (ch, i)));
            }
        }

        // The pieces' Tone values are the parameter's, rounded to its grid;
        // stepping Tone per block differs by far more.
        EXPECT_LT (fromPieces, 1.0e-4f);
        EXPECT_GT (fromStepped, 100.0f * fromPieces);
        EXPECT_EQ (whole.second, stepped.second) << "the block ends on the new value's designs";
    }
}
