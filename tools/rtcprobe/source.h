// The probe's camera: a moving 1280×720 pattern (or noise, which no encoder can squeeze),
// encoded at 30 frames a second with the view's H.264 encoder, every access unit handed to
// every peer that listens. The encoder follows the lowest target of its peers, makes a key
// frame when any of them asks, and keeps running across runs once started.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "rtc/peer.h"
#include "view/encoder.h"

namespace corvantis::rtcprobe {

class Source {
 public:
  static constexpr int kWidth = 1280, kHeight = 720, kFps = 30;

  explicit Source(bool noise) : noise_(noise) {}
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Opens the encoder in `profile` ("high", "main", "baseline") and starts the frames; once
  // started, later calls change nothing.
  base::Status Start(const std::string& profile, int64_t bps);

  void Add(std::shared_ptr<rtc::Peer> peer);
  void Remove(const rtc::Peer* peer);
  void RequestKeyframe() { key_.store(true); }

  int64_t Frames() const { return frames_.load(); }

 private:
  void loop(std::stop_token stop);
  void paint(int64_t n);

  const bool noise_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::shared_ptr<rtc::Peer>> peers_;
  std::atomic<bool> key_{true};
  std::atomic<int64_t> frames_{0};
  std::vector<uint8_t> nv12_;
  uint64_t noise_state_ = 0x9e3779b97f4a7c15ULL;
  std::unique_ptr<view::encoder> encoder_;
  std::jthread thread_;
};

}  // namespace corvantis::rtcprobe
