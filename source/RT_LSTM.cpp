/*
 * Computes an LSTM step per sample and adds the input back to the linear output. Weights live
 * twice: combined_weights and dense_weights serve the Eigen code in step(), and pack_weights()
 * derives from them the layout the kernels read. Ordinary blocks carry the state in hidden_state
 * and cell_state; with a state delay the ring in state_history carries it, and its newest entry is
 * copied back after each block. extended_input and dense_input hold further copies of the hidden
 * values, so whatever changes hidden_state between steps has to refresh them. Every block ends by
 * recording its conditioning value, from which the next block's ramp starts.
 */
#include "RT_LSTM.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

std::vector<std::vector<float>> transpose (const std::vector<std::vector<float>>& input)
{
    // front() below needs at least one row, so an empty matrix has to be refused first.
    if (input.empty())
        throw std::invalid_argument ("transpose: the matrix has no rows");

    const auto numRows = input.size();
    const auto numColumns = input.front().size();

    // Only shorter rows are refused. A longer row passes, and its values beyond the first row's
    // length are left out of the result.
    for (const auto& row : input)
        if (row.size() < numColumns)
            throw std::invalid_argument ("transpose: a row is shorter than the first row");

    std::vector<std::vector<float>> result (numColumns, std::vector<float> (numRows));

    for (size_t i = 0; i < numRows; ++i)
        for (size_t j = 0; j < numColumns; ++j)
            result[j][i] = input[i][j];

    return result;
}

// The packed arrays are sized by the kernels' constants and filled in loops that use this class's
// constants, so the two sets have to agree.
static_assert (RT_LSTM::hiddenSize == vaskgrun::lstm::hiddenSize && RT_LSTM::numGateRows == vaskgrun::lstm::numGateRows);

namespace
{
    // The document stores the gate blocks as (input, forget, candidate, output);
    // the engine keeps the three sigmoid gates together: (forget, input, output, candidate).
    constexpr std::array<int, 4> documentBlockForEngineBlock { 1, 0, 3, 2 };

    // Maps a row of combined_weights to the document row it is filled from: the block changes, the
    // unit within it stays. Row 40 is unit 8 of engine block 1 (input), which is document block 0,
    // so it reads row 8; row 70 is unit 6 of block 2 (output) and reads 3 * 32 + 6 = 102.
    int documentRowForEngineRow (int engineRow)
    {
        const auto block = engineRow / RT_LSTM::hiddenSize;
        return documentBlockForEngineBlock[(size_t) block] * RT_LSTM::hiddenSize + engineRow % RT_LSTM::hiddenSize;
    }
} // namespace

RT_LSTM::RT_LSTM()
{
    // A whole delay of 1 is what has_state_delay() takes for the ordinary network.
    state_history.delayWhole = 1;
    reset();
    choose_kernel();
}

// Either pointer may be null: process() then falls back to step(), and process_with_state_delay()
// to its own loop around step().
void RT_LSTM::choose_kernel() noexcept
{
    kernel_path_in_use = vaskgrun::lstm::getPreferredPath();
    const auto kernels = vaskgrun::lstm::getKernels (kernel_path_in_use);
    kernel = kernels.process;
    delayed_kernel = kernels.processDelayed;
}

// Leaves the state delay alone as well, so set_state_delay() can end with this call.
void RT_LSTM::reset()
{
    hidden_state.setZero();
    cell_state.setZero();

    for (auto& stored : state_history.states)
        std::fill (std::begin (stored), std::end (stored), 0.0f);

    state_history.writeIndex = 0;
    // The last element of each input vector is a constant 1 that multiplies the bias column, so
    // the products in step() include the biases. Nothing in step() writes these ones again;
    // clearing a vector without restoring its 1 would drop the biases.
    extended_input.setZero();
    extended_input[extendedSize - 1] = 1.0f;
    dense_input.setZero();
    dense_input[denseSize - 1] = 1.0f;
}

void RT_LSTM::load_json (const nlohmann::json& document)
{
    // Everything is read and checked before the first weight changes, so a bad
    // document never leaves a half-loaded network behind.
    const auto tensors = readModelTensors (document, modelShape);

    // After transposing, the outer index is the input or hidden unit and the inner one the
    // document's gate row. This can still throw, so it also comes before the first weight is
    // written.
    const auto inputWeights = transpose (tensors.inputWeights);
    const auto recurrentWeights = transpose (tensors.recurrentWeights);

    for (int row = 0; row < numGateRows; ++row)
    {
        const auto source = (size_t) documentRowForEngineRow (row);

        for (int k = 0; k < numInputs; ++k)
            combined_weights (row, k) = inputWeights[(size_t) k][source];

        for (int k = 0; k < hiddenSize; ++k)
            combined_weights (row, numInputs + k) = recurrentWeights[(size_t) k][source];

        // The document has two biases per gate row, but both are only ever added to the same sum,
        // so one column holds their total.
        combined_weights (row, extendedSize - 1) = tensors.inputBias[source] + tensors.recurrentBias[source];
    }

    for (int k = 0; k < hiddenSize; ++k)
        dense_weights[k] = tensors.outputWeights[(size_t) k];

    dense_weights[denseSize - 1] = tensors.outputBias;

    // The kernels see only the packed copy, so it must be rebuilt after any change to
    // combined_weights or dense_weights.
    pack_weights();
    choose_kernel();
}

void RT_LSTM::pack_weights() noexcept
{
    using namespace vaskgrun::lstm;

    // Halving is exact in binary, so sigmoid(z) = 0.5 + 0.5 tanh(z / 2) costs
    // the kernels nothing beyond their tanh.
    for (int row = 0; row < numGateRows; ++row)
    {
        // Rows 0 to 95 are the sigmoid gates, rows 96 to 127 the candidate, which needs a plain
        // tanh. For a gate sum of 2 the kernel gets 1, and 0.5 + 0.5 * tanh(1) = 0.881, which is
        // sigmoid(2). step() uses the unscaled combined_weights and applies the sigmoid directly.
        const auto scale = row < numSigmoidRows ? 0.5f : 1.0f;

        for (int column = 0; column < numGateColumns; ++column)
            packed_weights.gateColumns[column][row] = scale * combined_weights (row, column);

        packed_weights.gateBias[row] = scale * combined_weights (row, extendedSize - 1);
    }

    for (int k = 0; k < hiddenSize; ++k)
        packed_weights.outputWeights[k] = dense_weights[k];

    packed_weights.outputBias = dense_weights[denseSize - 1];
}

// Has to run before last_condition is overwritten, and only with a positive numSamples, since the
// step divides by it.
void RT_LSTM::start_block (float condition, int numSamples) noexcept
{
    // A NaN on either side compares unequal, so it starts a ramp as well.
    condition_ramping = ! (condition == last_condition);

    // From 0.5 to 0.7 over 4 samples the step is 0.05, and the samples get 0.55, 0.60, 0.65 and
    // 0.70.
    if (condition_ramping)
        condition_step = (condition - last_condition) / (float) numSamples;
}

bool RT_LSTM::has_state_delay() const noexcept
{
    return state_history.delayWhole != 1 || state_history.delayFraction != 0.0f;
}

// Only this network's packed weights are handed to the kernel, for both streams; with different
// weights in `other`, its output would be wrong.
void RT_LSTM::process_together (RT_LSTM& other,
                                const float* input,
                                float* output,
                                const float* otherInput,
                                float* otherOutput,
                                float condition,
                                int numSamples) noexcept
{
    // The joint pass exists only for the delayed kernel. Falling back to two process() calls also
    // covers an empty block, where each just records the condition.
    if (numSamples <= 0 || delayed_kernel == nullptr || ! has_state_delay())
    {
        process (input, output, condition, numSamples);
        other.process (otherInput, otherOutput, condition, numSamples);
        return;
    }

    start_block (condition, numSamples);
    other.start_block (condition, numSamples);

    using vaskgrun::lstm::Conditioning;
    // Each stream ramps from its own network's last condition, so the two may start the block from
    // different values. The kernel works directly on each network's history.
    vaskgrun::lstm::DelayedStream streams[] = {
        { &state_history, input, output, Conditioning { condition, last_condition, condition_step, condition_ramping }, 0.0f },
        { &other.state_history, otherInput, otherOutput, Conditioning { condition, other.last_condition, other.condition_step, other.condition_ramping }, 0.0f },
    };

    delayed_kernel (packed_weights, streams, 2, numSamples);

    output_value = streams[0].linearOutput;
    other.output_value = streams[1].linearOutput;
    // The kernel advanced only the histories, so the hidden and cell vectors are brought up to
    // date from them.
    take_latest_state();
    other.take_latest_state();
    last_condition = condition;
    other.last_condition = condition;
}

void RT_LSTM::process (const float* input, float* output, float condition, int numSamples) noexcept
{
    if (numSamples > 0)
    {
        start_block (condition, numSamples);

        // Tested first, because the ordinary kernel works on hidden_state and cell_state alone and
        // knows nothing of the history.
        if (has_state_delay())
        {
            process_with_state_delay (input, output, condition, numSamples);
        }
        else if (kernel != nullptr)
        {
            const vaskgrun::lstm::Conditioning conditioning { condition, last_condition, condition_step, condition_ramping };
            output_value = kernel (packed_weights, hidden_state.data(), cell_state.data(), input, output, numSamples, conditioning);

            // The Eigen step reads its own copies of h; keep them current.
            extended_input.segment<hiddenSize> (numInputs) = hidden_state;
            dense_input.head<hiddenSize>() = hidden_state;
        }
        else
        {
            for (int k = 0; k < numSamples; ++k)
            {
                // Counting from k + 1 makes the first sample already move and the last one arrive
                // at the new value.
                const auto u = condition_ramping ? (float) (k + 1) * condition_step + last_condition
                                                 : condition;
                step (input[k], u);

                // input[k] is read again before output[k] is written, so in-place works.
                output[k] = output_value + input[k];
            }
        }
    }

    // Outside the test above, so that an empty block still records the value and the next block
    // does not ramp towards it.
    last_condition = condition;
}

void RT_LSTM::set_state_delay (float delay) noexcept
{
    // Limiting comes before the conversion to int, which is undefined for NaN or values out of
    // range. A delay of 2.25 becomes 2 whole steps and a fraction of 0.25.
    delay = std::isfinite (delay) ? std::clamp (delay, 1.0f, (float) maxStateDelay) : 1.0f;
    state_history.delayWhole = (int) delay;
    state_history.delayFraction = delay - (float) state_history.delayWhole;
    // States stored under another delay would be read back at the wrong distance, so the history
    // starts again from zero.
    reset();
}

void RT_LSTM::process_with_state_delay (const float* input, float* output, float condition, int numSamples) noexcept
{
    // Wrapping with a mask relies on the history size being a power of two; an index of -1 then
    // lands on the last slot.
    constexpr int mask = vaskgrun::lstm::stateHistorySize - 1;
    auto& history = state_history;

    if (delayed_kernel != nullptr)
    {
        const vaskgrun::lstm::Conditioning conditioning { condition, last_condition, condition_step, condition_ramping };
        vaskgrun::lstm::DelayedStream stream { &history, input, output, conditioning, 0.0f };
        delayed_kernel (packed_weights, &stream, 1, numSamples);
        output_value = stream.linearOutput;
    }
    else
    {
        using StateMap = Eigen::Map<Eigen::Matrix<float, 2 * hiddenSize, 1>>;
        // With a delay of 2.25, the state from 2 steps ago counts 0.75 and the one from 3 steps
        // ago 0.25.
        const auto olderWeight = history.delayFraction;
        const auto newerWeight = 1.0f - olderWeight;

        for (int k = 0; k < numSamples; ++k)
        {
            const StateMap newer (history.states[(history.writeIndex - history.delayWhole) & mask]);
            const StateMap older (history.states[(history.writeIndex - history.delayWhole - 1) & mask]);
            hidden_state = newerWeight * newer.head<hiddenSize>() + olderWeight * older.head<hiddenSize>();
            cell_state = newerWeight * newer.tail<hiddenSize>() + olderWeight * older.tail<hiddenSize>();
            // step() takes the previous hidden values from extended_input, not from hidden_state,
            // so the blend has to be copied there. The cell values it reads from cell_state
            // itself.
            extended_input.segment<hiddenSize> (numInputs) = hidden_state;

            const auto u = condition_ramping ? (float) (k + 1) * condition_step + last_condition
                                             : condition;
            step (input[k], u);
            output[k] = output_value + input[k];

            // writeIndex points at the oldest slot, which is overwritten only after this step has
            // read its delayed states.
            StateMap stored (history.states[history.writeIndex]);
            stored.head<hiddenSize>() = hidden_state;
            stored.tail<hiddenSize>() = cell_state;
            history.writeIndex = (history.writeIndex + 1) & mask;
        }
    }

    take_latest_state();
}

// Must follow the advance of writeIndex, since the newest state is the slot just before it.
void RT_LSTM::take_latest_state() noexcept
{
    // The latest state, where the ordinary step looks for it.
    constexpr int mask = vaskgrun::lstm::stateHistorySize - 1;
    const Eigen::Map<const Eigen::Matrix<float, 2 * hiddenSize, 1>> latest (state_history.states[(state_history.writeIndex - 1) & mask]);
    hidden_state = latest.head<hiddenSize>();
    cell_state = latest.tail<hiddenSize>();
    extended_input.segment<hiddenSize> (numInputs) = hidden_state;
    dense_input.head<hiddenSize>() = hidden_state;
}

namespace
{
    // Comparing bytes is stricter than ==: 0.0 and -0.0 differ, while NaNs with the same bits
    // match.
    template <typename Value>
    bool sameBits (const Value& a, const Value& b) noexcept
    {
        return std::memcmp (&a, &b, sizeof (Value)) == 0;
    }
} // namespace

// The packed weights need no comparison, being derived from the two matrices compared here.
bool RT_LSTM::has_same_weights_as (const RT_LSTM& other) const noexcept
{
    return kernel_path_in_use == other.kernel_path_in_use
           && state_history.delayWhole == other.state_history.delayWhole
           && sameBits (state_history.delayFraction, other.state_history.delayFraction)
           && sameBits (combined_weights, other.combined_weights)
           && sameBits (dense_weights, other.dense_weights);
}

// The rings are compared slot by slot, so the same history starting at another index counts as
// different. output_value is left out because the next step replaces it.
bool RT_LSTM::has_same_state_as (const RT_LSTM& other) const noexcept
{
    return sameBits (last_condition, other.last_condition)
           && state_history.writeIndex == other.state_history.writeIndex
           && sameBits (state_history.states, other.state_history.states)
           && sameBits (hidden_state, other.hidden_state)
           && sameBits (cell_state, other.cell_state);
}

static_assert (RT_LSTM::recurrentStateSize == (int) (sizeof (vaskgrun::lstm::StateHistory::states) / sizeof (float)) + 2 * RT_LSTM::hiddenSize,
               "the stored states, then the hidden and cell values");

void RT_LSTM::copy_recurrent_state (float* destination) const noexcept
{
    // The stored states oldest first, so that the copy does not depend on
    // where the ring buffer happens to start.
    constexpr int mask = vaskgrun::lstm::stateHistorySize - 1;

    // The highest age wraps round to writeIndex itself, the slot due to be overwritten next and
    // therefore the oldest.
    for (int age = vaskgrun::lstm::stateHistorySize; age > 0; --age)
    {
        const auto& stored = state_history.states[(state_history.writeIndex - age) & mask];
        destination = std::copy (std::begin (stored), std::end (stored), destination);
    }

    destination = std::copy (hidden_state.begin(), hidden_state.end(), destination);
    std::copy (cell_state.begin(), cell_state.end(), destination);
}

// Reads recurrentStateSize values. The last conditioning value is not among them and stays as it
// was.
void RT_LSTM::set_recurrent_state (const float* source) noexcept
{
    for (auto& stored : state_history.states)
    {
        std::copy (source, source + 2 * hiddenSize, std::begin (stored));
        source += 2 * hiddenSize;
    }

    state_history.writeIndex = 0; // the oldest first, so the newest is last
    std::copy (source, source + hiddenSize, hidden_state.begin());
    std::copy (source + hiddenSize, source + 2 * hiddenSize, cell_state.begin());
    extended_input.segment<hiddenSize> (numInputs) = hidden_state;
    dense_input.head<hiddenSize>() = hidden_state;
}

// Weights and state delay are not copied; the history only means the same here if both networks
// use the same delay.
void RT_LSTM::copy_state_from (const RT_LSTM& other) noexcept
{
    last_condition = other.last_condition;
    output_value = other.output_value;
    hidden_state = other.hidden_state;
    cell_state = other.cell_state;
    extended_input = other.extended_input;
    dense_input = other.dense_input;
    std::memcpy (state_history.states, other.state_history.states, sizeof (state_history.states));
    state_history.writeIndex = other.state_history.writeIndex;
}

// Advances the state by one sample and leaves the linear layer's sum in output_value; the callers
// add the input sample.
void RT_LSTM::step (float sample, float condition) noexcept
{
    extended_input[0] = sample;
    extended_input[1] = condition;

    // The 35 inputs are the sample, the condition, 32 previous hidden values and the constant 1.
    // noalias() skips a temporary, which is correct because gates is neither operand.
    gates.noalias() = combined_weights * extended_input;

    sigmoid_gates = ((-gates.head<numSigmoidRows>()).array().exp() + 1.0f).inverse().matrix();
    candidate = gates.tail<hiddenSize>().array().tanh().matrix();

    // These three are views into sigmoid_gates, not copies, so it must not change before the last
    // of them is used.
    const auto forget = sigmoid_gates.segment<hiddenSize> (0).array();
    const auto inputGate = sigmoid_gates.segment<hiddenSize> (hiddenSize).array();
    const auto outputGate = sigmoid_gates.segment<hiddenSize> (2 * hiddenSize).array();

    // Works element by element, so reading and writing cell_state in one expression is fine.
    cell_state = (forget * cell_state.array() + inputGate * candidate.array()).matrix();
    cell_tanh = cell_state.array().tanh().matrix();
    hidden_state = (outputGate * cell_tanh.array()).matrix();

    // Feeds the next step's recurrent inputs, and the line after it this step's output, so both
    // precede the dot product.
    extended_input.segment<hiddenSize> (numInputs) = hidden_state;
    dense_input.head<hiddenSize>() = hidden_state;

    output_value = dense_weights.dot (dense_input);
}
