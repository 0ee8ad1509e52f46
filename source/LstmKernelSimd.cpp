// The network's per-sample step written once over a small vector type, and
// compiled once per instruction set. On x86-64 the build compiles this file
// three times, with VASKGRUN_KERNEL_AVX512 (-mavx512f -mavx2 -mfma),
// VASKGRUN_KERNEL_AVX2 (-mavx2 -mfma) and neither (the baseline, SSE2); on
// AArch64 once, for NEON (Advanced SIMD, which every ARMv8-A core has). The
// architecture comes from the compiler's own macros, so each slice of a
// universal macOS build gets its own kernels; the AVX units compile to
// nothing outside x86-64.
//
// Everything here has internal linkage and calls nothing but compiler
// intrinsics, so no code compiled for one instruction set can be shared with
// (and run by) the path of another.

#include "LstmKernels.h"

#include <cstddef>

#if VASKGRUN_X86_KERNELS
    #include <immintrin.h>
#elif VASKGRUN_NEON_KERNEL
    #include <arm_neon.h>
#endif

#if VASKGRUN_X86_KERNELS && defined(VASKGRUN_KERNEL_AVX512)
    #define VASKGRUN_KERNEL_NAMESPACE avx512
#elif VASKGRUN_X86_KERNELS && defined(VASKGRUN_KERNEL_AVX2)
    #define VASKGRUN_KERNEL_NAMESPACE avx2
#elif VASKGRUN_X86_KERNELS
    #define VASKGRUN_KERNEL_NAMESPACE sse2
#elif VASKGRUN_NEON_KERNEL && ! defined(VASKGRUN_KERNEL_AVX512) && ! defined(VASKGRUN_KERNEL_AVX2)
    #define VASKGRUN_KERNEL_NAMESPACE neon
#endif

#ifdef VASKGRUN_KERNEL_NAMESPACE

    #if defined(_MSC_VER) && ! defined(__clang__)
        #define VASKGRUN_INLINE static __forceinline
    #else
        #define VASKGRUN_INLINE static inline __attribute__ ((always_inline))
    #endif

namespace vaskgrun::lstm::VASKGRUN_KERNEL_NAMESPACE
{
    namespace
    {
    #if defined(VASKGRUN_KERNEL_AVX512)
        using Vec = __m512;
        constexpr int lanes = 16;
        VASKGRUN_INLINE Vec load (const float* p) { return _mm512_loadu_ps (p); }
        VASKGRUN_INLINE void store (float* p, Vec v) { _mm512_storeu_ps (p, v); }
        VASKGRUN_INLINE Vec broadcast (float x) { return _mm512_set1_ps (x); }
        VASKGRUN_INLINE Vec add (Vec a, Vec b) { return _mm512_add_ps (a, b); }
        VASKGRUN_INLINE Vec sub (Vec a, Vec b) { return _mm512_sub_ps (a, b); }
        VASKGRUN_INLINE Vec mul (Vec a, Vec b) { return _mm512_mul_ps (a, b); }
        VASKGRUN_INLINE Vec mulAdd (Vec a, Vec b, Vec c) { return _mm512_fmadd_ps (a, b, c); }
        VASKGRUN_INLINE Vec div (Vec a, Vec b) { return _mm512_div_ps (a, b); }
        VASKGRUN_INLINE Vec min (Vec a, Vec b) { return _mm512_min_ps (a, b); }
        VASKGRUN_INLINE Vec max (Vec a, Vec b) { return _mm512_max_ps (a, b); }
        VASKGRUN_INLINE float sum (Vec v) { return _mm512_reduce_add_ps (v); }
    #elif defined(VASKGRUN_KERNEL_AVX2)
        using Vec = __m256;
        constexpr int lanes = 8;
        VASKGRUN_INLINE Vec load (const float* p) { return _mm256_loadu_ps (p); }
        VASKGRUN_INLINE void store (float* p, Vec v) { _mm256_storeu_ps (p, v); }
        VASKGRUN_INLINE Vec broadcast (float x) { return _mm256_set1_ps (x); }
        VASKGRUN_INLINE Vec add (Vec a, Vec b) { return _mm256_add_ps (a, b); }
        VASKGRUN_INLINE Vec sub (Vec a, Vec b) { return _mm256_sub_ps (a, b); }
        VASKGRUN_INLINE Vec mul (Vec a, Vec b) { return _mm256_mul_ps (a, b); }
        VASKGRUN_INLINE Vec mulAdd (Vec a, Vec b, Vec c) { return _mm256_fmadd_ps (a, b, c); }
        VASKGRUN_INLINE Vec div (Vec a, Vec b) { return _mm256_div_ps (a, b); }
        VASKGRUN_INLINE Vec min (Vec a, Vec b) { return _mm256_min_ps (a, b); }
        VASKGRUN_INLINE Vec max (Vec a, Vec b) { return _mm256_max_ps (a, b); }

        VASKGRUN_INLINE float sum (Vec v)
        {
            auto x = _mm_add_ps (_mm256_castps256_ps128 (v), _mm256_extractf128_ps (v, 1));
            x = _mm_add_ps (x, _mm_movehl_ps (x, x));
            x = _mm_add_ss (x, _mm_shuffle_ps (x, x, 1));
            return _mm_cvtss_f32 (x);
        }
    #elif VASKGRUN_NEON_KERNEL
        using Vec = float32x4_t;
        constexpr int lanes = 4;
        VASKGRUN_INLINE Vec load (const float* p) { return vld1q_f32 (p); }
        VASKGRUN_INLINE void store (float* p, Vec v) { vst1q_f32 (p, v); }
        VASKGRUN_INLINE Vec broadcast (float x) { return vdupq_n_f32 (x); }
        VASKGRUN_INLINE Vec add (Vec a, Vec b) { return vaddq_f32 (a, b); }
        VASKGRUN_INLINE Vec sub (Vec a, Vec b) { return vsubq_f32 (a, b); }
        VASKGRUN_INLINE Vec mul (Vec a, Vec b) { return vmulq_f32 (a, b); }
        // The accumulator comes first in NEON's multiply-add.
        VASKGRUN_INLINE Vec mulAdd (Vec a, Vec b, Vec c) { return vfmaq_f32 (c, a, b); }
        VASKGRUN_INLINE Vec div (Vec a, Vec b) { return vdivq_f32 (a, b); }
        // FMIN and FMAX return a NaN if either operand is one.
        VASKGRUN_INLINE Vec min (Vec a, Vec b) { return vminq_f32 (a, b); }
        VASKGRUN_INLINE Vec max (Vec a, Vec b) { return vmaxq_f32 (a, b); }
        VASKGRUN_INLINE float sum (Vec v) { return vaddvq_f32 (v); }
    #else
        using Vec = __m128;
        constexpr int lanes = 4;
        VASKGRUN_INLINE Vec load (const float* p) { return _mm_loadu_ps (p); }
        VASKGRUN_INLINE void store (float* p, Vec v) { _mm_storeu_ps (p, v); }
        VASKGRUN_INLINE Vec broadcast (float x) { return _mm_set1_ps (x); }
        VASKGRUN_INLINE Vec add (Vec a, Vec b) { return _mm_add_ps (a, b); }
        VASKGRUN_INLINE Vec sub (Vec a, Vec b) { return _mm_sub_ps (a, b); }
        VASKGRUN_INLINE Vec mul (Vec a, Vec b) { return _mm_mul_ps (a, b); }
        VASKGRUN_INLINE Vec mulAdd (Vec a, Vec b, Vec c) { return _mm_add_ps (_mm_mul_ps (a, b), c); }
        VASKGRUN_INLINE Vec div (Vec a, Vec b) { return _mm_div_ps (a, b); }
        VASKGRUN_INLINE Vec min (Vec a, Vec b) { return _mm_min_ps (a, b); }
        VASKGRUN_INLINE Vec max (Vec a, Vec b) { return _mm_max_ps (a, b); }

        VASKGRUN_INLINE float sum (Vec v)
        {
            auto x = _mm_add_ps (v, _mm_movehl_ps (v, v));
            x = _mm_add_ss (x, _mm_shuffle_ps (x, x, 1));
            return _mm_cvtss_f32 (x);
        }
    #endif

        /* Holds a loaded weight vector in a register from here on. With
           AVX-512 and two columns or fewer (a single stream: a mono track, or
           a stereo one with the same signal on both sides), GCC would rather
           read each weight from memory again for every column's multiply-add
           than hold it, and the loads, not the multiply-adds, then set the
           pace: 10 % slower. The other paths hold them by themselves.
        */
        VASKGRUN_INLINE void keepInRegister ([[maybe_unused]] Vec& value)
        {
    #if defined(VASKGRUN_KERNEL_AVX512) && (defined(__GNUC__) || defined(__clang__))
            __asm__(""
                    : "+v"(value));
    #endif
        }

        constexpr int vectorsPerGate = hiddenSize / lanes;
        constexpr int gateVectors = numGateRows / lanes;

        /* A rational tanh: an odd 7/6 ratio x P(x^2) / Q(x^2) fitted for the
           least greatest relative error over [-7, 7] (1.1e-6; in float, within
           1.4e-6 of the exact value everywhere, holding 1 - 1.7e-6 beyond
           +-7), by tools/training/fit_tanh.py, which prints the coefficients
           below. Fitted for relative error so that it keeps tanh's slope at 0
           and small gate sums carry no bias from step to step. Through the
           recurrence the network stays within 3e-6 of the training code's
           output (tolerance 1e-5); the 9/6 ratio before it, 5 times as
           accurate, cost SSE2 4 % more a step.

           Both polynomials are divided by P's leading coefficient, so P is
           monic and its first Horner step is an add alone: the step is bound
           by how many operations the floating-point units take, most of all
           on SSE2 (measured there: 5 % of a step). min and max return
           their second operand for a NaN, so the argument goes second and a
           NaN stays a NaN. A true divide: on current CPUs it runs beside the
           other operations, where a reciprocal estimate and its Newton step
           would take three more.
        */
        namespace ratio
        {
            constexpr double p[] = { 1.0, 0.123295664, 0.00229921646, 4.02111701e-06 };
            constexpr double q[] = { 1.0, 0.456623695, 0.021181739, 0.000144608479 };
            constexpr float numerator (int power) { return (float) (p[power] / p[3]); }
            constexpr float denominator (int power) { return (float) (q[power] / p[3]); }
        } // namespace ratio

        VASKGRUN_INLINE void tanhRatio (Vec x, Vec& numerator, Vec& denominator)
        {
            x = max (broadcast (-7.0f), min (broadcast (7.0f), x));
            const auto x2 = mul (x, x);

            auto p = add (x2, broadcast (ratio::numerator (2)));
            p = mulAdd (x2, p, broadcast (ratio::numerator (1)));
            p = mulAdd (x2, p, broadcast (ratio::numerator (0)));
            numerator = mul (x, p);

            auto q = mulAdd (x2, broadcast (ratio::denominator (3)), broadcast (ratio::denominator (2)));
            q = mulAdd (x2, q, broadcast (ratio::denominator (1)));
            denominator = mulAdd (x2, q, broadcast (ratio::denominator (0)));
        }

        VASKGRUN_INLINE Vec tanh (Vec x)
        {
            Vec numerator, denominator;
            tanhRatio (x, numerator, denominator);
            return div (numerator, denominator);
        }

        // sigmoid(z) = (1 + tanh(z / 2)) / 2 = (x P + Q) / (2 Q) for x = z / 2
        // (the halving is in the weights): two adds beside each other ahead of
        // the divide, where the other form has a multiply and an add after it.
        VASKGRUN_INLINE Vec sigmoidOfHalved (Vec halved)
        {
            Vec numerator, denominator;
            tanhRatio (halved, numerator, denominator);
            return div (add (numerator, denominator), add (denominator, denominator));
        }

        /* The gates' activations, the new cell and hidden states, and the
           linear layer's output (before the skip connection), for `columns`
           states at once. Each stage runs over every vector of every column
           before the next begins: the rational tanh is a long chain of
           dependent operations, and only many independent chains side by
           side keep the arithmetic units busy. The per-element arithmetic is
           the same whatever `columns` is, so grouped and single steps agree
           to the bit.
        */
        template <int columns>
        VASKGRUN_INLINE void activate (const PackedWeights& weights,
                                       float (*gates)[numGateRows],
                                       float* const* hiddenStates,
                                       float* const* cellStates,
                                       float* linearOutputs)
        {
            constexpr int sigmoidVectors = 3 * vectorsPerGate;

            for (int j = 0; j < columns; ++j)
            {
                for (int v = 0; v < sigmoidVectors; ++v)
                    store (gates[j] + v * lanes, sigmoidOfHalved (load (gates[j] + v * lanes)));

                for (int v = sigmoidVectors; v < gateVectors; ++v)
                    store (gates[j] + v * lanes, tanh (load (gates[j] + v * lanes)));
            }

            for (int j = 0; j < columns; ++j)
            {
                for (int v = 0; v < vectorsPerGate; ++v)
                {
                    const auto offset = v * lanes;
                    const auto forget = load (gates[j] + offset);
                    const auto input = load (gates[j] + hiddenSize + offset);
                    const auto candidate = load (gates[j] + 3 * hiddenSize + offset);
                    store (cellStates[j] + offset, mulAdd (forget, load (cellStates[j] + offset), mul (input, candidate)));
                }
            }

            for (int j = 0; j < columns; ++j)
                for (int v = 0; v < vectorsPerGate; ++v)
                    store (hiddenStates[j] + v * lanes, mul (load (gates[j] + 2 * hiddenSize + v * lanes), tanh (load (cellStates[j] + v * lanes))));

            for (int j = 0; j < columns; ++j)
            {
                auto output = broadcast (0.0f);

                for (int v = 0; v < vectorsPerGate; ++v)
                    output = mulAdd (load (weights.outputWeights + v * lanes), load (hiddenStates[j] + v * lanes), output);

                linearOutputs[j] = sum (output) + weights.outputBias;
            }
        }

        // Vector registers a pass of a group's gate product may fill: its
        // accumulators, the row block's weights and one broadcast state value
        // (and, without fused multiply-adds, the product before it is added).
    #if defined(VASKGRUN_KERNEL_AVX512) || VASKGRUN_NEON_KERNEL
        constexpr int vectorRegisters = 32;
    #elif defined(VASKGRUN_KERNEL_AVX2)
        constexpr int vectorRegisters = 16;
    #else
        constexpr int vectorRegisters = 15;
    #endif

        /* The hidden state values the passes multiply the weights by, each
           spread over a whole vector. With AVX (and NEON's LD1R) a broadcast
           from memory is a single load, so the values are read where they
           are; SSE2 needs a load and a shuffle per broadcast, which every pass
           would repeat, so there they are spread once per step.
        */
    #if defined(VASKGRUN_KERNEL_AVX512) || defined(VASKGRUN_KERNEL_AVX2) || VASKGRUN_NEON_KERNEL
        template <int columns>
        struct StateValues
        {
            explicit StateValues (float* const* statesToRead)
                : states (statesToRead) {}
            Vec get (int column, int unit) const { return broadcast (states[column][unit]); }

            float* const* states;
        };
    #else
        template <int columns>
        struct StateValues
        {
            // Four values at a time: one load, and a shuffle into a new
            // register for each (pshufd, which unlike shufps needs no copy).
            explicit StateValues (float* const* states)
            {
                for (int j = 0; j < columns; ++j)
                {
                    for (int unit = 0; unit < hiddenSize; unit += 4)
                    {
                        const auto four = _mm_castps_si128 (load (states[j] + unit));
                        spread[j][unit] = _mm_castsi128_ps (_mm_shuffle_epi32 (four, 0x00));
                        spread[j][unit + 1] = _mm_castsi128_ps (_mm_shuffle_epi32 (four, 0x55));
                        spread[j][unit + 2] = _mm_castsi128_ps (_mm_shuffle_epi32 (four, 0xaa));
                        spread[j][unit + 3] = _mm_castsi128_ps (_mm_shuffle_epi32 (four, 0xff));
                    }
                }
            }

            Vec get (int column, int unit) const { return spread[column][unit]; }

            Vec spread[(size_t) columns][(size_t) hiddenSize];
        };
    #endif

        // How many passes over the hidden state a group of `columns` takes:
        // each pass covers as many row vectors as the registers hold, and the
        // more accumulators a pass keeps, the better the multiply-add latency
        // is hidden and the fewer times each state value is broadcast.
        constexpr int passesForGroup (int columns)
        {
            const auto rowsPerPass = (vectorRegisters - 1) / (columns + 1);
            return (gateVectors + rowsPerPass - 1) / rowsPerPass;
        }

        // One pass: the row vectors [firstVector, firstVector + rowVectors) of
        // every column's gate sums.
        template <int columns, int rowVectors>
        VASKGRUN_INLINE void gatePass (const PackedWeights& weights,
                                       const StateValues<columns>& stateValues,
                                       const float* samples,
                                       const float* const* biases,
                                       float (*gates)[numGateRows],
                                       int firstVector)
        {
            const auto firstRow = firstVector * lanes;
            Vec accumulators[(size_t) columns][(size_t) rowVectors];

            for (int j = 0; j < columns; ++j)
            {
                const auto sampleValue = broadcast (samples[j]);

                for (int v = 0; v < rowVectors; ++v)
                {
                    const auto row = firstRow + v * lanes;
                    accumulators[j][v] = mulAdd (load (weights.gateColumns[0] + row), sampleValue, load (biases[j] + row));
                }
            }

            for (int unit = 0; unit < hiddenSize; ++unit)
            {
                const auto* column = weights.gateColumns[2 + unit] + firstRow;
                Vec columnWeights[(size_t) rowVectors];

                for (int v = 0; v < rowVectors; ++v)
                {
                    columnWeights[v] = load (column + v * lanes);

                    if constexpr (columns <= 2)
                        keepInRegister (columnWeights[v]);
                }

                for (int j = 0; j < columns; ++j)
                {
                    const auto hiddenValue = stateValues.get (j, unit);

                    for (int v = 0; v < rowVectors; ++v)
                        accumulators[j][v] = mulAdd (columnWeights[v], hiddenValue, accumulators[j][v]);
                }
            }

            for (int j = 0; j < columns; ++j)
                for (int v = 0; v < rowVectors; ++v)
                    store (gates[j] + firstRow + v * lanes, accumulators[j][v]);
        }

        // Every pass of a group, the row vectors shared out as evenly as they
        // go (16 in 6 passes: 3, 3, 3, 3, 2, 2). A loop, not an unrolled
        // sequence: one copy of a pass's code serves all of them, which keeps
        // the SSE2 kernel at a quarter of the size, at the same speed.
        template <int columns>
        VASKGRUN_INLINE void gatePasses (const PackedWeights& weights,
                                         const StateValues<columns>& stateValues,
                                         const float* samples,
                                         const float* const* biases,
                                         float (*gates)[numGateRows])
        {
            constexpr int numPasses = passesForGroup (columns);
            constexpr int fewest = gateVectors / numPasses;
            constexpr int widerPasses = gateVectors % numPasses;
            int firstVector = 0;

            for (int pass = 0; pass < widerPasses; ++pass, firstVector += fewest + 1)
                gatePass<columns, fewest + 1> (weights, stateValues, samples, biases, gates, firstVector);

            for (int pass = widerPasses; pass < numPasses; ++pass, firstVector += fewest)
                gatePass<columns, fewest> (weights, stateValues, samples, biases, gates, firstVector);
        }

        /* Steps `columns` independent states at once: one pass over the
           weights serves every column, so each weight is loaded once per group
           instead of once per step, and the columns' multiply-add chains run
           side by side instead of waiting on each other. Each column's sums
           are formed in the same order whatever the group, so grouped and
           single steps agree to the bit.
        */
        template <int columns>
        VASKGRUN_INLINE void stepGroup (const PackedWeights& weights,
                                        float* const* hiddenStates,
                                        float* const* cellStates,
                                        const float* samples,
                                        const float* const* biases,
                                        float* linearOutputs)
        {
            alignas (64) float gates[(size_t) columns][numGateRows];
            const StateValues<columns> stateValues (hiddenStates);
            gatePasses<columns> (weights, stateValues, samples, biases, gates);
            activate<columns> (weights, gates, hiddenStates, cellStates, linearOutputs);
        }

        // The conditioning value of a block's sample.
        VASKGRUN_INLINE float conditionAt (const Conditioning& conditioning, int sample)
        {
            return conditioning.ramping ? (float) (sample + 1) * conditioning.step + conditioning.start
                                        : conditioning.value;
        }

        /* The part of the gate sums that is the same for every step with the
           same conditioning value: the bias plus the conditioning value times
           its column. Formed once a block while the value holds, and once a
           step while it ramps; either way by the same arithmetic, so a held
           and a ramping value that meet give the same sums.
        */
        class ConditionedBias
        {
        public:
            void startBlock (const PackedWeights& weightsToUse, const Conditioning& blockConditioning)
            {
                weights = &weightsToUse;
                conditioning = &blockConditioning;

                if (! conditioning->ramping)
                    fill (conditioning->value);
            }

            // The bias for the block's sample `sample`; valid until the next call.
            const float* at (int sample)
            {
                if (conditioning->ramping)
                    fill (conditionAt (*conditioning, sample));

                return bias;
            }

        private:
            void fill (float condition)
            {
                const auto value = broadcast (condition);

                for (int row = 0; row < numGateRows; row += lanes)
                    store (bias + row, mulAdd (load (weights->gateColumns[1] + row), value, load (weights->gateBias + row)));
            }

            const PackedWeights* weights = nullptr;
            const Conditioning* conditioning = nullptr;
            alignas (64) float bias[numGateRows];
        };
    } // namespace

    float process (const PackedWeights& weights,
                   float* hidden,
                   float* cell,
                   const float* input,
                   float* output,
                   int numSamples,
                   Conditioning conditioning) noexcept
    {
        float linearOutput = 0.0f;
        ConditionedBias conditionedBias;
        conditionedBias.startBlock (weights, conditioning);

        for (int k = 0; k < numSamples; ++k)
        {
            const auto* bias = conditionedBias.at (k);
            stepGroup<1> (weights, &hidden, &cell, input + k, &bias, &linearOutput);

            // input[k] is read again before output[k] is written, so in-place works.
            output[k] = linearOutput + input[k];
        }

        return linearOutput;
    }

    namespace
    {
        // Starts the next step of a stream from its delayed state: writes the
        // interpolation of the two stored states around `delay` steps back
        // into the slot `ahead` steps past the write position, and returns it.
        // That slot has been read already by every earlier step, and no later
        // one of the same group reads it.
        VASKGRUN_INLINE float* startFromDelayedState (StateHistory& history, int ahead)
        {
            constexpr int mask = stateHistorySize - 1;
            constexpr int stateSize = 2 * hiddenSize;
            const auto fraction = broadcast (history.delayFraction);
            const auto slot = history.writeIndex + ahead;
            const auto* newer = history.states[(slot - history.delayWhole) & mask];
            const auto* older = history.states[(slot - history.delayWhole - 1) & mask];
            auto* state = history.states[slot & mask];

            // newer + fraction (older - newer): one multiply fewer than
            // weighing both states.
            for (int i = 0; i < stateSize; i += lanes)
            {
                const auto newerState = load (newer + i);
                store (state + i, mulAdd (sub (load (older + i), newerState), fraction, newerState));
            }

            return state;
        }

        /* Steps `groupSize` samples of each of `numStreams` networks at a
           time. With a state delay of at least `groupSize` whole steps, the
           samples of a group read only states from before the group, so they
           are independent of each other, and so are the streams.
        */
        template <int groupSize, int numStreams>
        VASKGRUN_INLINE void processInGroups (const PackedWeights& weights, DelayedStream* streams, int numSamples)
        {
            constexpr int mask = stateHistorySize - 1;
            constexpr int columns = groupSize * numStreams;
            float* states[(size_t) columns];
            float* cellStates[(size_t) columns];
            float samples[(size_t) columns], linearOutputs[(size_t) columns];
            const float* biases[(size_t) columns];
            ConditionedBias conditionedBiases[(size_t) columns];
            int k = 0;

            for (int column = 0; column < columns; ++column)
                conditionedBiases[column].startBlock (weights, streams[column / groupSize].conditioning);

            for (; k + groupSize <= numSamples; k += groupSize)
            {
                for (int s = 0; s < numStreams; ++s)
                {
                    for (int g = 0; g < groupSize; ++g)
                    {
                        const auto column = s * groupSize + g;
                        states[column] = startFromDelayedState (*streams[s].history, g);
                        cellStates[column] = states[column] + hiddenSize;
                        samples[column] = streams[s].input[k + g];
                        biases[column] = conditionedBiases[column].at (k + g);
                    }
                }

                stepGroup<columns> (weights, states, cellStates, samples, biases, linearOutputs);

                for (int s = 0; s < numStreams; ++s)
                {
                    for (int g = 0; g < groupSize; ++g)
                        streams[s].output[k + g] = linearOutputs[s * groupSize + g] + streams[s].input[k + g];

                    streams[s].linearOutput = linearOutputs[s * groupSize + groupSize - 1];
                    auto& history = *streams[s].history;
                    history.writeIndex = (history.writeIndex + groupSize) & mask;
                }
            }

            // What is left of the block, a step of each stream at a time.
            for (; k < numSamples; ++k)
            {
                for (int s = 0; s < numStreams; ++s)
                {
                    states[s] = startFromDelayedState (*streams[s].history, 0);
                    cellStates[s] = states[s] + hiddenSize;
                    samples[s] = streams[s].input[k];
                    biases[s] = conditionedBiases[s * groupSize].at (k);
                }

                stepGroup<numStreams> (weights, states, cellStates, samples, biases, linearOutputs);

                for (int s = 0; s < numStreams; ++s)
                {
                    streams[s].output[k] = linearOutputs[s] + streams[s].input[k];
                    streams[s].linearOutput = linearOutputs[s];
                    auto& history = *streams[s].history;
                    history.writeIndex = (history.writeIndex + 1) & mask;
                }
            }
        }
    } // namespace

    void processDelayed (const PackedWeights& weights, DelayedStream* streams, int numStreams, int numSamples) noexcept
    {
        // Up to four columns a group: beyond that the accumulators no longer
        // fit the registers in passes long enough to pay.
        const auto delayWhole = streams[0].history->delayWhole;

        if (numStreams == 2)
        {
            if (delayWhole >= 2)
                processInGroups<2, 2> (weights, streams, numSamples);
            else
                processInGroups<1, 2> (weights, streams, numSamples);

            return;
        }

        switch (delayWhole)
        {
            case 1:
                processInGroups<1, 1> (weights, streams, numSamples);
                break;
            case 2:
                processInGroups<2, 1> (weights, streams, numSamples);
                break;
            case 3:
                processInGroups<3, 1> (weights, streams, numSamples);
                break;
            default:
                processInGroups<4, 1> (weights, streams, numSamples);
                break;
        }
    }
} // namespace vaskgrun::lstm::VASKGRUN_KERNEL_NAMESPACE

#endif
