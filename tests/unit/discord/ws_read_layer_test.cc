// FrameRelabeler: the byte stream of an upgrade response and server frames,
// fed in pieces of every size; only the opcodes of text frames change.
#include "discord/ws_read_layer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace discord::ws {
namespace {

// A frame header with `first` as its first byte (FIN, RSV, opcode) and a
// payload of `len` bytes ('p'); a mask key when `masked`.
std::string Frame(uint8_t first, uint64_t len, bool masked = false) {
  std::string f(1, static_cast<char>(first));
  const uint8_t mask = masked ? 0x80 : 0;
  if (len < 126) {
    f += static_cast<char>(mask | len);
  } else if (len <= 0xFFFF) {
    f += static_cast<char>(mask | 126);
    for (int shift = 8; shift >= 0; shift -= 8) f += static_cast<char>((len >> shift) & 0xFF);
  } else {
    f += static_cast<char>(mask | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((len >> shift) & 0xFF);
  }
  if (masked) f += "\x0a\x0b\x0c\x0d";
  // A payload full of bytes that would be text opcodes and line ends if
  // they were read as headers.
  for (uint64_t i = 0; i < len; ++i) f += (i % 3 == 0) ? '\x81' : (i % 3 == 1 ? '\r' : '\n');
  return f;
}

TEST(FrameRelabelerTest, TextFramesBecomeBinaryWhateverThePieces) {
  const std::string response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nX-Odd: a\r\rb\r\n\r\n";
  struct Part {
    std::string in;
    std::string out;
  };
  const std::vector<Part> parts = {
      {Frame(0x81, 5), Frame(0x82, 5)},          // text, 7-bit length
      {Frame(0x82, 3), Frame(0x82, 3)},          // binary stays
      {Frame(0x81, 0), Frame(0x82, 0)},          // empty text
      {Frame(0x89, 4), Frame(0x89, 4)},          // ping
      {Frame(0x01, 300), Frame(0x02, 300)},      // first fragment of a text, 16-bit length
      {Frame(0x80, 70000), Frame(0x80, 70000)},  // its last fragment (continuation) stays
      {Frame(0x81, 2, true), Frame(0x82, 2, true)},  // masked (a server must not, but it is skipped right)
      {Frame(0x8A, 0), Frame(0x8A, 0)},          // pong
      {Frame(0xC1, 1), Frame(0xC2, 1)},          // RSV1 kept
      {Frame(0x88, 2), Frame(0x88, 2)},          // close
  };
  std::string in = response, want = response;
  for (const Part& p : parts) {
    in += p.in;
    want += p.out;
  }
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{13}, size_t{4096}, in.size()}) {
    SCOPED_TRACE(piece);
    std::string got = in;
    FrameRelabeler r;
    for (size_t at = 0; at < got.size(); at += piece) {
      r.Feed(got.data() + at, std::min(piece, got.size() - at));
    }
    EXPECT_TRUE(got == want) << "bytes other than text opcodes changed, or a text opcode stayed";
    EXPECT_EQ(r.relabelled(), 5u);
  }
}

// Frames in the same read as the end of the response are found.
TEST(FrameRelabelerTest, AFrameRightBehindTheResponseIsRelabelled) {
  std::string got = "HTTP/1.1 101 OK\r\n\r\n" + Frame(0x81, 1);
  FrameRelabeler r;
  r.Feed(got.data(), got.size());
  EXPECT_EQ(static_cast<uint8_t>(got[19]), 0x82);
  EXPECT_EQ(r.relabelled(), 1u);
}

}  // namespace
}  // namespace discord::ws
