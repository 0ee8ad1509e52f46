/*
 * Checks a stage that oversamples audio, runs it through recurrent networks and filters it with
 * three coupling high-passes, together with the oversampler tested on its own. Signals are
 * synthesised, pushed through the stage in blocks by render, and judged by correlation, by
 * single-frequency amplitudes or by exact sample equality. The stage does not hold the networks: a
 * test creates them, hands both to prepare and passes them again with each block, so filter
 * history sits in the stage while recurrent state sits in the networks. Zero-weight networks
 * isolate the filters, and the shipped model exercises the whole chain. The internal rate multiple
 * is static, so a test that changes it has to put it back.
 */
#include "NetworkStage.h"
#include "BinaryData.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>

namespace
{
    constexpr double twoPi = juce::MathConstants<double>::twoPi;

    struct Networks
    {
        // Zero weights pass the input through: the stage's filters alone.
        explicit Networks (bool shippedModel)
        {
            if (shippedModel)
            {
                // The length is passed explicitly, so the parser sees exactly the embedded bytes
                // and does not depend on a terminating zero. One parsed document feeds both
                // networks, which gives them identical weights; the test of shared networks needs
                // that.
                const auto document = nlohmann::json::parse (std::string (BinaryData::vasker_model_json, (size_t) BinaryData::vasker_model_jsonSize));
                left.load_json (document);
                right.load_json (document);
            }
        }

        // Both carry recurrent state from one call to the next, so two renders that are to be
        // compared sample by sample each need their own pair.
        RT_LSTM left, right;
    };

    std::vector<float> sine (double frequency, double amplitude, double sampleRate, int numSamples)
    {
        std::vector<float> samples ((size_t) numSamples);
        // The phase is computed in double from the index rather than accumulated, so rounding
        // errors do not build up over long tones. The tone starts at phase zero, whatever the
        // rate.
        for (int i = 0; i < numSamples; ++i)
            samples[(size_t) i] = (float) (amplitude * std::sin (twoPi * frequency * i / sampleRate));
        return samples;
    }

    std::vector<float> render (NetworkStage& stage, Networks& networks, const std::vector<float>& input, float sustain, int blockSize)
    {
        // The stage processes in place, so it works on a copy and the caller can render the same
        // input again.
        std::vector<float> output (input);

        // The block size must be above zero, or start would never advance. The last block takes
        // what remains: 3000 samples in blocks of 256 make eleven full blocks and one of 184.
        for (size_t start = 0; start < output.size(); start += (size_t) blockSize)
        {
            const auto length = std::min ((size_t) blockSize, output.size() - start);
            // The buffer only refers to this memory and does not own it, so what the stage writes
            // lands directly in output.
            float* channels[] = { output.data() + start };
            juce::AudioBuffer<float> block (channels, 1, (int) length);
            stage.process (block, sustain, networks.left, networks.right);
        }

        return output;
    }

    // The complex amplitude of one frequency over a stretch of whole periods.
    std::complex<double> amplitudeAt (const std::vector<float>& signal, size_t start, size_t length, double frequency, double sampleRate)
    {
        std::complex<double> sum;
        // Correlates the signal with a rotating phasor. Over whole periods the other harmonics
        // cancel; over a broken period they would leak into the result. The phase is relative to
        // start, and callers here use only the magnitude.
        for (size_t i = 0; i < length; ++i)
            sum += (double) signal[start + i] * std::polar (1.0, -twoPi * frequency * (double) i / sampleRate);
        // A real sine splits evenly between positive and negative frequency, so the sum holds half
        // of its amplitude. A tone of amplitude 0.5 sums to 0.25 times length, and the factor 2
        // brings back 0.5. A length of zero would divide by zero.
        return 2.0 * sum / (double) length;
    }

    // Magnitudes of the first harmonics of a steady tone, after it settled.
    std::vector<double> harmonics (const std::vector<float>& output, double fundamental, double sampleRate, int count)
    {
        const auto period = sampleRate / fundamental;
        // Takes as many whole periods as fit in 0.2 s, then rounds to whole samples, so the window
        // misses a true period boundary by at most half a sample. The fundamental must be above 5
        // Hz for one period to fit.
        const auto length = (size_t) std::round (std::floor (0.2 * sampleRate / period) * period);
        // Measures the end of the signal, where the start-up transient has died away. The output
        // must be at least length samples long, because the unsigned subtraction would wrap around
        // otherwise.
        const auto start = output.size() - length;
        std::vector<double> magnitudes;

        for (int k = 1; k <= count; ++k)
            magnitudes.push_back (std::abs (amplitudeAt (output, start, length, k * fundamental, sampleRate)));

        return magnitudes;
    }

    // A coupling capacitor's response, from its bilinear design.
    std::complex<double> couplingResponse (double timeConstantSeconds, double frequency, double sampleRate)
    {
        const auto k = 2.0 * timeConstantSeconds * sampleRate;
        // This is the one-sample delay on the unit circle, the inverse of the usual z. At 0 Hz it
        // is 1, so the numerator vanishes and DC is blocked; at half the sample rate it is -1 and
        // the whole expression comes to exactly 1.
        const auto z = std::polar (1.0, -twoPi * frequency / sampleRate);
        return k / (k + 1.0) * (1.0 - z) / (1.0 - (k - 1.0) / (k + 1.0) * z);
    }

    // What the couplings leave of a tone when the network passes its input:
    // input coupling, interstage coupling weighted by 1 - Sustain, output coupling.
    double couplingsGain (double frequency, double sampleRate, double sustain)
    {
        const auto input = couplingResponse (NetworkStage::inputCouplingSeconds, frequency, sampleRate);
        const auto interstage = couplingResponse (NetworkStage::interstageCouplingSeconds, frequency, sampleRate);
        const auto output = couplingResponse (NetworkStage::outputCouplingSeconds, frequency, sampleRate);
        // The terms are combined as complex numbers before taking the magnitude, since the
        // interstage path and its bypass differ in phase. At Sustain 1 the bracket is exactly 1
        // and the interstage coupling drops out; at Sustain 0 it acts in full.
        return std::abs (input * (interstage + sustain * (1.0 - interstage)) * output);
    }

    // Root of the summed squared differences over the energy of a, so a is the reference and
    // swapping the arguments changes the result. For a = {3, 4} and b = {3, 4.5} it is sqrt (0.25
    // / 25) = 0.1. b needs at least as many entries as a, and a must not be all zero.
    double relativeDifference (const std::vector<double>& a, const std::vector<double>& b)
    {
        double difference = 0.0, reference = 0.0;
        for (size_t i = 0; i < a.size(); ++i)
        {
            difference += (a[i] - b[i]) * (a[i] - b[i]);
            reference += a[i] * a[i];
        }
        return std::sqrt (difference / reference);
    }
} // namespace

TEST (NetworkStage, RunsAtAboutTheChosenMultipleOfTheTrainingRateWhateverTheHostRate)
{
    const struct
    {
        double rate;
        // Expected oversampling factors for the multiples 2 and 4. Doubling the multiple doubles
        // the factor in most rows: 48000 Hz goes from 2 to 4, an internal rate of 96000 or 192000
        // Hz. At 8000 Hz it stays at 16, and from 176400 Hz up it stays at 1.
        int factorAtTwice, factorAtFourTimes;
    } cases[] = {
        { 8000.0, 16, 16 },
        { 11025.0, 8, 16 },
        { 22050.0, 4, 8 },
        { 32000.0, 4, 8 },
        { 44100.0, 2, 4 },
        { 48000.0, 2, 4 },
        { 88200.0, 1, 2 },
        { 96000.0, 1, 2 },
        { 176400.0, 1, 1 },
        { 192000.0, 1, 1 },
        { 384000.0, 1, 1 },
    };

    // Checked before anything is changed, because the rest of the suite prepares its stages with
    // this default.
    ASSERT_EQ (NetworkStage::getInternalRateMultiple(), 2);

    for (const auto multiple : { 2, 4 })
    {
        // Has to come before prepare, which is where a stage settles its factor.
        NetworkStage::setInternalRateMultiple (multiple);

        for (const auto& c : cases)
        {
            NetworkStage stage;
            Networks networks (false);
            stage.prepare (c.rate, 512, 2, networks.left, networks.right);
            const auto factor = multiple == 2 ? c.factorAtTwice : c.factorAtFourTimes;
            EXPECT_EQ (stage.getOversamplingFactor(), factor) << c.rate << " Hz, x" << multiple;
            // The state delay is the internal rate counted in training-rate steps. It need not be
            // a whole number, hence the float comparison.
            EXPECT_FLOAT_EQ (stage.getStateDelay(), (float) (c.rate * factor / NetworkStage::trainingRate)) << c.rate;
            EXPECT_GE (stage.getStateDelay(), 1.0f) << c.rate;
        }
    }

    // Also undoes the loop above, which leaves the multiple at 4. The expectations in the loop do
    // not abort the test, so a failure there still reaches this line.
    NetworkStage::setInternalRateMultiple (0);
    EXPECT_EQ (NetworkStage::getInternalRateMultiple(), 2) << "anything else than 1, 2 or 4 is the default";
}

TEST (NetworkStage, IsFlatFrom20HzTo18kHzButForTheCouplingsAndDelaysByTheReportedLatency)
{
    for (const auto rate : { 8000.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0 })
    {
        NetworkStage stage;
        Networks networks (false);
        stage.prepare (rate, 512, 1, networks.left, networks.right);

        const auto latency = stage.getLatencySamples();
        // The first half-band's delay is the same number of host samples at
        // every rate: at most 1.5 ms at 44.1 kHz and up.
        EXPECT_LE (latency, rate >= 44100.0 ? 1.5 * rate / 1000.0 : 72.0) << rate;

        // Band-limited noise: the output is the input delayed by the latency.
        std::mt19937 random (5);
        // The seed is fixed, so runs repeat. Each sample below keeps 0.7 of the previous value and
        // adds 0.3 of the new noise, which takes the weight off the high frequencies that the
        // half-band filters alter.
        std::normal_distribution<float> noise (0.0f, 0.2f);
        std::vector<float> input ((size_t) (0.25 * rate));
        float smoothed = 0.0f;
        for (auto& sample : input)
            sample = smoothed += 0.3f * (noise (random) - smoothed);

        const auto output = render (stage, networks, input, 0.5f, 512);
        int bestLag = -1;
        double bestCorrelation = -1.0;

        // Tries each delay from 0 to 95 samples and keeps the one where output and delayed input
        // match best, so the reported latency must stay below 96 for this search to find it.
        for (int lag = 0; lag < 96; ++lag)
        {
            double correlation = 0.0;
            // Starting halfway skips the filters' settling and keeps i - lag from going below
            // zero: at 8000 Hz the input has 2000 samples, so i starts at 1000.
            for (size_t i = input.size() / 2; i < input.size(); ++i)
                correlation += (double) output[i] * input[i - (size_t) lag];

            if (correlation > bestCorrelation)
            {
                bestCorrelation = correlation;
                bestLag = lag;
            }
        }

        EXPECT_EQ (bestLag, latency) << rate;

        for (const auto sustain : { 0.0f, 0.5f, 1.0f })
        {
            for (const auto frequency : { 20.0, 100.0, 1000.0, 5000.0, 10000.0, 15000.0, 18000.0 })
            {
                // Leaves out tones too near half the host rate, where the half-bands roll off. At
                // 44100 Hz the limit is 17640 Hz, so 18000 Hz is first measured at 48000 Hz.
                if (frequency > 0.4 * rate)
                    continue;

                // A new stage for each tone, so no filter history from the previous tone or
                // Sustain value reaches the measurement.
                NetworkStage fresh;
                fresh.prepare (rate, 512, 1, networks.left, networks.right);
                const auto tone = render (fresh, networks, sine (frequency, 0.5, rate, (int) (0.3 * rate)), sustain, 512);
                const auto cycles = std::floor (0.1 * frequency);
                // About the last 0.1 s, cut to whole cycles: 20 Hz at 48000 Hz gives 2 cycles, or
                // 4800 samples. The lower bound of one cycle keeps the window from being empty for
                // tones under 10 Hz.
                const auto length = (size_t) std::round (std::max (1.0, cycles) * rate / frequency);
                const auto gain = std::abs (amplitudeAt (tone, tone.size() - length, length, frequency, rate)) / 0.5;
                // The expected loss in the couplings is divided out, so what remains in decibels
                // is the error of the oversampling filters. 0.1 dB is a deviation of about 1.2
                // percent.
                EXPECT_NEAR (20.0 * std::log10 (gain / couplingsGain (frequency, rate, sustain)), 0.0, 0.1)
                    << frequency << " Hz at " << rate << ", Sustain " << sustain;
            }
        }
    }
}

TEST (NetworkStage, OversamplerComputesWhatJucesLinearPhaseOversamplingDoes)
{
    // The polyphase half-bands must give the same samples as JUCE's
    // maximum-quality FIR oversampling, both ways, block after block, in
    // blocks of one length and of lengths that vary. (With more stages, the
    // delay that makes ours a whole number of host samples sets them apart.)
    struct Case
    {
        int factor;
        std::vector<int> blockSizes;
    };

    const Case cases[] = {
        { 2, { 200, 200, 200, 200, 200, 200 } },
        { 2, { 1, 7, 16, 33, 1, 160, 5, 64 } },
    };

    for (const auto& c : cases)
    {
        const auto maximumBlockSize = *std::max_element (c.blockSizes.begin(), c.blockSizes.end());
        Oversampler ours;
        ours.prepare (c.factor, 1, maximumBlockSize);
        // JUCE takes the number of doubling stages, not the factor itself: factor 2 is one stage.
        const auto numStages = (size_t) std::lround (std::log2 (c.factor));
        // The last two arguments choose maximum quality and an integer latency, without which the
        // two latencies could not be compared as whole samples.
        juce::dsp::Oversampling<float> theirs (1, numStages, juce::dsp::Oversampling<float>::filterHalfBandFIREquiripple, true, true);
        theirs.initProcessing ((size_t) maximumBlockSize);
        EXPECT_EQ (ours.getLatencySamples(), (int) theirs.getLatencyInSamples()) << "factor " << c.factor;

        std::mt19937 random (9);
        std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
        float worstUp = 0.0f, worstDown = 0.0f;

        for (const auto blockSize : c.blockSizes)
        {
            std::vector<float> input ((size_t) blockSize);
            for (auto& sample : input)
                sample = noise (random);

            // The pointer leads into the oversampler's own buffer, which down reads afterwards.
            // Each block therefore goes up and then down, and nothing is written in between, so
            // both directions are tested on the same data.
            auto* oursUp = ours.up (0, input.data(), blockSize);
            float* channels[] = { input.data() };
            juce::dsp::AudioBlock<float> inputBlock (channels, 1, (size_t) blockSize);
            auto theirsUp = theirs.processSamplesUp (inputBlock);

            for (int i = 0; i < c.factor * blockSize; ++i)
                worstUp = std::max (worstUp, std::abs (oursUp[i] - theirsUp.getSample (0, i)));

            std::vector<float> oursDown ((size_t) blockSize), theirsDown ((size_t) blockSize);
            ours.down (0, oursDown.data(), blockSize);
            float* outputChannels[] = { theirsDown.data() };
            juce::dsp::AudioBlock<float> outputBlock (outputChannels, 1, (size_t) blockSize);
            theirs.processSamplesDown (outputBlock);

            for (int i = 0; i < blockSize; ++i)
                worstDown = std::max (worstDown, std::abs (oursDown[(size_t) i] - theirsDown[(size_t) i]));
        }

        EXPECT_LT (worstUp, 1.0e-5f) << "factor " << c.factor;
        EXPECT_LT (worstDown, 1.0e-5f) << "factor " << c.factor;
    }
}

TEST (NetworkStage, OversamplerGivesTheSameSamplesWhateverTheBlockLengths)
{
    // The filters carry their history from block to block: a signal cut into
    // blocks of any lengths must come back, up and down again, exactly as
    // from one long block, through every number of stages.
    constexpr int totalLength = 600;
    // The lengths add up to 600, the whole signal, and must go on doing so if they are changed, or
    // the two results would differ in length.
    const std::vector<int> pieces { 1, 15, 16, 17, 2, 100, 33, 200, 3, 64, 149 };
    std::mt19937 random (4);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
    std::vector<float> signal (totalLength);
    for (auto& sample : signal)
        sample = noise (random);

    for (const auto factor : { 2, 4, 8 })
    {
        auto roundTrip = [&] (const std::vector<int>& blockLengths)
        {
            Oversampler oversampler;
            oversampler.prepare (factor, 1, totalLength);
            std::vector<float> up, down ((size_t) totalLength);
            int position = 0;

            for (const auto length : blockLengths)
            {
                const auto* upsampled = oversampler.up (0, signal.data() + position, length);
                // Copied out before the next call, because the next up reuses the oversampler's
                // buffer.
                up.insert (up.end(), upsampled, upsampled + factor * length);
                oversampler.down (0, down.data() + position, length);
                position += length;
            }

            return std::make_pair (up, down);
        };

        const auto whole = roundTrip ({ totalLength });
        const auto cut = roundTrip (pieces);
        // Exact equality, not a tolerance: the grouping of samples into blocks must not change
        // even the rounding.
        EXPECT_EQ (cut.first, whole.first) << "factor " << factor;
        EXPECT_EQ (cut.second, whole.second) << "factor " << factor;
    }
}

TEST (NetworkStage, ThePedalSoundsTheSameAt44_1And48And96kHz)
{
    // A held note on the shipped model: its harmonics must come out alike at
    // every rate (48 and 96 kHz share an internal rate; 44.1 kHz runs a whole
    // state delay, 48 kHz a fractional one). Run once per host sample, as
    // before, they do not.
    constexpr double fundamental = 220.0;
    // The highest harmonic measured is 2640 Hz, far below half of each rate, so all three can
    // carry the full set.
    constexpr int numHarmonics = 12;
    std::vector<double> withStage[3], onePerSample[3];
    const double rates[] = { 48000.0, 96000.0, 44100.0 };

    for (int r = 0; r < 3; ++r)
    {
        const auto input = sine (fundamental, 0.3, rates[r], (int) (0.5 * rates[r]));

        NetworkStage stage;
        Networks networks (true);
        stage.prepare (rates[r], 512, 1, networks.left, networks.right);
        // Only magnitudes are kept, so the different latencies at the three rates do not count as
        // a difference.
        withStage[r] = harmonics (render (stage, networks, input, 0.75f, 512), fundamental, rates[r], numHarmonics);

        Networks plain (true);
        auto output = input;
        // Bypasses the stage and runs the network in place, one step per host sample, as the
        // figure to beat.
        plain.left.process (output.data(), output.data(), 0.75f, (int) output.size());
        onePerSample[r] = harmonics (output, fundamental, rates[r], numHarmonics);
    }

    // Index 0, the 48 kHz run, is the reference for the other two.
    for (int r = 1; r < 3; ++r)
    {
        const auto difference = relativeDifference (withStage[0], withStage[r]);
        const auto plainDifference = relativeDifference (onePerSample[0], onePerSample[r]);
        // Between what the stage reaches (1e-7 to 1.5e-4) and what one step
        // per host sample gives (2e-3 at 44.1 kHz, 1e-2 at 96 kHz).
        constexpr double tolerance = 0.0005;
        EXPECT_LT (difference, tolerance) << rates[r];
        // Guards the test itself: the plain runs must differ by more than 0.00075, or passing the
        // tolerance above would prove nothing.
        EXPECT_GT (plainDifference, 1.5 * tolerance) << "the comparison no longer tells the rates apart";
        std::cout << "harmonics at 48 vs " << rates[r] << " Hz differ by " << difference
                  << " (one step per host sample: " << plainDifference << ")" << std::endl;
    }
}

TEST (NetworkStage, PreparingForANewRateStartsClean)
{
    Networks used (true), fresh (true);
    NetworkStage usedStage, freshStage;

    usedStage.prepare (48000.0, 256, 1, used.left, used.right);
    // Leaves both the stage's filters and the network's recurrent state far from their starting
    // values, so leftovers of either would show in the exact comparison below.
    render (usedStage, used, sine (330.0, 0.8, 48000.0, 5000), 0.9f, 256);

    usedStage.prepare (96000.0, 256, 1, used.left, used.right);
    usedStage.reset();
    freshStage.prepare (96000.0, 256, 1, fresh.left, fresh.right);

    // Both networks last saw different Sustain values; hold one throughout.
    used.left.process (nullptr, nullptr, 0.4f, 0);
    fresh.left.process (nullptr, nullptr, 0.4f, 0);

    const auto input = sine (110.0, 0.5, 96000.0, 3000);
    EXPECT_EQ (render (usedStage, used, input, 0.4f, 256), render (freshStage, fresh, input, 0.4f, 256));
}

TEST (NetworkStage, BlocksLongerThanPreparedForAreRunInPieces)
{
    Networks a (true), b (true);
    NetworkStage small, large;
    small.prepare (48000.0, 64, 1, a.left, a.right);
    large.prepare (48000.0, 4096, 1, b.left, b.right);
    a.left.process (nullptr, nullptr, 0.6f, 0);
    b.left.process (nullptr, nullptr, 0.6f, 0);

    const auto input = sine (196.0, 0.6, 48000.0, 4000);
    // The small stage gets 1000 samples at a time although it was prepared for 64, which makes 15
    // full pieces and one of 40. The large stage takes all 4000 in one block. The results must
    // match bit for bit, so the cuts may neither drop nor reorder any history.
    EXPECT_EQ (render (small, a, input, 0.6f, 1000), render (large, b, input, 0.6f, 4000));
}

TEST (NetworkStage, HeldNotesAndSilenceCarryNoOffset)
{
    // Without the output coupling the shipped network leaves about 0.04
    // under a loud low note and 0.002 in silence.
    constexpr double rate = 48000.0;
    const auto settledMean = [] (const std::vector<float>& output, double fundamental)
    {
        const auto period = rate / fundamental;
        // Averages the last half second over whole periods, because a broken cycle would itself
        // leave a mean that looks like an offset.
        const auto length = (size_t) std::round (std::floor (0.5 * rate / period) * period);
        double sum = 0.0;
        for (auto i = output.size() - length; i < output.size(); ++i)
            sum += output[i];
        return sum / (double) length;
    };

    for (const auto sustain : { 0.0f, 0.5f, 1.0f })
    {
        Networks networks (true);
        NetworkStage stage;
        stage.prepare (rate, 512, 1, networks.left, networks.right);
        networks.left.process (nullptr, nullptr, sustain, 0);
        const auto note = render (stage, networks, sine (110.0, 0.5, rate, (int) rate), sustain, 512);
        EXPECT_LT (std::abs (settledMean (note, 110.0)), 0.005) << "Sustain " << sustain;

        Networks quiet (true);
        NetworkStage quietStage;
        quietStage.prepare (rate, 512, 1, quiet.left, quiet.right);
        quiet.left.process (nullptr, nullptr, sustain, 0);
        const auto silence = render (quietStage, quiet, std::vector<float> ((size_t) rate), sustain, 512);
        // Silence has no period; the 100 Hz only sets the window, here 50 periods of 480 samples,
        // or 24000. The limit is tighter than for the note because there is no signal to hide an
        // offset.
        EXPECT_LT (std::abs (settledMean (silence, 100.0)), 0.0005) << "Sustain " << sustain;
    }
}

TEST (NetworkStage, IdenticalChannelsRunOneNetworkAndSoundExactlyAsTwo)
{
    // A stereo stage must give, bit for bit, what two mono stages give, while
    // its channels are alike, once they differ, and when they are alike again.
    // While they are alike and the networks are in step, one network serves both.
    constexpr double rate = 48000.0;
    constexpr int blockSize = 256;
    constexpr int numBlocks = 8;
    constexpr int differentBlock = 3;
    // Three separate pairs, since the stereo stage and the two mono references each advance their
    // own recurrent state.
    Networks stereoNetworks (true), leftNetworks (true), rightNetworks (true);
    NetworkStage stereo, leftOnly, rightOnly;
    stereo.prepare (rate, blockSize, 2, stereoNetworks.left, stereoNetworks.right);
    leftOnly.prepare (rate, blockSize, 1, leftNetworks.left, leftNetworks.right);
    rightOnly.prepare (rate, blockSize, 1, rightNetworks.left, rightNetworks.right);

    const auto tone = sine (110.0, 0.4, rate, numBlocks * blockSize);
    const auto otherTone = sine (165.0, 0.3, rate, numBlocks * blockSize);

    for (int b = 0; b < numBlocks; ++b)
    {
        const auto offset = (long) b * blockSize;
        std::vector<float> left (tone.begin() + offset, tone.begin() + offset + blockSize);
        const auto& rightSource = b == differentBlock ? otherTone : tone;
        std::vector<float> right (rightSource.begin() + offset, rightSource.begin() + offset + blockSize);
        // Copied before processing, because the stereo stage overwrites left and right.
        auto leftAlone = left, rightAlone = right;

        float* channels[] = { left.data(), right.data() };
        juce::AudioBuffer<float> both (channels, 2, blockSize);
        stereo.process (both, 0.8f, stereoNetworks.left, stereoNetworks.right);
        float* leftChannel[] = { leftAlone.data() };
        float* rightChannel[] = { rightAlone.data() };
        juce::AudioBuffer<float> leftBuffer (leftChannel, 1, blockSize), rightBuffer (rightChannel, 1, blockSize);
        leftOnly.process (leftBuffer, 0.8f, leftNetworks.left, leftNetworks.right);
        rightOnly.process (rightBuffer, 0.8f, rightNetworks.left, rightNetworks.right);

        // Stops at the first mismatch, as later blocks would inherit the diverged state and only
        // repeat the failure.
        ASSERT_EQ (left, leftAlone) << "block " << b;
        ASSERT_EQ (right, rightAlone) << "block " << b;

        // The count rises to 1, 2 and 3 over blocks 0 to 2. In block 4 the inputs match again but
        // the networks' states still differ from block 3, so it must stay at 3. Later blocks check
        // only the sound, which leaves open when sharing resumes.
        if (b < differentBlock)
        {
            EXPECT_EQ (stereo.getBlocksRunOnce(), b + 1);
        }
        else if (b == differentBlock + 1)
        {
            EXPECT_EQ (stereo.getBlocksRunOnce(), differentBlock) << "networks out of step must both run";
        }
    }

    // Networks with different weights never share one.
    Networks mixed (true);
    // Replaced before prepare, so the stage meets one network with the model's weights and one
    // with none.
    mixed.right = RT_LSTM();
    NetworkStage mixedStage;
    mixedStage.prepare (rate, blockSize, 2, mixed.left, mixed.right);
    std::vector<float> a (tone.begin(), tone.begin() + blockSize), c (a);
    float* channels[] = { a.data(), c.data() };
    juce::AudioBuffer<float> both (channels, 2, blockSize);
    mixedStage.process (both, 0.8f, mixed.left, mixed.right);
    EXPECT_EQ (mixedStage.getBlocksRunOnce(), 0);
    // Both channels started as the same samples, so different outputs show that the right one went
    // through its own network.
    EXPECT_NE (a, c);
}
