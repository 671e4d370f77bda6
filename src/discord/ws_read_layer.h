// The layer under the gateway's WebSocket stream (Beast's), for reading:
//
// - It reads ahead. Beast reads at most 1536 bytes at a time, so that a
//   flood of frames cost one or two system calls each; through this layer
//   one call takes whatever has arrived, up to the read-ahead's size.
// - It relabels each text frame the server sends as binary as its bytes come
//   in. Beast checks the UTF-8 of every text frame a byte at a time (a fifth
//   of the gateway's cost per message) and has no option to skip it; it
//   checks nothing in a binary frame. The connection checks the whole
//   message itself (json::ValidUtf8, at SIMD speed) before it hands it on,
//   and fails it with 1007 as Beast would.
//
// Nothing else of the protocol changes: fragments, control frames, limits
// and closing stay Beast's. Writes pass through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/flat_static_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace discord::ws {

// Follows the bytes a WebSocket client reads from its server, in order and
// in pieces of any size: the HTTP response of the upgrade (up to its empty
// line), then frames (RFC 6455 5.2). In each frame header whose opcode is
// text (1), the opcode becomes binary (2), in place. A continuation keeps
// opcode 0 and so the type of its first fragment. No I/O.
class FrameRelabeler {
 public:
  void Feed(char* data, size_t n);

  // Frame headers relabelled so far.
  uint64_t relabelled() const { return relabelled_; }

 private:
  enum class State { kHttp, kFirst, kLength, kExtended, kMaskKey, kPayload };
  // The length is known: the mask key follows, or the payload, or (when
  // there is none) the next frame.
  void AfterLength();
  void AfterMaskKey();

  State state_ = State::kHttp;
  int crlf_ = 0;            // kHttp: bytes of "\r\n\r\n" matched so far
  bool masked_ = false;     // the frame being read carries a mask key
  int pending_ = 0;         // kExtended, kMaskKey: header bytes still to come
  uint64_t remaining_ = 0;  // kExtended: the length read so far; kPayload: bytes left
  uint64_t relabelled_ = 0;
};

// The layer between a WebSocket stream and `Next` (a TCP or TLS stream):
// reads ahead up to `kReadAhead` bytes and feeds every byte it hands up
// through a FrameRelabeler.
template <typename Next, size_t kReadAhead = 32 << 10>
class ReadLayer {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <typename... Args>
  explicit ReadLayer(Args&&... args) : next_(std::forward<Args>(args)...) {
    next_.capacity(kReadAhead);
  }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_.next_layer(); }
  const Next& next_layer() const noexcept { return next_.next_layer(); }
  // Bytes read through this layer so far.
  uint64_t bytes_read() const { return bytes_read_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        ReadOp<MutableBuffers>{this, buffers}, token, next_);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  // The WebSocket stream tears the connection down through its layer (what
  // was read ahead is of no use then).
  template <typename Handler>
  friend void async_teardown(boost::beast::role_type role, ReadLayer& s, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
  }
  friend void teardown(boost::beast::role_type role, ReadLayer& s, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
  }

 private:
  template <typename MutableBuffers>
  struct ReadOp {
    ReadLayer* stream;
    MutableBuffers buffers;
    bool started = false;

    template <typename Self>
    void operator()(Self& self, boost::system::error_code ec = {}, size_t n = 0) {
      if (!started) {
        started = true;
        stream->next_.async_read_some(buffers, std::move(self));
        return;
      }
      // Whatever was read counts, an error with it or not.
      stream->bytes_read_ += n;
      size_t left = n;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           left > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
        boost::asio::mutable_buffer b = *it;
        const size_t take = b.size() < left ? b.size() : left;
        stream->relabeler_.Feed(static_cast<char*>(b.data()), take);
        left -= take;
      }
      self.complete(ec, n);
    }
  };

  boost::beast::buffered_read_stream<Next, boost::beast::flat_static_buffer<kReadAhead>> next_;
  FrameRelabeler relabeler_;
  uint64_t bytes_read_ = 0;
};

}  // namespace discord::ws
