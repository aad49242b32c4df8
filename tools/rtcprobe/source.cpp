/*
 * Produces a 30 fps test stream. Start opens the encoder once and launches a thread running loop.
 * On each tick, loop paints a frame into the shared NV12 buffer, encodes it and hands every access
 * unit to a snapshot of the registered peers. Add and Remove edit the peer list under mu_, and
 * loop copies that list under the same lock, so sending happens without holding it.
 * RequestKeyframe sets a flag that the next encode consumes.
 */
#include "source.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace corvantis::rtcprobe {

Source::~Source() {
  // The encoder is closed only after the thread has been stopped and joined, because loop uses
  // encoder_ without holding mu_.
  thread_.request_stop();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (encoder_) encoder_->close();
}

base::Status Source::Start(const std::string& profile, int64_t bps) {
  std::lock_guard lock(mu_);
  // A second call returns Ok without looking at profile or bps.
  if (encoder_) return base::Ok();
  auto e = view::newEncoder(kWidth, kHeight, kFps, bps, profile);
  if (!e) return std::unexpected(e.error());
  encoder_ = std::move(*e);
  // NV12 is a full-size Y plane followed by a half-height interleaved UV plane: 1280×720×3/2 =
  // 1,382,400 bytes, all set to 128 to start.
  nv12_.assign(size_t{kWidth} * kHeight * 3 / 2, 128);
  // The thread starts last, once the encoder and the buffer exist, because loop reads both.
  thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  return base::Ok();
}

void Source::Add(std::shared_ptr<rtc::Peer> peer) {
  std::lock_guard lock(mu_);
  peers_.push_back(std::move(peer));
}

void Source::Remove(const rtc::Peer* peer) {
  std::lock_guard lock(mu_);
  // Peers are matched by address, so removing a peer that is not in the list does nothing.
  std::erase_if(peers_, [&](const auto& p) { return p.get() == peer; });
}

// A diagonal ramp that slides by four pixels a frame, with a white square crossing it: every
// frame differs from the one before, as a viewport in use does. Noise is new every frame.
void Source::paint(int64_t n) {
  uint8_t* y = nv12_.data();
  uint8_t* uv = y + size_t{kWidth} * kHeight;
  if (noise_) {
    auto* words = reinterpret_cast<uint64_t*>(nv12_.data());
    // The noise fills both planes: 1,382,400 / 8 = 172,800 words, each taking one xorshift step.
    // The state is carried over from frame to frame.
    const size_t count = nv12_.size() / sizeof(uint64_t);
    uint64_t s = noise_state_;
    for (size_t i = 0; i < count; ++i) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      words[i] = s;
    }
    noise_state_ = s;
    return;
  }
  // The shift repeats every 64 frames; for example, n = 70 gives 280 % 256 = 24.
  const int shift = static_cast<int>((n * 4) % 256);
  for (int row = 0; row < kHeight; ++row) {
    uint8_t* line = y + size_t{kWidth} * row;
    for (int col = 0; col < kWidth; ++col) line[col] = static_cast<uint8_t>((col + row + shift) & 0xff);
  }
  const int side = 160;
  // The square moves 8 px a frame over 1280 − 160 = 1120 starting columns; n = 150 gives 1200 %
  // 1120 = 80. Vertically it is centred at row (720 − 160) / 2 = 280.
  const int x0 = static_cast<int>((n * 8) % (kWidth - side));
  const int y0 = (kHeight - side) / 2;
  for (int row = y0; row < y0 + side; ++row) std::memset(y + size_t{kWidth} * row + x0, 235, side);
  // The UV plane has kHeight/2 rows of kWidth bytes, with U at even columns and V at odd ones.
  for (int row = 0; row < kHeight / 2; ++row) {
    uint8_t* line = uv + size_t{kWidth} * row;
    for (int col = 0; col < kWidth; col += 2) {
      line[col] = static_cast<uint8_t>(96 + ((row + shift) & 63));
      line[col + 1] = static_cast<uint8_t>(160 - ((col / 2 + shift) & 63));
    }
  }
}

void Source::loop(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto period = std::chrono::microseconds(1'000'000 / kFps);
  for (int64_t n = 0; !stop.stop_requested(); ++n) {
    std::vector<std::shared_ptr<rtc::Peer>> peers;
    {
      std::unique_lock lock(mu_);
      // The next frame's time: the loop keeps to the clock, not to how long encoding took.
      cv_.wait_until(lock, stop, start + n * period, [] { return false; });
      if (stop.stop_requested()) break;
      // Sending works on a copy, so Add and Remove never wait behind encoding.
      peers = peers_;
    }
    // The lowest positive target among connected peers is used; with 2,000,000 and 800,000 the
    // target is 800,000. If no peer reports a target, the bitrate stays as it is.
    int64_t target = 0;
    for (const auto& p : peers) {
      if (p->State() != rtc::PeerState::Connected) continue;
      const int64_t t = p->TargetBitrate();
      if (t > 0 && (target == 0 || t < target)) target = t;
    }
    if (target > 0 && target != encoder_->bitrate()) encoder_->setBitrate(target);
    paint(n);
    const int64_t pts_us = n * 1'000'000 / kFps;
    // exchange consumes the request, so each RequestKeyframe yields one key frame; key_ starts
    // true, so the first frame is a key frame. Timestamps are multiplied by ten going in and
    // divided by ten coming out.
    auto out = encoder_->encode(nv12_, pts_us * 10, key_.exchange(false));
    for (const auto& unit : out.units) {
      const rtc::Frame frame{.annexb = unit.au, .pts_us = unit.pts / 10, .keyframe = unit.keyframe};
      // A failed send to one peer does not stop the others.
      for (const auto& p : peers) (void)p->SendFrame(frame);
    }
    // The count rises even when there are no peers.
    frames_.fetch_add(1);
  }
}

}  // namespace corvantis::rtcprobe
