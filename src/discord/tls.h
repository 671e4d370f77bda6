// TLS for the client side of HTTPS and WSS, over OpenSSL via Boost.Asio.
//
// One process-wide client context: TLS 1.2 or newer, peer verification on
// against OpenSSL's default trust store (set_default_verify_paths, so the
// standard SSL_CERT_FILE / SSL_CERT_DIR variables are honoured, which the
// tests use to trust their own authority). Verification is never turned off.
// Each connection additionally needs PrepareClient() before its handshake:
// it sets SNI and the expected host name (or IP address) that the
// certificate must carry.
//
// Only forward declarations here so that modules including this header do
// not pull in Asio's SSL headers; the .cc files that drive a stream include
// <boost/asio/ssl.hpp> themselves.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/status.h"

namespace boost::asio::ssl {
class context;
}
namespace boost::system {
class error_code;
}
struct ssl_st;  // OpenSSL's SSL

namespace discord::tls {

// The shared client context, created on first use (thread-safe). Fails only
// when OpenSSL cannot build a context at all. The context is read-only once
// built and may be used by any number of streams and threads at once.
// SSL_CERT_FILE is read when the context is built, i.e. on the first call.
util::Result<std::shared_ptr<boost::asio::ssl::context>> ClientContext();

// Prepares one connection's SSL object (stream.native_handle()) for a
// handshake with `host`: sets SNI (for names; not for IP literals, as RFC 6066
// asks) and requires the peer certificate to match `host` (a DNS name, or an
// IP address checked against the certificate's IP entries). Errors name the
// host.
util::Status PrepareClient(ssl_st* ssl, std::string_view host);

// A readable description of a failed TLS handshake: the error's own text
// plus, when certificate verification failed, OpenSSL's reason (e.g.
// "certificate verify failed: unable to get local issuer certificate" or
// "...: hostname mismatch").
std::string DescribeHandshakeError(ssl_st* ssl, const boost::system::error_code& ec);

}  // namespace discord::tls
