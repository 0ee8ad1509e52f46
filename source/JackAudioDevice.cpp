/*
 * Talks to a JACK server through libjack functions looked up at run time, and presents other JACK
 * clients to JUCE as audio devices. The device type scans with a short-lived client, groups ports
 * by client name and creates a device from the chosen names. A device keeps one client from
 * construction to destruction; open() activates and connects it, start() hands it a callback, and
 * stop() and close() undo these in reverse. The message thread, JACK's process and notification
 * threads and the shutdown callback share state through atomics, plus a spin lock around the
 * callback pointer. The server watch repeats the probe on its own thread and reports through an
 * async update.
 */
#include "JackAudioDevice.h"

#include <jack/jack.h>

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

namespace
{
    const juce::String jackTypeName { "JACK" };

    // The scan and the server watch open a client of their own for a moment.
    constexpr auto probeClientName = JucePlugin_Name " probe";

    // The channel masks are single atomic words.
    constexpr int maxChannels = 64;

    void ignoreMessage (const char*) {}

    /** libjack's functions, looked up once; nullptr from get() where libjack
        or one of them is missing.
    */
    class Library
    {
    public:
        // The function-local static is built once even if the watch thread and the message thread
        // arrive together. A failed load is remembered too, so libjack installed later is not
        // noticed until the app restarts.
        static const Library* get()
        {
            static const Library library;
            return library.complete ? &library : nullptr;
        }

        // Each pointer takes its type from the declaration in jack.h, so calls through it are
        // checked like direct calls. They are written only during construction and can then be
        // read from every thread without a lock.
        decltype (&::jack_client_open) client_open = nullptr;
        decltype (&::jack_client_close) client_close = nullptr;
        decltype (&::jack_activate) activate = nullptr;
        decltype (&::jack_deactivate) deactivate = nullptr;
        decltype (&::jack_get_buffer_size) get_buffer_size = nullptr;
        decltype (&::jack_get_sample_rate) get_sample_rate = nullptr;
        decltype (&::jack_on_info_shutdown) on_info_shutdown = nullptr;
        decltype (&::jack_set_process_callback) set_process_callback = nullptr;
        decltype (&::jack_set_latency_callback) set_latency_callback = nullptr;
        decltype (&::jack_set_buffer_size_callback) set_buffer_size_callback = nullptr;
        decltype (&::jack_set_xrun_callback) set_xrun_callback = nullptr;
        decltype (&::jack_port_register) port_register = nullptr;
        decltype (&::jack_port_get_buffer) port_get_buffer = nullptr;
        decltype (&::jack_port_name) port_name = nullptr;
        decltype (&::jack_port_get_latency_range) port_get_latency_range = nullptr;
        decltype (&::jack_port_set_latency_range) port_set_latency_range = nullptr;
        decltype (&::jack_recompute_total_latencies) recompute_total_latencies = nullptr;
        decltype (&::jack_get_ports) get_ports = nullptr;
        decltype (&::jack_connect) connect = nullptr;
        decltype (&::jack_free) free = nullptr;

    private:
        Library()
        {
            // Kept loaded to the end: libjack's threads and atexit handlers
            // may still refer to it.
            handle = dlopen ("libjack.so.0", RTLD_NOW | RTLD_LOCAL);

            // The unversioned name is only tried when the versioned one does not load.
            if (handle == nullptr)
                handle = dlopen ("libjack.so", RTLD_NOW | RTLD_LOCAL);

            if (handle == nullptr)
                return;

            // The chain stops at the first missing symbol, so some pointers may stay null. Callers
            // never see that state, because get() hands out the library only when complete is
            // true.
            complete = load (client_open, "jack_client_open") && load (client_close, "jack_client_close")
                       && load (activate, "jack_activate") && load (deactivate, "jack_deactivate")
                       && load (get_buffer_size, "jack_get_buffer_size") && load (get_sample_rate, "jack_get_sample_rate")
                       && load (on_info_shutdown, "jack_on_info_shutdown") && load (set_process_callback, "jack_set_process_callback")
                       && load (set_latency_callback, "jack_set_latency_callback")
                       && load (set_buffer_size_callback, "jack_set_buffer_size_callback")
                       && load (set_xrun_callback, "jack_set_xrun_callback") && load (port_register, "jack_port_register")
                       && load (port_get_buffer, "jack_port_get_buffer") && load (port_name, "jack_port_name")
                       && load (port_get_latency_range, "jack_port_get_latency_range")
                       && load (port_set_latency_range, "jack_port_set_latency_range")
                       && load (recompute_total_latencies, "jack_recompute_total_latencies")
                       && load (get_ports, "jack_get_ports") && load (connect, "jack_connect") && load (free, "jack_free");

            // libjack prints every failed attempt to reach a server on
            // stderr: the app says itself, once, what it waits for.
            decltype (&::jack_set_error_function) setErrorFunction = nullptr;
            // These two functions are not part of complete: a libjack without them still works,
            // only its messages are not silenced.
            decltype (&::jack_set_info_function) setInfoFunction = nullptr;

            if (load (setErrorFunction, "jack_set_error_function"))
                setErrorFunction (ignoreMessage);

            if (load (setInfoFunction, "jack_set_info_function"))
                setInfoFunction (ignoreMessage);
        }

        template <typename Function>
        bool load (Function& function, const char* name)
        {
            function = reinterpret_cast<Function> (dlsym (handle, name));
            return function != nullptr;
        }

        void* handle = nullptr;
        bool complete = false;
    };

    // JackNoStartServer makes the attempt fail where no server runs, instead of launching one. The
    // status is dropped, so callers learn of failure only from the null result. A client that is
    // returned must be given back with client_close.
    jack_client_t* openClient (const Library& jack, const char* name)
    {
        jack_status_t status {};
        return jack.client_open (name, JackNoStartServer, &status);
    }

    /** The full names of the audio ports with these flags, of every client
        or of the one named.
    */
    juce::StringArray audioPorts (const Library& jack, jack_client_t* client, unsigned long flags, const juce::String& clientName = {})
    {
        juce::StringArray names;

        // get_ports gives null when nothing matches, which leaves the list empty. Otherwise it
        // gives a null-terminated array that has to be freed with libjack's own jack_free.
        if (auto** ports = jack.get_ports (client, nullptr, JACK_DEFAULT_AUDIO_TYPE, flags))
        {
            for (auto** port = ports; *port != nullptr; ++port)
            {
                // Copied into a juce::String, since the array is freed below. Full names have the
                // form client:port, so "system:capture_1" belongs to the client "system".
                const auto name = juce::String (juce::CharPointer_UTF8 (*port));

                if (clientName.isEmpty() || name.upToFirstOccurrenceOf (":", false, false) == clientName)
                    names.add (name);
            }

            jack.free (ports);
        }

        return names;
    }

    // Packs the first numPorts channels into one word, so channels 0 and 2 give 5. The 1 is 64
    // bits wide because shifting an int that far would be undefined; numPorts must not exceed
    // maxChannels for the same reason.
    std::uint64_t maskOf (const juce::BigInteger& channels, size_t numPorts)
    {
        std::uint64_t mask = 0;

        for (size_t i = 0; i < numPorts; ++i)
            if (channels[(int) i])
                mask |= std::uint64_t { 1 } << i;

        return mask;
    }

    // The inverse of maskOf: 5 gives a BigInteger with bits 0 and 2 set.
    juce::BigInteger bitsOf (std::uint64_t mask)
    {
        juce::BigInteger bits;

        for (int i = 0; i < maxChannels; ++i)
            if (((mask >> i) & 1) != 0)
                bits.setBit (i);

        return bits;
    }

    // One JACK client seen as a JUCE device. The ports and buffer arrays are laid out in the
    // constructor and keep their size, so the JACK threads can walk them without a lock while
    // open() and close() change only masks, connections and activation.
    class JackDevice final : public juce::AudioIODevice,
                             private juce::AsyncUpdater
    {
    public:
        JackDevice (const Library& jackToUse, const juce::String& inputClientName, const juce::String& outputClientName)
            : juce::AudioIODevice (outputClientName.isEmpty() ? inputClientName : outputClientName, jackTypeName), inputName (inputClientName), outputName (outputClientName), jack (jackToUse)
        {
            // The client is opened here, not in open(), because the channel names, rate and buffer
            // size must be known before the device is opened. On failure client stays null and
            // open() returns the error kept here.
            client = openClient (jack, JucePlugin_Name);

            if (client == nullptr)
            {
                lastError = "no JACK server answers";
                return;
            }

            // Directions are reversed from the other client's point of view: what it puts out is
            // what this device takes in, so sources are output ports and destinations are input
            // ports.
            if (inputName.isNotEmpty())
                sources = audioPorts (jack, client, JackPortIsOutput, inputName);

            if (outputName.isNotEmpty())
                destinations = audioPorts (jack, client, JackPortIsInput, outputName);

            // A mask has one bit per channel, so ports past the 64th are dropped: of 70 sources,
            // indices 0 to 63 remain.
            sources.removeRange (maxChannels, sources.size());
            destinations.removeRange (maxChannels, destinations.size());

            const auto registerPorts = [this] (const juce::StringArray& others, const char* prefix, unsigned long flags)
            {
                std::vector<jack_port_t*> ports;

                // A port the server refuses is left out, which makes the result shorter than the
                // list of names. The size check further down relies on that.
                for (int i = 0; i < others.size(); ++i)
                    if (auto* port = jack.port_register (client, (prefix + juce::String (i + 1)).toRawUTF8(), JACK_DEFAULT_AUDIO_TYPE, flags, 0))
                        ports.push_back (port);

                return ports;
            };

            inputPorts = registerPorts (sources, "in_", JackPortIsInput);
            outputPorts = registerPorts (destinations, "out_", JackPortIsOutput);
            // Sized for every port now, so that process() never has to allocate, whichever
            // channels are active.
            inputBuffers.resize (inputPorts.size());
            outputBuffers.resize (outputPorts.size());

            // Port i must belong to name i, since open() connects them by index. After one refusal
            // the indices could be shifted, so the whole client is given up.
            if (inputPorts.size() != (size_t) sources.size() || outputPorts.size() != (size_t) destinations.size())
            {
                lastError = "the JACK server refused a port";
                jack.client_close (client);
                client = nullptr;
                return;
            }

            sampleRate = jack.get_sample_rate (client);
            bufferSize = (int) jack.get_buffer_size (client);

            // All callbacks are set while the client is inactive, as JACK asks.
            jack.set_process_callback (client, processCallback, this);
            jack.set_latency_callback (client, latencyCallback, this);
            jack.set_buffer_size_callback (client, bufferSizeCallback, this);
            jack.set_xrun_callback (client, xrunCallback, this);
            jack.on_info_shutdown (client, shutdownCallback, this);
        }

        // The order matters: the callback is told to stop first, then the client's threads end,
        // and only then is the pending message withdrawn.
        ~JackDevice() override
        {
            close();

            // Also after the server went away: the client's memory is ours to
            // free. Its threads, the shutdown callback's among them, end here.
            if (client != nullptr)
                jack.client_close (client);

            // Comes after client_close, because until then the shutdown callback could still post
            // an update to this object.
            cancelPendingUpdate();
        }

        juce::StringArray getInputChannelNames() override { return channelNames (sources); }
        juce::StringArray getOutputChannelNames() override { return channelNames (destinations); }
        // Rate and buffer size belong to the server, so each list holds just the current value,
        // and open() ignores the ones it is given.
        juce::Array<double> getAvailableSampleRates() override { return { sampleRate }; }
        juce::Array<int> getAvailableBufferSizes() override { return { bufferSize.load() }; }
        int getDefaultBufferSize() override { return bufferSize; }
        int getCurrentBufferSizeSamples() override { return bufferSize; }
        double getCurrentSampleRate() override { return sampleRate; }
        // JACK's default audio type carries 32-bit float samples.
        int getCurrentBitDepth() override { return 32; }
        juce::BigInteger getActiveInputChannels() const override { return bitsOf (activeInputMask); }
        juce::BigInteger getActiveOutputChannels() const override { return bitsOf (activeOutputMask); }
        int getOutputLatencyInSamples() override { return portLatency (outputPorts, JackPlaybackLatency); }
        int getInputLatencyInSamples() override { return portLatency (inputPorts, JackCaptureLatency); }
        int getXRunCount() const noexcept override { return xruns; }
        bool isOpen() override { return active; }
        bool isPlaying() override { return callback != nullptr; }
        juce::String getLastError() override { return lastError; }

        // Returns an empty string on success, otherwise the error also kept in lastError. It
        // closes first, so reopening with other channels starts from a deactivated client.
        juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels, double, int) override
        {
            close();

            // serverGone is never reset, so a device that lost its server stays closed for good
            // and a new one has to be created. An earlier, more exact error is kept over the
            // general one.
            if (client == nullptr || serverGone)
                return lastError = (lastError.isNotEmpty() ? lastError : juce::String ("no JACK server answers"));

            lastError.clear();
            // Set before activation, because the process and latency callbacks may run as soon as
            // the client is active and read both masks.
            activeInputMask = maskOf (inputChannels, inputPorts.size());
            activeOutputMask = maskOf (outputChannels, outputPorts.size());

            // Has to come before the connections below: JACK only connects ports of active
            // clients.
            if (jack.activate (client) != 0)
                return lastError = "the JACK server would not run the client";

            active = true;

            // Only what was asked for: a guitar in input 1 leaves input 2 unconnected.
            for (size_t i = 0; i < inputPorts.size(); ++i)
                if (inputChannels[(int) i])
                    jack.connect (client, sources[(int) i].toRawUTF8(), jack.port_name (inputPorts[i]));

            for (size_t i = 0; i < outputPorts.size(); ++i)
                if (outputChannels[(int) i])
                    jack.connect (client, jack.port_name (outputPorts[i]), destinations[(int) i].toRawUTF8());

            // Asked for once all connections stand, so that updateLatency() works from the final
            // graph and the new masks.
            jack.recompute_total_latencies (client);
            return {};
        }

        // Can be called repeatedly and on a device that never opened. Deactivating also drops the
        // ports' connections but keeps them registered, so the next open() can connect a different
        // set.
        void close() override
        {
            stop();

            // With the server gone there is nothing to deactivate, and libjack must not be called
            // any more except to close the client.
            if (active && ! serverGone)
                jack.deactivate (client);

            active = false;
            activeInputMask = 0;
            activeOutputMask = 0;
        }

        void start (juce::AudioIODeviceCallback* newCallback) override
        {
            // Handing in the callback that is already running does nothing, so playback is not
            // interrupted. A null callback while one is running acts as stop().
            if (! active || newCallback == callback)
                return;

            stop();

            if (newCallback != nullptr)
            {
                // Called before the pointer is published and outside the lock: the callback can
                // prepare at leisure while the process thread goes on writing silence.
                newCallback->audioDeviceAboutToStart (this);
                const juce::SpinLock::ScopedLockType lock (callbackLock);
                callback = newCallback;
            }
        }

        void stop() override
        {
            // Remembered so that it can be told after the lock is released. By then the process
            // thread can no longer be inside it, and a slow audioDeviceStopped() does not hold the
            // lock.
            auto* previous = callback;

            {
                // Waits for a running process callback to finish with it.
                const juce::SpinLock::ScopedLockType lock (callbackLock);
                callback = nullptr;
            }

            if (previous != nullptr)
                previous->audioDeviceStopped();
        }

        // Negative values count as 0. exchange() gives the previous value, so the server
        // recalculates only on a real change. On a closed device the number is just stored, and
        // the next open() reports it.
        void setAddedLatency (int samples)
        {
            if (addedLatency.exchange (juce::jmax (0, samples)) != juce::jmax (0, samples) && active && ! serverGone)
                jack.recompute_total_latencies (client);
        }

        const juce::String inputName, outputName;

    private:
        static juce::StringArray channelNames (const juce::StringArray& otherPorts)
        {
            juce::StringArray names;

            for (const auto& port : otherPorts)
                names.add (port.fromFirstOccurrenceOf (":", false, false));

            return names;
        }

        // The largest maximum over all the ports: 128 and 256 give 256. It is 0 while the device
        // is closed or the server is gone.
        int portLatency (const std::vector<jack_port_t*>& ports, jack_latency_callback_mode_t mode) const
        {
            jack_nframes_t latency = 0;

            if (active && ! serverGone)
            {
                for (auto* port : ports)
                {
                    jack_latency_range_t range {};
                    jack.port_get_latency_range (port, mode, &range);
                    latency = std::max (latency, range.max);
                }
            }

            return (int) latency;
        }

        // The JACK process thread: no lock is waited for, nothing allocated.
        void process (jack_nframes_t frames)
        {
            // Each mask is read once per cycle, so the buffers gathered and the counts passed on
            // agree even if a mask changes meanwhile.
            const auto inputs = activeInputMask.load (std::memory_order_relaxed);
            const auto outputs = activeOutputMask.load (std::memory_order_relaxed);
            // Active channels are packed without gaps: with inputs 0 and 2 active, inputBuffers[0]
            // is port 0, inputBuffers[1] is port 2 and numInputs is 2.
            int numInputs = 0, numOutputs = 0;

            for (size_t i = 0; i < inputPorts.size(); ++i)
                if (((inputs >> i) & 1) != 0)
                    inputBuffers[(size_t) numInputs++] = static_cast<const float*> (jack.port_get_buffer (inputPorts[i], frames));

            for (size_t i = 0; i < outputPorts.size(); ++i)
                if (((outputs >> i) & 1) != 0)
                    outputBuffers[(size_t) numOutputs++] = static_cast<float*> (jack.port_get_buffer (outputPorts[i], frames));

            // Only tried, never waited for. If start() or stop() holds the lock at this moment,
            // the cycle is treated as if there were no callback.
            const juce::SpinLock::ScopedTryLockType lock (callbackLock);

            if (lock.isLocked() && callback != nullptr)
            {
                callback->audioDeviceIOCallbackWithContext (inputBuffers.data(), numInputs, outputBuffers.data(), numOutputs, (int) frames, {});
                return;
            }

            // JACK does not clear output buffers itself, so without this whatever they held would
            // be played.
            for (int i = 0; i < numOutputs; ++i)
                juce::FloatVectorOperations::clear (outputBuffers[(size_t) i], (int) frames);
        }

        // JACK's notification thread. An output carries the one active input
        // (a guitar into both sides) or the active input of its own pair;
        // every input reaches every active output.
        void updateLatency (jack_latency_callback_mode_t mode)
        {
            // Cannot be negative, since setAddedLatency() stores nothing below 0, so the cast to
            // an unsigned type keeps the value.
            const auto added = (jack_nframes_t) addedLatency.load();
            const auto inputs = activeInputMask.load();
            const auto outputs = activeOutputMask.load();
            const auto isActive = [] (std::uint64_t mask, size_t index)
            { return ((mask >> index) & 1) != 0; };

            if (mode == JackCaptureLatency)
            {
                // Holds the port indices of the active inputs in order: inputs 0 and 2 give
                // feeding = { 0, 2 } and numFeeding = 2. It has room for every port, as the
                // constructor keeps at most maxChannels.
                std::array<size_t, maxChannels> feeding {};
                size_t numFeeding = 0;

                for (size_t i = 0; i < inputPorts.size(); ++i)
                    if (isActive (inputs, i))
                        feeding[numFeeding++] = i;

                // Counts active outputs passed so far, not ports. With one active input the
                // std::min below always picks it; with two, the first active output takes the
                // first input, and the second and later ones take the second.
                size_t outputIndex = 0;

                for (size_t i = 0; i < outputPorts.size(); ++i)
                {
                    // Stays at zero when no input is active, so the outputs then report the added
                    // samples alone.
                    jack_latency_range_t range {};

                    if (numFeeding > 0)
                        jack.port_get_latency_range (inputPorts[feeding[std::min (outputIndex, numFeeding - 1)]], JackCaptureLatency, &range);

                    if (isActive (outputs, i))
                        ++outputIndex;

                    range.min += added;
                    range.max += added;
                    jack.port_set_latency_range (outputPorts[i], JackCaptureLatency, &range);
                }
            }
            else
            {
                // Starts inverted so that the first active output replaces both ends. Outputs at
                // 128 to 256 and 64 to 128 give 64 to 256, and with 32 samples added the inputs
                // report 96 to 288.
                jack_latency_range_t range { std::numeric_limits<jack_nframes_t>::max(), 0 };

                for (size_t i = 0; i < outputPorts.size(); ++i)
                {
                    if (! isActive (outputs, i))
                        continue;

                    jack_latency_range_t downstream {};
                    jack.port_get_latency_range (outputPorts[i], JackPlaybackLatency, &downstream);
                    range.min = std::min (range.min, downstream.min);
                    range.max = std::max (range.max, downstream.max);
                }

                // Still inverted means no output was active; without the reset the huge starting
                // minimum would be reported.
                if (range.min > range.max)
                    range = {};

                range.min += added;
                range.max += added;

                for (auto* port : inputPorts)
                    jack.port_set_latency_range (port, JackPlaybackLatency, &range);
            }
        }

        // On the message thread, after the server went away: the callback
        // learns it the way JUCE's devices tell errors.
        void handleAsyncUpdate() override
        {
            // Written here and not in shutdownCallback(), because a juce::String must not be
            // changed on one thread while another reads it. A later open() returns this text.
            lastError = "the JACK server stopped";

            if (callback != nullptr)
                callback->audioDeviceError (lastError);
        }

        // The static callbacks get the device back from the pointer registered in the constructor.
        // A return of 0 tells JACK that the cycle succeeded.
        static int processCallback (jack_nframes_t frames, void* device)
        {
            static_cast<JackDevice*> (device)->process (frames);
            return 0;
        }

        static void latencyCallback (jack_latency_callback_mode_t mode, void* device)
        {
            static_cast<JackDevice*> (device)->updateLatency (mode);
        }

        static int bufferSizeCallback (jack_nframes_t frames, void* device)
        {
            static_cast<JackDevice*> (device)->bufferSize = (int) frames;
            return 0;
        }

        static int xrunCallback (void* device)
        {
            // Never reset, so the count covers the device's whole life, across reopening.
            ++static_cast<JackDevice*> (device)->xruns;
            return 0;
        }

        // libjack's own thread, with the server gone: no call into libjack
        // from here on but closing the client.
        static void shutdownCallback (jack_status_t, const char*, void* device)
        {
            auto& self = *static_cast<JackDevice*> (device);
            // Set before the update is posted, so the message thread already sees the server as
            // gone when it handles it.
            self.serverGone = true;
            self.triggerAsyncUpdate();
        }

        // Refers to the static instance inside Library::get(), which the device does not own.
        const Library& jack;
        jack_client_t* client = nullptr;
        // Full port names of the other clients; entry i belongs to inputPorts[i] or
        // outputPorts[i].
        juce::StringArray sources, destinations;
        std::vector<jack_port_t*> inputPorts, outputPorts;
        std::vector<const float*> inputBuffers;
        std::vector<float*> outputBuffers;
        double sampleRate = 0.0;
        std::atomic<int> bufferSize { 0 };
        std::atomic<int> xruns { 0 };
        std::atomic<int> addedLatency { 0 };
        std::atomic<std::uint64_t> activeInputMask { 0 }, activeOutputMask { 0 };
        std::atomic<bool> serverGone { false };
        // Not atomic, because the JACK callbacks do not touch it; they go by the masks.
        bool active = false;
        juce::String lastError;
        // Changed only under callbackLock, which the process thread also holds for as long as it
        // uses the pointer.
        juce::AudioIODeviceCallback* callback = nullptr;
        juce::SpinLock callbackLock;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (JackDevice)
    };

    class JackDeviceType final : public juce::AudioIODeviceType
    {
    public:
        JackDeviceType()
            : juce::AudioIODeviceType (jackTypeName) {}

        void scanForDevices() override
        {
            // Emptied first, so a scan that finds no library or no server leaves no stale names
            // behind.
            inputNames.clear();
            outputNames.clear();

            const auto* jack = Library::get();

            if (jack == nullptr)
                return;

            if (auto* client = openClient (*jack, probeClientName))
            {
                // A client with output ports can serve as an input device, and the other way
                // round; one with both appears in both lists.
                inputNames = clientsOf (audioPorts (*jack, client, JackPortIsOutput));
                outputNames = clientsOf (audioPorts (*jack, client, JackPortIsInput));
                jack->client_close (client);
            }
        }

        juce::StringArray getDeviceNames (bool wantInputNames) const override { return wantInputNames ? inputNames : outputNames; }
        // clientsOf() puts "system" first where it exists, so index 0 is the hardware.
        int getDefaultDeviceIndex (bool) const override { return 0; }
        bool hasSeparateInputsAndOutputs() const override { return true; }

        int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override
        {
            if (auto* jackDevice = dynamic_cast<JackDevice*> (device))
                return asInput ? inputNames.indexOf (jackDevice->inputName) : outputNames.indexOf (jackDevice->outputName);

            return -1;
        }

        // A name that the last scan did not list is dropped, and the device is made with the other
        // side alone. With neither side left the result is null. The caller owns the device
        // returned.
        juce::AudioIODevice* createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName) override
        {
            const auto* jack = Library::get();
            const auto input = inputNames.contains (inputDeviceName) ? inputDeviceName : juce::String();
            const auto output = outputNames.contains (outputDeviceName) ? outputDeviceName : juce::String();

            if (jack == nullptr || (input.isEmpty() && output.isEmpty()))
                return nullptr;

            return new JackDevice (*jack, input, output);
        }

    private:
        // The clients with such ports but this app's own, the server's
        // hardware ("system") first.
        static juce::StringArray clientsOf (const juce::StringArray& ports)
        {
            // Many ports collapse into one name: "system:capture_1" and "system:capture_2" give a
            // single "system".
            juce::StringArray clients;

            for (const auto& port : ports)
            {
                const auto name = port.upToFirstOccurrenceOf (":", false, false);

                if (name != JucePlugin_Name && name != probeClientName)
                    clients.addIfNotAlreadyThere (name);
            }

            // The index is -1 when absent and 0 when already first, and neither needs a move. {
            // "synth", "system" } becomes { "system", "synth" }.
            if (const auto system = clients.indexOf ("system"); system > 0)
                clients.move (system, 0);

            return clients;
        }

        juce::StringArray inputNames, outputNames;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (JackDeviceType)
    };
} // namespace

namespace JackAudio
{
    std::unique_ptr<juce::AudioIODeviceType> createDeviceType()
    {
        return std::make_unique<JackDeviceType>();
    }

    bool isInstalled()
    {
        return Library::get() != nullptr;
    }

    bool serverAnswers()
    {
        const auto* jack = Library::get();

        if (jack == nullptr)
            return false;

        auto* client = openClient (*jack, probeClientName);

        if (client == nullptr)
            return false;

        jack->client_close (client);
        return true;
    }

    void setAddedLatency (juce::AudioIODevice& device, int samples)
    {
        if (auto* jackDevice = dynamic_cast<JackDevice*> (&device))
            jackDevice->setAddedLatency (samples);
    }

    ServerWatch::ServerWatch (std::function<void()> onServerFoundToUse)
        : juce::Thread ("JACK server watch"), onServerFound (std::move (onServerFoundToUse))
    {
    }

    ServerWatch::~ServerWatch()
    {
        // Waited for however long a look takes: a thread killed inside
        // libjack would leave its lock held for every later client.
        signalThreadShouldExit();
        // Wakes the thread from either of its waits, including the endless one, so it sees the
        // exit flag at once.
        notify();
        stopThread (-1);
        // Only after the thread has ended, since its last look may still have posted an update.
        cancelPendingUpdate();
    }

    void ServerWatch::start()
    {
        // Set before the thread is started or woken; otherwise it could find watching false and go
        // back to sleep.
        watching = true;

        if (! isThreadRunning())
            startThread();

        notify();
    }

    void ServerWatch::stop()
    {
        // The thread is not stopped, only told: the message thread never
        // waits for a look to finish.
        watching = false;
        // Withdraws a find that was posted but not yet delivered.
        cancelPendingUpdate();
    }

    void ServerWatch::run()
    {
        while (! threadShouldExit())
        {
            if (! watching)
            {
                // Sleeps until start() or the destructor notifies; continue then checks both
                // conditions afresh.
                wait (-1);
                continue;
            }

            // Asleep between looks; a look is one attempt to open a client.
            wait (intervalMilliseconds);

            // Checked again because stop() or the destructor may have come during the wait. The
            // costly attempt stands last, so it is skipped when nobody wants the answer.
            if (watching && ! threadShouldExit() && serverAnswers())
                triggerAsyncUpdate();
        }
    }

    void ServerWatch::handleAsyncUpdate()
    {
        // A look already under way when stop() was called can still post an update after the
        // cancel, so watching is tested once more here.
        if (watching && onServerFound != nullptr)
            onServerFound();
    }
} // namespace JackAudio
