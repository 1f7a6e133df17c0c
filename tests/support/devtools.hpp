#pragma once
// A plain DevTools-protocol client for a Qt WebEngine page started with
// QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:<port>: finds the page target over HTTP and sends
// commands over its WebSocket. Every read has a time limit.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace qb::test {

namespace devtools_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline void read_timeout(tcp::socket &socket, std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// GET http://127.0.0.1:<port><target>; nothing when the server does not answer.
inline std::optional<std::string> http_get(int port, const std::string &target) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec)
    return std::nullopt;
  read_timeout(socket, std::chrono::milliseconds(3000));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(socket, req, ec);
  if (ec)
    return std::nullopt;
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res, ec);
  if (ec)
    return std::nullopt;
  return res.body();
}
} // namespace devtools_detail

class DevTools {
public:
  // Waits for a page target whose URL starts with `url_prefix` and connects to it.
  static std::unique_ptr<DevTools> connect(int port, const std::string &url_prefix,
                                           std::chrono::seconds limit) {
    using namespace devtools_detail;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto body = http_get(port, "/json/list")) {
        auto list = nlohmann::json::parse(*body, nullptr, false);
        if (list.is_array())
          for (const auto &t : list) {
            if (t.value("type", "") != "page")
              continue;
            if (!t.value("url", "").starts_with(url_prefix))
              continue;
            std::string ws = t.value("webSocketDebuggerUrl", "");
            auto slash = ws.find('/', ws.find("//") + 2);
            if (slash == std::string::npos)
              continue;
            auto client = std::unique_ptr<DevTools>(new DevTools());
            if (client->open(port, ws.substr(slash)))
              return client;
          }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return nullptr;
  }

  // Sends one command and returns its "result"; throws on a protocol error or time-out.
  nlohmann::json call(const std::string &method, nlohmann::json params = nlohmann::json::object()) {
    using namespace devtools_detail;
    int id = ++next_id_;
    nlohmann::json msg{{"id", id}, {"method", method}, {"params", std::move(params)}};
    ws_->text(true);
    ws_->write(asio::buffer(msg.dump()));
    for (;;) {
      beast::flat_buffer buffer;
      ws_->read(buffer); // throws on the socket's read time-out
      auto reply = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      if (!reply.is_object() || reply.value("id", -1) != id)
        continue; // an event
      if (reply.contains("error"))
        throw std::runtime_error(method + ": " + reply["error"].dump());
      return reply["result"];
    }
  }

  // Evaluates `expression` in the page (awaiting a promise) and returns its JSON value; an
  // exception in the page comes back as {"exception": text}.
  nlohmann::json eval(const std::string &expression) {
    auto r = call("Runtime.evaluate",
                  {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
    if (r.contains("exceptionDetails")) {
      const auto &d = r["exceptionDetails"];
      std::string text = d.contains("exception") && d["exception"].contains("value")
                             ? d["exception"]["value"].dump()
                         : d.contains("exception") && d["exception"].contains("description")
                             ? d["exception"]["description"].get<std::string>()
                             : d.value("text", "");
      return {{"exception", text}};
    }
    return r["result"].contains("value") ? r["result"]["value"] : nlohmann::json();
  }

  // Polls `expression` until it is truthy or `limit` passes; returns the last value.
  nlohmann::json wait_for(const std::string &expression, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    nlohmann::json v;
    while (std::chrono::steady_clock::now() < until) {
      v = eval(expression);
      bool truthy = !(v.is_null() || (v.is_boolean() && !v.get<bool>()) ||
                      (v.is_string() && v.get<std::string>().empty()) || v.contains("exception"));
      if (truthy)
        return v;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return v;
  }

  // A left click at page coordinates, as a user's mouse would send it.
  void click(double x, double y) {
    for (const char *type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
      nlohmann::json p{{"type", type}, {"x", x}, {"y", y}};
      if (std::string(type) != "mouseMoved") {
        p["button"] = "left";
        p["clickCount"] = 1;
      }
      call("Input.dispatchMouseEvent", p);
    }
  }

private:
  DevTools() = default;
  bool open(int port, const std::string &path) {
    using namespace devtools_detail;
    socket_io_ = std::make_unique<asio::io_context>();
    ws_ = std::make_unique<websocket::stream<tcp::socket>>(*socket_io_);
    boost::system::error_code ec;
    ws_->next_layer().connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec)
      return false;
    read_timeout(ws_->next_layer(), std::chrono::milliseconds(30000));
    ws_->read_message_max(64 * 1024 * 1024);
    ws_->handshake("127.0.0.1:" + std::to_string(port), path, ec);
    return !ec;
  }

  std::unique_ptr<devtools_detail::asio::io_context> socket_io_;
  std::unique_ptr<devtools_detail::websocket::stream<devtools_detail::tcp::socket>> ws_;
  int next_id_ = 0;
};

} // namespace qb::test
