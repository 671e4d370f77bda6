/*
 * Builds one TLS client context for the process and readies single connections to use it.
 * ClientContext hands out the shared context, PrepareClient then ties a connection's SSL object to
 * the host it must reach, and DescribeHandshakeError words a handshake that failed. PrepareClient
 * must run before the handshake, which acts on what it sets.
 */
#include "discord/tls.h"

#include <mutex>
#include <utility>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "discord/url.h"

namespace discord::tls {
namespace {

util::Result<std::shared_ptr<boost::asio::ssl::context>> BuildContext() {
  namespace ssl = boost::asio::ssl;
  // The context constructor and this set_options overload report failure by throwing; the catch
  // turns that into a Status.
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
      return util::Status::Internal("TLS: cannot require TLS 1.2 or newer");
    }
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec) return util::Status::Internal("TLS: cannot load the default trust store: " + ec.message());
    ctx->set_verify_mode(ssl::verify_peer, ec);
    if (ec) return util::Status::Internal("TLS: cannot turn on peer verification: " + ec.message());
    return ctx;
  } catch (const std::exception& e) {
    return util::Status::Internal(std::string("TLS: cannot create a client context: ") + e.what());
  }
}

}  // namespace

util::Result<std::shared_ptr<boost::asio::ssl::context>> ClientContext() {
  static std::mutex mu;
  static std::shared_ptr<boost::asio::ssl::context> ctx;  // guarded by mu
  // Held while building too, so concurrent first callers wait and share one context.
  std::lock_guard<std::mutex> lock(mu);
  if (!ctx) {
    auto built = BuildContext();
    // A failure is not stored: ctx stays null and the next call builds again.
    if (!built.ok()) return built.status();
    ctx = std::move(built).value();
  }
  return ctx;
}

util::Status PrepareClient(ssl_st* ssl, std::string_view host_view) {
  // OpenSSL takes C strings, and a string_view need not end in a NUL.
  std::string host(host_view);
  Url probe;
  probe.host = host;
  if (probe.host_is_ip()) {
    // Still owned by `ssl`; must not be freed here.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return util::Status::Internal("TLS: cannot set the expected address " + host);
    }
  } else {
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
      return util::Status::Internal("TLS: cannot set SNI for " + host);
    }
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host.c_str()) != 1) {
      return util::Status::Internal("TLS: cannot set the expected host name " + host);
    }
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return util::Status::OK();
}

std::string DescribeHandshakeError(ssl_st* ssl, const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (ssl != nullptr) {
    long result = SSL_get_verify_result(ssl);
    // Stays X509_V_OK when the failure was not about the certificate, so nothing is added.
    if (result != X509_V_OK) {
      text += ": ";
      text += X509_verify_cert_error_string(result);
    }
  }
  return text;
}

}  // namespace discord::tls
