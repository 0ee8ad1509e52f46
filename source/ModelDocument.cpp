/*
 * Turns the parsed JSON of a model into plain float tensors, or throws ModelFormatError at the
 * first problem, so a caller never receives a partly filled result. Vectors and matrices take the
 * same path: findTensor checks presence and outer length, then readNumbers checks and converts the
 * elements. The tensor's name and expected shape travel along only to word the error. The two
 * range checks run last, because they index the tensors by sizes that the readers have already
 * enforced.
 */
#include "ModelDocument.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <string>

namespace
{
    using json = nlohmann::json;

    // Zero columns marks a vector, here and in the other helpers: "lin.bias" with 1 and 0 reads as
    // an array of 1 numbers.
    std::string describeShape (const char* name, size_t rows, size_t columns)
    {
        auto text = std::string ("\"") + name + "\" must be ";

        if (columns == 0)
            return text + "an array of " + std::to_string (rows) + " numbers";

        return text + "an array of " + std::to_string (rows) + " rows of " + std::to_string (columns) + " numbers";
    }

    [[noreturn]] void fail (const char* name, size_t rows, size_t columns, const std::string& problem)
    {
        throw ModelFormatError ("model document: " + describeShape (name, rows, columns) + ", but " + problem);
    }

    // The returned reference points into the document, so it is valid only while the document
    // lives unchanged.
    const json& findTensor (const json& document, const char* name, size_t rows, size_t columns)
    {
        // The dots in a tensor's name are ordinary characters to a JSON pointer, so
        // "rec.bias_ih_l0" is one key below "state_dict".
        const json::json_pointer pointer (std::string ("/state_dict/") + name);

        // An absent "state_dict" and an absent tensor both end here, which leaves the lookup below
        // a path known to exist.
        if (! document.is_object() || ! document.contains (pointer))
            fail (name, rows, columns, "it is missing");

        const auto& tensor = document.at (pointer);

        if (! tensor.is_array())
            fail (name, rows, columns, std::string ("it is ") + tensor.type_name());

        if (tensor.size() < rows)
            fail (name, rows, columns, "it has " + std::to_string (tensor.size()) + (columns == 0 ? " values" : " rows"));

        return tensor;
    }

    // The caller must have checked that the array holds at least `count` elements, since indexing
    // a const JSON array checks no bounds. `where` is the message's prefix for a matrix row and is
    // empty for a vector.
    std::vector<float> readNumbers (const json& array, size_t count, const char* name, size_t rows, size_t columns, const std::string& where)
    {
        std::vector<float> values (count);

        for (size_t i = 0; i < count; ++i)
        {
            const auto& element = array[i];

            // Booleans are accepted as 0 and 1, like the JSON library's own conversion.
            if (! element.is_number() && ! element.is_boolean())
                fail (name, rows, columns, where + "element " + std::to_string (i) + " is " + element.type_name());

            values[i] = element.get<float>();

            // Tested after the conversion, because a number such as 1e39 is finite as a double but
            // beyond the float maximum of about 3.4e38.
            if (! std::isfinite (values[i]))
                fail (name, rows, columns, where + "element " + std::to_string (i) + " does not fit a float");
        }

        return values;
    }

    std::vector<float> readVector (const json& document, const char* name, size_t length)
    {
        return readNumbers (findTensor (document, name, length, 0), length, name, length, 0, "");
    }

    std::vector<std::vector<float>> readMatrix (const json& document, const char* name, size_t rows, size_t columns)
    {
        const auto& tensor = findTensor (document, name, rows, columns);
        std::vector<std::vector<float>> result;
        result.reserve (rows);

        for (size_t r = 0; r < rows; ++r)
        {
            const auto& row = tensor[r];
            // The trailing space lets readNumbers append its own text, giving "row 3 element 2 is
            // string".
            const auto where = "row " + std::to_string (r) + " ";

            if (! row.is_array())
                fail (name, rows, columns, where + "is " + row.type_name());

            // findTensor saw only the number of rows, so each row's length is checked here before
            // readNumbers indexes it.
            if (row.size() < columns)
                fail (name, rows, columns, where + "has " + std::to_string (row.size()) + " values");

            result.push_back (readNumbers (row, columns, name, rows, columns, where));
        }

        return result;
    }

    std::string formatMagnitude (double value)
    {
        char text[32];
        std::snprintf (text, sizeof (text), "%.3g", value);
        return text;
    }

    // The most a weighted sum can reach when each input lies within -1..1: weights 0.5 and -2 give
    // 2.5. Adding in double keeps large floats from overflowing the sum.
    double sumOfMagnitudes (const std::vector<float>& values)
    {
        double sum = 0.0;

        for (const auto value : values)
            sum += std::abs ((double) value);

        return sum;
    }

    // A step's sums, with every input at the largest it can be, must stay far
    // inside the float range: sigmoid and tanh saturate harmlessly on any finite
    // sum, and the skip connection, the tone filters and +18 dB after the
    // network still have eight orders of magnitude of headroom.
    constexpr double largestCondition = 1.0;
    // An LSTM's hidden value is a sigmoid times a tanh, so its magnitude cannot exceed 1.
    constexpr double largestHidden = 1.0;

    void checkGateRowsCanRun (const ModelTensors& tensors, const ModelShape& shape)
    {
        for (size_t row = 0; row < tensors.inputBias.size(); ++row)
        {
            const auto& inputWeights = tensors.inputWeights[row];
            // Column 0 weighs the audio sample, which may exceed 1 and so has its own limit; the
            // shape must therefore have at least one input.
            auto fromInputs = shape.largestInput * std::abs ((double) inputWeights[0]);

            for (size_t k = 1; k < inputWeights.size(); ++k)
                fromInputs += largestCondition * std::abs ((double) inputWeights[k]);

            const auto fromHidden = largestHidden * sumOfMagnitudes (tensors.recurrentWeights[row]);
            // Both biases are constants, so they are added with their signs before taking the
            // magnitude: 2 and -1.5 count as 0.5, not 3.5.
            const auto bias = std::abs ((double) tensors.inputBias[row] + (double) tensors.recurrentBias[row]);
            const auto total = fromInputs + fromHidden + bias;

            // A total equal to the limit passes. The test relies on readNumbers having refused
            // non-finite weights, since a NaN total would compare false.
            if (total > shape.largestWeightedSum)
                throw ModelFormatError ("model document: gate row " + std::to_string (row) + " can sum to "
                                        + formatMagnitude (total) + " (\"rec.weight_ih_l0\" "
                                        + formatMagnitude (fromInputs) + ", \"rec.weight_hh_l0\" "
                                        + formatMagnitude (fromHidden) + ", \"rec.bias_ih_l0\" + \"rec.bias_hh_l0\" "
                                        + formatMagnitude (bias) + "), but a step allows at most "
                                        + formatMagnitude (shape.largestWeightedSum));
        }
    }

    // The output is bounded from the hidden values and its bias alone; the audio sample and
    // conditioning have no term here.
    void checkOutputCanRun (const ModelTensors& tensors, const ModelShape& shape)
    {
        const auto fromHidden = largestHidden * sumOfMagnitudes (tensors.outputWeights);
        const auto bias = std::abs ((double) tensors.outputBias);
        const auto total = fromHidden + bias;

        if (total > shape.largestWeightedSum)
            throw ModelFormatError ("model document: the output can sum to " + formatMagnitude (total)
                                    + " (\"lin.weight\" " + formatMagnitude (fromHidden) + ", \"lin.bias\" "
                                    + formatMagnitude (bias) + "), but a step allows at most "
                                    + formatMagnitude (shape.largestWeightedSum));
    }
} // namespace

ModelTensors readModelTensors (const nlohmann::json& document, const ModelShape& shape)
{
    // The counts must not be negative, as the cast would turn them into huge sizes.
    const auto numInputs = (size_t) shape.numInputs;
    const auto hiddenSize = (size_t) shape.hiddenSize;
    const auto numGateRows = 4 * hiddenSize;

    ModelTensors tensors;
    tensors.inputWeights = readMatrix (document, "rec.weight_ih_l0", numGateRows, numInputs);
    tensors.recurrentWeights = readMatrix (document, "rec.weight_hh_l0", numGateRows, hiddenSize);
    tensors.inputBias = readVector (document, "rec.bias_ih_l0", numGateRows);
    tensors.recurrentBias = readVector (document, "rec.bias_hh_l0", numGateRows);
    // The document stores these weights as a matrix of one row; readMatrix returns exactly that
    // row or throws, so index 0 exists.
    tensors.outputWeights = readMatrix (document, "lin.weight", 1, hiddenSize)[0];
    tensors.outputBias = readVector (document, "lin.bias", 1)[0];

    checkGateRowsCanRun (tensors, shape);
    checkOutputCanRun (tensors, shape);
    return tensors;
}
