// Runs mono audio through the plug-in's network stage exactly as the plug-in
// does (oversampling, state delay, the kernel this CPU gets, the start at
// rest), without tone filters or Level, so that evaluation scripts measure
// the network itself.
//
//   vaskgrun-network --rate 48000 --sustain 0.5 < input.f32 > output.f32
//
// Samples are raw 32-bit floats in the machine's byte order. The output has
// as many samples as the input, with the stage's latency taken out.

#include "BinaryData.h"
#include "NetworkStage.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

int main (int argc, char** argv)
{
    CLI::App app { "Runs raw float samples from standard input through the pedal's network stage.", "vaskgrun-network" };
    double sampleRate = 44100.0;
    float sustain = 0.5f;
    std::string modelFile;
    int internalRateMultiple = NetworkStage::getInternalRateMultiple();
    app.set_version_flag ("--version", std::string ("vaskgrun-network ") + JucePlugin_VersionString, "print the version and exit");
    app.add_option ("--rate", sampleRate, "host sample rate in Hz")->check (CLI::Range (8000.0, 384000.0));
    app.add_option ("--internal-rate-multiple", internalRateMultiple, "for comparisons: the internal rate as a multiple of the training rate")
        ->check (CLI::IsMember ({ 1, 2, 4 }));
    app.add_option ("--sustain", sustain, "Sustain, 0 to 1")->check (CLI::Range (0.0f, 1.0f));
    app.add_option ("--model", modelFile, "model document to use instead of the embedded one")->check (CLI::ExistingFile);
    CLI11_PARSE (app, argc, argv);

    std::string modelText (BinaryData::vasker_model_json, (size_t) BinaryData::vasker_model_jsonSize);

    if (! modelFile.empty())
    {
        std::ifstream stream (modelFile);
        std::stringstream text;
        text << stream.rdbuf();
        modelText = text.str();
    }

    RT_LSTM left, right;

    try
    {
        const auto document = nlohmann::json::parse (modelText);
        left.load_json (document);
        right.load_json (document);
    }
    catch (const std::exception& error)
    {
        std::cerr << "vaskgrun-network: " << error.what() << "\n";
        return 1;
    }

    std::vector<float> samples;
    float buffer[4096];
    size_t count;

    while ((count = std::fread (buffer, sizeof (float), std::size (buffer), stdin)) > 0)
        samples.insert (samples.end(), buffer, buffer + count);

    constexpr int blockSize = 512;
    NetworkStage::setInternalRateMultiple (internalRateMultiple);
    NetworkStage stage;
    stage.prepare (sampleRate, blockSize, 1, left, right);

    // At rest on silence, as the plug-in is when the host prepares it.
    stage.startAtRest (sustain, left, right);

    const auto latency = (size_t) stage.getLatencySamples();
    const auto numInput = samples.size();
    samples.resize (numInput + latency, 0.0f);

    juce::ScopedNoDenormals noDenormals;

    for (size_t start = 0; start < samples.size(); start += blockSize)
    {
        const auto length = std::min ((size_t) blockSize, samples.size() - start);
        float* channels[] = { samples.data() + start };
        juce::AudioBuffer<float> block (channels, 1, (int) length);
        stage.process (block, sustain, left, right);
    }

    std::fwrite (samples.data() + latency, sizeof (float), numInput, stdout);
    return std::ferror (stdout) ? 1 : 0;
}
