/*
 * Checks how a JSON document becomes the tensors of the network: what is read, what is refused and
 * what makes no difference. The tests start from a complete random document and change one thing
 * at a time, so that a failure points to that change. Refusals are recognised by a piece of the
 * error message, accepted variants by tensors equal to those of the unchanged document. Text that
 * is not valid JSON fails in the parser, before there is a document to read.
 */
#include "ModelDocument.h"
#include "RT_LSTM.h"
#include "TestModels.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

using json = nlohmann::json;
using namespace testmodels;

namespace
{
    // Ties the tests to the shape the network asks for, so the row and column counts in the
    // expected messages follow from modelShape.
    ModelTensors read (const json& document) { return readModelTensors (document, RT_LSTM::modelShape); }

    // Documents reported against the reader: every number finite, but sums that are not.
    json keptDocument (const char* name) { return readJsonFile (std::string ("tests/fuzz/regressions/model/") + name); }

    // Compares exactly, since reading should not alter a number. EXPECT is used instead of ASSERT
    // so that one run reports each tensor that differs.
    void expectSameTensors (const ModelTensors& actual, const ModelTensors& expected, const char* what)
    {
        EXPECT_EQ (actual.inputWeights, expected.inputWeights) << what;
        EXPECT_EQ (actual.recurrentWeights, expected.recurrentWeights) << what;
        EXPECT_EQ (actual.inputBias, expected.inputBias) << what;
        EXPECT_EQ (actual.recurrentBias, expected.recurrentBias) << what;
        EXPECT_EQ (actual.outputWeights, expected.outputWeights) << what;
        EXPECT_EQ (actual.outputBias, expected.outputBias) << what;
    }
} // namespace

TEST (ModelDocument, ReadsEachTensorAsTheDocumentHoldsIt)
{
    const auto document = randomModel (5);
    const auto& state = document["state_dict"];
    const auto tensors = read (document);

    // The loop below indexes 128 rows of both matrices, so the sizes are asserted first: a short
    // tensor ends the test here instead of being read past its end.
    ASSERT_EQ (tensors.inputWeights.size(), 128u);
    ASSERT_EQ (tensors.recurrentWeights.size(), 128u);
    ASSERT_EQ (tensors.inputBias.size(), 128u);
    ASSERT_EQ (tensors.recurrentBias.size(), 128u);
    ASSERT_EQ (tensors.outputWeights.size(), 32u);

    for (size_t row = 0; row < 128; ++row)
    {
        EXPECT_EQ (tensors.inputWeights[row], state["rec.weight_ih_l0"][row].get<std::vector<float>>()) << row;
        EXPECT_EQ (tensors.recurrentWeights[row], state["rec.weight_hh_l0"][row].get<std::vector<float>>()) << row;
    }

    EXPECT_EQ (tensors.inputBias, state["rec.bias_ih_l0"].get<std::vector<float>>());
    EXPECT_EQ (tensors.recurrentBias, state["rec.bias_hh_l0"].get<std::vector<float>>());
    // The document holds the output weights as a matrix of one row and the bias as a list of one
    // number. The reader returns them as a plain vector and a single float.
    EXPECT_EQ (tensors.outputWeights, state["lin.weight"][0].get<std::vector<float>>());
    EXPECT_EQ (tensors.outputBias, state["lin.bias"][0].get<float>());
}

TEST (ModelDocument, RejectsMalformedDocumentsNamingWhatIsWrong)
{
    // Each entry has a label, a change to a good document and a part of the message it must cause.
    // The late entries hold finite numbers whose sums are too large: 32 weights of 3e38 give
    // 9.6e+39, two biases of -3e38 count with their size as 6e+38, 1.01e27 times the largest
    // sample of 1000 gives 1.01e+30, and 32 weights of 3.2e28 give 1.024e30, printed as 1.02e+30.
    // Without state_dict, the first tensor to be read is the one named.
    const Mutation mutations[] = {
        { "no state_dict", [] (json& d)
          { d.erase ("state_dict"); },
          "rec.weight_ih_l0" },
        { "state_dict not an object", [] (json& d)
          { d["state_dict"] = 5; },
          "missing" },
        { "top level is an array", [] (json& d)
          { d = json::array ({ 1, 2 }); },
          "missing" },
        { "top level is a number", [] (json& d)
          { d = 3; },
          "missing" },
        { "missing weight_ih", [] (json& d)
          { remove (d, "rec.weight_ih_l0"); },
          "rec.weight_ih_l0" },
        { "missing weight_hh", [] (json& d)
          { remove (d, "rec.weight_hh_l0"); },
          "rec.weight_hh_l0" },
        { "missing bias_ih", [] (json& d)
          { remove (d, "rec.bias_ih_l0"); },
          "rec.bias_ih_l0" },
        { "missing bias_hh", [] (json& d)
          { remove (d, "rec.bias_hh_l0"); },
          "rec.bias_hh_l0" },
        { "missing lin.weight", [] (json& d)
          { remove (d, "lin.weight"); },
          "lin.weight" },
        { "missing lin.bias", [] (json& d)
          { remove (d, "lin.bias"); },
          "lin.bias" },
        { "weight_ih short", [] (json& d)
          { d["state_dict"]["rec.weight_ih_l0"].erase (127); },
          "128 rows of 2" },
        { "weight_hh short", [] (json& d)
          { d["state_dict"]["rec.weight_hh_l0"].erase (0); },
          "128 rows of 32" },
        { "bias_ih short", [] (json& d)
          { d["state_dict"]["rec.bias_ih_l0"].erase (5); },
          "128 numbers" },
        { "bias_hh empty", [] (json& d)
          { d["state_dict"]["rec.bias_hh_l0"] = json::array(); },
          "128 numbers" },
        { "lin.weight empty", [] (json& d)
          { d["state_dict"]["lin.weight"] = json::array(); },
          "1 rows of 32" },
        { "lin.bias empty", [] (json& d)
          { d["state_dict"]["lin.bias"] = json::array(); },
          "1 numbers" },
        { "weight_ih short row", [] (json& d)
          { d["state_dict"]["rec.weight_ih_l0"][40].erase (1); },
          "row 40" },
        { "weight_hh short row", [] (json& d)
          { d["state_dict"]["rec.weight_hh_l0"][127].erase (31); },
          "row 127" },
        { "lin.weight short row", [] (json& d)
          { d["state_dict"]["lin.weight"][0].erase (3); },
          "row 0" },
        { "row is a number", [] (json& d)
          { d["state_dict"]["rec.weight_hh_l0"][3] = 1.5; },
          "row 3 is number" },
        { "tensor is an object", [] (json& d)
          { d["state_dict"]["rec.bias_ih_l0"] = json::object(); },
          "object" },
        { "tensor is a string", [] (json& d)
          { d["state_dict"]["lin.bias"] = "0.1"; },
          "string" },
        { "string element", [] (json& d)
          { d["state_dict"]["rec.bias_hh_l0"][7] = "0.5"; },
          "element 7 is string" },
        { "null element", [] (json& d)
          { d["state_dict"]["lin.bias"][0] = nullptr; },
          "null" },
        { "nested array element", [] (json& d)
          { d["state_dict"]["rec.weight_ih_l0"][2][0] = json::array ({ 1 }); },
          "array" },
        { "object element", [] (json& d)
          { d["state_dict"]["lin.weight"][0][9] = json::object(); },
          "object" },
        { "element too large for a float", [] (json& d)
          { d["state_dict"]["rec.weight_hh_l0"][0][0] = 1.0e300; },
          "float" },
        { "every output weight at 3e38", [] (json& d)
          { d = keptDocument ("output-weights-at-3e38.json"); },
          "\"lin.weight\" 9.6e+39" },
        { "output bias at 3.4e38", [] (json& d)
          { d = keptDocument ("output-bias-at-3.4e38.json"); },
          "\"lin.bias\" 3.4e+38" },
        { "input weights with biases at -3e38", [] (json& d)
          { d = keptDocument ("input-weights-with-biases-at-minus-3e38.json"); },
          "\"rec.bias_ih_l0\" + \"rec.bias_hh_l0\" 6e+38" },
        { "input weight over the bound at the largest sample", [] (json& d)
          { d["state_dict"]["rec.weight_ih_l0"][70][0] = 1.01e27f; },
          "gate row 70 can sum to 1.01e+30" },
        { "recurrent weights summing over the bound", [] (json& d)
          { fillRow (d["state_dict"]["rec.weight_hh_l0"][9], 3.2e28f); },
          "gate row 9 can sum to 1.02e+30" },
        { "output weights summing over the bound", [] (json& d)
          { fillRow (d["state_dict"]["lin.weight"][0], 3.2e28f); },
          "the output can sum to 1.02e+30" },
    };

    for (const auto& mutation : mutations)
    {
        // A new document each time, so the changes do not pile up and hide one another.
        auto document = randomModel (2);
        mutation.apply (document);

        try
        {
            // The result is not needed, since the call has to throw. Just ModelFormatError is
            // caught: an exception that came straight from the JSON library would fail the test.
            read (document);
            ADD_FAILURE() << mutation.what << ": accepted";
        }
        catch (const ModelFormatError& error)
        {
            // Looks for the part anywhere in the message, so the wording around it can change
            // without breaking the test.
            EXPECT_NE (std::string (error.what()).find (mutation.messagePart), std::string::npos)
                << mutation.what << ": " << error.what();
        }
    }
}

TEST (ModelDocument, SyntaxErrorsAreReportedByTheParser)
{
    // The parser is strict: empty text, a trailing comma, text after the document and comments are
    // errors. NaN is no JSON value either, so it cannot come in as a number from a file. Asking
    // is_null makes use of the returned value, which the library warns about when it is dropped.
    for (const auto* text : { "", "{", "{\"state_dict\": [1, 2,]}", "{\"a\": 1} trailing", "/* comment */ {}", "NaN" })
        EXPECT_THROW (json::parse (text).is_null(), json::parse_error) << text;
}

TEST (ModelDocument, AcceptedVariantsGiveTheSameTensors)
{
    // Puts 0.0 and 1.0 at the places where the variants below write integers and booleans. Those
    // variants then change the type of an element but not its value, and the tensors can be
    // expected to stay equal.
    auto withSmallIntegers = [] (json d)
    {
        auto& state = d["state_dict"];
        state["rec.weight_ih_l0"][0][0] = 0.0;
        state["rec.weight_ih_l0"][1][1] = 1.0;
        state["rec.bias_ih_l0"][3] = 0.0;
        state["rec.bias_ih_l0"][4] = 1.0;
        return d;
    };

    const auto base = withSmallIntegers (randomModel());

    // The message part stays empty, as nothing is refused here. Tensors may be longer than the
    // shape: the extra row, the extra number in row 5 and the text after the output bias lie
    // beyond what is read, so not even their type matters. The round trip works because dump
    // writes enough digits to get the same number back.
    const Mutation variants[] = {
        { "without model_data", [] (json& d)
          { d.erase ("model_data"); },
          "" },
        { "other model_data", [] (json& d)
          { d["model_data"] = { { "hidden_size", 99 } }; },
          "" },
        { "extra members", [] (json& d)
          { d["extra"] = 1; d["state_dict"]["rec.weight_ih_l1"] = json::array(); },
          "" },
        { "longer tensors", [] (json& d)
          { auto& s = d["state_dict"]; s["rec.weight_ih_l0"].push_back (json::array ({ 1, 2 })); s["rec.weight_hh_l0"][5].push_back (3); s["lin.bias"].push_back ("not read"); },
          "" },
        { "integers", [] (json& d)
          { auto& s = d["state_dict"]; s["rec.weight_ih_l0"][0][0] = 0; s["rec.weight_ih_l0"][1][1] = 1; s["rec.bias_ih_l0"][3] = 0u; },
          "" },
        { "booleans", [] (json& d)
          { auto& s = d["state_dict"]; s["rec.bias_ih_l0"][3] = false; s["rec.bias_ih_l0"][4] = true; },
          "" },
        { "text round trip in exponent form", [] (json& d)
          { d = json::parse (d.dump()); },
          "" },
        { "members in another order", [] (json& d)
          { auto state = d["state_dict"]; d.erase ("state_dict"); d = json { { "state_dict", state }, { "model_data", d["model_data"] } }; },
          "" },
    };

    const auto expected = read (base);

    for (const auto& variant : variants)
    {
        // Starts from base and not from a new random document, because base has the zeros and ones
        // that some of the variants rely on.
        auto document = base;
        variant.apply (document);
        // Declared outside the assertion, as the assignment happens in a block of the macro and
        // the result is needed after it.
        ModelTensors tensors;
        ASSERT_NO_THROW (tensors = read (document)) << variant.what;
        expectSameTensors (tensors, expected, variant.what);
    }

    // Three spellings of one number, with a small e, as a plain decimal and with a capital E, must
    // end up as the same float and not just a close one.
    const auto exponentForm = json::parse (R"([9.5e-05, 0.000095, 95E-6])");
    EXPECT_EQ (exponentForm[0].get<float>(), exponentForm[1].get<float>());
    EXPECT_EQ (exponentForm[0].get<float>(), exponentForm[2].get<float>());
}
