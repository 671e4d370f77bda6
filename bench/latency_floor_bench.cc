// The floor of the reaction-latency measurement: a responder that does no
// work at all. It reads fixed-size frames from one TCP connection and
// answers each with an HTTP DELETE on another (kept alive), the way a bot
// answers a bad-word message. bench/run times it exactly as it times the
// bots (frame written -> request arrived, both on the fake's clock), which
// shows how much of their latency is the measuring loop itself.
//
//   latency_floor_bench HOST FRAME_PORT HTTP_PORT FRAME_BYTES
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Connect(const char* host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host, &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads one response without a body (the server answers 204).
bool ReadHead(int fd) {
  std::string head;
  char c;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (::recv(fd, &c, 1, 0) != 1) return false;
    head.push_back(c);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s HOST FRAME_PORT HTTP_PORT FRAME_BYTES\n", argv[0]);
    return 2;
  }
  const char* host = argv[1];
  const size_t frame = std::strtoul(argv[4], nullptr, 10);
  int frames = Connect(host, std::atoi(argv[2]));
  int http = Connect(host, std::atoi(argv[3]));
  if (frames < 0 || http < 0 || frame == 0) {
    std::perror("connect");
    return 1;
  }
  const std::string request = std::string("DELETE /api/v9/channels/1/messages/2 HTTP/1.1\r\nHost: ") + host +
                              "\r\nContent-Length: 0\r\n\r\n";
  std::vector<char> buf(1 << 16);
  size_t pending = 0;
  for (;;) {
    ssize_t n = ::recv(frames, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    pending += static_cast<size_t>(n);
    while (pending >= frame) {
      pending -= frame;
      if (!SendAll(http, request) || !ReadHead(http)) return 1;
    }
  }
  return 0;
}
