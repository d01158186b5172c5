/**
 * @file constants.h  The numbers the plug-in is built around, each in one
 * place: the audio bridge, the process callback, the configuration and
 * the level meter all take them from here.
 */
#pragma once

#include <cstdint>

namespace corvena {

/** DAW tracks that can hold a call: sessions, meter pairs, call_max_calls */
inline constexpr uint32_t kTracks = 10;

/** The sample rate the system runs at, the host's and the calls' audio */
inline constexpr uint32_t kSampleRate = 48000;

/** Channels of the audio bridge: interleaved stereo */
inline constexpr uint8_t kChannels = 2;

/** Most frames handed to the audio steps at once */
inline constexpr uint32_t kBlockFrames = 4096;

/** Level-meter slots: two per track, the rest exist but are never fed */
inline constexpr unsigned kMeterSlots = 32;

static_assert(2 * kTracks <= kMeterSlots, "a meter slot pair per track");

}  // namespace corvena
