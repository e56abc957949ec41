// The tray on Qt Widgets: a QSystemTrayIcon with a QMenu, driven by the
// toolkit-free loop of tray_loop.h. Only this file includes Qt.
#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QMenu>
#include <QObject>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include "environment.h"
#include "platform/platform.h"
#include "tray/tray.h"
#include "tray/tray_loop.h"

namespace tavik_link::tray {

namespace {

QString menu_text(const std::string& text) {
  // A lone '&' would mark a keyboard shortcut instead of showing.
  return QString::fromStdString(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

class QtToolkit : public Toolkit {
 public:
  QtToolkit() : diagnostics_(std::make_unique<QMenu>()), menu_(std::make_unique<QMenu>()) {
    if (auto trace = computer::environment::var_os("TAVIK_COMPUTER_TRAY_TRACE"); trace && !trace->empty()) {
      trace_path_ = *trace;
    }
    QObject::connect(menu_.get(), &QMenu::aboutToShow, &context_, [this]() { trace_menu(); });
  }

  std::expected<void, std::string> show_icon(const std::string& tooltip, const MenuView& menu) override {
    const IconPixels& pixels = icon();
    QImage image(pixels.data(), kIconSide, kIconSide, kIconSide * 4, QImage::Format_RGBA8888);
    QIcon glyph(QPixmap::fromImage(image.copy()));
    glyph.setIsMask(true);  // a template image: the system tints it
    tray_ = std::make_unique<QSystemTrayIcon>(glyph);
    set_menu(menu);
    tray_->setContextMenu(menu_.get());
    tray_->setToolTip(QString::fromStdString(tooltip));
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, &context_,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                       // A plain click opens the menu too, as it does in a menu bar.
                       if (reason == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
                     });
    tray_->show();
    return {};
  }

  void set_menu(const MenuView& view) override {
    menu_->clear();
    diagnostics_->clear();
    diagnostics_->setTitle(menu_text(view.diagnostics_title));
    for (const MenuEntry& entry : view.top) add(*menu_, entry);
    for (const MenuEntry& entry : view.diagnostics) add(*diagnostics_, entry);
    shown_ = view;
  }

  void set_tooltip(const std::string& tooltip) override {
    if (tray_) tray_->setToolTip(QString::fromStdString(tooltip));
  }

  void reshow_icon() override {
    if (!tray_) return;
    tray_->hide();
    tray_->show();
  }

  std::optional<Rect> icon_rectangle() override {
    if (!tray_) return std::nullopt;
    QRect r = tray_->geometry();
    if (!r.isValid()) return std::nullopt;
    return Rect{r.x(), r.y(), r.width(), r.height()};
  }

  std::vector<Rect> monitors() override {
    std::vector<Rect> out;
    for (QScreen* screen : QGuiApplication::screens()) {
      QRect r = screen->geometry();
      out.push_back({r.x(), r.y(), r.width(), r.height()});
    }
    return out;
  }

  void run(LoopEvents& events, std::chrono::milliseconds tick) override {
    events_ = &events;
    running_ = true;
    QObject::connect(&timer_, &QTimer::timeout, &context_, [this]() {
      if (running_) events_->tick();
    });
    timer_.start(static_cast<int>(tick.count()));
    QTimer::singleShot(0, &context_, [this]() { events_->started(); });
    QApplication::exec();
    running_ = false;
    timer_.stop();
    if (tray_) tray_->hide();
  }

  void stop_ticks() override { timer_.stop(); }
  void exit() override { QApplication::exit(0); }

  void post(std::function<void()> work) override {
    QMetaObject::invokeMethod(
        &context_,
        [this, work = std::move(work)]() {
          if (running_) work();
        },
        Qt::QueuedConnection);
  }

 private:
  void add(QMenu& menu, const MenuEntry& entry) {
    if (entry.item == MenuItem::Separator) {
      menu.addSeparator();
      return;
    }
    if (entry.item == MenuItem::Diagnostics) {
      menu.addMenu(diagnostics_.get());
      return;
    }
    QAction*& action = actions_[entry.item];
    if (action == nullptr) {
      // Owned by the context, not the menu, so that clear() keeps it.
      action = new QAction(&context_);
      MenuItem item = entry.item;
      QObject::connect(action, &QAction::triggered, &context_, [this, item]() {
        if (running_) events_->clicked(item);
      });
    }
    action->setText(menu_text(entry.text));
    action->setEnabled(entry.enabled);
    menu.addAction(action);
  }

  // With TAVIK_COMPUTER_TRAY_TRACE set, every opening of the menu appends
  // the lines it shows to that file: a record of what the user saw, for
  // support and for the tests that drive a real tray.
  void trace_menu() {
    if (trace_path_.empty()) return;
    std::ofstream out(trace_path_, std::ios::app);
    out << "menu opened\n";
    for (const MenuEntry& entry : shown_.top) {
      if (entry.item == MenuItem::Separator) continue;
      out << (entry.enabled ? "  [x] " : "  [ ] ") << entry.text << "\n";
      if (entry.item != MenuItem::Diagnostics) continue;
      for (const MenuEntry& line : shown_.diagnostics) {
        out << (line.enabled ? "    [x] " : "    [ ] ") << line.text << "\n";
      }
    }
  }

  QObject context_;
  QTimer timer_;
  // The submenu before the menu: destroyed after the menu that shows it.
  std::unique_ptr<QMenu> diagnostics_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::map<MenuItem, QAction*> actions_;
  MenuView shown_;
  LoopEvents* events_ = nullptr;
  bool running_ = false;
  std::string trace_path_;
};

// Qt ends the process when it cannot reach the display; say it in our own
// words, once, instead of its plugin report.
void quiet_until_connected(QtMsgType type, const QMessageLogContext&, const QString&) {
  if (type != QtFatalMsg) return;
  std::fprintf(stderr, "%s\n", kNoTrayHost);
  std::fflush(stderr);
  std::_Exit(1);
}

std::expected<void, std::string> run_tray(const desktop::DesktopOptions& options, bool serve_mode,
                                          bool scope_best_effort) {
  if (!computer::platform::graphical_session_available()) return std::unexpected(kNoTrayHost);
  int argc = 1;
  char name[] = "tavik-link";
  char* argv[] = {name, nullptr};
  QtMessageHandler previous = qInstallMessageHandler(quiet_until_connected);
  QApplication application(argc, argv);
  qInstallMessageHandler(previous);
  QApplication::setQuitOnLastWindowClosed(false);
  computer::platform::become_menu_bar_application();
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return std::unexpected(kNoTrayHost);
  QtToolkit toolkit;
  LoopHooks hooks;
  hooks.worker_settings.runtime.scope_best_effort = scope_best_effort;
  return desktop_with_policy(options, serve_mode, toolkit, std::move(hooks));
}

}  // namespace

std::expected<void, std::string> desktop(const desktop::DesktopOptions& options, bool scope_best_effort) {
  return run_tray(options, /*serve_mode=*/false, scope_best_effort);
}

std::expected<void, std::string> serve(const config::ComputerConfig& config, bool scope_best_effort) {
  return run_tray(serve_options(config), /*serve_mode=*/true, scope_best_effort);
}

}  // namespace tavik_link::tray
