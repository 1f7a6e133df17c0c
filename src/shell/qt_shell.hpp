#pragma once
// Qt classes of the shell (private to src/shell): the asset scheme handler and the page bridge.
#include "shell/app_context.hpp"
#include "shell/routing.hpp"
#include "shell/shell.hpp"

#include <QObject>
#include <QString>
#include <QWebEngineUrlSchemeHandler>

#include <expected>
#include <memory>

class QWebEngineView;

namespace qb::shell {

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
public:
  AssetSchemeHandler(const AssetProvider &assets, QObject *parent)
      : QWebEngineUrlSchemeHandler(parent), assets_(assets) {}
  void requestStarted(QWebEngineUrlRequestJob *job) override;

private:
  const AssetProvider &assets_;
};

// The object behind window.__QB_SHELL__: the page calls invoke with a call id, and every answer
// comes back through settled with the same id, possibly later and out of order.
class Bridge : public QObject {
  Q_OBJECT
public:
  struct Setup {
    const AppContext *context;
    const WindowConfig *window_config;
    QWebEngineView *view;
    std::shared_ptr<AppState> state;
    CommandHandler handler;
    bool dialog_plugin;
    bool opener_plugin;
  };
  Bridge(Setup setup, QObject *parent) : QObject(parent), s_(std::move(setup)) {}

  // One call of one document: answers for a document that has since been replaced are dropped.
  struct CallId {
    int id;
    unsigned document;
  };

  Q_INVOKABLE void invoke(int id, const QString &name, const QString &args_json);

  void new_document() { ++document_; }

signals:
  void settled(int id, bool ok, const QString &payload);

private:
  void settle(CallId id, std::expected<nlohmann::json, std::string> answer);
  bool from_own_page() const;
  void run_shell_command(CallId id, ShellCommand command, const std::string &name,
                         const nlohmann::json &args);
  void dialog_open(CallId id, const nlohmann::json &args, bool save);
  void dialog_message(CallId id, const nlohmann::json &args);
  WindowFacts window_facts() const;

  Setup s_;
  unsigned document_ = 0; // counts page loads
};

} // namespace qb::shell
