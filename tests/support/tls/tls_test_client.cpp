/*
 * Implements a TLS client in which OpenSSL never touches the socket. The session reads from and
 * writes to two memory BIOs: Flush moves what it queued in Outgoing_ onto the socket, and Pull
 * moves one received chunk into Incoming_. The constructor drives the handshake with this pump
 * under a 5 s deadline. The receive methods share ReceiveWhile, which buffers plaintext in
 * Pending_ and keeps whatever a caller did not take for the next call.
 */
#include "support/tls/tls_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace kiv::test {

namespace {

// Drains this thread's OpenSSL error queue into one text, with the reasons separated by "; ".
std::string QueuedErrors() {
  std::string text;
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

// The length of the first whole response (its head and a body of its
// Content-Length) at the start of the text; 0 while it is incomplete.
std::size_t ResponseLength(const std::string& AText) {
  const std::size_t head_end = AText.find("\r\n\r\n");
  if (head_end == std::string::npos) return 0;
  std::size_t length = head_end + 4;
  const std::size_t at = AText.find("Content-Length: ");
  if (at != std::string::npos && at < head_end) {
    length += std::strtoul(AText.c_str() + at + 16, nullptr, 10);
  }
  // Example: "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" has head_end 34, so the length is
  // 38 + 5 = 43, which equals its size; with one byte fewer the answer is 0.
  return AText.size() >= length ? length : 0;
}

}  // namespace

TLSTestClient::TLSTestClient(int APort, const std::string& ACAFile, const std::string& AServerName,
                             int AMaxVersion) {
  Socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(APort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(Socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Error_ = "connect failed";
    return;
  }
  Context_ = SSL_CTX_new(TLS_client_method());
  // With peer verification on, the handshake fails unless the server's chain leads to a CA in
  // ACAFile.
  SSL_CTX_set_verify(Context_, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(Context_, ACAFile.c_str(), nullptr);
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(Context_, alpn, sizeof alpn);
  if (AMaxVersion != 0) SSL_CTX_set_max_proto_version(Context_, AMaxVersion);
  Session_ = SSL_new(Context_);
  Incoming_ = BIO_new(BIO_s_mem());
  Outgoing_ = BIO_new(BIO_s_mem());
  // A return of -1 at the end of data makes an empty Incoming_ read as SSL_ERROR_WANT_READ rather
  // than as the end of the stream, which is what lets the loops wait for more bytes.
  BIO_set_mem_eof_return(Incoming_, -1);
  SSL_set_bio(Session_, Incoming_, Outgoing_);
  SSL_set_connect_state(Session_);
  // Sends the name as SNI; SSL_set1_host also makes verification require the certificate to match
  // that name.
  SSL_ctrl(Session_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
           const_cast<char*>(AServerName.c_str()));
  SSL_set1_host(Session_, AServerName.c_str());

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Each round steps the handshake, sends what it queued, and waits for bytes only when OpenSSL
  // asks to read; any other outcome, a failed send or 5 s of silence ends in failure.
  for (;;) {
    const int result = SSL_do_handshake(Session_);
    if (!Flush()) break;
    if (result == 1) {
      Connected_ = true;
      return;
    }
    if (SSL_get_error(Session_, result) != SSL_ERROR_WANT_READ) break;
    if (!Pull(deadline)) break;
  }
  Error_ = "handshake failed: " + QueuedErrors();
}

TLSTestClient::~TLSTestClient() {
  if (Session_ != nullptr) SSL_free(Session_);
  if (Context_ != nullptr) SSL_CTX_free(Context_);
  if (Socket_ >= 0) close(Socket_);
}

bool TLSTestClient::Flush() {
  char chunk[16384];
  for (int got = BIO_read(Outgoing_, chunk, sizeof chunk); got > 0;
       got = BIO_read(Outgoing_, chunk, sizeof chunk)) {
    for (int sent = 0; sent < got;) {
      const ssize_t n =
          send(Socket_, chunk + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<int>(n);
    }
  }
  return true;
}

bool TLSTestClient::Pull(std::chrono::steady_clock::time_point ADeadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      ADeadline - std::chrono::steady_clock::now());
  pollfd ready{Socket_, POLLIN, 0};
  // One deadline covers every Pull of an operation, so each wait gets only the time that is left.
  if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[16384];
  const ssize_t got = recv(Socket_, chunk, sizeof chunk, 0);
  if (got <= 0) return false;
  BIO_write(Incoming_, chunk, static_cast<int>(got));
  return true;
}

bool TLSTestClient::Send(const std::string& AText) {
  if (!Connected_) return false;
  if (SSL_write(Session_, AText.data(), static_cast<int>(AText.size())) <= 0) return false;
  return Flush();
}

bool TLSTestClient::SendPartOfRecord(const std::string& AText) {
  if (!Connected_) return false;
  if (SSL_write(Session_, AText.data(), static_cast<int>(AText.size())) <= 0) return false;
  char record[16384 + 256];
  // Takes one buffer's worth of the record that SSL_write queued and sends half of it, rounded
  // down; the rest of the buffer is never sent, so the server never receives the whole record.
  const int got = BIO_read(Outgoing_, record, sizeof record);
  if (got <= 1) return false;
  const auto half = static_cast<std::size_t>(got / 2);
  return send(Socket_, record, half, MSG_NOSIGNAL) == static_cast<ssize_t>(half);
}

template <class TEnough>
std::string TLSTestClient::ReceiveWhile(std::chrono::milliseconds ATimeout, TEnough AEnough) {
  const auto deadline = std::chrono::steady_clock::now() + ATimeout;
  // Text already in Pending_ from an earlier call can satisfy AEnough without any read.
  while (Connected_ && !Ended_ && !AEnough(Pending_)) {
    char chunk[16384];
    const int got = SSL_read(Session_, chunk, sizeof chunk);
    Flush();
    if (got > 0) {
      Pending_.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    const int error = SSL_get_error(Session_, got);
    // A close_notify ends the session cleanly; any other error, or a Pull that fails, counts as a
    // bare end.
    if (error == SSL_ERROR_ZERO_RETURN) {
      ClosedWithNotify_ = true;
      Ended_ = true;
    } else if (error != SSL_ERROR_WANT_READ || !Pull(deadline)) {
      Ended_ = true;
    }
  }
  // Errors from the final read are dropped so that they do not surface in the next OpenSSL call on
  // this thread.
  ERR_clear_error();
  return Pending_;
}

std::string TLSTestClient::ReceiveAll(std::chrono::milliseconds ATimeout) {
  std::string all = ReceiveWhile(ATimeout, [](const std::string&) { return false; });
  Pending_.clear();
  return all;
}

std::string TLSTestClient::Receive(std::size_t ACount, std::chrono::milliseconds ATimeout) {
  ReceiveWhile(ATimeout, [ACount](const std::string& AText) { return AText.size() >= ACount; });
  // Takes at most ACount bytes and keeps any surplus for the next call.
  std::string bytes = Pending_.substr(0, ACount);
  Pending_.erase(0, bytes.size());
  return bytes;
}

std::string TLSTestClient::ReceiveResponse(std::chrono::milliseconds ATimeout) {
  ReceiveWhile(ATimeout, [](const std::string& AText) { return ResponseLength(AText) > 0; });
  const std::size_t length = ResponseLength(Pending_);
  // When no whole response has arrived, returns everything that did arrive.
  std::string response = Pending_.substr(0, length > 0 ? length : Pending_.size());
  Pending_.erase(0, response.size());
  return response;
}

std::string TLSTestClient::PeerCommonName() const {
  if (!Connected_) return {};
  X509* certificate = SSL_get1_peer_certificate(Session_);
  if (certificate == nullptr) return {};
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
  X509_free(certificate);
  return name;
}

std::string TLSTestClient::Protocol() const {
  return Connected_ ? SSL_get_version(Session_) : "";
}

std::string TLSTestClient::ApplicationProtocol() const {
  const unsigned char* name = nullptr;
  unsigned int length = 0;
  if (Connected_) SSL_get0_alpn_selected(Session_, &name, &length);
  return name != nullptr ? std::string(reinterpret_cast<const char*>(name), length) : "";
}

}  // namespace kiv::test
