#include "discord/ws_read_layer.h"

namespace discord::ws {

namespace {
constexpr uint8_t kOpcodeBits = 0x0F;
constexpr uint8_t kOpText = 0x1;
constexpr uint8_t kOpBinary = 0x2;
}  // namespace

void FrameRelabeler::AfterLength() {
  if (masked_) {
    state_ = State::kMaskKey;
    pending_ = 4;
  } else {
    AfterMaskKey();
  }
}

void FrameRelabeler::AfterMaskKey() { state_ = remaining_ > 0 ? State::kPayload : State::kFirst; }

void FrameRelabeler::Feed(char* data, size_t n) {
  auto* p = reinterpret_cast<uint8_t*>(data);
  size_t i = 0;
  while (i < n) {
    switch (state_) {
      case State::kHttp: {
        // The response ends at its first empty line.
        const uint8_t c = p[i++];
        if (c == '\r') {
          crlf_ = (crlf_ == 2) ? 3 : 1;
        } else if (c == '\n' && (crlf_ == 1 || crlf_ == 3)) {
          if (++crlf_ == 4) state_ = State::kFirst;
        } else {
          crlf_ = 0;
        }
        break;
      }
      case State::kFirst:
        if ((p[i] & kOpcodeBits) == kOpText) {
          p[i] = static_cast<uint8_t>((p[i] & ~kOpcodeBits) | kOpBinary);
          ++relabelled_;
        }
        ++i;
        state_ = State::kLength;
        break;
      case State::kLength: {
        const uint8_t b = p[i++];
        masked_ = (b & 0x80) != 0;
        const uint8_t len = b & 0x7F;
        remaining_ = 0;
        if (len == 126 || len == 127) {
          pending_ = len == 126 ? 2 : 8;
          state_ = State::kExtended;
        } else {
          remaining_ = len;
          AfterLength();
        }
        break;
      }
      case State::kExtended:
        remaining_ = (remaining_ << 8) | p[i++];
        if (--pending_ == 0) AfterLength();
        break;
      case State::kMaskKey:
        ++i;
        if (--pending_ == 0) AfterMaskKey();
        break;
      case State::kPayload: {
        const size_t take = remaining_ < n - i ? static_cast<size_t>(remaining_) : n - i;
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::kFirst;
        break;
      }
    }
  }
}

}  // namespace discord::ws
