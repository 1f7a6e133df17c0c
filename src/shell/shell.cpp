/*
 * Runs the shell on Qt WebEngine: Builder gathers plugins, state, a command handler and an exit
 * hook, and build registers the asset scheme, creates the QApplication, assembles the bridge
 * script and serves assets on the default profile. App::run creates each configured window on the
 * loop's first turn and then runs the loop. Each window is a QWebEngineView whose page reaches a
 * Bridge object named qbShell over a QWebChannel. A page call goes through Bridge::invoke, is
 * routed by route_call to a shell command, the program's handler or a refusal, and comes back
 * through settle as the settled signal, matched by id in the page's pending map. Answers tagged
 * with a document other than the bridge's current one are dropped.
 */
#include "shell/shell.hpp"

#include "shell/qt_shell.hpp"

#include <QApplication>
#include <QBuffer>
#include <QDesktopServices>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QMessageBox>
#include <QMetaObject>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QWebChannel>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qb::shell {
namespace {

using nlohmann::json;

// Default handler: returning false makes Bridge::invoke answer "Command ... not found".
bool decline_all(Invocation) { return false; }

[[noreturn]] void fatal(const std::string &message) {
  std::fputs((message + "\n").c_str(), stderr);
  std::fflush(nullptr);
  // _Exit skips atexit handlers and static destructors, which is why every C stream is flushed
  // first.
  std::_Exit(101);
}

// Qt reports what it cannot recover from (no display, no GL context) as a fatal message.
void qt_messages(QtMsgType type, const QMessageLogContext &, const QString &message) {
  // A fatal Qt message goes through fatal, so the process ends with code 101; every other type is
  // written to stderr as is, with no type prefix.
  std::string text = message.toStdString();
  if (type == QtFatalMsg)
    fatal("error while running application: " + text);
  std::fputs((text + "\n").c_str(), stderr);
}

QString qs(std::string_view s) {
  // The length is passed explicitly because a string_view need not end in a null character.
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Gives the fallback unless options is an object and the key holds a string; {"title": 5} yields
// the fallback.
std::string text_arg(const json &options, const char *key, std::string fallback = {}) {
  if (options.is_object()) {
    auto it = options.find(key);
    if (it != options.end() && it->is_string())
      return it->get<std::string>();
  }
  return fallback;
}

// Only a JSON true counts: "true" or 1 gives false.
bool bool_arg(const json &options, const char *key) {
  if (!options.is_object())
    return false;
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

// "Images (*.png *.jpg)" entries from [{name, extensions: [...]}].
QString name_filters(const json &options) {
  // For [{"name":"Images","extensions":["png","jpg"]}] this builds "Images (*.png *.jpg)". An
  // entry with no string extension is skipped, and a missing name becomes "Files". Entries are
  // joined with ";;", the separator QFileDialog expects.
  QStringList filters;
  if (options.is_object() && options.contains("filters") && options["filters"].is_array()) {
    for (const auto &f : options["filters"]) {
      if (!f.is_object())
        continue;
      QStringList patterns;
      if (f.contains("extensions") && f["extensions"].is_array())
        for (const auto &e : f["extensions"])
          if (e.is_string())
            patterns << "*." + qs(e.get<std::string>());
      if (!patterns.isEmpty())
        filters << qs(text_arg(f, "name", "Files")) + " (" + patterns.join(' ') + ")";
    }
  }
  return filters.join(";;");
}

// Connects the page to the shell and places window.__QB_SHELL__ before any page script runs.
constexpr const char *BRIDGE_SCRIPT = R"JS(
(function () {
  'use strict';
  if (window.__QB_SHELL__) return;
  var pending = new Map();
  var nextId = 1;
  var shell = null;
  var waiting = [];
  function send(call) { shell.invoke(call.id, call.name, call.args); }
  new QWebChannel(qt.webChannelTransport, function (channel) {
    shell = channel.objects.qbShell;
    shell.settled.connect(function (id, ok, payload) {
      var call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(JSON.parse(payload)); else call.reject(payload);
    });
    waiting.splice(0).forEach(send);
  });
  function invoke(name, args, options) {
    return new Promise(function (resolve, reject) {
      var text;
      try { text = JSON.stringify(args === undefined ? {} : args); } catch (e) { reject(String(e)); return; }
      var call = { id: nextId++, name: String(name), args: text === undefined ? '{}' : text };
      pending.set(call.id, { resolve: resolve, reject: reject });
      if (shell) send(call); else waiting.push(call);
    });
  }
  Object.defineProperty(window, '__QB_SHELL__', {
    value: Object.freeze({ invoke: invoke }), enumerable: false, configurable: false, writable: false
  });
})();
)JS";

// Sends a left click on a new-window link (or one clicked with Ctrl or Shift) with a web or
// contact URL to the system's handler.
constexpr const char *LINK_SCRIPT = R"JS(
(function () {
  'use strict';
  var schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  // Bubbling, so a page handler that prevents a link's default keeps the click in the page.
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0) return;
    var el = e.target;
    while (el && !(el.tagName === 'A' && el.href)) el = el.parentElement;
    if (!el) return;
    var target = (el.getAttribute('target') || '').toLowerCase();
    var newWindow = target !== '' && target !== '_self' && target !== '_parent' && target !== '_top';
    if (!newWindow && !e.ctrlKey && !e.shiftKey) return;
    var url;
    try { url = new URL(el.href); } catch (err) { return; }
    if (schemes.indexOf(url.protocol) < 0) return;
    e.preventDefault();
    if (window.__QB_SHELL__) window.__QB_SHELL__.invoke('plugin:opener|open_url', { url: url.href });
  });
})();
)JS";

// Injected at document creation so it runs before any page script, in the main world so the page
// sees its globals, and not into sub-frames, so iframes get no bridge.
QWebEngineScript page_script(const QString &name, const QString &source) {
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

} // namespace

// A plugin is only a name; build turns the names "dialog" and "opener" into flags.
Plugin dialog_plugin() { return {"dialog"}; }
Plugin opener_plugin() { return {"opener"}; }

// ---- asset scheme ----

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob *job) {
  const QUrl url = job->requestUrl();
  // Any other host is answered as not found.
  if (url.host() != qs(ASSET_HOST)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The path stays percent-encoded, so "/a%20b.js" is looked up and typed as written.
  const std::string path = url.path(QUrl::FullyEncoded).toStdString();
  auto bytes = assets_.get(path);
  if (!bytes) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // Parented to the job, so the buffer lives exactly as long as the request; setData copies the
  // asset bytes.
  auto *buffer = new QBuffer(job);
  buffer->setData(reinterpret_cast<const char *>(bytes->data()),
                  static_cast<qsizetype>(bytes->size()));
  buffer->open(QIODevice::ReadOnly);
  auto type = content_type_for(path);
  job->reply(QByteArray(type.data(), static_cast<qsizetype>(type.size())), buffer);
}

// ---- bridge ----

bool Bridge::from_own_page() const {
  // Checks the view's current top-level URL; once the view shows another origin, every call is
  // dropped unanswered.
  const QUrl url = s_.view->page()->url();
  return url.scheme() == qs(ASSET_SCHEME) && url.host() == qs(ASSET_HOST);
}

// The page's ids restart at 1 on each load, so a late answer to the previous document could
// otherwise settle a new call with the same id. A success is sent as JSON text, with invalid UTF-8
// replaced, for the page to parse; an error is sent as plain text for the promise's rejection.
void Bridge::settle(CallId id, std::expected<json, std::string> answer) {
  if (id.document != document_)
    return;
  if (answer)
    emit settled(id.id, true, qs(answer->dump(-1, ' ', false, json::error_handler_t::replace)));
  else
    emit settled(id.id, false, qs(answer.error()));
}

void Bridge::invoke(int raw_id, const QString &name_text, const QString &args_json) {
  // Another origin in this view gets no answer at all.
  if (!from_own_page())
    return;
  const CallId id{raw_id, document_};
  const std::string name = name_text.toStdString();
  json args = json::parse(args_json.toStdString(), nullptr, false);
  if (args.is_discarded()) {
    settle(id, std::unexpected(std::string("invalid arguments for command ") + name));
    return;
  }
  // The caller is identified by this window's label.
  Route route = route_call(s_.context->access, name, args, Caller{s_.window_config->label, true});
  if (auto *refused = std::get_if<Refused>(&route)) {
    settle(id, std::unexpected(refused->error));
    return;
  }
  if (auto *shell = std::get_if<ToShell>(&route)) {
    run_shell_command(id, shell->command, name, args);
    return;
  }
  // Answers may arrive on any thread; they are delivered to the page from the GUI thread.
  Resolver resolver = [this, id](std::expected<json, std::string> answer) {
    QMetaObject::invokeMethod(
        this, [this, id, answer = std::move(answer)]() mutable { settle(id, std::move(answer)); },
        Qt::QueuedConnection);
  };
  Invocation invocation{name, std::move(args), s_.state.get(), std::move(resolver)};
  // A false return means the handler did not take the call, and it is answered as an unknown
  // command.
  if (!s_.handler(std::move(invocation)))
    settle(id, std::unexpected(command_not_found(name)));
}

// Inner size is the view widget's size and outer size its frame geometry, both in logical pixels.
// Closable, maximizable, minimizable and resizable come from the window's configuration, not from
// the live window.
WindowFacts Bridge::window_facts() const {
  const QWebEngineView *v = s_.view;
  WindowFacts f;
  f.title = v->windowTitle().toStdString();
  f.inner_width = v->width();
  f.inner_height = v->height();
  f.outer_width = v->frameGeometry().width();
  f.outer_height = v->frameGeometry().height();
  f.scale_factor = v->devicePixelRatioF();
  f.always_on_top = v->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
  f.closable = s_.window_config->closable;
  f.decorated = !v->windowFlags().testFlag(Qt::FramelessWindowHint);
  f.enabled = v->isEnabled();
  f.focused = v->isActiveWindow();
  f.fullscreen = v->isFullScreen();
  f.maximizable = s_.window_config->maximizable;
  f.maximized = v->isMaximized();
  f.minimizable = s_.window_config->minimizable;
  f.minimized = v->isMinimized();
  f.resizable = s_.window_config->resizable;
  f.visible = v->isVisible();
  return f;
}

void Bridge::run_shell_command(CallId id, ShellCommand command, const std::string &name,
                               const json &args) {
  // Settles with "not found" and returns true when the plugin was not registered, so a granted
  // command of a missing plugin looks the same as an unknown name.
  auto plugin_missing = [&](bool present) {
    if (!present)
      settle(id, std::unexpected(command_not_found(name)));
    return !present;
  };
  switch (command) {
  case ShellCommand::DialogOpen:
  case ShellCommand::DialogSave:
    if (plugin_missing(s_.dialog_plugin))
      return;
    dialog_open(id, args, command == ShellCommand::DialogSave);
    return;
  case ShellCommand::DialogMessage:
    if (plugin_missing(s_.dialog_plugin))
      return;
    dialog_message(id, args);
    return;
  case ShellCommand::OpenerOpenUrl: {
    if (plugin_missing(s_.opener_plugin))
      return;
    // route_call has checked the URL against the opener's scope
    const std::string url = args["url"].get<std::string>();
    if (QDesktopServices::openUrl(QUrl(qs(url))))
      settle(id, json(nullptr));
    else
      settle(id, std::unexpected("Failed to open " + url + " with the system's default handler"));
    return;
  }
  case ShellCommand::OpenerRevealItemInDir: {
    if (plugin_missing(s_.opener_plugin))
      return;
    // A missing or non-string path becomes empty and is refused as not existing.
    const std::string path = text_arg(args, "path");
    QFileInfo info(qs(path));
    if (path.empty() || !info.exists()) {
      settle(id, std::unexpected("Failed to reveal " + path + ": no such file or folder"));
      return;
    }
    // Opens the containing folder rather than selecting the item: "/home/u/a.txt" opens "/home/u",
    // and a folder opens its parent.
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(info.absolutePath())))
      settle(id, json(nullptr));
    else
      settle(id, std::unexpected("Failed to reveal " + path + " in its folder"));
    return;
  }
  case ShellCommand::NotProvided:
    settle(id, std::unexpected(not_provided(name)));
    return;
  // Every remaining command is a query, answered from the app's facts and a fresh snapshot of the
  // window.
  default: {
    const AppContext &c = *s_.context;
    AppFacts app{c.package_info.name, c.config.version, c.config.identifier};
    settle(id, answer_query(command, app, window_facts()));
    return;
  }
  }
}

// Options come from args.options. Save mode accepts any name, directory mode picks one folder, and
// otherwise one or several existing files. The answer is null on cancel or an empty selection, an
// array when multiple is set outside save mode (a directory pick then gives a one-element array),
// and otherwise the first path as a string.
void Bridge::dialog_open(CallId id, const json &args, bool save) {
  const json options =
      args.is_object() && args.contains("options") ? args["options"] : json::object();
  const bool multiple = bool_arg(options, "multiple");
  const bool directory = bool_arg(options, "directory");
  auto *dialog = new QFileDialog(s_.view, qs(text_arg(options, "title", save ? "Save" : "Open")),
                                 qs(text_arg(options, "defaultPath")), name_filters(options));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  if (save) {
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
  } else if (directory) {
    dialog->setFileMode(QFileDialog::Directory);
  } else {
    dialog->setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  }
  connect(dialog, &QFileDialog::finished, this, [this, id, dialog, multiple, save](int result) {
    if (result != QDialog::Accepted || dialog->selectedFiles().isEmpty()) {
      settle(id, json(nullptr));
      return;
    }
    const QStringList files = dialog->selectedFiles();
    if (multiple && !save) {
      json list = json::array();
      for (const auto &f : files)
        list.push_back(f.toStdString());
      settle(id, list);
    } else {
      settle(id, files.front().toStdString());
    }
  });
  // open() shows a window-modal dialog and returns at once; the call stays pending until finished
  // fires.
  dialog->open();
}

// Unlike the file dialogs, options are read directly from args. A kind of "warning" or "error"
// picks that icon, and anything else is informational.
void Bridge::dialog_message(CallId id, const json &args) {
  const std::string kind = text_arg(args, "kind", "info");
  auto icon = kind == "warning" ? QMessageBox::Warning
              : kind == "error" ? QMessageBox::Critical
                                : QMessageBox::Information;
  const std::string cancel = text_arg(args, "cancelLabel");
  auto *box = new QMessageBox(icon, qs(text_arg(args, "title", "quillBeam")),
                              qs(text_arg(args, "message")), QMessageBox::NoButton, s_.view);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // The cancel button exists only when cancelLabel is a non-empty string.
  QAbstractButton *ok =
      box->addButton(qs(text_arg(args, "okLabel", "OK")), QMessageBox::AcceptRole);
  if (!cancel.empty())
    box->addButton(qs(cancel), QMessageBox::RejectRole);
  connect(box, &QMessageBox::finished, this,
          [this, id, box, ok](int) { settle(id, json(box->clickedButton() == ok)); });
  box->open();
}

// ---- application ----

struct App::Impl {
  AppContext context;
  std::shared_ptr<AppState> state;
  // Replaced by Builder's handler in build.
  CommandHandler handler = decline_all;
  std::function<void()> on_exit;
  bool dialog = false, opener = false;
  QApplication *app = nullptr;
  // Built once in build and injected into every window.
  QString bridge_source;
  std::vector<QWebEngineView *> views;

  Result<void> create_window(const WindowConfig &w);
};

namespace {

// The shell's own handling of files dragged onto a window: it takes them, so the page never sees
// a drop. It watches the whole application because the view hands input to child widgets it
// makes itself.
class DropCatcher : public QObject {
public:
  // Parented to the view, so it goes away with that window and Qt stops calling it.
  DropCatcher(QWidget *window, QObject *parent) : QObject(parent), window_(window) {}
  // Drag enter, move and drop events on this window or any widget inside it are ignored and
  // consumed, so the drag is refused there. Events for other windows pass through.
  bool eventFilter(QObject *watched, QEvent *event) override {
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
      break;
    default:
      return false;
    }
    auto *widget = qobject_cast<QWidget *>(watched);
    if (!widget || (widget != window_ && !window_->isAncestorOf(widget)))
      return false;
    event->ignore();
    return true;
  }

private:
  QWidget *window_;
};

} // namespace

Result<void> App::Impl::create_window(const WindowConfig &w) {
  QUrl page;
  page.setScheme(qs(ASSET_SCHEME));
  page.setHost(qs(ASSET_HOST));
  page.setPath(qs("/" + w.url));
  if (!page.isValid())
    return fail("invalid page URL for window " + w.label);

  auto *view = new QWebEngineView();
  view->setWindowTitle(qs(w.title));
  const Icon &icon = context.default_window_icon;
  // The icon is used only if the buffer holds exactly width × height × 4 bytes, so 32×32 needs
  // 4096. The copy is needed because this QImage only wraps the vector's memory.
  if (icon.rgba.size() == std::size_t(icon.width) * icon.height * 4 && icon.width > 0) {
    QImage image(icon.rgba.data(), int(icon.width), int(icon.height), int(icon.width * 4),
                 QImage::Format_RGBA8888);
    view->setWindowIcon(QIcon(QPixmap::fromImage(image.copy())));
  }
  view->resize(int(w.width), int(w.height));
  if (!w.resizable)
    view->setFixedSize(int(w.width), int(w.height));
  // A position applies only when both coordinates are set.
  if (w.x && w.y)
    view->move(int(*w.x), int(*w.y));

  // A private window gets an off-the-record profile of its own, shared with no other window; it
  // belongs to the application, so it outlives the window's page.
  if (w.incognito) {
    // This profile needs its own asset handler and download acceptance, since those on the default
    // profile do not carry over.
    auto *own = new QWebEngineProfile(app);
    own->installUrlSchemeHandler(QByteArray(ASSET_SCHEME.data(), qsizetype(ASSET_SCHEME.size())),
                                 new AssetSchemeHandler(*context.assets, own));
    QObject::connect(own, &QWebEngineProfile::downloadRequested, own,
                     [](QWebEngineDownloadRequest *download) { download->accept(); });
    view->setPage(new QWebEnginePage(own, view));
  }
  QWebEnginePage *p = view->page();
  p->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, w.javascript_enabled);
  // Whatever reaches the page, a dropped file or link never navigates it away: the page, and a
  // viewer session in it, would be lost.
  p->settings()->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
  // Installed on the whole application only for windows with drag and drop enabled.
  if (w.drag_drop_enabled)
    app->installEventFilter(new DropCatcher(view, view));
  // A viewer's stream plays without a click, as in the web view this window was designed for.
  p->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);

  auto *channel = new QWebChannel(p);
  // The bridge keeps a pointer to w, an element of context.config.windows, so that vector must not
  // change while windows live. Parenting to the page ties the bridge's life to it.
  auto *bridge = new Bridge(Bridge::Setup{&context, &w, view, state, handler, dialog, opener}, p);
  channel->registerObject(QStringLiteral("qbShell"), bridge);
  // Every load start begins a new document, so answers to calls from the page being replaced are
  // dropped.
  QObject::connect(p, &QWebEnginePage::loadStarted, bridge, [bridge] { bridge->new_document(); });
  // Same world as the injected scripts, so qt.webChannelTransport is visible to the bridge script.
  p->setWebChannel(channel, QWebEngineScript::MainWorld);
  p->scripts().insert(page_script(QStringLiteral("qb-bridge"), bridge_source));
  // The link script is added only when the opener plugin is registered.
  if (opener)
    p->scripts().insert(page_script(QStringLiteral("qb-opener"), LINK_SCRIPT));

  view->load(page);
  if (w.visible) {
    if (w.fullscreen)
      view->showFullScreen();
    else if (w.maximized)
      view->showMaximized();
    else
      view->show();
  }
  views.push_back(view);
  return {};
}

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::App(App &&) noexcept = default;
App &App::operator=(App &&) noexcept = default;
App::~App() = default;

void App::run() {
  Impl *impl = impl_.get();
  // A zero timer defers window creation until exec has started the loop; any failure ends the
  // process through fatal.
  QTimer::singleShot(0, impl->app, [impl] {
    for (const auto &w : impl->context.config.windows) {
      if (!w.create)
        continue;
      if (auto r = impl->create_window(w); !r)
        fatal("Failed to setup app: " + r.error().display());
    }
  });
  int code = QApplication::exec();
  // Only what the program asked for runs at exit; other tasks are neither stopped nor awaited.
  if (impl->on_exit)
    impl->on_exit();
  std::fflush(nullptr);
  // _Exit ends the process without destroying App, Impl or the QApplication.
  std::_Exit(code);
}

// Starts with decline_all, so a build without invoke_handler refuses every program command.
Builder::Builder() : handler_(decline_all) {}

Builder &Builder::plugin(Plugin plugin) {
  // The old entry is erased before appending, so a replaced plugin moves to the end.
  std::erase_if(plugins_, [&](const Plugin &p) { return p.name == plugin.name; });
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder &Builder::manage(std::shared_ptr<AppState> state) {
  state_ = std::move(state);
  return *this;
}

Builder &Builder::on_exit(std::function<void()> hook) {
  on_exit_ = std::move(hook);
  return *this;
}

Builder &Builder::invoke_handler(CommandHandler handler) {
  // A null handler is replaced by decline_all, so Bridge::invoke can always call it.
  handler_ = handler ? handler : decline_all;
  return *this;
}

Result<App> Builder::build(AppContext context) {
  qInstallMessageHandler(qt_messages);

  // The scheme must be known before the application object exists.
  QWebEngineUrlScheme scheme(QByteArray(ASSET_SCHEME.data(), qsizetype(ASSET_SCHEME.size())));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                  QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);

  // Qt WebEngine needs shared OpenGL contexts set before the QApplication is created.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // Qt gets a fixed argument list: the program's command line never reaches it.
  static int argc = 1;
  static char arg0[] = "quillbeam";
  static char *argv[] = {arg0, nullptr};

  auto impl = std::make_unique<App::Impl>();
  impl->app = new QApplication(argc, argv);
  // Closing the last window ends exec, which leads into run's exit path.
  impl->app->setQuitOnLastWindowClosed(true);
  impl->context = std::move(context);
  impl->state = state_;
  impl->handler = handler_;
  impl->on_exit = on_exit_;
  // Only the names matter; each present name sets its flag.
  for (const auto &p : plugins_) {
    if (p.name == "dialog")
      impl->dialog = true;
    if (p.name == "opener")
      impl->opener = true;
  }
  if (impl->context.assets)
    impl->context.assets->setup();

  // Qt's own web channel client script, read from Qt's resources.
  QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!channel_js.open(QIODevice::ReadOnly))
    return fail("the web channel script is missing");
  // One function scope: the page gets window.__QB_SHELL__ and no QWebChannel global.
  impl->bridge_source = QStringLiteral("(function () {\n") +
                        QString::fromUtf8(channel_js.readAll()) + QString::fromUtf8(BRIDGE_SCRIPT) +
                        QStringLiteral("\n})();\n");

  // Qt 6's default profile is off the record: two instances never share a profile lock.
  QWebEngineProfile *profile = QWebEngineProfile::defaultProfile();
  if (!impl->context.assets)
    return fail("the application context has no assets");
  // Parented to the application, so the handler outlives every window.
  profile->installUrlSchemeHandler(QByteArray(ASSET_SCHEME.data(), qsizetype(ASSET_SCHEME.size())),
                                   new AssetSchemeHandler(*impl->context.assets, impl->app));
  // A download the page starts (the viewer saving a received file) goes to the user's Downloads
  // folder under the name the page gave it, made unique by the engine.
  QObject::connect(profile, &QWebEngineProfile::downloadRequested, impl->app,
                   [](QWebEngineDownloadRequest *download) { download->accept(); });
  return App(std::move(impl));
}

} // namespace qb::shell
