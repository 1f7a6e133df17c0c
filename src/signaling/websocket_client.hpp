#pragma once
// A WebSocket client for "ws://" URLs. All socket operations run on the connection's own serial
// executor, so one task can read while another writes (at most one read and one write at a time).
#include "core/error.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qb::signaling {

namespace detail {
class WebSocketConnection;
}

// One item read from the connection. Pings and the closing handshake are answered internally.
struct WebSocketMessage {
  enum class Kind {
    text,   // a text message; `data` holds it
    binary, // a binary message; `data` holds its bytes
    closed, // the end of the stream (closed by the server, or after an error was reported)
    error,  // a read failure; `data` holds its display text; the next read gives `closed`. A
            // server silent for the idle deadline gives "Timed out: ...".
  };
  Kind kind = Kind::closed;
  std::string data;
};

// The reading half of a connection. The connection closes once both halves are gone.
class WebSocketReadHalf {
public:
  WebSocketReadHalf() = default;
  explicit WebSocketReadHalf(std::shared_ptr<detail::WebSocketConnection> c) : c_(std::move(c)) {}
  // The next item; `closed` for an empty half.
  rt::Async<WebSocketMessage> read();
  explicit operator bool() const { return c_ != nullptr; }

private:
  std::shared_ptr<detail::WebSocketConnection> c_;
};

// The writing half of a connection.
class WebSocketWriteHalf {
public:
  WebSocketWriteHalf() = default;
  explicit WebSocketWriteHalf(std::shared_ptr<detail::WebSocketConnection> c) : c_(std::move(c)) {}
  // Sends one text message and waits until it has been written to the connection.
  rt::Async<Result<void>> write_text(std::string_view text);
  explicit operator bool() const { return c_ != nullptr; }

private:
  std::shared_ptr<detail::WebSocketConnection> c_;
};

// How long each step may take. A connection whose server stops answering (gone without a FIN or
// RST) is noticed within `idle`: a ping goes out after half of it without a word from the server,
// and the connection ends when the other half passes in silence too.
struct WebSocketDeadlines {
  std::chrono::steady_clock::duration resolve = std::chrono::seconds(10);
  std::chrono::steady_clock::duration connect = std::chrono::seconds(10);
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(10);
  std::chrono::steady_clock::duration idle = std::chrono::seconds(30);
};

class WebSocketClient {
public:
  WebSocketClient() = default;

  // Resolves the URL's host, connects over TCP (port from the URL, else 80) and runs the opening
  // handshake on the URL's path, adding nothing of its own (no subprotocol, no extra header).
  // Errors: "URL error: TLS support not compiled in" for "wss", "URL error: URL scheme not
  // supported" for other schemes, "IO error: ..." for lookup or connect failures and
  // "HTTP error: <status>" when the server refuses the upgrade, and "Timed out: ..." when a step
  // overruns its deadline. Each error has its kind: url for the URL errors, os for lookup and
  // connect failures, timeout for overrun deadlines.
  static rt::Async<Result<WebSocketClient>> connect(std::string_view url,
                                                    WebSocketDeadlines deadlines = {});

  rt::Async<WebSocketMessage> read();
  rt::Async<Result<void>> write_text(std::string_view text);

  // Gives the two halves, usable from two tasks at once; this client is empty afterwards.
  std::pair<WebSocketReadHalf, WebSocketWriteHalf> split() &&;

  explicit operator bool() const { return c_ != nullptr; }

private:
  explicit WebSocketClient(std::shared_ptr<detail::WebSocketConnection> c) : c_(std::move(c)) {}
  static rt::Async<Result<WebSocketClient>> connect_owned(std::string url,
                                                          WebSocketDeadlines deadlines);
  std::shared_ptr<detail::WebSocketConnection> c_;
};

} // namespace qb::signaling
