// The kernel's group step in three parts, each between markers that
// estimate.py cuts the compiled code at, for llvm-mca. Compiled by
// estimate.py alone, once per instruction set, never linked: it includes the
// kernel file itself, so the parts are the code the plug-in runs, grouped as
// a stereo instance at 44.1 and 48 kHz runs them (two networks, two steps
// each: four columns).

#include "../../source/LstmKernelSimd.cpp"

namespace vaskgrun::lstm::VASKGRUN_KERNEL_NAMESPACE
{
    constexpr int costedColumns = 4;

    // Every pass of the gate product, as compiled (loops kept).
    void costedPasses (const PackedWeights& weights,
                       float* const* hiddenStates,
                       const float* samples,
                       const float* const* biases,
                       float (*gates)[numGateRows])
    {
        const StateValues<costedColumns> stateValues (hiddenStates);
        asm volatile ("# VASKGRUN-PART-BEGIN passes" ::: "memory");
        gatePasses<costedColumns> (weights, stateValues, samples, biases, gates);
        asm volatile ("# VASKGRUN-PART-END passes" ::: "memory");
    }

    // The activations, new states and outputs (straight-line when unrolled).
    void costedActivations (const PackedWeights& weights,
                            float (*gates)[numGateRows],
                            float* const* hiddenStates,
                            float* const* cellStates,
                            float* linearOutputs)
    {
        asm volatile ("# VASKGRUN-PART-BEGIN activations" ::: "memory");
        activate<costedColumns> (weights, gates, hiddenStates, cellStates, linearOutputs);
        asm volatile ("# VASKGRUN-PART-END activations" ::: "memory");
    }

    // Each column's start from its delayed state (straight-line when unrolled).
    void costedDelayedStates (StateHistory& first, StateHistory& second, float** states)
    {
        asm volatile ("# VASKGRUN-PART-BEGIN delayed-states" ::: "memory");
        states[0] = startFromDelayedState (first, 0);
        states[1] = startFromDelayedState (first, 1);
        states[2] = startFromDelayedState (second, 0);
        states[3] = startFromDelayedState (second, 1);
        asm volatile ("# VASKGRUN-PART-END delayed-states" ::: "memory");
    }
} // namespace vaskgrun::lstm::VASKGRUN_KERNEL_NAMESPACE
