#include "AllocationCounter.h"
#include "NetworkStage.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <iostream>
#include <limits>
#include <random>

namespace
{
    // A model document whose tensors are all zero: the network stage then
    // passes audio through but for its coupling capacitors, which isolates
    // filters and gain.
    juce::String zeroModel()
    {
        using Matrix = std::vector<std::vector<float>>;
        // The shapes follow PyTorch's LSTM layout for 2 inputs and 32 hidden values: the four
        // gates are stacked, hence 4 * 32 = 128 rows. The vectors start out as zeros, so only the
        // sizes need to be given.
        nlohmann::json document;
        auto& state = document["state_dict"];
        state["rec.weight_ih_l0"] = Matrix (128, std::vector<float> (2));
        state["rec.weight_hh_l0"] = Matrix (128, std::vector<float> (32));
        state["rec.bias_ih_l0"] = std::vector<float> (128);
        state["rec.bias_hh_l0"] = std::vector<float> (128);
        state["lin.weight"] = Matrix (1, std::vector<float> (32));
        state["lin.bias"] = std::vector<float> (1);
        return document.dump();
    }

    // Makes a pluck every half second that decays to exp(-1.5), about 0.22 of its start, from two
    // sines plus faint noise. The seed is fixed, so equal arguments give equal samples, and at one
    // rate and peak a shorter buffer is the beginning of a longer one. All channels carry the same
    // signal. The noise is not scaled by the peak.
    juce::AudioBuffer<float> guitarLike (int channels, int numSamples, double sampleRate, float peak = 0.5f)
    {
        juce::AudioBuffer<float> buffer (channels, numSamples);
        std::mt19937 random (11);
        std::normal_distribution<float> noise (0.0f, 0.01f);

        for (int i = 0; i < numSamples; ++i)
        {
            const auto t = (float) (i / sampleRate);
            const auto pluck = std::exp (-3.0f * std::fmod (t, 0.5f));
            const auto value = peak * pluck * (0.6f * std::sin (juce::MathConstants<float>::twoPi * 110.0f * t) + 0.3f * std::sin (juce::MathConstants<float>::twoPi * 331.0f * t)) + noise (random);

            for (int ch = 0; ch < channels; ++ch)
                buffer.setSample (ch, i, value);
        }

        return buffer;
    }

    // Owns one processor together with the rate and block size it will be prepared with.
    // Construction only sets the bus layout; a test must call prepare() before it expects
    // processed sound, and may call set() before or after that.
    struct Pedal
    {
        explicit Pedal (int channels, double sampleRate = 44100.0, int maxBlockSize = 512)
            : Pedal (channels, channels, sampleRate, maxBlockSize)
        {
        }

        Pedal (int inputs, int outputs, double sampleRate, int maxBlockSize)
        {
            juce::AudioProcessor::BusesLayout layout;
            layout.inputBuses.add (juce::AudioChannelSet::canonicalChannelSet (inputs));
            layout.outputBuses.add (juce::AudioChannelSet::canonicalChannelSet (outputs));
            // An expectation, because GoogleTest's fatal assertions return from the function and
            // cannot be used in a constructor.
            EXPECT_TRUE (processor.setBusesLayout (layout));
            rate = sampleRate;
            blockSize = maxBlockSize;
        }

        // Takes the value in the parameter's own units, such as -18 dB for LEVEL, and converts it
        // to the 0 to 1 range that JUCE expects from a host. The id must exist, since the pointer
        // is used unchecked.
        void set (const char* id, float raw)
        {
            auto* parameter = processor.parameterState.getParameter (id);
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (raw));
        }

        void prepare() { processor.prepareToPlay (rate, blockSize); }

        void process (juce::AudioBuffer<float>& buffer)
        {
            juce::MidiBuffer midi;
            processor.processBlock (buffer, midi);
        }

        // Runs a copy of the input through in blocks of the given sizes (cycled).
        juce::AudioBuffer<float> render (const juce::AudioBuffer<float>& input, const std::vector<int>& blockSizes)
        {
            // The copy keeps the caller's input intact for later comparison, because processing
            // writes over its buffer.
            auto output = input;
            int position = 0;

            // A size of 0 sends an empty block and moves nothing forward, so the list needs at
            // least one positive size or the loop would not end. With 20000 samples and sizes { 0,
            // 20000 } the processor gets one empty block and then everything.
            for (size_t i = 0; position < input.getNumSamples(); ++i)
            {
                const auto size = juce::jmin (blockSizes[i % blockSizes.size()], input.getNumSamples() - position);
                // The block refers to the output's own memory at this position, so results land in
                // place without copying back.
                juce::AudioBuffer<float> block (output.getArrayOfWritePointers(), output.getNumChannels(), position, size);
                process (block);
                position += size;
            }

            return output;
        }

        VaskGrunProcessor processor;
        double rate = 44100.0;
        int blockSize = 512;
    };

    // Compares all channels of the first buffer, or one if a channel is given. Channel counts are
    // not compared, so the second buffer needs at least as many channels as are looked at. A NaN
    // on either side counts as a difference.
    bool identical (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int channel = -1)
    {
        if (a.getNumSamples() != b.getNumSamples())
            return false;

        for (int ch = 0; ch < a.getNumChannels(); ++ch)
            if (channel < 0 || ch == channel)
                for (int i = 0; i < a.getNumSamples(); ++i)
                    if (a.getSample (ch, i) != b.getSample (ch, i))
                        return false;

        return true;
    }

    // Whether a channel of one buffer holds, to the bit, the one channel of another.
    bool sameSamples (const juce::AudioBuffer<float>& a, int channel, const juce::AudioBuffer<float>& mono)
    {
        return a.getNumSamples() == mono.getNumSamples()
               && std::equal (a.getReadPointer (channel), a.getReadPointer (channel) + a.getNumSamples(), mono.getReadPointer (0));
    }

    //==============================================================================
    // The filter designs, written out independently in double precision.
    using Biquad = std::array<double, 5>; // b0, b1, b2, a1, a2, normalised by a0

    // Divides by a0, which then is 1 and is left out. The resulting order b0, b1, b2, a1, a2 is
    // the one the processor's coefficients are compared in.
    Biquad normalise (double b0, double b1, double b2, double a0, double a1, double a2)
    {
        return { b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0 };
    }

    // A Butterworth low-pass by the bilinear transform. With f at a quarter of fs, n is 1, so c1 =
    // 1 / (2 + sqrt 2) = 0.293, a1 is 0 and a2 is 0.172; the b sum 4 * c1 = 1.172 then equals 1 +
    // a1 + a2, which is unity gain at 0 Hz. The formula needs f below fs / 2, where the tangent is
    // positive.
    Biquad lowPass (double fs, double f)
    {
        const auto n = 1.0 / std::tan (juce::MathConstants<double>::pi * f / fs);
        const auto c1 = 1.0 / (1.0 + std::sqrt (2.0) * n + n * n);
        return normalise (c1, 2.0 * c1, c1, 1.0, 2.0 * c1 * (1.0 - n * n), c1 * (1.0 - std::sqrt (2.0) * n + n * n));
    }

    // The gain is a linear factor, not decibels, and A is its square root. At gain 1 the b and a
    // terms become equal and the filter passes the signal unchanged. The floors on gain and
    // frequency keep A and w above zero, so nothing is divided by a vanishing term.
    Biquad shelf (double fs, double f, double q, double gain, bool high)
    {
        const auto A = std::sqrt (std::max (gain, 1.0e-15));
        const auto w = juce::MathConstants<double>::twoPi * std::max (f, 2.0) / fs;
        const auto beta = std::sin (w) * std::sqrt (A) / q;
        const auto c = std::cos (w);
        const auto s = high ? 1.0 : -1.0; // the high shelf mirrors the signs of the cosine terms

        return normalise (A * ((A + 1) + s * (A - 1) * c + beta),
                          -2.0 * s * A * ((A - 1) + s * (A + 1) * c),
                          A * ((A + 1) + s * (A - 1) * c - beta),
                          (A + 1) - s * (A - 1) * c + beta,
                          2.0 * s * ((A - 1) - s * (A + 1) * c),
                          (A + 1) - s * (A - 1) * c - beta);
    }

    // At the centre frequency the response is (1 + alpha * A) - (1 - alpha * A) over the same with
    // 1 / A, which is A squared, the requested gain. A gain of 1 makes both halves equal and the
    // stage flat.
    Biquad peak (double fs, double f, double q, double gain)
    {
        const auto A = std::sqrt (std::max (gain, 1.0e-15));
        const auto w = juce::MathConstants<double>::twoPi * std::max (f, 2.0) / fs;
        const auto alpha = std::sin (w) / (2.0 * q);
        return normalise (1 + alpha * A, -2 * std::cos (w), 1 - alpha * A, 1 + alpha / A, -2 * std::cos (w), 1 - alpha / A);
    }

    struct Voicing
    {
        double lowPassHz, lowShelfGain, highShelfGain, highShelfHz, peakHz, peakQ, peakGain;
    };

    // Maps a mode and a Tone of 0 to 10 to the filter settings. Up to 5 Tone opens the low-pass;
    // above 5 the low-pass stays at 20 kHz and the shelves tilt instead. The two halves meet at 5,
    // where 5 * 3800 + 1000 and 5 * 3880 + 600 both give 20000 Hz. Mode 2 at 7.5 has d = 2.5, so
    // its shelves are 1.2 - 0.4 = 0.8 and 0.8 + 1.1 = 1.9.
    Voicing expectedVoicing (int mode, double t)
    {
        const auto d = t - 5.0;
        const auto bright = t > 5.0;

        if (mode == 2)
            return { bright ? 20000.0 : t * 3800.0 + 1000.0, bright ? 1.2 - d * 0.16 : 1.2, bright ? 0.8 + d * 0.44 : 0.8, 2400.0, 780.0, 1.6, 0.4 };

        const auto lowPassHz = bright ? 20000.0 : t * 3880.0 + 600.0;
        const auto lowShelf = bright ? 1.0 - d * 0.12 : 1.0;
        const auto highShelf = bright ? 1.0 + d * 0.1 : 1.0;

        // Here Tone also moves the peak stage, from 3600 Hz at 0 down to 1200 Hz at 10.
        if (mode == 1)
            return { lowPassHz, lowShelf, highShelf, 2400.0, 3600.0 - 240.0 * t, 1.7, 0.3 };

        // A peak gain of 1 leaves that stage flat in the remaining mode.
        return { lowPassHz, lowShelf, highShelf, 2000.0, 1000.0, 1.2, 1.0 };
    }

    // Allows an error of 2e-5, taken relative to the expected value once that exceeds 1, because
    // the processor holds floats and the formulas use doubles. A wrong count ends only this
    // helper, not the calling test.
    void expectCoefficients (const juce::dsp::IIR::Coefficients<float>& actual, const Biquad& expected, const std::string& what)
    {
        ASSERT_EQ (actual.coefficients.size(), 5) << what;

        for (int i = 0; i < 5; ++i)
            EXPECT_NEAR (actual.coefficients[i], expected[(size_t) i], 2.0e-5 * std::max (1.0, std::abs (expected[(size_t) i])))
                << what << " coefficient " << i;
    }
} // namespace

//==============================================================================
TEST (SignalChain, ToneAndModeInstallTheVoicingFilters)
{
    constexpr double fs = 48000.0;

    for (const auto mode : { 0, 1, 2 })
    {
        // 5 and 5.01 sit on either side of the bend in the Tone curve, so a wrong branch or a jump
        // there would show.
        for (const auto tone : { 0.0f, 2.5f, 5.0f, 5.01f, 7.5f, 10.0f })
        {
            // A new pedal for each pair keeps earlier settings out. Mode and Tone are set after
            // preparing, so the one short silent block has to run with the changed values
            // installed.
            Pedal pedal (2, fs);
            pedal.prepare();
            pedal.set ("MODE", (float) mode);
            pedal.set ("TONE", tone);
            juce::AudioBuffer<float> block (2, 16);
            block.clear();
            pedal.process (block);

            const auto v = expectedVoicing (mode, tone);
            const auto what = "mode " + std::to_string (mode) + " tone " + std::to_string (tone);
            const auto& processor = pedal.processor;
            // The stage numbers are fixed: 0 low-pass, 1 low shelf, 2 high shelf, 3 peak. The low
            // shelf's 630 Hz and both shelves' Q of 0.7 do not depend on the mode or Tone.
            expectCoefficients (processor.getToneFilterCoefficients (0), lowPass (fs, v.lowPassHz), what + " low-pass");
            expectCoefficients (processor.getToneFilterCoefficients (1), shelf (fs, 630.0, 0.7, v.lowShelfGain, false), what + " low shelf");
            expectCoefficients (processor.getToneFilterCoefficients (2), shelf (fs, v.highShelfHz, 0.7, v.highShelfGain, true), what + " high shelf");
            expectCoefficients (processor.getToneFilterCoefficients (3), peak (fs, v.peakHz, v.peakQ, v.peakGain), what + " peak");
        }
    }
}

TEST (SignalChain, LowSampleRatesKeepTheFiltersBelowNyquist)
{
    // Tone 10 asks for a 20 kHz low-pass, while half of these rates is 4000, 11025 and 16000 Hz.
    // The design formula does not hold there, so the test asks for stability instead of particular
    // coefficients.
    for (const auto fs : { 8000.0, 22050.0, 32000.0 })
    {
        Pedal pedal (1, fs);
        pedal.prepare();
        pedal.set ("TONE", 10.0f);
        pedal.set ("MODE", 1.0f);
        juce::AudioBuffer<float> block (1, 8);
        block.clear();
        pedal.process (block);

        // Both poles of every stage inside the unit circle: |a2| < 1 and |a1| < 1 + a2.
        for (int stage = 0; stage < 4; ++stage)
        {
            // In the raw array index 3 is a1 and index 4 is a2.
            const auto* c = pedal.processor.getToneFilterCoefficients (stage).getRawCoefficients();
            EXPECT_LT (std::abs (c[4]), 1.0f) << fs << " stage " << stage;
            EXPECT_LT (std::abs (c[3]), 1.0f + c[4]) << fs << " stage " << stage;
        }
    }
}

//==============================================================================
TEST (SignalChain, LevelStartsAtItsValueAndRampsOnlyWhenItMoves)
{
    struct Case
    {
        float fromDb, toDb;
        float fromGain;
    };

    // The three gains are 10^(dB / 20) written as numbers, so the decibel conversion itself is
    // checked too: -18 dB is 0.125893.
    for (const auto& c : { Case { -18.0f, 0.0f, 0.125893f }, Case { 0.0f, 18.0f, 1.0f }, Case { 18.0f, -18.0f, 7.943282f } })
    {
        // The same tone through a pedal at 0 dB and one at the case's Level,
        // both on their first block after preparing. The zero model's stage
        // is transparent but for the coupling capacitors, which both apply
        // alike, so their ratio is the output gain itself.
        Pedal reference (1, 44100.0, 8192), pedal (1, 44100.0, 8192);

        // Level goes in before prepare(), which must adopt it as the starting gain. Set
        // afterwards, it would ramp and the first samples would not match.
        for (auto* p : { &reference, &pedal })
        {
            p->processor.setModelDocument (zeroModel());
            p->set ("LEVEL", p == &pedal ? c.fromDb : 0.0f);
            p->prepare();
            ASSERT_TRUE (p->processor.getModelLoadError().isEmpty()) << p->processor.getModelLoadError();
        }

        // The offset continues the sine's phase, so the second block follows the first without a
        // jump.
        const auto tone = [] (int numSamples, int offset)
        {
            juce::AudioBuffer<float> buffer (1, numSamples);

            for (int i = 0; i < numSamples; ++i)
                buffer.setSample (0, i, std::sin (juce::MathConstants<float>::twoPi * 220.0f * (float) (i + offset) / 44100.0f));

            return buffer;
        };

        // The expected sample is the reference's output times the gain for that index. The
        // tolerance grows with gains above 1, since rounding errors are amplified along with the
        // signal.
        const auto expectGains = [] (const juce::AudioBuffer<float>& output, const juce::AudioBuffer<float>& unity, auto gainAt, const char* what)
        {
            for (int i = 0; i < output.getNumSamples(); ++i)
            {
                const auto gain = gainAt (i);
                ASSERT_NEAR (output.getSample (0, i), gain * unity.getSample (0, i), 2.0e-6f * std::max (1.0f, gain)) << what << ", sample " << i;
            }
        };

        const auto from = juce::Decibels::decibelsToGain (c.fromDb);
        const auto to = juce::Decibels::decibelsToGain (c.toDb);
        EXPECT_NEAR (from, c.fromGain, 1.0e-5f);

        // From the first sample on, the gain is the Level's.
        auto first = tone (6000, 0), unityFirst = first;
        pedal.process (first);
        reference.process (unityFirst);
        // Looks at the first 10 ms. If the output were silent there, every gain would fit it and
        // the comparison below would prove nothing.
        EXPECT_GT (unityFirst.getMagnitude (0, 0, 441), 0.5f) << "the tone got through from the start";
        expectGains (
            first, unityFirst, [&] (int)
            { return from; },
            "held");

        // Moved, it ramps linearly to the new Level over 100 ms, then holds.
        constexpr int rampLength = 4410;
        // From 0 to 18 dB this is (7.943282 - 1) / 4410, about 0.001574 per sample: the ramp is
        // linear in gain, not in decibels.
        const auto step = (to - from) / (float) rampLength;
        pedal.set ("LEVEL", c.toDb);
        auto second = tone (6000, 6000), unitySecond = second;
        pedal.process (second);
        reference.process (unitySecond);
        auto expected = from;
        std::vector<float> ramp;

        // The sum is built by repeated float addition rather than by multiplying, so rounding
        // gathers step by step. Sample 0 already has one step and sample 4408 has 4409; from
        // sample 4409 on the target is used itself, so no rounding remains once the ramp is over.
        for (int i = 0; i < second.getNumSamples(); ++i)
            ramp.push_back (expected = i < rampLength - 1 ? expected + step : to);

        expectGains (
            second, unitySecond, [&] (int i)
            { return ramp[(size_t) i]; },
            "moved");
    }
}

//==============================================================================
// Off, by the foot-switch or the host's bypass, the pedal passes the audio
// untouched but as late as the latency it reports (hosts compensate it
// whatever the switch says), once its crossfade is over. Meanwhile it is
// fed silence and comes to rest, where the rest shortcut runs it for next
// to nothing.
TEST (SignalChain, SwitchedOffPassesAudioUntouchedAtTheLatencyAndComesToRest)
{
    enum class Off
    {
        footSwitch,
        hostBypass
    };

    for (const auto off : { Off::footSwitch, Off::hostBypass })
    {
        for (const auto channels : { 1, 2 })
        {
            SCOPED_TRACE ((off == Off::footSwitch ? "foot-switch, " : "host bypass, ") + std::to_string (channels) + " channels");
            constexpr int blockSize = 512, playedBlocks = 4, offBlocks = 400;
            const auto input = guitarLike (channels, (playedBlocks + offBlocks) * blockSize, 44100.0);
            const auto fade = (int) std::lround (VaskGrunProcessor::switchFadeSeconds * 44100.0);

            Pedal pedal (channels);
            pedal.prepare();
            const auto latency = pedal.processor.getLatencySamples();
            ASSERT_GT (latency, 0);
            ASSERT_LT (latency, blockSize);
            auto output = input;
            juce::MidiBuffer midi;
            int restingFrom = -1;

            for (int block = 0; block < playedBlocks + offBlocks; ++block)
            {
                juce::AudioBuffer<float> part (output.getArrayOfWritePointers(), channels, block * blockSize, blockSize);
                const auto isOff = block >= playedBlocks;

                if (off == Off::footSwitch)
                {
                    pedal.set ("ONOFF", isOff ? 0.0f : 1.0f);
                    pedal.process (part);
                }
                else if (isOff)
                {
                    pedal.processor.processBlockBypassed (part, midi);
                }
                else
                {
                    pedal.process (part);
                }

                EXPECT_EQ (pedal.processor.isSounding(), ! isOff || (block + 1) * blockSize < playedBlocks * blockSize + fade) << "block " << block;

                if (restingFrom < 0 && isOff && pedal.processor.getNetworkStage().isChannelResting (channels - 1))
                    restingFrom = block;
            }

            for (int ch = 0; ch < channels; ++ch)
                for (int i = playedBlocks * blockSize + fade; i < output.getNumSamples(); ++i)
                    ASSERT_EQ (output.getSample (ch, i), input.getSample (ch, i - latency)) << "channel " << ch << " sample " << i;

            // A second and a half after the guitar went, the pedal rests.
            EXPECT_GE (restingFrom, 0);
            EXPECT_LT (restingFrom, playedBlocks + (int) (1.5 * 44100.0 / blockSize)) << "resting from block " << restingFrom;
            std::cout << "resting from " << (restingFrom - playedBlocks) * blockSize / 44.1 << " ms after switching off\n";
        }
    }
}

TEST (SignalChain, MonoRunsTheLeftNetworkAndStereoChannelsAreIndependent)
{
    const auto stereoInput = guitarLike (2, 4096, 44100.0);
    juce::AudioBuffer<float> monoInput (1, 4096);
    monoInput.copyFrom (0, 0, stereoInput, 0, 0, 4096);

    Pedal mono (1), stereo (2);
    mono.prepare();
    stereo.prepare();
    const auto monoOut = mono.render (monoInput, { 512 });
    const auto stereoOut = stereo.render (stereoInput, { 512 });

    EXPECT_TRUE (identical (monoOut, stereoOut, 0));
    // Wraps the second channel as a buffer of its own. The cast is needed because a referring
    // AudioBuffer takes writable pointers, though the comparison only reads.
    EXPECT_TRUE (identical (juce::AudioBuffer<float> (const_cast<float**> (stereoOut.getArrayOfReadPointers()) + 1, 1, 4096), monoOut));
    // Without this, a pedal that did nothing at all would pass the two checks above.
    EXPECT_FALSE (identical (monoOut, monoInput));
}

TEST (SignalChain, AStereoPairFedTheSameSignalSoundsExactlyAsTwoMonoPedals)
{
    // A mono guitar on a stereo track runs one channel for both while the
    // channels and every state match: the pair must still give, bit for bit,
    // what two mono pedals give, while alike, once a block differs (the
    // filters' states then part), and with the settings moving throughout.
    constexpr int blockSize = 256, numBlocks = 12, differentBlock = 4;
    const auto guitar = guitarLike (1, numBlocks * blockSize, 44100.0);
    // Has the same noise and pitch at a lower peak, so it differs from the guitar while staying
    // similar in kind.
    auto other = guitarLike (1, numBlocks * blockSize, 44100.0, 0.3f);
    Pedal stereo (2), left (1), right (1);

    for (auto* pedal : { &stereo, &left, &right })
        pedal->prepare();

    for (int b = 0; b < numBlocks; ++b)
    {
        for (auto* pedal : { &stereo, &left, &right })
        {
            // Tone changes on every block, the mode on every third and the Level on every block in
            // turn, so ramps and filter changes overlap with the moment the channels part.
            pedal->set ("TONE", (float) (b % 11));
            pedal->set ("MODE", (float) ((b / 3) % 3));
            pedal->set ("LEVEL", b % 2 == 0 ? -6.0f : 3.0f);
        }

        // Only block 4 differs. From block 5 on the inputs are alike again but the states are not,
        // so equal input alone must not be taken as a reason to run one channel for both.
        const auto& rightSource = b == differentBlock ? other : guitar;
        juce::AudioBuffer<float> both (2, blockSize), leftAlone (1, blockSize), rightAlone (1, blockSize);
        both.copyFrom (0, 0, guitar, 0, b * blockSize, blockSize);
        both.copyFrom (1, 0, rightSource, 0, b * blockSize, blockSize);
        // These copies have to be made before the stereo pedal runs, because it overwrites its
        // buffer.
        leftAlone.copyFrom (0, 0, both, 0, 0, blockSize);
        rightAlone.copyFrom (0, 0, both, 1, 0, blockSize);

        stereo.process (both);
        left.process (leftAlone);
        right.process (rightAlone);

        ASSERT_TRUE (identical (juce::AudioBuffer<float> (both.getArrayOfWritePointers(), 1, blockSize), leftAlone)) << "block " << b;
        ASSERT_TRUE (identical (juce::AudioBuffer<float> (both.getArrayOfWritePointers() + 1, 1, blockSize), rightAlone)) << "block " << b;
    }
}

// Whatever mono or stereo layout the host sets, the guitar is heard, and
// where one channel comes out one network runs for it.
TEST (SignalChain, EveryMonoAndStereoLayoutPlaysTheGuitar)
{
    const auto guitar = guitarLike (1, 4096, 44100.0);
    // Quieter and inverted, so that an average of the two is clearly neither of them.
    auto other = guitarLike (1, 4096, 44100.0, 0.2f);
    other.applyGain (-1.0f);

    // Uses a new pedal on each call, so no state carries over from one reference to the next.
    const auto playMono = [] (const juce::AudioBuffer<float>& input)
    {
        Pedal mono (1);
        mono.prepare();
        return mono.render (input, { 512 });
    };

    const auto expected = playMono (guitar);
    // Makes sure that the reference is audible; otherwise silence could match silence in the cases
    // below.
    ASSERT_GT (expected.getRMSLevel (0, 0, 4096), 0.05f);

    {
        // Mono in, stereo out: the host may leave anything in the second
        // channel; both sides get the one pedal.
        Pedal spread (1, 2, 44100.0, 512);
        spread.prepare();
        juce::AudioBuffer<float> buffer (2, 4096);
        buffer.copyFrom (0, 0, guitar, 0, 0, 4096);
        buffer.copyFrom (1, 0, other, 0, 0, 4096);
        const auto output = spread.render (buffer, { 512 });

        for (int channel = 0; channel < 2; ++channel)
            EXPECT_TRUE (sameSamples (output, channel, expected)) << "mono to stereo, channel " << channel;
    }

    {
        // Stereo in, mono out: the pedal plays what the inputs carry. The
        // same signal on both, or one side silent (Ardour's strict mono
        // track), is heard as the guitar itself; two that differ are mixed.
        juce::AudioBuffer<float> mix (1, 4096), silence (1, 4096);
        // The reference for differing inputs is the plain average of both, made before the pedal
        // and not after it.
        mix.copyFrom (0, 0, guitar, 0, 0, 4096);
        mix.addFrom (0, 0, other, 0, 0, 4096);
        mix.applyGain (0.5f);
        silence.clear();

        struct Case
        {
            // The inputs are references to buffers that outlive the loop; the expected result is
            // held by value because playMono returns a temporary.
            const juce::AudioBuffer<float>& left;
            const juce::AudioBuffer<float>& right;
            juce::AudioBuffer<float> expected;
        };

        // The first three cases must match at full level. Averaging alone would halve the guitar
        // when one side is silent, so that case needs handling of its own.
        for (const auto& c : { Case { guitar, guitar, expected }, Case { guitar, silence, expected }, Case { silence, guitar, expected }, Case { guitar, other, playMono (mix) } })
        {
            Pedal folded (2, 1, 44100.0, 512);
            folded.prepare();
            // The buffer has two channels although one comes out, since input and output share it.
            // Only channel 0 is looked at afterwards.
            juce::AudioBuffer<float> buffer (2, 4096);
            buffer.copyFrom (0, 0, c.left, 0, 0, 4096);
            buffer.copyFrom (1, 0, c.right, 0, 0, 4096);
            const auto output = folded.render (buffer, { 512 });
            EXPECT_TRUE (sameSamples (output, 0, c.expected)) << "stereo to mono";
        }
    }

    {
        juce::AudioBuffer<float> buffer (2, 4096);
        buffer.copyFrom (0, 0, guitar, 0, 0, 4096);
        buffer.copyFrom (1, 0, guitar, 0, 0, 4096);
        Pedal stereo (2);
        stereo.prepare();
        const auto output = stereo.render (buffer, { 512 });
        EXPECT_TRUE (sameSamples (output, 0, expected) && sameSamples (output, 1, expected)) << "stereo";
    }
}

// A channel that has come to rest on digital silence is not run: it gives
// what running it would, to the bit, at every oversampling factor, while the
// other channel plays, after the Sustain moves, and when the guitar returns.
TEST (SignalChain, AChannelAtRestOnSilenceIsNotRunAndSoundsTheSame)
{
    for (const auto rate : { 44100.0, 48000.0, 22050.0, 96000.0 })
    {
        SCOPED_TRACE (juce::String (rate) + " Hz");
        // In seconds, the left channel plays at 0 to 0.3 and 3.0 to 3.3, the right at 2.2 to 2.5.
        // Each therefore has a rest while the other plays, and both are silent between 0.3 and
        // 2.2.
        const auto length = (int) (4.5 * rate);
        const auto note = guitarLike (1, (int) (0.3 * rate), rate);
        juce::AudioBuffer<float> input (2, length);
        input.clear();

        // Left: a note, a long rest, a note, a rest. Right: a rest, a note in
        // the middle, a rest.
        input.copyFrom (0, 0, note, 0, 0, note.getNumSamples());
        input.copyFrom (0, (int) (3.0 * rate), note, 0, 0, note.getNumSamples());
        input.copyFrom (1, (int) (2.2 * rate), note, 0, 0, note.getNumSamples());

        const auto play = [&] (bool skipsAtRest, int& blocksSkipped)
        {
            // The switch is static and so applies to every network stage. It is set before the
            // pedal is built and turned on again at the end, or later tests would run without
            // skipping.
            NetworkStage::setSkipsChannelsAtRest (skipsAtRest);
            Pedal pedal (2, rate, 512);
            pedal.set ("SUSTAIN", 0.3f);
            pedal.prepare();

            auto output = input;
            // Mostly a host's steady blocks, now and then a short or a long one.
            const int blockSizes[] = { 512, 512, 512, 37, 512, 1000 };
            int position = 0;

            for (size_t i = 0; position < length; ++i)
            {
                // The Sustain moves during the first rest.
                if (position >= (int) (1.6 * rate))
                    pedal.set ("SUSTAIN", 0.9f);

                const auto size = juce::jmin (blockSizes[i % std::size (blockSizes)], length - position);
                juce::AudioBuffer<float> block (output.getArrayOfWritePointers(), 2, position, size);
                pedal.process (block);
                position += size;
            }

            // Has to be read here, since the count belongs to a stage that goes away with the
            // pedal.
            blocksSkipped = pedal.processor.getNetworkStage().getBlocksSkippedAtRest();
            NetworkStage::setSkipsChannelsAtRest (true);
            return output;
        };

        int skipped = 0, skippedWhenRunningAll = 0;
        const auto resting = play (true, skipped);
        const auto runningAll = play (false, skippedWhenRunningAll);

        EXPECT_TRUE (identical (resting, runningAll));
        // Shows that the second run really processed everything; otherwise the comparison would
        // set the shortcut against itself.
        EXPECT_EQ (skippedWhenRunningAll, 0);
        EXPECT_GT (skipped, 0) << "no channel ever came to rest";
        // Measured over the notes that follow a rest, so a channel that stayed skipped when its
        // input returned would fail.
        EXPECT_GT (resting.getRMSLevel (1, (int) (2.2 * rate), note.getNumSamples()), 0.01f) << "the right channel woke up";
        EXPECT_GT (resting.getRMSLevel (0, (int) (3.0 * rate), note.getNumSamples()), 0.01f) << "the left channel woke up";
    }
}

TEST (SignalChain, BlockSizesDoNotChangeTheSound)
{
    const auto input = guitarLike (2, 20000, 44100.0);

    // Both are prepared for 20000 samples, so the whole input is an allowed block and preparation
    // is the same on both sides.
    Pedal whole (2, 44100.0, 20000), pieces (2, 44100.0, 20000);
    whole.set ("SUSTAIN", 0.8f);
    pieces.set ("SUSTAIN", 0.8f);
    whole.prepare();
    pieces.prepare();

    // Both start with an empty block, which hands the new Sustain to the
    // networks without a ramp; after that the splitting alone differs.
    const auto expected = whole.render (input, { 0, 20000 });
    // One round of sizes adds up to 3945 samples. Five rounds make 19725, and the last 275 come as
    // 0, 1, 7, 0 and a 300 trimmed to 267.
    const auto actual = pieces.render (input, { 0, 1, 7, 0, 300, 1, 2048, 13, 512, 999, 64 });

    // JUCE's tone filters snap state values below 1e-8 to zero at the end of
    // every block, which the first, still nearly silent samples out of the
    // oversampling's delay can show; anything the splitting changed beyond
    // that (-160 dB) is a fault.
    float worst = 0.0f;
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < input.getNumSamples(); ++i)
            worst = std::max (worst, std::abs (expected.getSample (channel, i) - actual.getSample (channel, i)));

    EXPECT_LT (worst, 1.0e-8f);
}

TEST (SignalChain, EverySampleRateStaysFiniteAndBounded)
{
    for (const auto fs : { 8000.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0, 384000.0 })
    {
        // 50 ms at each rate, from 400 samples at 8 kHz to 19200 at 384 kHz, which keeps the 63
        // combinations quick.
        const auto input = guitarLike (1, (int) (fs * 0.05), fs, 1.0f);

        for (const auto mode : { 0, 1, 2 })
        {
            for (const auto tone : { 0.0f, 5.0f, 10.0f })
            {
                Pedal pedal (1, fs, 1024);
                pedal.set ("SUSTAIN", 1.0f);
                pedal.set ("MODE", (float) mode);
                pedal.set ("TONE", tone);
                pedal.prepare();
                const auto output = pedal.render (input, { 1024 });
                const auto peakLevel = output.getMagnitude (0, 0, output.getNumSamples());
                EXPECT_TRUE (std::isfinite (peakLevel) && peakLevel < 20.0f) << fs << " Hz mode " << mode << " tone " << tone << ": peak " << peakLevel;
            }
        }
    }
}

TEST (SignalChain, PreparingAgainResetsStateAndUsesTheNewRate)
{
    const auto input = guitarLike (2, 4096, 96000.0);

    Pedal moved (2, 44100.0), fresh (2, 96000.0);
    moved.prepare();
    moved.render (guitarLike (2, 8192, 44100.0), { 512 });
    // Called on the processor directly, because the harness would prepare again with the 44.1 kHz
    // it stores.
    moved.processor.prepareToPlay (96000.0, 512);

    // A fresh instance prepared twice has the same settled gain and cleared state.
    fresh.prepare();
    fresh.render (guitarLike (2, 20000, 96000.0), { 512 });
    fresh.prepare();

    EXPECT_TRUE (identical (moved.render (input, { 512 }), fresh.render (input, { 512 })));
    // Equal sound alone could hide a rate that both got wrong, so the low-pass is also checked
    // against the formula at 96 kHz. The settings are untouched here and leave it at 20 kHz.
    expectCoefficients (moved.processor.getToneFilterCoefficients (0), lowPass (96000.0, 20000.0), "low-pass at the new rate");
}

TEST (SignalChain, ProcessingAllocatesNothing)
{
    for (const auto channels : { 1, 2 })
    {
        Pedal pedal (channels, 48000.0, 1024);
        pedal.prepare();
        // The buffer and the pedal are made before the counter, so their own allocations do not
        // count. render() is avoided below because it copies its input.
        auto buffer = guitarLike (channels, 1024, 48000.0);

        ScopedAllocationCounter allocations;

        for (int block = 0; block < 12; ++block)
        {
            // Parameter changes lie inside the counted part, so they must not allocate either.
            // Every fourth block is switched off, which covers the bypass path too.
            pedal.set ("LEVEL", (float) (block % 5) - 2.0f);
            pedal.set ("TONE", (float) (block % 11));
            pedal.set ("MODE", (float) (block % 3));
            pedal.set ("SUSTAIN", 0.1f * (float) (block % 10));
            pedal.set ("ONOFF", block % 4 == 3 ? 0.0f : 1.0f);
            // Grows from 1 to 881 samples, within the 1024 prepared for, and refers to the
            // existing memory.
            juce::AudioBuffer<float> part (buffer.getArrayOfWritePointers(), channels, 0, 1 + block * 80);
            pedal.process (part);
        }

        EXPECT_EQ (allocations.getCount(), 0u) << channels << " channels";
    }
}

TEST (SignalChain, NonFiniteInputIsHeardAsSilence)
{
    Pedal pedal (2);
    pedal.prepare();
    auto buffer = guitarLike (2, 2048, 44100.0);
    const float bursts[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity() };

    // Samples 100 to 399 alternate between the channels, so each gets every other one, and each
    // channel meets all three values.
    for (int i = 0; i < 300; ++i)
        buffer.setSample (i % 2, 100 + i, bursts[i % 3]);

    buffer = pedal.render (buffer, { 256 });
    // A second run with clean input shows whether a bad value stayed behind in a filter, the
    // network or the delay.
    auto after = pedal.render (guitarLike (2, 2048, 44100.0), { 256 });

    for (const auto* output : { &buffer, &after })
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < output->getNumSamples(); ++i)
                ASSERT_TRUE (std::isfinite (output->getSample (ch, i))) << "channel " << ch << " sample " << i;

    // The output must be finite but not dead: a pedal muted for good would pass the loop above.
    EXPECT_GT (after.getMagnitude (0, 0, 2048), 0.01f);

    // Untouched when switched off (only delayed).
    pedal.set ("ONOFF", 0.0f);
    const auto latency = pedal.processor.getLatencySamples();
    // One sample longer than the latency, so the NaN put in at index 0 comes out at the last
    // index.
    juce::AudioBuffer<float> bypassed (2, latency + 1);
    bypassed.clear();
    bypassed.setSample (0, 0, bursts[0]);
    pedal.process (bypassed);
    EXPECT_TRUE (std::isnan (bypassed.getSample (0, latency)));
}

TEST (SignalChain, HugeFiniteInputGivesFiniteOutputAndRecoversAtOnce)
{
    for (const auto fs : { 44100.0, 384000.0 })
    {
        // At the loudest, brightest setting, one pedal hears 5 ms of samples at
        // the edge of the float range and 5 ms of a 1e30 burst; the other does not.
        Pedal hit (2, fs), spared (2, fs);

        // Everything is set before preparing, so both pedals start at full gain without a ramp.
        for (auto* pedal : { &hit, &spared })
        {
            pedal->set ("LEVEL", 18.0f);
            pedal->set ("TONE", 10.0f);
            pedal->set ("MODE", 2.0f);
            pedal->set ("SUSTAIN", 1.0f);
            pedal->prepare();
        }

        const auto music = guitarLike (2, (int) (fs * 0.4), fs);
        auto damaged = music;
        // The damage starts 20 ms in and has two parts of 5 ms each. The sign flips on every
        // sample, giving the largest possible jump between neighbours.
        const auto start = (int) (fs * 0.02), length = (int) (fs * 0.005);

        for (int ch = 0; ch < 2; ++ch)
            for (int i = start; i < start + 2 * length; ++i)
                damaged.setSample (ch, i, (i % 2 == 0 ? 1.0f : -1.0f) * (i < start + length ? std::numeric_limits<float>::max() : 1.0e30f));

        const auto hitOutput = hit.render (damaged, { 512 });
        const auto sparedOutput = spared.render (music, { 512 });

        for (int ch = 0; ch < 2; ++ch)
        {
            for (int i = 0; i < hitOutput.getNumSamples(); ++i)
                ASSERT_TRUE (std::isfinite (hitOutput.getSample (ch, i))) << fs << " Hz, channel " << ch << " sample " << i;

            // 150 ms after the burst the pedal sounds as if it never happened
            // (the output coupling, like the pedal's capacitor, takes that
            // long to forget an offset at the edge of the float range).
            float worst = 0.0f;
            // Starts about 180 ms in, 20 + 10 + 150, and runs to the end at 400 ms. A small
            // difference is allowed because filter states approach each other gradually and need
            // not become equal.
            for (int i = start + 2 * length + (int) (fs * 0.15); i < hitOutput.getNumSamples(); ++i)
                worst = std::max (worst, std::abs (hitOutput.getSample (ch, i) - sparedOutput.getSample (ch, i)));

            EXPECT_LT (worst, 0.002f) << fs << " Hz, channel " << ch;
        }
    }
}

TEST (SignalChain, TheLargestModelTheLoaderAcceptsStaysFinite)
{
    // Every output weight and the output bias as large as the loader allows:
    // the network gives about 1e30, and the filters and +18 dB must not overflow.
    auto document = nlohmann::json::parse (zeroModel().toStdString());
    auto& state = document["state_dict"];
    // An LSTM's hidden values stay within -1 and 1, so 32 weights of 0.49e30 / 32 add at most
    // 0.49e30, and the bias brings the sum to 0.99e30. Times 7.94 for +18 dB this is still far
    // below the float limit of about 3.4e38.
    state["lin.weight"][0] = std::vector<float> (32, 0.49e30f / 32.0f);
    state["lin.bias"][0] = 0.5e30f;

    for (const auto fs : { 8000.0, 384000.0 })
    {
        Pedal pedal (1, fs);
        pedal.processor.setModelDocument (document.dump());
        pedal.set ("LEVEL", 18.0f);
        pedal.set ("TONE", 10.0f);
        pedal.set ("MODE", 2.0f);
        pedal.prepare();
        ASSERT_TRUE (pedal.processor.getModelLoadError().isEmpty()) << pedal.processor.getModelLoadError();

        auto input = guitarLike (1, 8192, fs);
        // Every third sample is the largest float, so extreme input meets the extreme model.
        for (int i = 0; i < input.getNumSamples(); i += 3)
            input.setSample (0, i, std::numeric_limits<float>::max());

        const auto output = pedal.render (input, { 512 });

        for (int i = 0; i < output.getNumSamples(); ++i)
            ASSERT_TRUE (std::isfinite (output.getSample (0, i))) << fs << " Hz sample " << i;
    }
}

TEST (SignalChain, TheEmbeddedModelLoadsAndABadOneFallsBackToPassThrough)
{
    Pedal embedded (1);
    embedded.prepare();
    EXPECT_TRUE (embedded.processor.getModelLoadError().isEmpty()) << embedded.processor.getModelLoadError();

    const auto input = guitarLike (1, 2048, 44100.0);
    // The zero model serves as the reference for pass-through, because the coupling capacitors
    // keep even that from equalling the input.
    Pedal zero (1);
    zero.processor.setModelDocument (zeroModel());
    zero.prepare();
    const auto passThrough = zero.render (input, { 512 });
    EXPECT_FALSE (identical (passThrough, embedded.render (input, { 512 })));

    // Three ways to fail: text that is not JSON, an object without its tensors, and a root of the
    // wrong type.
    for (const auto* bad : { "not json", "{\"state_dict\": {}}", "[1, 2, 3]" })
    {
        Pedal broken (1);
        broken.processor.setModelDocument (bad);
        // Preparing must not throw on a bad document; the failure is reported through
        // getModelLoadError() instead and the sound falls back to the pass-through.
        EXPECT_NO_THROW (broken.prepare()) << bad;
        EXPECT_TRUE (broken.processor.getModelLoadError().isNotEmpty()) << bad;
        EXPECT_TRUE (identical (broken.render (input, { 512 }), passThrough)) << bad;
    }
}

TEST (SignalChain, ReactivatingIsSilentOnSilence)
{
    for (const auto sustain : { 0.0f, 0.5f, 1.0f })
    {
        Pedal pedal (2);
        pedal.set ("SUSTAIN", sustain);
        pedal.prepare();
        // Fills the filters, the delay and the network with sound, so there is something that
        // preparing again has to clear.
        pedal.render (guitarLike (2, 8192, 44100.0), { 512 });
        pedal.prepare(); // the host reactivates

        juce::AudioBuffer<float> silence (2, 2048);
        silence.clear();
        const auto output = pedal.render (silence, { 512 });
        // Leftover sound or a settling offset would appear as a thump at the start of the silence.
        // The three Sustain values are tried because the network receives that setting as well.
        EXPECT_LT (output.getMagnitude (0, 0, 2048), 0.01f) << "Sustain " << sustain;
    }
}

TEST (SignalChain, ZeroLengthBlocksAndUnpreparedCallsAreHarmless)
{
    Pedal unprepared (2);
    auto untouched = guitarLike (2, 64, 44100.0);
    auto buffer = untouched;
    // Called before prepare(), where the block must come back as it was, without even the
    // latency's delay.
    unprepared.process (buffer);
    EXPECT_TRUE (identical (buffer, untouched));

    Pedal pedal (2);
    pedal.prepare();
    juce::AudioBuffer<float> empty (2, 0);
    pedal.process (empty);
    // Has a length but no channels, so code that reads channel 0 without looking at the count
    // would go wrong here. The call only has to return.
    juce::AudioBuffer<float> none (0, 32);
    pedal.process (none);
}
