#pragma once

// The network's per-sample work, compiled once per instruction set and chosen
// at run time from what the CPU has. RT_LSTM owns the weights and the state;
// the kernels only run blocks over them.
//
// This header is also included by the per-instruction-set kernel units, which
// are compiled with AVX flags. It must therefore define no inline functions
// (and nothing with a non-trivial constructor): the linker would merge those
// across units and a baseline caller could end up in AVX code.

// The kernels this architecture has, from the compiler's own macros: a
// universal macOS build compiles every file once for each architecture.
#if defined(__x86_64__) || defined(_M_X64)
    #define VASKGRUN_X86_KERNELS 1
    #define VASKGRUN_NEON_KERNEL 0
#elif defined(__aarch64__) || defined(_M_ARM64)
    #define VASKGRUN_X86_KERNELS 0
    #define VASKGRUN_NEON_KERNEL 1
#else
    #define VASKGRUN_X86_KERNELS 0
    #define VASKGRUN_NEON_KERNEL 0
#endif

namespace vaskgrun::lstm
{
    constexpr int hiddenSize = 32;
    constexpr int numGateRows = 4 * hiddenSize;
    constexpr int numSigmoidRows = 3 * hiddenSize;

    // Columns of the gate matrix: the audio sample, the conditioning value
    // and the 32 hidden units of the previous sample.
    constexpr int numGateColumns = 2 + hiddenSize;

    /** The weights laid out for the kernels, filled by packWeights.

        Gate rows are in the engine's order (forget, input, output, candidate).
        Every column's 128 rows are contiguous, so one column times one input
        value is a run of vector multiply-adds. The three sigmoid gates' rows
        are halved, because the kernels compute sigmoid(z) as
        0.5 + 0.5 tanh(z / 2) and so need only one activation function.
    */
    struct PackedWeights
    {
        alignas (64) float gateColumns[numGateColumns][numGateRows];
        alignas (64) float gateBias[numGateRows];
        alignas (64) float outputWeights[hiddenSize];
        float outputBias;
    };

    /** The conditioning values of one block: `value` throughout, or when
        `ramping`, sample k uses (k + 1) * step + start.
    */
    struct Conditioning
    {
        float value;
        float start;
        float step;
        bool ramping;
    };

    /** Runs the network over numSamples samples, carrying the recurrent state
        (32 hidden and 32 cell values) from sample to sample, and returns the
        last output of the linear layer (before the input sample was added).
        output may be the same buffer as input.
    */
    using ProcessFunction = float (*) (const PackedWeights& weights,
                                       float* hidden,
                                       float* cell,
                                       const float* input,
                                       float* output,
                                       int numSamples,
                                       Conditioning conditioning) noexcept;

    /** The recurrent states of the last steps, for a network that runs at a
        multiple `delay` = delayWhole + delayFraction of its training rate:
        each step starts from the state `delay` steps back, interpolated
        linearly between the two stored states around it, and is written at
        writeIndex. Each state is the 32 hidden values, then the 32 cell values.
    */
    constexpr int stateHistorySize = 16;

    struct StateHistory
    {
        alignas (64) float states[stateHistorySize][2 * hiddenSize];
        int writeIndex;
        int delayWhole;
        float delayFraction;
    };

    /** One network's block for DelayedProcessFunction: its state history,
        its samples and conditioning, and (on return) the last output of its
        linear layer, before the input sample was added.
    */
    struct DelayedStream
    {
        StateHistory* history;
        const float* input;
        float* output;
        Conditioning conditioning;
        float linearOutput;
    };

    /** Like ProcessFunction, for networks with a state delay, whose recurrent
        state lives in their StateHistory: runs numStreams (1 or 2) networks
        that share these weights and the same delay, numSamples samples each,
        in one pass over the weights per group of steps. delayWhole + 1 must
        be less than stateHistorySize.
    */
    using DelayedProcessFunction = void (*) (const PackedWeights& weights,
                                             DelayedStream* streams,
                                             int numStreams,
                                             int numSamples) noexcept;

    /** The ways the per-sample step can run: the portable one, then each
        architecture's, slowest first.
    */
    enum class KernelPath
    {
        reference, ///< RT_LSTM's own Eigen step: the portable reference
        sse2, ///< x86-64 baseline
        avx2, ///< AVX2 with FMA
        avx512, ///< AVX-512F (with AVX2 and FMA)
        neon ///< AArch64 baseline (Advanced SIMD with FMA)
    };

    /** A short name for logs and benchmarks: "reference", "sse2", "avx2+fma", "avx512", "neon". */
    const char* getName (KernelPath path) noexcept;

    /** Whether this build has the path and this CPU (and its OS) can run it. */
    bool isAvailable (KernelPath path) noexcept;

    /** The fastest available path; the CPU is asked only once. */
    KernelPath getBestPath() noexcept;

    /** The path that networks take when they load weights: the fastest one,
        unless a test or benchmark asked for another with setPreferredPath.
    */
    KernelPath getPreferredPath() noexcept;

    /** Makes networks that load weights from now on take the given path
        (for tests and benchmarks). Returns false, changing nothing, if the
        path is not available here.
    */
    bool setPreferredPath (KernelPath path) noexcept;

    /** The two kernels of one path. */
    struct Kernels
    {
        ProcessFunction process;
        DelayedProcessFunction processDelayed;
    };

    /** The kernels of a SIMD path; both nullptr for the reference path or a
        path this build lacks.
    */
    Kernels getKernels (KernelPath path) noexcept;

    namespace sse2
    {
        float process (const PackedWeights&, float*, float*, const float*, float*, int, Conditioning) noexcept;
        void processDelayed (const PackedWeights&, DelayedStream*, int, int) noexcept;
    } // namespace sse2

    namespace avx2
    {
        float process (const PackedWeights&, float*, float*, const float*, float*, int, Conditioning) noexcept;
        void processDelayed (const PackedWeights&, DelayedStream*, int, int) noexcept;
    } // namespace avx2

    namespace avx512
    {
        float process (const PackedWeights&, float*, float*, const float*, float*, int, Conditioning) noexcept;
        void processDelayed (const PackedWeights&, DelayedStream*, int, int) noexcept;
    } // namespace avx512

    namespace neon
    {
        float process (const PackedWeights&, float*, float*, const float*, float*, int, Conditioning) noexcept;
        void processDelayed (const PackedWeights&, DelayedStream*, int, int) noexcept;
    } // namespace neon
} // namespace vaskgrun::lstm
