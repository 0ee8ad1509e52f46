#pragma once

#include <nlohmann/json_fwd.hpp>

#include <stdexcept>
#include <vector>

/** Thrown by readModelTensors (and so by RT_LSTM::load_json) when the model
    document lacks a tensor, a tensor has the wrong shape or element type, or
    its weights are too large to run. The message names the tensor and what it
    must be.
*/
struct ModelFormatError final : public std::runtime_error
{
    using std::runtime_error::runtime_error;
};

/** What the network that runs a model document is built for. */
struct ModelShape
{
    /** Inputs of the LSTM layer: the audio sample first, then conditioning
        values, each within 0..1.
    */
    int numInputs;

    /** Units of the LSTM layer; it has four gate rows per unit. */
    int hiddenSize;

    /** The largest sample magnitude the network is run on. */
    double largestInput;

    /** The largest sum a gate row or the output may reach in a step with
        every input at its largest.
    */
    double largestWeightedSum;
};

/** The tensors of a model document, as the document lays them out (PyTorch's
    order of the gate blocks: input, forget, candidate, output).
*/
struct ModelTensors
{
    std::vector<std::vector<float>> inputWeights; ///< "rec.weight_ih_l0": a row per gate row, a value per input
    std::vector<std::vector<float>> recurrentWeights; ///< "rec.weight_hh_l0": a row per gate row, a value per unit
    std::vector<float> inputBias; ///< "rec.bias_ih_l0": a value per gate row
    std::vector<float> recurrentBias; ///< "rec.bias_hh_l0": a value per gate row
    std::vector<float> outputWeights; ///< "lin.weight" (its one row): a value per unit
    float outputBias = 0.0f; ///< "lin.bias"
};

/** Reads the network's tensors from a parsed model document (its
    "state_dict") and checks them against the network's shape.

    A tensor may hold more rows or values than the shape needs; the rest is
    ignored, as are members other than these tensors. Booleans count as 0 and 1.

    @throws ModelFormatError naming the first problem found: a tensor that is
            missing, not an array, or has fewer rows or values than the shape
            needs; an element that is not a number or does not fit a float; a
            gate row or the output whose weighted sum could exceed
            shape.largestWeightedSum (each weight's magnitude times its
            input's largest, plus the summed biases).
*/
ModelTensors readModelTensors (const nlohmann::json& document, const ModelShape& shape);
