// The real program under a private Xvfb, inside a private network namespace with its own relay on
// the compiled-in signaling port, driven over the DevTools protocol.
#include "support/devtools.hpp"
#include "support/exec_args.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib defines macros that other headers use as names.
#include "support/xdnd_source.hpp"
#include <X11/Xlib.h>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Entered before main (so before any thread): the relay's fixed port and the program's sockets
// never meet another test's. Without root the tests run in the shared network.
const bool in_private_network = [] {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
    return false;
  return std::system("ip link set lo up >/dev/null 2>&1") == 0;
}();

// Binding port 0 makes the kernel choose an unused loopback port, which getsockname reads back
// before the socket is closed.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A child process in its own process group, killed with its helpers when the test ends.
class Process {
public:
  Process(std::vector<std::string> argv, std::vector<std::string> env, const fs::path &log) {
    // Both arrays are built before fork, so the child only calls setpgid, open, dup2 and execve.
    qb::test::ExecArgs args(std::move(argv));
    qb::test::ExecArgs envp(qb::test::environment_with(env));
    pid_ = fork();
    if (pid_ == 0) {
      // Parent and child both set the process group, so it exists whichever runs first; kills then
      // go to the whole group through a negative pid.
      setpgid(0, 0);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Standard output and error both go to the log, which the tests read for startup lines and
      // failure output.
      dup2(fd, 1);
      dup2(fd, 2);
      execve(args.get()[0], args.get(), envp.get());
      // Reached only when execve fails; _exit skips the atexit handlers and stdio buffers copied
      // from the parent.
      _exit(127);
    }
    setpgid(pid_, pid_);
  }
  ~Process() {
    // Only a child that wait_exit has not already reaped is killed and reaped here.
    if (pid_ > 0 && !exited_) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  // The exit code, or nothing if the process is still running after `limit`.
  std::optional<int> wait_exit(std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      // WNOHANG polls every 50 ms instead of blocking, so the limit is kept.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        kill(-pid_, SIGKILL); // helper processes of the web engine
        // A death by signal maps to 128 plus the signal number, as a shell does: SIGKILL, 9, gives
        // 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  pid_t pid() const { return pid_; }

private:
  // exited_ is set once wait_exit reaps the child, so the destructor neither kills nor waits a
  // second time.
  pid_t pid_ = -1;
  bool exited_ = false;
};

std::string command_output(const std::string &cmd) {
  std::string out;
  // Reads all of the command's standard output; if popen fails the result is empty.
  if (FILE *f = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, f))
      out += buf;
    pclose(f);
  }
  return out;
}

std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path output_dir() {
  fs::path dir = fs::path(QB_BUILD_DIR) / "test-output";
  fs::create_directories(dir);
  return dir;
}

std::vector<std::string> program_env(int port) {
  // The web engine's debugging endpoint listens on this port, which DevTools::connect then dials;
  // under root the sandbox is switched off.
  std::vector<std::string> env{"QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:" + std::to_string(port)};
  if (geteuid() == 0)
    env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
  return env;
}

// Base64 decoding for the screenshot.
std::string base64_decode(const std::string &in) {
  std::string out;
  // val accumulates bits and bits counts those waiting beyond a whole byte, starting at -8. Each
  // valid character adds 6 bits; once bits is 0 or more, the top 8 waiting bits become a byte. For
  // "TWE=": T (19) and W (22) make bits 4 and byte 77, 'M'; E (4) makes bits 2 and byte 97, 'a';
  // '=' is skipped, giving "Ma".
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    int d = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    // Characters outside the alphabet, padding and line breaks included, are skipped.
    if (d < 0)
      continue;
    val = (val << 6) | d;
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

// Whether the relay holds a peer on /ws/<id>: a second connection there is accepted and a third
// refused (409) only while the host is connected.
bool relay_holds_host(const std::string &id) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  using tcp = asio::ip::tcp;
  // Both streams stay open until the function returns, so the third dial meets the second still in
  // place.
  asio::io_context io;
  auto dial = [&](websocket::stream<tcp::socket> &ws) {
    boost::system::error_code ec;
    // 8765 is the address start_relay gives the relay.
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), 8765}, ec);
    if (ec)
      return false;
    qb::test::devtools_detail::read_timeout(ws.next_layer(), 3000ms);
    ws.handshake("127.0.0.1:8765", "/ws/" + id, ec);
    return !ec;
  };
  websocket::stream<tcp::socket> second(io), third(io);
  // If the second dial fails, the third is never tried and the answer is false.
  return dial(second) && !dial(third);
}

// Sends WM_DELETE_WINDOW to the top-level window titled `title`.
bool request_close(const std::string &display_name, const std::string &title) {
  Display *d = XOpenDisplay(display_name.c_str());
  if (!d)
    return false;
  Window target = 0;
  std::vector<Window> todo{DefaultRootWindow(d)};
  // Walks the window tree depth-first from the root and stops at the first window whose name
  // equals title.
  while (!todo.empty() && !target) {
    Window w = todo.back();
    todo.pop_back();
    char *name = nullptr;
    if (XFetchName(d, w, &name) && name) {
      if (title == name)
        target = w;
      XFree(name);
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
      todo.insert(todo.end(), children, children + n);
      if (children)
        XFree(children);
    }
  }
  if (target) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = target;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    // Format 32 means data.l holds longs: the protocol atom first, then the timestamp.
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, target, False, NoEventMask, &e);
    XFlush(d);
  }
  XCloseDisplay(d);
  // False when no window had the title; the event is only sent when one did.
  return target != 0;
}

class ShellTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(QB_PROGRAM)) << QB_PROGRAM;
    // Each test gets a fresh 1280x800, 24-bit virtual display; the program must exist before any
    // process is started.
    xvfb_ = std::make_unique<qb::test::Xvfb>("1280x800x24");
  }

  // Starts the relay on the compiled-in signaling address, when the network is private.
  void start_relay() {
    ASSERT_TRUE(in_private_network) << "needs root for a private network namespace";
    ASSERT_TRUE(fs::exists(QB_RELAY)) << QB_RELAY;
    fs::path log = output_dir() / (test_name() + ".relay.log");
    relay_ =
        std::make_unique<Process>(std::vector<std::string>{QB_RELAY, "--listen", "127.0.0.1:8765"},
                                  std::vector<std::string>{}, log);
    // Polls the relay's log up to 100 times, 50 ms apart, about five seconds in all, for its
    // listening line.
    for (int i = 0; i < 100; ++i) {
      if (read_file(log).find("quillbeam-relay listening on 127.0.0.1:8765") != std::string::npos)
        return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "relay did not start: " << read_file(log);
  }

  void start_program(std::vector<std::string> extra_args = {},
                     std::vector<std::string> extra_env = {}) {
    // A fresh debugging port for each start, passed through program_env.
    port_ = free_port();
    std::vector<std::string> argv{QB_PROGRAM};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    auto env = program_env(port_);
    env.push_back("DISPLAY=" + xvfb_->display());
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    program_log_ = output_dir() / (test_name() + ".program.log");
    program_ = std::make_unique<Process>(argv, env, program_log_);
    // Up to 60 s for a page target at the app's own origin, then up to 30 s for the start screen's
    // text, which shows the page has rendered.
    page_ = qb::test::DevTools::connect(port_, "quillbeam://localhost/", 60s);
    ASSERT_TRUE(page_) << "no page target; program output:\n" << read_file(program_log_);
    auto ready = page_->wait_for(
        "document.body && document.body.innerText.includes('Share My Screen (Host)')", 30s);
    ASSERT_EQ(ready, true) << "start screen not shown; program output:\n"
                           << read_file(program_log_);
  }

  // Calls the bridge from the page: {"ok": value} or {"error": text}.
  json invoke(const std::string &name, const json &args = json::object()) {
    // The name goes through a JSON dump so quotes and backslashes are escaped into a valid
    // JavaScript string; the then turns a rejection into an object, so the result is an ok or
    // error object either way.
    return page_->eval("window.__QB_SHELL__.invoke(" + json(name).dump() + ", " + args.dump() +
                       ").then(v => ({ok: v}), e => ({error: String(e)}))");
  }

  void click_button(const std::string &label) {
    // Finds the button by its exact trimmed text and clicks the centre of its bounding box, so the
    // click goes through input at a position rather than through the element.
    auto box = page_->eval("(() => { const b = [...document.querySelectorAll('button')].find(b => "
                           "b.innerText.trim() === " +
                           json(label).dump() +
                           "); if (!b) return null; const r = b.getBoundingClientRect(); "
                           "return {x: r.x + r.width / 2, y: r.y + r.height / 2}; })()");
    ASSERT_TRUE(box.is_object()) << "no button " << label;
    page_->click(box["x"].get<double>(), box["y"].get<double>());
  }

  std::string shown_session_id() {
    // The expression yields the first run of exactly six digits bounded by whitespace or the
    // text's ends, or an empty string; a non-string result also gives an empty id.
    auto v =
        page_->wait_for("(document.body.innerText.match(/(?:^|\\s)(\\d{6})(?:\\s|$)/) || [])[1]"
                        " || ''",
                        30s);
    return v.is_string() ? v.get<std::string>() : std::string();
  }

  // Runs xdotool on the test's display, with a time limit.
  int xdo(const std::string &args) {
    // timeout 20 ends a stuck xdotool so a window that never appears fails the test instead of
    // hanging it; output is discarded and the status returned.
    std::string cmd = "DISPLAY=" + xvfb_->display() + " timeout 20 xdotool " + args + " >/dev/null";
    return std::system(cmd.c_str());
  }

  static std::string test_name() {
    // Used to name each test's log files.
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  std::unique_ptr<qb::test::Xvfb> xvfb_;
  std::unique_ptr<Process> relay_;
  std::unique_ptr<Process> program_;
  std::unique_ptr<qb::test::DevTools> page_;
  fs::path program_log_;
  int port_ = 0;
};

TEST_F(ShellTest, OpensTheConfiguredWindowOnTheStartScreen) {
  start_program();
  EXPECT_EQ(page_->eval("location.href"), "quillbeam://localhost/index.html");
  EXPECT_EQ(page_->eval("document.body.innerText.includes(\"View Someone's Screen (Client)\")"),
            true);
  EXPECT_EQ(page_->eval("isSecureContext"), true);
  EXPECT_EQ(page_->eval("typeof QWebChannel"), "undefined");
  // The page sees an 800x600 viewport; the bridge reports the same size, title, app name and
  // version, and the page is a secure context with no QWebChannel exposed to scripts.
  EXPECT_EQ(page_->eval("[innerWidth, innerHeight]"), json({800, 600}));
  EXPECT_EQ(invoke("plugin:window|title"), json({{"ok", "quillBeam"}}));
  EXPECT_EQ(invoke("plugin:window|inner_size"), json({{"ok", {{"height", 600}, {"width", 800}}}}));
  EXPECT_EQ(invoke("plugin:window|is_resizable"), json({{"ok", true}}));
  EXPECT_EQ(invoke("plugin:app|name"), json({{"ok", "quillbeam"}}));
  EXPECT_EQ(invoke("plugin:app|version"), json({{"ok", "0.1.0"}}));
  // The module script ran (so it was served as JavaScript), the stylesheet applies, the logo
  // decodes, and a missing path is not served.
  EXPECT_EQ(page_->eval("[...document.styleSheets].some(s => s.href && "
                        "s.href.endsWith('/assets/index-P6qOtfim.css') && s.cssRules.length > 0)"),
            true);
  auto load_image = [&](const std::string &path) {
    return page_->eval("new Promise(r => { const i = new Image(); i.onload = () => "
                       "r(i.naturalWidth + 'x' + i.naturalHeight); i.onerror = () => r('error'); "
                       "i.src = '" +
                       path + "'; })");
  };
  EXPECT_EQ(load_image("/assets/logo-yv3cyN5N.png"), "1024x1024");
  EXPECT_EQ(load_image("/assets/no-such-logo.png"), "error");
  EXPECT_EQ(page_->eval("document.querySelector('meta[http-equiv]') === null"), true);

  // The X window: one top-level titled quillBeam with a 32x32 icon.
  std::string out = command_output("xprop -display " + xvfb_->display() +
                                   " -name quillBeam _NET_WM_ICON WM_NAME 2>&1 | head -c 300");
  // xprop prints the icon's size; head caps the output, which the icon data can make long.
  EXPECT_NE(out.find("Icon (32 x 32)"), std::string::npos) << out;

  auto shot = page_->call("Page.captureScreenshot", {{"format", "png"}});
  std::string png = base64_decode(shot["data"].get<std::string>());
  ASSERT_GT(png.size(), 1000u);
  // A PNG starts with one byte then the letters PNG, hence substr(1, 3); the size floor rules out
  // an empty or cut-short image.
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // Kept in the build's output folder for a person to look at; nothing reads it back.
  std::ofstream(output_dir() / "shell_start_screen.png", std::ios::binary) << png;
}

TEST_F(ShellTest, HostButtonShowsOneSessionIdAndTheRelaySeesTheHost) {
  start_relay();
  start_program();
  click_button("Share My Screen (Host)");
  std::string id = shown_session_id();
  ASSERT_EQ(id.size(), 6u) << page_->eval("document.body.innerText").dump() << "\n"
                           << read_file(program_log_);
  // Polls the relay up to 100 times, 100 ms apart, since the host may connect after the id is
  // shown.
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    seen = relay_holds_host(id);
    if (!seen)
      std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(seen) << "the relay has no host on /ws/" << id;

  click_button("Stop Sharing");
  ASSERT_EQ(page_->wait_for("document.body.innerText.includes('Share My Screen (Host)')", 10s),
            true);
  click_button("Share My Screen (Host)");
  // Sharing again after stopping must show the same id, and start_host answers it as a number.
  EXPECT_EQ(shown_session_id(), id);
  EXPECT_EQ(invoke("start_host"), json({{"ok", std::stoi(id)}}));
}

TEST_F(ShellTest, BridgeRoutesPermitsAndRefuses) {
  start_program();
  // Unknown names, a wrong-case variant of a real command included, give not found; known but
  // unpermitted ones answer not allowed with their name; a file URL is out of scope.
  EXPECT_EQ(invoke("no_such_command"), json({{"error", "Command no_such_command not found"}}));
  EXPECT_EQ(invoke("Start_host"), json({{"error", "Command Start_host not found"}}));
  for (const char *refused :
       {"plugin:window|close", "plugin:window|set_title", "plugin:app|app_hide",
        "plugin:opener|open_path", "plugin:webview|create_webview_window"}) {
    auto r = invoke(refused);
    ASSERT_TRUE(r.contains("error")) << refused << ": " << r;
    EXPECT_NE(r["error"].get<std::string>().find(std::string(refused) + " not allowed"),
              std::string::npos)
        << r;
  }
  auto file_url = invoke("plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
  ASSERT_TRUE(file_url.contains("error")) << file_url;
  EXPECT_NE(file_url["error"].get<std::string>().find("outside the allowed scope"),
            std::string::npos);
  auto theme = invoke("plugin:window|theme");
  ASSERT_TRUE(theme.contains("error"));
  EXPECT_EQ(theme["error"], "plugin:window|theme is not provided by this shell");
  // With no viewer connected, this error is the answer even though the path does not exist either.
  EXPECT_EQ(invoke("send_file_to_client", {{"path", "/nonexistent"}}),
            json({{"error", "No client connected or data channel not open"}}));

  // Several calls in flight at once each get their own answer.
  EXPECT_EQ(page_->eval("Promise.all([window.__QB_SHELL__.invoke('plugin:app|version'), "
                        "window.__QB_SHELL__.invoke('nope').catch(e => e), "
                        "window.__QB_SHELL__.invoke('plugin:app|name')])"),
            json({"0.1.0", "Command nope not found", "quillbeam"}));

  // "plugin:dialog|open" is granted: the file dialog opens and answers the chosen path.
  fs::path picked = output_dir() / "shell_dialog_pick.txt";
  std::ofstream(picked) << "picked";
  // The promise is stored on window and eval returns 0 at once, because the call only answers
  // after xdotool fills in the dialog.
  page_->eval("window.__picked = window.__QB_SHELL__.invoke('plugin:dialog|open', "
              "{options: {multiple: false}}).then(v => ({ok: v}), e => ({error: String(e)})); 0");
  // search --sync waits for a visible window titled exactly Open, focuses it, and types the path
  // into it.
  ASSERT_EQ(xdo("search --sync --onlyvisible --name '^Open$' windowfocus --sync type --delay 20 '" +
                picked.string() + "'"),
            0);
  ASSERT_EQ(xdo("key Return"), 0);
  EXPECT_EQ(page_->wait_for("window.__picked", 20s), json({{"ok", picked.string()}}));

  // So are the save dialog and the message box.
  fs::path saved = output_dir() / "shell_dialog_save.txt";
  page_->eval("window.__saved = window.__QB_SHELL__.invoke('plugin:dialog|save', "
              "{options: {title: 'Save As'}}).then(v => ({ok: v}), e => ({error: String(e)})); 0");
  ASSERT_EQ(
      xdo("search --sync --onlyvisible --name '^Save As$' windowfocus --sync type --delay 20 '" +
          saved.string() + "'"),
      0);
  ASSERT_EQ(xdo("key Return"), 0);
  EXPECT_EQ(page_->wait_for("window.__saved", 20s), json({{"ok", saved.string()}}));

  page_->eval("window.__told = window.__QB_SHELL__.invoke('plugin:dialog|message', "
              "{title: 'Notice', message: 'hello', kind: 'info'}).then(v => ({ok: v}), "
              "e => ({error: String(e)})); 0");
  ASSERT_EQ(xdo("search --sync --onlyvisible --name '^Notice$'"), 0);
  // The message box has no text field: its first match is focused and Return presses its default
  // button; this call's status is not checked.
  xdo("search --onlyvisible --name '^Notice$' windowfocus --sync %1");
  ASSERT_EQ(xdo("key Return"), 0);
  EXPECT_EQ(page_->wait_for("window.__told", 20s), json({{"ok", true}}));

  auto reveal = invoke("plugin:opener|reveal_item_in_dir", {{"path", "/no/such/item"}});
  EXPECT_TRUE(reveal.contains("error")) << reveal;
}

TEST_F(ShellTest, AnotherOriginGetsNoAnswer) {
  start_program();
  page_->call("Page.navigate", {{"url", "data:text/html,<p>elsewhere</p>"}});
  page_->wait_for("location.protocol === 'data:' && document.readyState === 'complete'", 20s);
  // The bridge script is injected in every document, but the shell answers only its own page.
  auto r = page_->eval(
      "typeof window.__QB_SHELL__ === 'undefined' ? 'absent' : Promise.race(["
      "window.__QB_SHELL__.invoke('plugin:app|version').then(v => 'answered ' + v, e => "
      "'rejected ' + e), new Promise(r => setTimeout(() => r('no answer'), 3000))])");
  // Either the bridge is absent from the data: document, or its call gets no answer within the 3 s
  // race.
  EXPECT_TRUE(r == "no answer" || r == "absent") << r;
  // Back on its own page (a new document), the bridge answers again.
  page_->call("Page.navigate", {{"url", "quillbeam://localhost/index.html"}});
  ASSERT_EQ(page_->wait_for("location.protocol === 'quillbeam:' && document.body && "
                            "document.body.innerText.includes('Share My Screen (Host)')",
                            30s),
            true);
  EXPECT_EQ(invoke("plugin:app|version"), json({{"ok", "0.1.0"}}));
}

TEST_F(ShellTest, NewWindowLinksGoToTheSystemHandlerWithinScope) {
  // The system's default handler is xdg-open; a recorder of that name stands in for it.
  fs::path opened = output_dir() / "shell_opened_urls.txt";
  fs::path bin = output_dir() / "shell_fake_bin";
  fs::remove(opened);
  fs::create_directories(bin);
  // The recorder appends each URL it is given as one line, so the checks look for whole URLs
  // followed by a newline.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\n";
  // owner_all makes it executable; the PATH passed below puts its folder first so it is found
  // before any other.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  start_program({}, {"PATH=" + bin.string() + ":" + std::getenv("PATH")});
  EXPECT_EQ(invoke("plugin:opener|open_url", {{"url", "https://example.invalid/direct"}}),
            json({{"ok", nullptr}}));
  auto add_link = [&](const std::string &href, const std::string &target, int top) {
    // Each link sits at x 10 with its own top, so clicks at x 15 land on one link each: y 15 the
    // file link, 45 the new-window one, 75 the ctrl-click one, 105 the one whose click the page
    // cancels.
    page_->eval(
        "(() => { const a = document.createElement('a'); a.href = " + json(href).dump() + "; if (" +
        json(target).dump() + ") a.target = " + json(target).dump() +
        "; a.textContent = 'link'; a.style = 'position:fixed;left:10px;top:" + std::to_string(top) +
        "px;z-index:9;color:white'; document.body.appendChild(a); return 0; })()");
  };
  add_link("file:///etc/hostname", "_blank", 10);
  add_link("https://example.invalid/new-window", "_blank", 40);
  add_link("https://example.invalid/ctrl-click", "", 70);
  add_link("https://example.invalid/kept-by-the-page", "_blank", 100);
  page_->eval("document.querySelector('a[href$=\"kept-by-the-page\"]').addEventListener('click', "
              "e => e.preventDefault()); 0");
  // The cancelled link is clicked first and the Ctrl-click last, so once ctrl-click shows in the
  // record the earlier clicks have all been handled.
  page_->click(15, 105);
  page_->click(15, 15);
  page_->click(15, 45);
  // In the DevTools input protocol modifiers 2 is Ctrl; a Ctrl-click on a link with no target must
  // also reach the system handler.
  for (const char *type : {"mousePressed", "mouseReleased"})
    page_->call("Input.dispatchMouseEvent", {{"type", type},
                                             {"x", 15},
                                             {"y", 75},
                                             {"button", "left"},
                                             {"clickCount", 1},
                                             {"modifiers", 2}});
  std::string got;
  // Polls the record for up to ten seconds.
  for (int i = 0; i < 100; ++i) {
    got = read_file(opened);
    if (got.find("ctrl-click") != std::string::npos)
      break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(got.find("https://example.invalid/new-window\n"), std::string::npos) << got;
  EXPECT_NE(got.find("https://example.invalid/ctrl-click\n"), std::string::npos) << got;
  EXPECT_NE(got.find("https://example.invalid/direct\n"), std::string::npos) << got;
  // Neither the file URL, which is out of scope, nor the link whose click the page cancelled may
  // reach the handler, and the page itself must not navigate.
  EXPECT_EQ(got.find("file:"), std::string::npos) << got;
  EXPECT_EQ(got.find("kept-by-the-page"), std::string::npos) << got;
  EXPECT_EQ(page_->eval("location.href"), "quillbeam://localhost/index.html");
}

TEST_F(ShellTest, AFileDroppedOnTheWindowLeavesThePageWhereItIs) {
  start_program();
  // The page counts dragenter events and notes any beforeunload, so a drop that reached the page
  // or navigated it would show in these markers.
  page_->eval("window.__kept = 'this document'; window.__drags = 0; window.__leaving = false;"
              "addEventListener('beforeunload', () => { window.__leaving = true; });"
              "document.addEventListener('dragenter', () => { window.__drags += 1; }); 0");
  qb::test::XdndSource source(xvfb_->display());
  auto outcome = source.drop("file:///etc/hostname\r\n", 20s);
  ASSERT_TRUE(outcome) << "no window took part in the drag";
  // The shell takes the drop itself: the page sees no drag and stays.
  EXPECT_FALSE(outcome->accepted);
  EXPECT_EQ(page_->eval("[location.href, window.__kept, window.__leaving, window.__drags]"),
            json({"quillbeam://localhost/index.html", "this document", false, 0}));
  EXPECT_EQ(page_->eval("document.body.innerText.includes('Share My Screen (Host)')"), true);
}

TEST_F(ShellTest, AtScaleFactorOneAndAHalfTheWindowIs1200By900Pixels) {
  start_program({}, {"QT_SCALE_FACTOR=1.5"});
  // Layout stays 800x600 CSS pixels at device pixel ratio 1.5, while the bridge reports the
  // window's physical size: 800 x 1.5 = 1200 and 600 x 1.5 = 900.
  EXPECT_EQ(page_->eval("[innerWidth, innerHeight, devicePixelRatio]"), json({800, 600, 1.5}));
  EXPECT_EQ(invoke("plugin:window|scale_factor"), json({{"ok", 1.5}}));
  EXPECT_EQ(invoke("plugin:window|inner_size"), json({{"ok", {{"height", 900}, {"width", 1200}}}}));
}

TEST_F(ShellTest, APageDownloadLandsInTheDownloadsFolder) {
  fs::path home = output_dir() / "shell_download_home";
  fs::remove_all(home);
  fs::create_directories(home / "Downloads");
  // HOME points at a fresh folder, so the download must land in its Downloads.
  start_program({}, {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string()});
  // A blob URL with a download attribute makes the click save a file instead of navigating.
  const std::string save = "(name, text) => { const a = document.createElement('a'); "
                           "a.href = URL.createObjectURL(new Blob([text])); a.download = name; "
                           "document.body.appendChild(a); a.click(); return 0; }";
  page_->eval("(" + save + ")('received.txt', 'first file')");
  fs::path first = home / "Downloads" / "received.txt";
  for (int i = 0; i < 100 && read_file(first) != "first file"; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(read_file(first), "first file");
  // The same name again keeps the first file.
  page_->eval("(" + save + ")('received.txt', 'second file')");
  std::string second;
  // The second file must land under another name, so the loop searches Downloads for any other
  // file holding its text.
  for (int i = 0; i < 100 && second.empty(); ++i) {
    for (const auto &e : fs::directory_iterator(home / "Downloads"))
      if (e.path() != first && read_file(e.path()) == "second file")
        second = e.path().filename().string();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(second.empty());
  EXPECT_EQ(read_file(first), "first file");
}

TEST_F(ShellTest, CommandLineArgumentsChangeNothing) {
  // Arguments that a browser engine or the platform layer would act on, a URL and a window size
  // among them, must leave the start page, size and title as they are.
  start_program({"--remote-debugging-port=1", "--no-sandbox", "-platform", "offscreen", "--help",
                 "quillbeam://localhost/other.html", "--window-size=10,10"});
  EXPECT_EQ(page_->eval("location.href"), "quillbeam://localhost/index.html");
  EXPECT_EQ(page_->eval("[innerWidth, innerHeight]"), json({800, 600}));
  EXPECT_EQ(invoke("plugin:window|title"), json({{"ok", "quillBeam"}}));
}

TEST_F(ShellTest, ClosingTheWindowEndsTheProcess) {
  start_program();
  // What a window manager sends when the user clicks the close button.
  ASSERT_TRUE(request_close(xvfb_->display(), "quillBeam"));
  // wait_exit also kills the rest of the process group, so the web engine's helpers do not outlive
  // the test.
  auto code = program_->wait_exit(30s);
  ASSERT_TRUE(code.has_value()) << "the process did not end";
  EXPECT_EQ(*code, 0) << read_file(program_log_);
}

TEST(ShellStartup, NoDisplayIsAFatalBuildError) {
  fs::path log = output_dir() / "shell_no_display.log";
  // A display number with no server behind it and the X11 platform forced: startup must fail with
  // exit code 101 and the error line in the log.
  Process p({QB_PROGRAM}, {"DISPLAY=:987", "QT_QPA_PLATFORM=xcb"}, log);
  auto code = p.wait_exit(60s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 101) << read_file(log);
  EXPECT_NE(read_file(log).find("error while running application: "), std::string::npos)
      << read_file(log);
}

} // namespace
