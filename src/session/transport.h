// The TCP transport of a session's connection: the dial (resolution, the source address,
// the port slice, each address in turn, all within the connect time-out), the socket's
// non-blocking reads and writes, and the waits for its readiness.
#pragma once

#include <asio/ip/tcp.hpp>

#include "session/stream.h"

namespace fleet::session {

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(const asio::any_io_executor& executor) : socket_(executor) {}

  asio::awaitable<Error> connect(std::string_view address, std::chrono::milliseconds timeout,
                                 std::string_view source) override;
  StreamIo writeSome(std::span<const std::string_view> pieces, std::size_t& written,
                     std::string& error) override;
  using ByteStream::writeSome;
  std::string label(std::string_view op) const override;
  void asyncWait(Readiness what, ReadyHandler handler) override;
  asio::awaitable<asio::error_code> wait(Readiness what, std::chrono::milliseconds limit) override;
  std::string close() override;
  void setUserTimeout(std::chrono::milliseconds limit) override;
  bool isOpen() const { return socket_.is_open(); }

 protected:
  StreamIo readNew(char* buffer, std::size_t size, std::size_t& got, std::string& error) override;

 private:
  asio::ip::tcp::socket socket_;
  asio::ip::tcp::endpoint local_;
  asio::ip::tcp::endpoint remote_;
};

}  // namespace fleet::session
