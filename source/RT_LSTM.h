#pragma once

#include "LstmKernels.h"
#include "ModelDocument.h"

#include <Eigen/Dense>
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <stdexcept>
#include <vector>

/** Returns the transpose of a matrix given as rows: result[j][i] = input[i][j].
    The column count is the length of row 0.

    @throws std::invalid_argument if the matrix has no rows or a row is shorter
            than row 0 (nothing past the end of a row is ever read).
*/
std::vector<std::vector<float>> transpose (const std::vector<std::vector<float>>& input);

/** Runs the pedal's network once per sample: one LSTM layer of 32 units over
    (audio sample, conditioning value), a linear layer to one output, and the
    input sample added back (the skip connection).

    Everything has a fixed size and lives inside the object, so process()
    never allocates, locks or calls the system. The per-sample work runs on
    the fastest kernel the CPU allows (see LstmKernels.h), chosen when the
    network is created and whenever it loads weights.
*/
class alignas (64) RT_LSTM final
{
public:
    static constexpr int numInputs = 2;
    static constexpr int hiddenSize = 32;
    static constexpr int numGateRows = 4 * hiddenSize;
    static constexpr int numSigmoidRows = 3 * hiddenSize;
    static constexpr int extendedSize = numInputs + hiddenSize + 1;
    static constexpr int denseSize = hiddenSize + 1;

    /** The network is built to run on samples within +-largestInput (the
        processor limits its input to this) and conditioning values within 0..1.
    */
    static constexpr float largestInput = 1000.0f;

    /** load_json refuses weights whose sums could exceed this in a step at the
        largest inputs, which keeps every value in and after the network finite.
    */
    static constexpr double largestWeightedSum = 1.0e30;

    using CombinedWeights = Eigen::Matrix<float, numGateRows, extendedSize>;
    using GateVector = Eigen::Matrix<float, numGateRows, 1>;
    using SigmoidVector = Eigen::Matrix<float, numSigmoidRows, 1>;
    using HiddenVector = Eigen::Matrix<float, hiddenSize, 1>;
    using ExtendedVector = Eigen::Matrix<float, extendedSize, 1>;
    using DenseVector = Eigen::Matrix<float, denseSize, 1>;

    /** Creates a network with zero weights, which passes its input through unchanged. */
    RT_LSTM();

    /** Clears the recurrent state (hidden and cell vectors). Weights and the
        last conditioning value are kept.
    */
    void reset();

    /** What this network reads from a model document (see readModelTensors). */
    static constexpr ModelShape modelShape { numInputs, hiddenSize, largestInput, largestWeightedSum };

    /** Replaces every weight with the tensors of a parsed model document.

        The document is read and checked completely by readModelTensors before
        anything is copied: if it is refused, the ModelFormatError naming what
        is wrong is passed on and the network keeps the weights it had. The
        recurrent state and the last conditioning value are not touched.
    */
    void load_json (const nlohmann::json& document);

    /** Runs the network over numSamples samples. output may be the same buffer
        as input. When condition differs from the value the previous call
        ended on, it is ramped linearly across this block, reaching the new
        value at the last sample. A numSamples of 0 or less only records the
        new condition.
    */
    void process (const float* input, float* output, float condition, int numSamples) noexcept;

    /** Runs this network over one block and `other` over another of the same
        length, both with the given conditioning value, exactly as two
        process() calls would. With a state delay, both go through the
        kernel together: one pass over the weights serves a step of each.
        `other` must hold the same weights and state delay (see
        has_same_weights_as); input and output buffers of the two must not
        overlap.
    */
    void process_together (RT_LSTM& other,
                           const float* input,
                           float* output,
                           const float* otherInput,
                           float* otherOutput,
                           float condition,
                           int numSamples) noexcept;

    /** Runs the network at a sample rate `delay` times the rate it was trained
        at, as if it still ran at that rate: each step takes the recurrent
        state from `delay` steps ago (interpolated linearly between the two
        nearest stored states when `delay` is fractional), so the network
        behaves as `delay` interleaved copies of itself at the training rate.
        1 (the default) is the ordinary network; the value is limited to
        1 ... maxStateDelay. Clears the recurrent state.
    */
    void set_state_delay (float delay) noexcept;

    /** The largest state delay: 384 kHz over a 44.1 kHz training rate, with room. */
    static constexpr int maxStateDelay = 14;

    /** Whether the other network holds the same weights and runs on the same
        kernel with the same state delay, so that from the same state and
        input it computes the same output to the bit.
    */
    bool has_same_weights_as (const RT_LSTM& other) const noexcept;

    /** Whether the other network's recurrent state and last conditioning
        value are the same as this one's, bit for bit.
    */
    bool has_same_state_as (const RT_LSTM& other) const noexcept;

    /** Takes over the other network's recurrent state and last conditioning
        value, as if this one had processed what the other did. Weights are
        kept.
    */
    void copy_state_from (const RT_LSTM& other) noexcept;

    /** How many values copy_recurrent_state writes. */
    static constexpr int recurrentStateSize = (vaskgrun::lstm::stateHistorySize + 1) * hiddenSize * 2;

    /** Copies everything the next steps start from (the stored states of the
        last steps, oldest first, then the hidden and cell values),
        recurrentStateSize values: a network whose copies at two times are
        equal to the bit, with the same weights, input and conditioning,
        computes the same from both.
    */
    void copy_recurrent_state (float* destination) const noexcept;

    /** Puts back a state written by copy_recurrent_state. */
    void set_recurrent_state (const float* source) noexcept;

    /** The conditioning value the last block ended on. */
    float get_last_condition() const noexcept { return last_condition; }

    /** The kernel that process() runs on. */
    vaskgrun::lstm::KernelPath kernel_path() const noexcept { return kernel_path_in_use; }

private:
    void choose_kernel() noexcept;
    void pack_weights() noexcept;
    void step (float sample, float condition) noexcept;
    void process_with_state_delay (const float* input, float* output, float condition, int numSamples) noexcept;
    void start_block (float condition, int numSamples) noexcept;
    bool has_state_delay() const noexcept;
    void take_latest_state() noexcept;

    float last_condition = 0.5f;
    float condition_step = 0.0f;
    bool condition_ramping = false;
    float output_value = 0.0f;
    HiddenVector hidden_state = HiddenVector::Zero();
    CombinedWeights combined_weights = CombinedWeights::Zero();
    ExtendedVector extended_input;
    HiddenVector cell_state = HiddenVector::Zero();
    DenseVector dense_input;
    DenseVector dense_weights = DenseVector::Zero();

    // The same weights laid out for the SIMD kernels, and the kernel in use
    // (nullptr: the Eigen step below).
    vaskgrun::lstm::PackedWeights packed_weights {};
    vaskgrun::lstm::ProcessFunction kernel = nullptr;
    vaskgrun::lstm::KernelPath kernel_path_in_use = vaskgrun::lstm::KernelPath::reference;

    // The states of the last steps, for a state delay other than 1.
    static_assert (vaskgrun::lstm::stateHistorySize >= maxStateDelay + 2);
    vaskgrun::lstm::StateHistory state_history {};
    vaskgrun::lstm::DelayedProcessFunction delayed_kernel = nullptr;

    // Scratch of one sample; carries nothing from one sample to the next.
    GateVector gates;
    SigmoidVector sigmoid_gates;
    HiddenVector candidate;
    HiddenVector cell_tanh;
};
