// A tiny HTTP/1.1 server over the embedded asset table, for the browser tests: GET of an exact
// asset path answers its decoded bytes, anything else 404. Serves loopback only.
//
//   qb_asset_server [--listen 127.0.0.1:PORT]   (port 0 picks a free one)
// Prints "qb_asset_server listening on 127.0.0.1:PORT" once it accepts connections.
#include "lib/embedded_assets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

bool send_all(int fd, const void *data, std::size_t size) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void serve(int fd) {
  std::string request;
  char buf[4096];
  // Requests are small; read until the end of the head, then answer and close.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    request.append(buf, static_cast<std::size_t>(n));
  }
  std::string method = request.substr(0, request.find(' '));
  std::size_t start = method.size() + 1;
  std::string target = request.substr(start, request.find(' ', start) - start);
  std::string path = target.substr(0, target.find_first_of("?#"));

  const qb::EmbeddedAsset *entry = qb::find_asset_entry(path);
  auto body = entry ? qb::decode_asset(*entry) : std::nullopt;
  std::string head;
  if ((method == "GET" || method == "HEAD") && body) {
    head = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(entry->mime_type) +
           "\r\nContent-Length: " + std::to_string(body->size()) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  } else {
    // A short body, so that a browser shows a plain page there (the tests' peer page uses one).
    static const std::string text = "Not Found\n";
    body.emplace(text.begin(), text.end());
    head = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n";
  }
  if (send_all(fd, head.data(), head.size()) && method != "HEAD")
    send_all(fd, body->data(), body->size());
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

} // namespace

int main(int argc, char **argv) {
  std::string listen = "127.0.0.1:0";
  if (argc == 3 && std::strcmp(argv[1], "--listen") == 0)
    listen = argv[2];
  std::size_t colon = listen.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(listen.substr(colon + 1))));
  if (colon == std::string::npos ||
      ::inet_pton(AF_INET, listen.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "qb_asset_server: bad address %s\n", listen.c_str());
    return 2;
  }
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(server, 64) != 0) {
    std::perror("qb_asset_server");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr *>(&addr), &len);
  char ip[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  std::printf("qb_asset_server listening on %s:%u\n", ip, ntohs(addr.sin_port));
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept(server, nullptr, nullptr);
    if (fd < 0)
      continue;
    std::thread(serve, fd).detach();
  }
}
