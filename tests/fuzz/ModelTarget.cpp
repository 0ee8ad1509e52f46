#include "FuzzTargets.h"
#include "RT_LSTM.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <memory>

std::string FuzzTargets::loadModelDocument (const uint8_t* data, size_t size)
{
    nlohmann::json document;

    try
    {
        document = nlohmann::json::parse (data, data + size);
    }
    catch (const nlohmann::json::exception&)
    {
        return {}; // not JSON: the processor reports the parser's message
    }

    auto network = std::make_unique<RT_LSTM>();

    try
    {
        network->load_json (document);
    }
    catch (const ModelFormatError&)
    {
        return {}; // refused with a named reason, as it should be
    }

    // The largest a step can give: every weighted sum at its bound, plus the skip connection.
    const auto largestOutput = RT_LSTM::largestWeightedSum * 1.001 + RT_LSTM::largestInput;
    constexpr int blockSize = 64;
    std::array<float, blockSize> block;

    for (int round = 0; round < 12; ++round)
    {
        for (int i = 0; i < blockSize; ++i)
        {
            const auto sign = (round % 3 == 0) ? 1.0f : (round % 3 == 1 ? -1.0f : (i % 2 == 0 ? 1.0f : -1.0f));
            block[(size_t) i] = sign * RT_LSTM::largestInput;
        }

        network->process (block.data(), block.data(), (round / 3) % 2 == 0 ? 1.0f : 0.0f, blockSize);

        for (const auto sample : block)
            if (! std::isfinite (sample) || std::abs ((double) sample) > largestOutput)
                return "a loaded network gave " + std::to_string (sample) + " for inputs at their limits";
    }

    return {};
}
