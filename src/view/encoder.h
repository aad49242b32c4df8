// The H.264 encoder of the live view, stills and recordings: NV12 pictures in, access units in
// Annex B form out, key frames on request with SPS and PPS in front, low latency, and a
// bitrate that can change between pictures. Each platform brings its encoders
// (encoder_posix.cpp: libavcodec; encoder_win.cpp: Media Foundation); choosing among them is
// shared (encoder.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvantis::view {

// One access unit of H.264.
struct encodedUnit {
  std::vector<uint8_t> au;  // Annex B form, every NAL unit behind a start code
  int64_t pts = 0;          // presentation time in 100 ns units, as given with the input
  bool keyframe = false;    // holds an IDR picture
};

// An encoder that may be tried.
struct encoderChoice {
  std::string name;       // the encoder's name (libavcodec's, or the friendly name)
  bool hardware = false;  // from the hardware list
  // The platform's handle of the encoder (an activation object), empty where the name is enough.
  std::shared_ptr<void> activate;
};

// What one picture gave: the units made, and an error when something failed. Units made
// before a failure are returned with it; the caller decides what to do with the error.
struct encoded {
  std::vector<encodedUnit> units;
  base::Status error = base::Ok();
};

// The profile names an encoder is asked for; anything else is baseline.
inline constexpr std::string_view kProfileHigh = "high";
inline constexpr std::string_view kProfileMain = "main";

// The error when the system offers no encoder at all.
inline constexpr std::string_view kNoEncoder = "no H.264 encoder is installed";

// An open encoder, used by one task at a time. Its size, frame rate and profile never change.
class encoder {
 public:
  virtual ~encoder() = default;
  // One picture: `nv12` holds w × h bytes of luma and w × h / 2 of interleaved chroma; `pts`
  // is in 100 ns units; `key` asks for a key frame (an IDR with SPS and PPS in front).
  virtual encoded encode(std::span<const uint8_t> nv12, int64_t pts, bool key) = 0;
  // A new target bitrate in bit/s, used from the next picture on.
  virtual void setBitrate(int64_t bitsPerSecond) = 0;
  // Ends the stream and releases the encoder; later calls do nothing.
  virtual void close() = 0;

  virtual const std::string& name() const = 0;
  virtual bool hardware() const = 0;
  virtual int64_t bitrate() const = 0;
};

// The encoders of this system, hardware ones first.
std::vector<encoderChoice> encoderChoices();

// The first of the choices that opens. None: kNoEncoder; all failing: every failure as
// "name: error", joined by newlines. Width and height must be even.
base::Result<std::unique_ptr<encoder>> newEncoder(std::vector<encoderChoice> choices, int w, int h, int fps,
                                                  int64_t bitrate, std::string_view profile);
// The same over encoderChoices().
base::Result<std::unique_ptr<encoder>> newEncoder(int w, int h, int fps, int64_t bitrate, std::string_view profile);

namespace detail {
// Opens one choice: the platform's part of newEncoder.
base::Result<std::unique_ptr<encoder>> openEncoder(const encoderChoice& choice, int w, int h, int fps,
                                                   int64_t bitrate, std::string_view profile);
}  // namespace detail

}  // namespace corvantis::view
