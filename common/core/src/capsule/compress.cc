#include "capsule/compress.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "capsule/capsule.h"

namespace virelantix::capsule {

namespace {

constexpr uint8_t kMarker[] = {0xA1, 0x64, 'z', 's', 't', 'd'};
// A zstd data frame's magic number, little-endian.
constexpr uint8_t kFrameMagic[] = {0x28, 0xB5, 0x2F, 0xFD};

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// The head of a definite byte string of `n` bytes, shortest form.
size_t write_bytes_head(uint8_t* out, uint64_t n) {
  if (n < 24) {
    out[0] = static_cast<uint8_t>(0x40 | n);
    return 1;
  }
  int size = n <= 0xFF ? 1 : n <= 0xFFFF ? 2 : n <= 0xFFFFFFFF ? 4 : 8;
  out[0] = static_cast<uint8_t>(0x40 | (size == 1 ? 24 : size == 2 ? 25 : size == 4 ? 26 : 27));
  for (int i = 0; i < size; ++i) out[1 + i] = static_cast<uint8_t>(n >> (8 * (size - 1 - i)));
  return 1 + static_cast<size_t>(size);
}

// One frame of a compressed body: where its bytes lie in the payload and
// where its content goes in the body.
struct Frame {
  size_t at = 0, size = 0;
  uint64_t content = 0, out = 0;
};

std::string at_byte(const char* what, size_t at) {
  return std::string(what) + " at byte " + std::to_string(at) + " of the frames";
}

}  // namespace

bool is_compressed_body(std::span<const uint8_t> plaintext) {
  return plaintext.size() >= sizeof kMarker &&
         std::memcmp(plaintext.data(), kMarker, sizeof kMarker) == 0;
}

tl::expected<Bytes, std::string> compress_body(std::span<const uint8_t> body, size_t room,
                                               const Runner& runner) {
  const size_t n = body.size();
  const size_t frames = std::max<size_t>(1, (n + kZstdFrameContentMax - 1) / kZstdFrameContentMax);
  // Frames are taken by tasks in runs, each task with one context, and
  // each written to a buffer of its own: the compressed sizes are known
  // only afterwards.
  const size_t tasks = std::min(frames, std::max<size_t>(1, runner.width * 4));
  std::vector<Bytes> out(tasks);
  std::vector<std::string> faults(tasks);
  runner(tasks, [&](size_t t) {
    const size_t first = frames * t / tasks, end = frames * (t + 1) / tasks;
    std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx(ZSTD_createCCtx());
    if (!ctx) {
      faults[t] = "out of memory";
      return;
    }
    const size_t from = std::min<size_t>(n, first * kZstdFrameContentMax);
    const size_t to = std::min<size_t>(n, end * kZstdFrameContentMax);
    Bytes& mine = out[t];
    mine.resize(ZSTD_compressBound(kZstdFrameContentMax) * (end - first));
    size_t written = 0;
    for (size_t at = from, k = first; k < end; ++k, at += kZstdFrameContentMax) {
      const size_t len = std::min<size_t>(to - at, kZstdFrameContentMax);
      const size_t r = ZSTD_compressCCtx(ctx.get(), mine.data() + written, mine.size() - written,
                                         body.data() + at, len, kZstdLevel);
      if (ZSTD_isError(r)) {
        faults[t] = ZSTD_getErrorName(r);
        return;
      }
      written += r;
    }
    mine.resize(written);
  });
  for (const auto& fault : faults) {
    if (!fault.empty()) return tl::make_unexpected("compressing the body: " + fault);
  }
  uint64_t total = 0;
  for (const Bytes& part : out) total += part.size();
  Bytes plain(room + sizeof kMarker + 9);
  std::memcpy(plain.data() + room, kMarker, sizeof kMarker);
  plain.resize(room + sizeof kMarker +
               write_bytes_head(plain.data() + room + sizeof kMarker, total));
  plain.reserve(plain.size() + total + kNonceSize + kTagSize);
  for (Bytes& part : out) {
    plain.insert(plain.end(), part.begin(), part.end());
    Bytes().swap(part);
  }
  return plain;
}

namespace {

// The payload of a compressed body: after the marker, one definite byte
// string that ends the plaintext and holds the frames.
tl::expected<std::span<const uint8_t>, std::string> frames_payload(
    std::span<const uint8_t> plaintext) {
  const uint8_t* p = plaintext.data() + sizeof kMarker;
  const size_t rest = plaintext.size() - sizeof kMarker;
  if (rest == 0 || (p[0] >> 5) != 2 || (p[0] & 0x1F) > 27) {
    return tl::make_unexpected(std::string("the frames are not a definite byte string"));
  }
  const uint8_t ai = p[0] & 0x1F;
  const size_t head = ai < 24 ? 1 : 1 + (size_t{1} << (ai - 24));
  if (rest < head) return tl::make_unexpected(std::string("the frames' length is cut off"));
  uint64_t length = ai < 24 ? ai : 0;
  for (size_t i = 1; i < head; ++i) length = (length << 8) | p[i];
  if (length != rest - head) {
    return tl::make_unexpected("the frames' byte string holds " + std::to_string(length) +
                               " bytes, the body has " + std::to_string(rest - head) +
                               " after its head");
  }
  const std::span<const uint8_t> payload(p + head, static_cast<size_t>(length));
  if (payload.empty()) return tl::make_unexpected(std::string("the body holds no frame"));
  return payload;
}

// Every frame's size, declared and stored, before any memory is taken;
// at least one frame (the payload is not empty).
tl::expected<std::vector<Frame>, std::string> list_frames(std::span<const uint8_t> payload) {
  std::vector<Frame> frames;
  uint64_t total = 0;
  for (size_t at = 0; at < payload.size();) {
    const void* src = payload.data() + at;
    const size_t left = payload.size() - at;
    // Data frames only (the library would pass skippable ones as empty).
    if (left < sizeof kFrameMagic || std::memcmp(src, kFrameMagic, sizeof kFrameMagic) != 0) {
      return tl::make_unexpected(at_byte("no zstd frame", at));
    }
    const unsigned long long content = ZSTD_getFrameContentSize(src, left);
    if (content == ZSTD_CONTENTSIZE_ERROR) return tl::make_unexpected(at_byte("no zstd frame", at));
    if (content == ZSTD_CONTENTSIZE_UNKNOWN) {
      return tl::make_unexpected(at_byte("a frame that declares no size", at));
    }
    if (content > kZstdFrameContentMax) {
      return tl::make_unexpected(at_byte("a frame that declares more than 1048576 bytes", at));
    }
    const size_t size = ZSTD_findFrameCompressedSize(src, left);
    if (ZSTD_isError(size)) {
      return tl::make_unexpected(at_byte("a frame that is cut off or damaged", at) + " (" +
                                 ZSTD_getErrorName(size) + ")");
    }
    frames.push_back(Frame{at, size, content, total});
    total += content;
    if (total >= MAX_PLAINTEXT_LEN) {
      return tl::make_unexpected("the frames declare " + std::to_string(MAX_PLAINTEXT_LEN) +
                                 " bytes or more, past the most a body may hold");
    }
    at += size;
  }
  return frames;
}

// Decompresses frames [first, end) into their places in `body`, which
// already holds them, on up to `tasks_most` tasks; the first fault in
// frame order, or none.
std::string decompress_frames(std::span<const Frame> frames, size_t first, size_t end,
                              std::span<const uint8_t> payload, Bytes& body, size_t tasks_most,
                              const Runner& runner) {
  const size_t tasks = std::min(end - first, tasks_most);
  std::vector<std::string> faults(end - first);
  runner(tasks, [&](size_t t) {
    std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
    for (size_t k = first + (end - first) * t / tasks; k < first + (end - first) * (t + 1) / tasks;
         ++k) {
      const Frame& f = frames[k];
      if (!ctx) {
        faults[k - first] = "out of memory";
        return;
      }
      const size_t r =
          ZSTD_decompressDCtx(ctx.get(), body.data() + f.out, static_cast<size_t>(f.content),
                              payload.data() + f.at, f.size);
      if (ZSTD_isError(r)) {
        faults[k - first] =
            at_byte("a frame that does not decompress", f.at) + " (" + ZSTD_getErrorName(r) + ")";
      } else if (r != f.content) {
        faults[k - first] = "the frame at byte " + std::to_string(f.at) + " of the frames holds " +
                            std::to_string(r) + " bytes, it declares " + std::to_string(f.content);
      }
    }
  });
  for (auto& fault : faults) {
    if (!fault.empty()) return std::move(fault);
  }
  return {};
}

}  // namespace

tl::expected<std::shared_ptr<Bytes>, std::string> decompress_body(
    std::span<const uint8_t> plaintext, const Runner& runner) {
  auto payload = frames_payload(plaintext);
  if (!payload) return tl::make_unexpected(std::move(payload.error()));
  auto listed = list_frames(*payload);
  if (!listed) return tl::make_unexpected(std::move(listed.error()));
  const std::vector<Frame>& frames = *listed;
  const uint64_t total = frames.back().out + frames.back().content;

  // The body grows a batch of frames at a time, so that frames declaring
  // more than they hold are found before much is taken on their word.
  auto body = std::make_shared<Bytes>();
  const size_t batch = std::max<size_t>(1, runner.width * 4);
  const size_t tasks_most = std::max<size_t>(1, runner.width);
  try {
    body->reserve(static_cast<size_t>(std::min<uint64_t>(total, 4 * payload->size() + (64 << 20))));
    for (size_t first = 0; first < frames.size(); first += batch) {
      const size_t end = std::min(frames.size(), first + batch);
      body->resize(static_cast<size_t>(frames[end - 1].out + frames[end - 1].content));
      std::string fault =
          decompress_frames(frames, first, end, *payload, *body, tasks_most, runner);
      if (!fault.empty()) return tl::make_unexpected(std::move(fault));
    }
  } catch (const std::bad_alloc&) {
    return tl::make_unexpected("no memory for the " + std::to_string(total) +
                               " bytes the frames declare");
  }
  return body;
}

}  // namespace virelantix::capsule
