/*
 * Checks a recurrent network that adds its result to the input, mostly on each kernel path this
 * CPU can run. The parameterised tests set the preferred path before they make a network, which
 * takes it on when constructed. Results are compared with the reference path, with stored output
 * of the training code, or with networks that get the same samples in another arrangement. A
 * network carries its recurrent state and its last conditioning value from one call to the next,
 * so the order of calls decides what a test proves.
 */
#include "RT_LSTM.h"
#include "TestModels.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <random>

using json = nlohmann::json;
using namespace testmodels;

namespace
{
    // A network whose output is (almost exactly) input + conditioning value:
    // input and output gates saturate open, the forget gate shut, and the
    // candidate is a tiny multiple of the conditioning value, where tanh is
    // the identity.
    json conditionProbe()
    {
        json document;
        auto& state = document["state_dict"];
        state["rec.weight_ih_l0"] = json (std::vector<std::vector<float>> (128, std::vector<float> (2, 0.0f)));
        // The 128 rows are four groups of 32: input gate, forget gate, candidate, output gate. Row
        // 64 is thus the candidate of hidden unit 0, and column 1 is the conditioning value. A
        // condition of 0.5 becomes 5.0e-5 here, passes tanh almost unchanged and is brought back
        // to 0.5 by the output weight of 1.0e4.
        state["rec.weight_ih_l0"][64][1] = 1.0e-4f;
        state["rec.weight_hh_l0"] = json (std::vector<std::vector<float>> (128, std::vector<float> (32, 0.0f)));

        std::vector<float> bias (128, 0.0f);
        for (int i = 0; i < 32; ++i)
        {
            // A sigmoid of 20 is 1 to within about 2e-9, and of -20 about 2e-9. With the forget
            // gate shut, next to nothing of the previous sample stays in the cell, so each output
            // shows the condition of its own sample.
            bias[(size_t) i] = 20.0f; // input gate open
            bias[(size_t) i + 32] = -20.0f; // forget gate shut
            bias[(size_t) i + 96] = 20.0f; // output gate open
        }

        state["rec.bias_ih_l0"] = bias;
        state["rec.bias_hh_l0"] = std::vector<float> (128, 0.0f);
        std::vector<float> outputWeights (32, 0.0f);
        // Hidden unit 0 alone reaches the output; the candidates of the other 31 units are zero.
        outputWeights[0] = 1.0e4f;
        state["lin.weight"] = json::array ({ outputWeights });
        state["lin.bias"] = json::array ({ 0.0f });
        return document;
    }

    // A slow sine with noise on top. The generator is seeded anew in each call, so the same length
    // and seed give the same signal again, which lets tests call this twice instead of keeping a
    // copy.
    std::vector<float> testSignal (size_t length, unsigned seed = 3)
    {
        std::mt19937 random (seed);
        std::normal_distribution<float> noise (0.0f, 0.3f);
        std::vector<float> signal (length);
        for (size_t i = 0; i < length; ++i)
            signal[i] = 0.5f * std::sin (0.03f * (float) i) + noise (random);
        return signal;
    }

    // Runs in place on its own copy of the block, so the caller's signal stays intact for the next
    // run. The network itself is changed: a second call goes on from the state the first one left.
    std::vector<float> run (RT_LSTM& network, std::vector<float> block, float condition)
    {
        network.process (block.data(), block.data(), condition, (int) block.size());
        return block;
    }

    // The input is silence, so what the probe puts out is the condition it applied at each sample.
    // A negative count gives an empty block but is handed on to process as it is, which lets a
    // test see how the network takes it.
    std::vector<float> conditionsSeen (RT_LSTM& probe, float condition, int numSamples)
    {
        std::vector<float> block ((size_t) std::max (numSamples, 0), 0.0f);
        probe.process (block.data(), block.data(), condition, numSamples);
        return block;
    }
} // namespace

//==============================================================================
namespace
{
    using vaskgrun::lstm::KernelPath;

    constexpr KernelPath allPaths[] = { KernelPath::reference, KernelPath::sse2, KernelPath::avx2, KernelPath::avx512, KernelPath::neon };

    std::vector<KernelPath> availablePaths()
    {
        std::vector<KernelPath> paths;
        for (auto path : allPaths)
            if (vaskgrun::lstm::isAvailable (path))
                paths.push_back (path);
        return paths;
    }

    // GoogleTest allows letters, digits and underscores in such names, so the name is cut before
    // its first '+'. Without a '+', find returns npos and substr keeps the whole name.
    std::string testNameOf (const testing::TestParamInfo<KernelPath>& info)
    {
        std::string name = vaskgrun::lstm::getName (info.param);
        return name.substr (0, name.find ('+'));
    }
} // namespace

// The behaviours every kernel must share, run on each one this CPU has:
// networks created inside a test take the path under test.
class LstmOnEveryKernel : public testing::TestWithParam<KernelPath>
{
protected:
    // The preferred path is shared by the whole process. It has to be set before the test body
    // makes a network, and TearDown puts the best path back so that the tests outside this suite
    // run on that one.
    void SetUp() override { ASSERT_TRUE (vaskgrun::lstm::setPreferredPath (GetParam())); }
    void TearDown() override { vaskgrun::lstm::setPreferredPath (vaskgrun::lstm::getBestPath()); }
};

// Paths this CPU lacks are left out of the list, so they do not show up as failed tests.
INSTANTIATE_TEST_SUITE_P (AvailableHere, LstmOnEveryKernel, testing::ValuesIn (availablePaths()), testNameOf);

TEST (LstmKernels, TheBestPathTheCpuAllowsIsChosen)
{
    const auto best = vaskgrun::lstm::getBestPath();
    std::cout << "kernel path chosen on this CPU: " << vaskgrun::lstm::getName (best) << std::endl;

    // The qemu runs name the path their CPU model must get.
    if (const auto* expected = std::getenv ("VASKGRUN_EXPECTED_KERNEL"))
    {
        EXPECT_STREQ (vaskgrun::lstm::getName (best), expected);
    }

    // The path is fixed before any weights are there, and loading a document must not change it.
    RT_LSTM network;
    EXPECT_EQ (network.kernel_path(), best);
    network.load_json (randomModel());
    EXPECT_EQ (network.kernel_path(), best);

    // A path the CPU cannot run is refused, and the choice stays as it was.
    for (auto path : allPaths)
    {
        // The return value has to agree with isAvailable for each path. The best path is set again
        // after each try, so that an accepted one does not stay in force for the next.
        EXPECT_EQ (vaskgrun::lstm::setPreferredPath (path), vaskgrun::lstm::isAvailable (path)) << vaskgrun::lstm::getName (path);
        vaskgrun::lstm::setPreferredPath (best);
    }

    EXPECT_TRUE (vaskgrun::lstm::isAvailable (KernelPath::reference));
    EXPECT_EQ (vaskgrun::lstm::getPreferredPath(), best);
}

TEST_P (LstmOnEveryKernel, AgreesWithTheReferenceStepOnARandomModel)
{
    RT_LSTM network;
    ASSERT_EQ (network.kernel_path(), GetParam());
    network.load_json (randomModel (11));

    // The network above already has its kernel, so changing the preference now affects just the
    // reference made next. TearDown undoes the change.
    vaskgrun::lstm::setPreferredPath (KernelPath::reference);
    RT_LSTM reference;
    reference.load_json (randomModel (11));
    ASSERT_EQ (reference.kernel_path(), KernelPath::reference);

    // Uneven blocks with ramps, loud input that drives the gates into their
    // saturated ends, and a zero-length block.
    const auto input = testSignal (3000, 5);
    std::vector<float> fromKernel (input.size()), fromReference (input.size());
    // The sizes add up to the 3000 samples of the input. The third block is empty, so its
    // condition of 0.1 is taken over without a ramp and the fourth block holds 0.1 throughout. The
    // sixth goes from 1.0 to 0.0 within 3 samples, the steepest ramp here.
    const int blockSizes[] = { 1, 511, 0, 64, 1000, 3, 1421 };
    const float conditions[] = { 0.5f, 0.9f, 0.1f, 0.1f, 1.0f, 0.0f, 0.7f };
    size_t position = 0;

    for (size_t b = 0; b < std::size (blockSizes); ++b)
    {
        const auto n = blockSizes[b];
        std::vector<float> loud (input.begin() + (long) position, input.begin() + (long) position + n);
        for (auto& sample : loud)
            sample *= 4.0f;

        network.process (loud.data(), fromKernel.data() + position, conditions[b], n);
        reference.process (loud.data(), fromReference.data() + position, conditions[b], n);
        position += (size_t) n;
    }

    ASSERT_EQ (position, input.size());

    // A small distance is allowed because kernels may round differently. As the state feeds back,
    // an error in one step would also show in the samples after it.
    for (size_t i = 0; i < input.size(); ++i)
        ASSERT_NEAR (fromKernel[i], fromReference[i], 1.0e-5f) << "sample " << i;
}

TEST_P (LstmOnEveryKernel, MatchesTheTrainingCodeOnTheShippedModel)
{
    const auto model = readJsonFile ("resources/vasker_model.json");

    for (const auto* fixtureName : { "tests/fixtures/lstm_constant.json", "tests/fixtures/lstm_ramp.json" })
    {
        // A fresh network: the fixtures start from the initial conditioning value.
        RT_LSTM network;
        network.load_json (model);
        ASSERT_EQ (network.kernel_path(), GetParam());

        const auto fixture = readJsonFile (fixtureName);
        auto samples = fixture.at ("input").get<std::vector<float>>();
        const auto expected = fixture.at ("expected").get<std::vector<float>>();
        ASSERT_EQ (samples.size(), expected.size());
        // Guards against an empty or cut-off fixture, with which the comparison below would have
        // little or nothing to compare.
        ASSERT_GE (samples.size(), 10000u);

        size_t position = 0;

        for (const auto& block : fixture.at ("blocks"))
        {
            const auto n = block.at (0).get<int>();
            // Each block of the fixture is a pair of length and condition. Samples are replaced by
            // their output in place, so after the loop the array holds what is compared with the
            // expected values.
            network.process (samples.data() + position, samples.data() + position, block.at (1).get<float>(), n);
            // A block of negative length moves the position by nothing, as it holds no samples.
            // The check after the loop then shows that the blocks cover the signal exactly.
            position += (size_t) std::max (n, 0);
        }

        ASSERT_EQ (position, samples.size());

        float worst = 0.0f;
        for (size_t i = 0; i < samples.size(); ++i)
            worst = std::max (worst, std::abs (samples[i] - expected[i]));

        std::cout << fixtureName << " on " << vaskgrun::lstm::getName (GetParam()) << ": largest distance " << worst << std::endl;
        EXPECT_LE (worst, 1.0e-5f) << fixtureName;
    }
}

//==============================================================================
TEST_P (LstmOnEveryKernel, RampsAChangedValueAcrossTheBlock)
{
    RT_LSTM probe;
    probe.load_json (conditionProbe());

    // Sample k of n, counted from 1, gets old + (new - old) * k / n, so a ramp ends on the new
    // value and does not begin on the old one: from 0.5 to 1.0 in 4 samples the step is 0.125 and
    // the first sample 0.625. Calls with zero or negative length take the value over at once. That
    // is why 0.2 is then held flat, and why the last call ramps from 0.0 and gives 0.2, 0.4.
    struct Call
    {
        float condition;
        int numSamples;
        std::vector<float> expected;
    };

    // Calls run in order on one instance; it starts at 0.5.
    const Call calls[] = {
        { 0.5f, 3, { 0.5f, 0.5f, 0.5f } },
        { 1.0f, 4, { 0.625f, 0.75f, 0.875f, 1.0f } },
        { 1.0f, 2, { 1.0f, 1.0f } },
        { 0.2f, 0, {} },
        { 0.2f, 2, { 0.2f, 0.2f } },
        { 0.0f, -3, {} },
        { 0.4f, 2, { 0.2f, 0.4f } },
    };

    for (const auto& call : calls)
    {
        const auto seen = conditionsSeen (probe, call.condition, call.numSamples);
        ASSERT_EQ (seen.size(), call.expected.size());

        // The tolerance covers what the probe's gates and its tanh take off; they are close to
        // ideal, not exact.
        for (size_t i = 0; i < seen.size(); ++i)
            EXPECT_NEAR (seen[i], call.expected[i], 2.0e-5f) << "condition " << call.condition << " sample " << i;
    }
}

TEST (LstmConditioning, FirstCallAfterConstructionRampsFromTheMiddle)
{
    RT_LSTM probe;
    probe.load_json (conditionProbe());
    // From the initial 0.5 to 0.9 in two samples is a step of 0.2, which gives 0.7 and then 0.9. A
    // network that started at the first value it is given would return 0.9 twice.
    const auto seen = conditionsSeen (probe, 0.9f, 2);
    EXPECT_NEAR (seen[0], 0.7f, 2.0e-5f);
    EXPECT_NEAR (seen[1], 0.9f, 2.0e-5f);
}

TEST_P (LstmOnEveryKernel, ANaNConditionCountsAsAChange)
{
    RT_LSTM probe;
    probe.load_json (conditionProbe());
    // With a length of 0 there is no sample to touch, so null buffers will do. The call is there
    // to leave NaN behind as the value the next ramp starts from.
    probe.process (nullptr, nullptr, std::numeric_limits<float>::quiet_NaN(), 0);
    const auto seen = conditionsSeen (probe, 0.5f, 2);
    // The last sample is the one to look at: an ordinary ramp would have arrived at 0.5 there, but
    // a step worked out from NaN is NaN as well.
    EXPECT_TRUE (std::isnan (seen[1])); // ramped from NaN, not held at 0.5
}

//==============================================================================
TEST_P (LstmOnEveryKernel, ZeroWeightsPassTheInputThrough)
{
    RT_LSTM network;
    const auto input = testSignal (700);
    // No document is loaded. The comparison is exact: the network must add a plain zero to each
    // sample, without any rounding of the input.
    EXPECT_EQ (run (network, input, 0.3f), input);
}

TEST_P (LstmOnEveryKernel, InPlaceMatchesSeparateBuffers)
{
    // Kernels may take several samples in one go, so this catches one that writes an output over
    // an input it has yet to read. Both networks use the same kernel, hence the exact comparison.
    RT_LSTM inPlace, separate;
    inPlace.load_json (randomModel());
    separate.load_json (randomModel());

    const auto input = testSignal (1000);
    std::vector<float> output (input.size());
    separate.process (input.data(), output.data(), 0.7f, (int) input.size());

    EXPECT_EQ (run (inPlace, input, 0.7f), output);
}

TEST (LstmState, ResetClearsTheRecurrentStateButKeepsTheWeights)
{
    RT_LSTM network;
    network.load_json (randomModel());
    const auto input = testSignal (600);

    // The condition stays at the initial 0.5, so no ramp takes part and the three runs differ in
    // their recurrent state alone.
    const auto first = run (network, input, 0.5f);
    const auto carriedOn = run (network, input, 0.5f);
    network.reset();
    const auto afterReset = run (network, input, 0.5f);

    EXPECT_EQ (afterReset, first);
    // These two give the first check its meaning: without them it would also pass for a network
    // that keeps no state, or for one whose weights are all zero.
    EXPECT_NE (carriedOn, first);
    EXPECT_NE (first, input);
}

TEST (LstmState, TwoInstancesAreIndependent)
{
    RT_LSTM a, b;
    a.load_json (randomModel());
    b.load_json (randomModel());
    const auto input = testSignal (800);

    const auto fromA = run (a, input, 0.4f);
    const auto fromB = run (b, input, 0.4f);
    EXPECT_EQ (fromA, fromB);

    run (a, testSignal (300, 9), 0.9f); // only a moves on
    // Brought to the same point as b by one pass over the input. If the extra run of a had touched
    // b, the second passes below would differ.
    RT_LSTM fresh;
    fresh.load_json (randomModel());
    run (fresh, input, 0.4f);
    EXPECT_EQ (run (b, input, 0.4f), run (fresh, input, 0.4f));
}

TEST_P (LstmOnEveryKernel, ANaNSampleSilencesTheNetworkUntilReset)
{
    RT_LSTM network;
    network.load_json (randomModel());
    auto input = testSignal (64);
    input[10] = std::numeric_limits<float>::quiet_NaN();

    const auto poisoned = run (network, input, 0.5f);
    // Thirty samples after the bad one the output is still NaN, and it stays so in the next call
    // although that input is clean: NaN has entered the recurrent state, which multiplying by a
    // gate value cannot clear.
    EXPECT_TRUE (std::isnan (poisoned[40]));
    EXPECT_TRUE (std::isnan (run (network, testSignal (8), 0.5f)[7]));

    network.reset();
    EXPECT_TRUE (std::isfinite (run (network, testSignal (8), 0.5f)[7]));
}

//==============================================================================
TEST (LstmLoader, ARefusedDocumentIsReportedAndKeepsThePreviousWeights)
{
    // Refused at the first tensor read, at the last one, and after every
    // tensor was read (by the check of the sums).
    const Mutation mutations[] = {
        { "missing weight_ih", [] (json& d)
          { remove (d, "rec.weight_ih_l0"); },
          "rec.weight_ih_l0" },
        { "null element", [] (json& d)
          { d["state_dict"]["lin.bias"][0] = nullptr; },
          "null" },
        { "output weights summing over the bound", [] (json& d)
          { fillRow (d["state_dict"]["lin.weight"][0], 3.2e28f); },
          "the output can sum to 1.02e+30" },
    };

    // The expected output comes from model 1, while the refused documents are built from model 2.
    // If even one tensor were taken over before the refusal, the output would no longer match.
    RT_LSTM reference;
    reference.load_json (randomModel (1));
    const auto input = testSignal (256);
    const auto expected = run (reference, input, 0.6f);

    for (const auto& mutation : mutations)
    {
        auto document = randomModel (2);
        mutation.apply (document);

        RT_LSTM network;
        network.load_json (randomModel (1));

        try
        {
            // Loading must throw ModelFormatError. ADD_FAILURE records an acceptance without
            // throwing, so the comparison after the catch still runs, and an exception of another
            // type ends the test as failed.
            network.load_json (document);
            ADD_FAILURE() << mutation.what << ": accepted";
        }
        catch (const ModelFormatError& error)
        {
            EXPECT_NE (std::string (error.what()).find (mutation.messagePart), std::string::npos)
                << mutation.what << ": " << error.what();
        }

        EXPECT_EQ (run (network, input, 0.6f), expected) << mutation.what << ": weights changed";
    }
}

TEST (LstmLoader, WeightsJustInsideTheBoundRunFiniteAtTheLargestInputs)
{
    auto document = randomModel();
    auto& state = document["state_dict"];

    // Rows 0 to 63 are the input and forget gates. At the largest sample each gets a term of
    // 0.99e27 * 1000 = 0.99e30, while documents that reach 1.01e+30 are refused.
    for (size_t row = 0; row < 64; ++row)
        state["rec.weight_ih_l0"][row][0] = 0.99e27f; // times a sample of 1000

    // Candidate and output gate get the same size from the other side, through the bias, so large
    // sums of both signs occur in one step.
    for (size_t row = 64; row < 128; ++row)
        state["rec.bias_ih_l0"][row] = -0.99e30f;

    // Hidden values lie between -1 and 1, so 32 weights of this size give at most 0.99e30 in
    // total. The limit of 1.01e30 below leaves room for that and for the input added to it.
    fillRow (state["lin.weight"][0], 0.99e30f / 32.0f);

    RT_LSTM network;
    ASSERT_NO_THROW (network.load_json (document));

    std::vector<float> loudest (512);
    // The sign changes every three samples, which throws the gates of rows 0 to 63 from one
    // saturated end to the other again and again.
    for (size_t i = 0; i < loudest.size(); ++i)
        loudest[i] = (i / 3) % 2 == 0 ? RT_LSTM::largestInput : -RT_LSTM::largestInput;

    // Both runs use the same network: the first ramps from 0.5 to 1.0, the second goes on from
    // that state and ramps down to 0.0.
    for (const auto condition : { 1.0f, 0.0f })
        for (const auto sample : run (network, loudest, condition))
            ASSERT_TRUE (std::isfinite (sample) && std::abs (sample) < 1.01e30f) << sample;
}

TEST (LstmLoader, TheTwoBiasesCountAsTheirSum)
{
    auto exchanged = randomModel();
    // Floating point addition gives the same result in either order, so two biases added to each
    // other first allow an exact comparison. Added to a running sum one after the other, they
    // could round differently once exchanged.
    std::swap (exchanged["state_dict"]["rec.bias_ih_l0"], exchanged["state_dict"]["rec.bias_hh_l0"]);

    RT_LSTM reference, network;
    reference.load_json (randomModel());
    network.load_json (exchanged);
    const auto input = testSignal (300);
    EXPECT_EQ (run (network, input, 0.3f), run (reference, input, 0.3f));
}

TEST (LstmLoader, TransposeRefusesRaggedOrEmptyMatrices)
{
    // Two rows of three become three rows of two. The ragged case below has rows of 3 and 2, for
    // which no full matrix exists.
    EXPECT_EQ (transpose ({ { 1, 2, 3 }, { 4, 5, 6 } }), (std::vector<std::vector<float>> { { 1, 4 }, { 2, 5 }, { 3, 6 } }));
    EXPECT_THROW (transpose ({}), std::invalid_argument);
    EXPECT_THROW (transpose ({ { 1, 2, 3 }, { 4, 5 } }), std::invalid_argument);
}

//==============================================================================
TEST_P (LstmOnEveryKernel, AWholeStateDelayRunsInterleavedCopiesOfTheNetwork)
{
    // With a state delay of 3, samples 0, 3, 6, ... form one ordinary run of
    // the network, samples 1, 4, 7, ... another, and so on. The kernels step
    // such samples in groups; every group size must give the same.
    for (const auto delay : { 2, 3, 4, 6 })
    {
        RT_LSTM delayed;
        delayed.load_json (randomModel (4));
        delayed.set_state_delay ((float) delay);

        // 901 leaves a remainder of 1 for each of the four delays, so the last group of steps is
        // always incomplete. With a delay of 3, phase 0 gets 301 samples and the other two 300.
        const auto input = testSignal (901, 8);
        const auto output = run (delayed, input, 0.5f);

        for (int phase = 0; phase < delay; ++phase)
        {
            RT_LSTM plain;
            plain.load_json (randomModel (4));
            std::vector<float> everyOne;
            for (size_t i = (size_t) phase; i < input.size(); i += (size_t) delay)
                everyOne.push_back (input[i]);

            // The condition is the initial 0.5 in both networks. A ramp would be spread over 901
            // samples in one and about 901 / delay in the other, and the outputs could not be
            // compared.
            const auto expected = run (plain, everyOne, 0.5f);
            // Puts step k back at its place in the full signal: with delay 3 and phase 1, step 2
            // is sample 7.
            for (size_t k = 0; k < expected.size(); ++k)
                ASSERT_FLOAT_EQ (output[(size_t) phase + k * (size_t) delay], expected[k]) << "delay " << delay << " phase " << phase << " step " << k;
        }
    }
}

TEST_P (LstmOnEveryKernel, ADelayedNetworkAgreesWithTheReferenceStepInBlocksOfAnySize)
{
    // Blocks that end inside a group of steps, ramps, and the delays the
    // network stage uses (whole and fractional, one to four steps a group).
    const int blockSizes[] = { 1, 7, 0, 64, 333, 2, 1000, 5, 3 };
    const float conditions[] = { 0.5f, 0.9f, 0.1f, 0.1f, 1.0f, 0.0f, 0.7f, 0.7f, 0.2f };

    for (const auto delay : { 1.5f, 2.0f, 2.1769f, 2.9025f, 3.0f, 4.3537f, 8.7075f })
    {
        RT_LSTM network;
        network.load_json (randomModel (12));
        network.set_state_delay (delay);

        // The preference is switched for the reference and set back at once. Otherwise the network
        // of the next delay would be made on the reference path too, and the test would compare
        // that path with itself.
        vaskgrun::lstm::setPreferredPath (KernelPath::reference);
        RT_LSTM reference;
        reference.load_json (randomModel (12));
        reference.set_state_delay (delay);
        vaskgrun::lstm::setPreferredPath (GetParam());
        ASSERT_EQ (network.kernel_path(), GetParam());

        auto input = testSignal (1415, 9);
        for (auto& sample : input)
            sample *= 3.0f;

        std::vector<float> fromKernel (input.size()), fromReference (input.size());
        size_t position = 0;

        for (size_t b = 0; b < std::size (blockSizes); ++b)
        {
            // Both get the same cuts and conditions; the nine sizes add up to 1415. What a block
            // leaves unfinished in a group has to be carried into the next one.
            network.process (input.data() + position, fromKernel.data() + position, conditions[b], blockSizes[b]);
            reference.process (input.data() + position, fromReference.data() + position, conditions[b], blockSizes[b]);
            position += (size_t) blockSizes[b];
        }

        ASSERT_EQ (position, input.size());

        for (size_t i = 0; i < input.size(); ++i)
            ASSERT_NEAR (fromKernel[i], fromReference[i], 1.0e-5f) << "delay " << delay << " sample " << i;
    }
}

TEST_P (LstmOnEveryKernel, TwoNetworksRunTogetherAsTheyDoApart)
{
    // Different input, different Sustain histories (so different ramps), and
    // blocks that end inside a group of steps: running two networks in one
    // pass over their shared weights must change nothing.
    const int blockSizes[] = { 5, 64, 0, 333, 1, 2, 600 };
    const float conditions[] = { 0.3f, 0.9f, 0.1f, 0.1f, 1.0f, 0.0f, 0.6f };

    for (const auto delay : { 1.0f, 1.5f, 2.0f, 2.1769f, 4.3537f })
    {
        RT_LSTM left, right, leftAlone, rightAlone;

        for (auto* network : { &left, &right, &leftAlone, &rightAlone })
        {
            network->load_json (randomModel (21));
            network->set_state_delay (delay);
        }

        ASSERT_TRUE (left.has_same_weights_as (right));
        // An empty block sets the right side to 0.8 while the left stays at 0.5. In the first
        // block of 5 samples the left then falls to 0.3 in steps of 0.04 and the right in steps of
        // 0.1, so one ramp shared by both would be noticed. The separate copy gets the same call
        // to stay comparable.
        right.process (nullptr, nullptr, 0.8f, 0);
        rightAlone.process (nullptr, nullptr, 0.8f, 0);

        const auto leftInput = testSignal (1005, 31);
        auto rightInput = testSignal (1005, 32);
        for (auto& sample : rightInput)
            sample *= 2.5f;

        std::vector<float> leftOutput (leftInput.size()), rightOutput (leftInput.size());
        std::vector<float> leftExpected (leftInput.size()), rightExpected (leftInput.size());
        size_t position = 0;

        for (size_t b = 0; b < std::size (blockSizes); ++b)
        {
            const auto n = blockSizes[b];
            // One call moves both networks on by n samples, so right must not be processed again
            // for this block.
            left.process_together (right, leftInput.data() + position, leftOutput.data() + position, rightInput.data() + position, rightOutput.data() + position, conditions[b], n);
            leftAlone.process (leftInput.data() + position, leftExpected.data() + position, conditions[b], n);
            rightAlone.process (rightInput.data() + position, rightExpected.data() + position, conditions[b], n);
            position += (size_t) n;
        }

        ASSERT_EQ (position, leftInput.size());

        for (size_t i = 0; i < leftInput.size(); ++i)
        {
            ASSERT_FLOAT_EQ (leftOutput[i], leftExpected[i]) << "delay " << delay << " sample " << i;
            ASSERT_FLOAT_EQ (rightOutput[i], rightExpected[i]) << "delay " << delay << " sample " << i;
        }

        // Equal outputs do not show what is stored for later samples, so the states are compared
        // as well.
        EXPECT_TRUE (left.has_same_state_as (leftAlone));
        EXPECT_TRUE (right.has_same_state_as (rightAlone));
    }
}

TEST_P (LstmOnEveryKernel, AFractionalStateDelayLiesBetweenItsNeighbours)
{
    // Loud input, a long run: interpolating between stored states must stay
    // stable and bounded for every delay up to the largest.
    for (const auto delay : { 1.04f, 1.5f, 1.95f, 2.5f, 4.3537f, 8.7075f, (float) RT_LSTM::maxStateDelay, 100.0f })
    {
        RT_LSTM network;
        network.load_json (randomModel (6));
        network.set_state_delay (delay);
        auto chirp = testSignal (6000, 2);
        // A sweep that speeds up from standstill to about 0.12 radians per sample at an amplitude
        // of 8, then 3000 samples of silence. The silent half shows whether the stored states keep
        // growing once nothing drives them.
        for (size_t i = 0; i < chirp.size(); ++i)
            chirp[i] = i < 3000 ? 8.0f * std::sin (0.00002f * (float) (i * i)) : 0.0f;

        const auto output = run (network, chirp, 1.0f);
        // The input itself contributes up to 8 to the output, so the limit of 20 leaves 12 for the
        // network.
        for (const auto sample : output)
            ASSERT_TRUE (std::isfinite (sample) && std::abs (sample) < 20.0f) << "delay " << delay;
    }
}
