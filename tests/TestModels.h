#pragma once

// Model documents for the tests of the network and of the document reader.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <random>
#include <string>

namespace testmodels
{
    using json = nlohmann::json;

    inline json readJsonFile (const std::string& relativePath)
    {
        std::ifstream stream (std::string (VASKGRUN_SOURCE_DIR) + "/" + relativePath);
        EXPECT_TRUE (stream.good()) << "cannot open " << relativePath;
        return json::parse (stream);
    }

    inline json matrix (size_t rows, size_t columns, std::mt19937& random)
    {
        std::uniform_real_distribution<float> weight (-0.4f, 0.4f);
        auto result = json::array();

        for (size_t r = 0; r < rows; ++r)
        {
            auto row = json::array();
            for (size_t c = 0; c < columns; ++c)
                row.push_back (weight (random));
            result.push_back (row);
        }

        return result;
    }

    // A small valid document with reproducible random weights.
    inline json randomModel (unsigned seed = 7)
    {
        std::mt19937 random (seed);
        json document;
        document["model_data"] = { { "model", "SimpleRNN" }, { "hidden_size", 32 }, { "unit_type", "LSTM" } };
        auto& state = document["state_dict"];
        state["rec.weight_ih_l0"] = matrix (128, 2, random);
        state["rec.weight_hh_l0"] = matrix (128, 32, random);
        state["rec.bias_ih_l0"] = matrix (1, 128, random)[0];
        state["rec.bias_hh_l0"] = matrix (1, 128, random)[0];
        state["lin.weight"] = matrix (1, 32, random);
        state["lin.bias"] = json::array ({ 0.01f });
        return document;
    }

    // A change made to a document, and a part of the message its refusal must give.
    struct Mutation
    {
        const char* what;
        std::function<void (json&)> apply;
        const char* messagePart;
    };

    inline void remove (json& document, const char* tensor) { document["state_dict"].erase (tensor); }

    inline void fillRow (json& row, float value)
    {
        for (auto& element : row)
            element = value;
    }
} // namespace testmodels
