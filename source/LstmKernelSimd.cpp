// The network's per-sample step written once over a small vector type, and
// compiled once per instruction set: the build compiles this file three
// times, with VASKGRUN_KERNEL_AVX512 (-mavx512f -mavx2 -mfma),
// VASKGRUN_KERNEL_AVX2 (-mavx2 -mfma) and neither (the x86-64 baseline, SSE2).
//
// Everything here has internal linkage and calls nothing but compiler
// intrinsics, so no code compiled for one instruction set can be shared with
// (and run by) the path of another.

#include "LstmKernels.h"

#include <immintrin.h>

#if defined(VASKGRUN_KERNEL_AVX512)
    #define VASKGRUN_KERNEL_NAMESPACE avx512
#elif defined(VASKGRUN_KERNEL_AVX2)
    #define VASKGRUN_KERNEL_NAMESPACE avx2
#else
    #define VASKGRUN_KERNEL_NAMESPACE sse2
#endif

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
        VASKGRUN_INLINE Vec mul (Vec a, Vec b) { return _mm512_mul_ps (a, b); }
        VASKGRUN_INLINE Vec mulAdd (Vec a, Vec b, Vec c) { return _mm512_fmadd_ps (a, b, c); }
        VASKGRUN_INLINE Vec div (Vec a, Vec b)
        {
            // A 14-bit reciprocal estimate and one Newton step: within an ulp
            // or two, and far cheaper than the divide.
            const auto r = _mm512_rcp14_ps (b);
            return _mm512_mul_ps (a, _mm512_mul_ps (r, _mm512_fnmadd_ps (b, r, _mm512_set1_ps (2.0f))));
        }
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
        VASKGRUN_INLINE Vec mul (Vec a, Vec b) { return _mm256_mul_ps (a, b); }
        VASKGRUN_INLINE Vec mulAdd (Vec a, Vec b, Vec c) { return _mm256_fmadd_ps (a, b, c); }
        VASKGRUN_INLINE Vec div (Vec a, Vec b)
        {
            const auto r = _mm256_rcp_ps (b);
            return _mm256_mul_ps (a, _mm256_mul_ps (r, _mm256_fnmadd_ps (b, r, _mm256_set1_ps (2.0f))));
        }
        VASKGRUN_INLINE Vec min (Vec a, Vec b) { return _mm256_min_ps (a, b); }
        VASKGRUN_INLINE Vec max (Vec a, Vec b) { return _mm256_max_ps (a, b); }

        VASKGRUN_INLINE float sum (Vec v)
        {
            auto x = _mm_add_ps (_mm256_castps256_ps128 (v), _mm256_extractf128_ps (v, 1));
            x = _mm_add_ps (x, _mm_movehl_ps (x, x));
            x = _mm_add_ss (x, _mm_shuffle_ps (x, x, 1));
            return _mm_cvtss_f32 (x);
        }
#else
        using Vec = __m128;
        constexpr int lanes = 4;
        VASKGRUN_INLINE Vec load (const float* p) { return _mm_loadu_ps (p); }
        VASKGRUN_INLINE void store (float* p, Vec v) { _mm_storeu_ps (p, v); }
        VASKGRUN_INLINE Vec broadcast (float x) { return _mm_set1_ps (x); }
        VASKGRUN_INLINE Vec add (Vec a, Vec b) { return _mm_add_ps (a, b); }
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

        constexpr int vectorsPerGate = hiddenSize / lanes;
        constexpr int gateVectors = numGateRows / lanes;

        // The gate product keeps accumulatorsPerPass x chains vectors in
        // registers: enough independent multiply-add chains to hide their
        // latency, few enough that none spill (16 registers below AVX-512,
        // 32 with it, where each row block also gets a second chain).
#if defined(VASKGRUN_KERNEL_AVX512)
        constexpr int accumulatorsPerPass = 8;
        constexpr int chains = 2;
#else
        constexpr int accumulatorsPerPass = 8;
        constexpr int chains = 1;
#endif
        constexpr int numPasses = gateVectors / accumulatorsPerPass;
        static_assert (gateVectors % accumulatorsPerPass == 0 && hiddenSize % chains == 0);

        /* A rational tanh, within 4e-7 of the exact one: the same odd 13/6
           polynomial ratio as Eigen's fast tanh. The argument is clamped where
           the ratio reaches 1 (a little further with fused multiply-adds,
           whose rounding differs). min and max return their second operand for
           a NaN, so the argument goes second and a NaN stays a NaN.
        */
        VASKGRUN_INLINE Vec tanh (Vec x)
        {
#if defined(VASKGRUN_KERNEL_AVX512) || defined(VASKGRUN_KERNEL_AVX2)
            constexpr float clamp = 7.99881172180175781f;
#else
            constexpr float clamp = 7.90531110763549805f;
#endif
            x = max (broadcast (-clamp), min (broadcast (clamp), x));
            const auto x2 = mul (x, x);

            auto p = mulAdd (x2, broadcast (-2.76076847742355e-16f), broadcast (2.00018790482477e-13f));
            p = mulAdd (x2, p, broadcast (-8.60467152213735e-11f));
            p = mulAdd (x2, p, broadcast (5.12229709037114e-08f));
            p = mulAdd (x2, p, broadcast (1.48572235717979e-05f));
            p = mulAdd (x2, p, broadcast (6.37261928875436e-04f));
            p = mulAdd (x2, p, broadcast (4.89352455891786e-03f));
            p = mul (x, p);

            auto q = mulAdd (x2, broadcast (1.19825839466702e-06f), broadcast (1.18534705686654e-04f));
            q = mulAdd (x2, q, broadcast (2.26843463243900e-03f));
            q = mulAdd (x2, q, broadcast (4.89352518554385e-03f));

            return div (p, q);
        }

        // sigmoid(z) = 0.5 + 0.5 tanh(z / 2); the halving is in the weights.
        VASKGRUN_INLINE Vec sigmoidOfHalved (Vec halved)
        {
            const auto half = broadcast (0.5f);
            return mulAdd (half, tanh (halved), half);
        }

        VASKGRUN_INLINE float step (const PackedWeights& weights, float* hiddenState, float* cellState, float sample, float condition)
        {
            alignas (64) float gates[numGateRows];

            for (int pass = 0; pass < numPasses; ++pass)
            {
                const auto firstRow = pass * accumulatorsPerPass * lanes;
                Vec accumulators[chains][accumulatorsPerPass];

                const auto sampleValue = broadcast (sample);
                const auto conditionValue = broadcast (condition);

                for (int v = 0; v < accumulatorsPerPass; ++v)
                {
                    const auto row = firstRow + v * lanes;
                    accumulators[0][v] = mulAdd (load (weights.gateColumns[0] + row), sampleValue, load (weights.gateBias + row));

                    if constexpr (chains > 1)
                        accumulators[1][v] = mul (load (weights.gateColumns[1] + row), conditionValue);
                    else
                        accumulators[0][v] = mulAdd (load (weights.gateColumns[1] + row), conditionValue, accumulators[0][v]);

                    for (int c = 2; c < chains; ++c)
                        accumulators[c][v] = broadcast (0.0f);
                }

                for (int unit = 0; unit < hiddenSize; unit += chains)
                {
                    for (int c = 0; c < chains; ++c)
                    {
                        const auto hiddenValue = broadcast (hiddenState[unit + c]);
                        const auto* column = weights.gateColumns[2 + unit + c] + firstRow;

                        for (int v = 0; v < accumulatorsPerPass; ++v)
                            accumulators[c][v] = mulAdd (load (column + v * lanes), hiddenValue, accumulators[c][v]);
                    }
                }

                for (int v = 0; v < accumulatorsPerPass; ++v)
                {
                    auto total = accumulators[0][v];

                    for (int c = 1; c < chains; ++c)
                        total = add (total, accumulators[c][v]);

                    store (gates + firstRow + v * lanes, total);
                }
            }

            auto output = broadcast (0.0f);

            for (int v = 0; v < vectorsPerGate; ++v)
            {
                const auto offset = v * lanes;
                const auto forget = sigmoidOfHalved (load (gates + offset));
                const auto input = sigmoidOfHalved (load (gates + hiddenSize + offset));
                const auto outputGate = sigmoidOfHalved (load (gates + 2 * hiddenSize + offset));
                const auto candidate = tanh (load (gates + 3 * hiddenSize + offset));

                const auto cell = mulAdd (forget, load (cellState + offset), mul (input, candidate));
                const auto hidden = mul (outputGate, tanh (cell));

                store (cellState + offset, cell);
                store (hiddenState + offset, hidden);
                output = mulAdd (load (weights.outputWeights + offset), hidden, output);
            }

            return sum (output) + weights.outputBias;
        }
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

        for (int k = 0; k < numSamples; ++k)
        {
            const auto condition = conditioning.ramping ? (float) (k + 1) * conditioning.step + conditioning.start
                                                        : conditioning.value;
            linearOutput = step (weights, hidden, cell, input[k], condition);

            // input[k] is read again before output[k] is written, so in-place works.
            output[k] = linearOutput + input[k];
        }

        return linearOutput;
    }

    float processDelayed (const PackedWeights& weights,
                          StateHistory& history,
                          const float* input,
                          float* output,
                          int numSamples,
                          Conditioning conditioning) noexcept
    {
        constexpr int mask = stateHistorySize - 1;
        constexpr int stateSize = 2 * hiddenSize;
        const auto olderWeight = broadcast (history.delayFraction);
        const auto newerWeight = broadcast (1.0f - history.delayFraction);
        float linearOutput = 0.0f;

        for (int k = 0; k < numSamples; ++k)
        {
            const auto* newer = history.states[(history.writeIndex - history.delayWhole) & mask];
            const auto* older = history.states[(history.writeIndex - history.delayWhole - 1) & mask];

            // The slot written is the oldest, never one of the two read, so
            // the step can start from the interpolated state in place.
            auto* state = history.states[history.writeIndex];

            for (int i = 0; i < stateSize; i += lanes)
                store (state + i, mulAdd (load (older + i), olderWeight, mul (load (newer + i), newerWeight)));

            const auto condition = conditioning.ramping ? (float) (k + 1) * conditioning.step + conditioning.start
                                                        : conditioning.value;
            linearOutput = step (weights, state, state + hiddenSize, input[k], condition);
            output[k] = linearOutput + input[k];
            history.writeIndex = (history.writeIndex + 1) & mask;
        }

        return linearOutput;
    }
} // namespace vaskgrun::lstm::VASKGRUN_KERNEL_NAMESPACE
