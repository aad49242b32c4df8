// The encoder on Linux: libavcodec, with any hardware encoder it can open here first and
// libx264 after them. libavcodec and the dozens of libraries it brings are loaded when the
// first encoder is chosen, never by the roles that do not encode; its headers give the types.
#include <dlfcn.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include "view/annexb.h"
#include "view/encoder.h"

namespace corvantis::view {
namespace {

// Debian 12's run-time names of libavutil and libavcodec.
constexpr const char* kAvutil = "libavutil.so.57";
constexpr const char* kAvcodec = "libavcodec.so.59";

// Hardware encoders that take NV12 pictures from memory, in the order they are tried. VAAPI
// is not among them: it wants its pictures in its own frames.
constexpr const char* kHardware[] = {"h264_nvenc", "h264_qsv", "h264_v4l2m2m"};
constexpr const char* kSoftware = "libx264";

// libx264's speed preset: the fastest that keeps CABAC and the 8×8 transform, which the
// high and main profiles are made of (the fastest of all turns both off, so every stream
// would be baseline).
constexpr const char* kPreset = "superfast";

// The libavcodec and libavutil functions the encoder calls.
struct avLib {
  const AVCodec* (*find_encoder_by_name)(const char*);
  AVCodecContext* (*alloc_context3)(const AVCodec*);
  int (*open2)(AVCodecContext*, const AVCodec*, AVDictionary**);
  void (*free_context)(AVCodecContext**);
  int (*send_frame)(AVCodecContext*, const AVFrame*);
  int (*receive_packet)(AVCodecContext*, AVPacket*);
  AVPacket* (*packet_alloc)();
  void (*packet_free)(AVPacket**);
  void (*packet_unref)(AVPacket*);
  AVFrame* (*frame_alloc)();
  void (*frame_free)(AVFrame**);
  int (*frame_get_buffer)(AVFrame*, int);
  int (*frame_make_writable)(AVFrame*);
  int (*dict_set)(AVDictionary**, const char*, const char*, int);
  void (*dict_free)(AVDictionary**);
  int (*strerror)(int, char*, size_t);
  void (*log_set_level)(int);
};

template <typename F>
void resolve(void* lib, const char* name, F& out, bool& ok) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  ok = ok && out != nullptr;
}

// The table, loaded once and kept for the life of the process; nothing when libavcodec is
// missing or lacks a function.
const avLib* av() {
  static const avLib* table = [] () -> const avLib* {
    void* util = dlopen(kAvutil, RTLD_NOW | RTLD_LOCAL);
    void* codec = util != nullptr ? dlopen(kAvcodec, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (codec == nullptr) return nullptr;
    static avLib t{};
    bool ok = true;
    resolve(codec, "avcodec_find_encoder_by_name", t.find_encoder_by_name, ok);
    resolve(codec, "avcodec_alloc_context3", t.alloc_context3, ok);
    resolve(codec, "avcodec_open2", t.open2, ok);
    resolve(codec, "avcodec_free_context", t.free_context, ok);
    resolve(codec, "avcodec_send_frame", t.send_frame, ok);
    resolve(codec, "avcodec_receive_packet", t.receive_packet, ok);
    resolve(codec, "av_packet_alloc", t.packet_alloc, ok);
    resolve(codec, "av_packet_free", t.packet_free, ok);
    resolve(codec, "av_packet_unref", t.packet_unref, ok);
    resolve(util, "av_frame_alloc", t.frame_alloc, ok);
    resolve(util, "av_frame_free", t.frame_free, ok);
    resolve(util, "av_frame_get_buffer", t.frame_get_buffer, ok);
    resolve(util, "av_frame_make_writable", t.frame_make_writable, ok);
    resolve(util, "av_dict_set", t.dict_set, ok);
    resolve(util, "av_dict_free", t.dict_free, ok);
    resolve(util, "av_strerror", t.strerror, ok);
    resolve(util, "av_log_set_level", t.log_set_level, ok);
    if (!ok) return nullptr;
    // Failures come back as errors; the helper's output is not libavcodec's to write on.
    t.log_set_level(AV_LOG_QUIET);
    return &t;
  }();
  return table;
}

std::string avText(const avLib& a, int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (a.strerror(err, buf, sizeof buf) < 0) return "error " + std::to_string(err);
  return buf;
}

base::Error stepError(const avLib& a, std::string_view step, int err) {
  return base::Error(std::string(step) + ": " + avText(a, err));
}

int clampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, 0, INT_MAX)); }

class avEncoder final : public encoder {
 public:
  avEncoder(const avLib& a, std::string name, bool hw) : a_(a), name_(std::move(name)), hardware_(hw) {}
  ~avEncoder() override { close(); }
  avEncoder(const avEncoder&) = delete;
  avEncoder& operator=(const avEncoder&) = delete;

  base::Status open(int w, int h, int fps, int64_t bitrate, std::string_view profile) {
    const AVCodec* codec = a_.find_encoder_by_name(name_.c_str());
    if (codec == nullptr) return base::Fail("avcodec_find_encoder_by_name: not found");
    ctx_ = a_.alloc_context3(codec);
    if (ctx_ == nullptr) return base::Fail("avcodec_alloc_context3: out of memory");
    w_ = w;
    h_ = h;
    fps_ = fps > 0 ? fps : 1;
    ctx_->width = w;
    ctx_->height = h;
    ctx_->pix_fmt = AV_PIX_FMT_NV12;
    ctx_->time_base = AVRational{1, 10'000'000};  // pts pass through in 100 ns units
    ctx_->framerate = AVRational{fps_, 1};
    ctx_->gop_size = fps_ * 60;  // key frames come from requests
    ctx_->max_b_frames = 0;
    ctx_->color_primaries = AVCOL_PRI_BT709;
    ctx_->color_trc = AVCOL_TRC_BT709;
    ctx_->colorspace = AVCOL_SPC_BT709;
    ctx_->color_range = AVCOL_RANGE_MPEG;
    // One thread: the least CPU per picture, and a 720p picture takes a few milliseconds.
    ctx_->thread_count = 1;
    // No global header: SPS and PPS go in band, in front of every IDR.
    setBitrate(bitrate);

    const char* prof = profile == kProfileHigh ? "high" : profile == kProfileMain ? "main" : "baseline";
    AVDictionary* opts = nullptr;
    a_.dict_set(&opts, "profile", prof, 0);
    a_.dict_set(&opts, "forced-idr", "1", 0);
    if (hardware_) {
      a_.dict_set(&opts, "zerolatency", "1", 0);
      a_.dict_set(&opts, "rc", "cbr", 0);
    } else {
      a_.dict_set(&opts, "preset", kPreset, 0);
      a_.dict_set(&opts, "tune", "zerolatency", 0);
      a_.dict_set(&opts, "x264-params", "scenecut=0", 0);
    }
    const int err = a_.open2(ctx_, codec, &opts);
    a_.dict_free(&opts);
    if (err < 0) return base::Fail(stepError(a_, "avcodec_open2", err));

    frame_ = a_.frame_alloc();
    pkt_ = a_.packet_alloc();
    if (frame_ == nullptr || pkt_ == nullptr) return base::Fail("av_frame_alloc: out of memory");
    frame_->format = AV_PIX_FMT_NV12;
    frame_->width = w;
    frame_->height = h;
    if (const int e = a_.frame_get_buffer(frame_, 0); e < 0) return base::Fail(stepError(a_, "av_frame_get_buffer", e));
    return base::Ok();
  }

  encoded encode(std::span<const uint8_t> nv12, int64_t pts, bool key) override {
    encoded out;
    if (ctx_ == nullptr) {
      out.error = base::Fail("encode: the encoder is closed");
      return out;
    }
    const size_t luma = size_t(w_) * size_t(h_);
    if (nv12.size() != luma + luma / 2) {
      out.error = base::Fail("encode: " + std::to_string(nv12.size()) + " bytes for a " + std::to_string(w_) + "x" +
                             std::to_string(h_) + " NV12 picture of " + std::to_string(luma + luma / 2));
      return out;
    }
    if (const int e = a_.frame_make_writable(frame_); e < 0) {
      out.error = base::Fail(stepError(a_, "av_frame_make_writable", e));
      return out;
    }
    const uint8_t* src = nv12.data();
    for (int plane = 0; plane < 2; ++plane) {
      const int rows = plane == 0 ? h_ : h_ / 2;
      for (int y = 0; y < rows; ++y) {
        std::memcpy(frame_->data[plane] + size_t(y) * size_t(frame_->linesize[plane]), src, size_t(w_));
        src += w_;
      }
    }
    frame_->pts = pts;
    frame_->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (const int e = a_.send_frame(ctx_, frame_); e < 0) {
      out.error = base::Fail(stepError(a_, "avcodec_send_frame", e));
      return out;
    }
    for (;;) {
      const int e = a_.receive_packet(ctx_, pkt_);
      if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) break;
      if (e < 0) {
        out.error = base::Fail(stepError(a_, "avcodec_receive_packet", e));
        break;
      }
      if (pkt_->size > 0) {
        auto u = finisher_.finish({pkt_->data, size_t(pkt_->size)}, pkt_->pts);
        if (!u.au.empty()) out.units.push_back(std::move(u));  // empty: it held only delimiters
      }
      a_.packet_unref(pkt_);
    }
    return out;
  }

  void setBitrate(int64_t bitsPerSecond) override {
    bitrate_ = bitsPerSecond;
    if (ctx_ == nullptr) return;
    // Read by the encoder before the next picture.
    ctx_->bit_rate = bitsPerSecond;
    ctx_->rc_max_rate = bitsPerSecond;
    ctx_->rc_buffer_size = clampInt(bitsPerSecond);  // one second's worth
  }

  void close() override {
    if (pkt_ != nullptr) a_.packet_free(&pkt_);
    if (frame_ != nullptr) a_.frame_free(&frame_);
    if (ctx_ != nullptr) a_.free_context(&ctx_);
  }

  const std::string& name() const override { return name_; }
  bool hardware() const override { return hardware_; }
  int64_t bitrate() const override { return bitrate_; }

 private:
  const avLib& a_;
  std::string name_;
  bool hardware_;
  int w_ = 0, h_ = 0, fps_ = 1;
  int64_t bitrate_ = 0;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* pkt_ = nullptr;
  annexB finisher_;
};

}  // namespace

std::vector<encoderChoice> encoderChoices() {
  std::vector<encoderChoice> out;
  const avLib* a = av();
  if (a == nullptr) return out;
  for (const char* n : kHardware) {
    if (a->find_encoder_by_name(n) != nullptr) out.push_back({n, true, nullptr});
  }
  if (a->find_encoder_by_name(kSoftware) != nullptr) out.push_back({kSoftware, false, nullptr});
  return out;
}

base::Result<std::unique_ptr<encoder>> detail::openEncoder(const encoderChoice& choice, int w, int h, int fps,
                                                           int64_t bitrate, std::string_view profile) {
  const avLib* a = av();
  if (a == nullptr) return base::Fail(std::string("dlopen: ") + kAvcodec + " could not be loaded");
  auto e = std::make_unique<avEncoder>(*a, choice.name, choice.hardware);
  if (auto s = e->open(w, h, fps, bitrate, profile); !s) return std::unexpected(s.error());
  return std::unique_ptr<encoder>(std::move(e));
}

}  // namespace corvantis::view
