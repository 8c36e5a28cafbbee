/*
 * Builds a GTK menu from the core's rows and puts it in the tray through an AppIndicator whose PNG
 * icon is written to a private directory. create makes one heap Row per menu row and connects its
 * signal with that Row as data, so a click reaches on_event_ with the row's id; show then writes
 * the icon and publishes the indicator. The sink maps the core's handles to the row indices
 * recorded in create and runs each change on the main loop through main_loop::invoke_and_wait.
 */
#include "indicator.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "main_loop.hpp"
#include "vantrel_platform/fd.hpp"

namespace vantrel_desktop::gtk {

namespace cerr = collector_contracts::error;

// Each Row lives on the heap and is never moved, so the pointer handed to its signal handler stays
// valid while rows_ grows. on_event points into the owning Indicator, which cannot be copied.
struct Indicator::Row {
  std::function<void(const std::string&)>* on_event = nullptr;
  menu::RowKind kind = menu::RowKind::Item;
  std::string id;
  GtkWidget* widget = nullptr;
  gulong handler = 0;
};

namespace {

constexpr const char* kIconName = "vantrel-tray";

// $XDG_RUNTIME_DIR is used only when it is an absolute path to an existing directory; otherwise
// GLib's temporary directory is used.
std::string runtime_base() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && g_file_test(runtime, G_FILE_TEST_IS_DIR)) return runtime;
  return g_get_tmp_dir();
}

// One callback serves both activate and toggled, so a check item's toggle reports only its id,
// just as a plain click does, and carries no new state.
void on_clicked(GtkWidget*, gpointer data) {
  const auto* row = static_cast<const Indicator::Row*>(data);
  (*row->on_event)(row->id);
}

}  // namespace

std::unique_ptr<Indicator> Indicator::create(std::span<const menu::Row> rows,
                                             std::function<void(const std::string&)> on_event,
                                             std::string& error) {
  std::unique_ptr<Indicator> self(new Indicator());
  self->on_event_ = std::move(on_event);

  GtkWidget* widget_menu = gtk_menu_new();
  self->menu_ = g_object_ref_sink(widget_menu);
  for (const menu::Row& wanted : rows) {
    auto row = std::make_unique<Row>();
    row->on_event = &self->on_event_;
    row->kind = wanted.kind;
    row->id = wanted.id;
    const std::string text(wanted.text);
    switch (wanted.kind) {
      case menu::RowKind::Separator:
        row->widget = gtk_separator_menu_item_new();
        break;
      case menu::RowKind::Item:
        row->widget = gtk_menu_item_new_with_label(text.c_str());
        row->handler = g_signal_connect(row->widget, "activate", G_CALLBACK(on_clicked), row.get());
        break;
      case menu::RowKind::CheckItem:
        row->widget = gtk_check_menu_item_new_with_label(text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(row->widget), wanted.checked);
        // Connected after the first mark is set, so building reports no click.
        row->handler = g_signal_connect(row->widget, "toggled", G_CALLBACK(on_clicked), row.get());
        break;
    }
    // Returning here drops self, whose destructor tears down the menu built so far.
    if (row->widget == nullptr) {
      error = "create tray menu item";
      return nullptr;
    }
    // Records the index this row is about to take. For example, the third row pushed gets index 2,
    // because separators count too.
    if (wanted.handle) self->handles_.emplace_back(*wanted.handle, self->rows_.size());
    gtk_menu_shell_append(GTK_MENU_SHELL(widget_menu), row->widget);
    gtk_widget_show(row->widget);
    self->rows_.push_back(std::move(row));
  }

  return self;
}

bool Indicator::show(std::span<const unsigned char> png, std::string& error) {
  // The icon lives in a directory only this user can enter; the indicator hands its path
  // to the tray host.
  std::string dir_template = runtime_base() + "/vantrel-desktop-XXXXXX";
  // mkdtemp replaces the XXXXXX and creates a new directory with mode 0700.
  if (mkdtemp(dir_template.data()) == nullptr) {
    error = std::string("create tray icon directory: ") + std::strerror(errno);
    return false;
  }
  // Set before the file is written, so the destructor removes the directory even if a later step
  // fails.
  icon_dir_ = dir_template;
  icon_path_ = icon_dir_ + "/" + kIconName + ".png";
  // With O_EXCL and O_NOFOLLOW, the open fails if anything, including a symbolic link, already
  // sits at the path.
  const int fd = ::open(icon_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = std::string("write tray icon: ") + std::strerror(errno);
    return false;
  }
  const bool written = vantrel_platform::fd::write_all(
      fd, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  const bool closed = ::close(fd) == 0;
  // Both the write and the close must succeed, since a failed close can mean the data never
  // reached the file.
  if (!written || !closed) {
    error = std::string("write tray icon: ") + std::strerror(errno);
    return false;
  }

  AppIndicator* indicator =
      app_indicator_new_with_path(std::string(menu::kTrayId).c_str(), kIconName,
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
  if (indicator == nullptr) {
    error = "create tray indicator";
    return false;
  }
  indicator_ = indicator;
  app_indicator_set_title(indicator, std::string(kIndicatorTitle).c_str());
  app_indicator_set_icon_full(indicator, kIconName, std::string(kIndicatorTitle).c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu_));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return true;
}

Indicator::~Indicator() {
  // The icon file is unlinked before rmdir, which removes only an empty directory. Each step is
  // skipped for anything that was never made.
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) {
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
  }
  if (!icon_path_.empty()) ::unlink(icon_path_.c_str());
  if (!icon_dir_.empty()) ::rmdir(icon_dir_.c_str());
}

bool Indicator::set_text(size_t row, std::string_view text) {
  // Separators have no label, so any other row, plain or check item, accepts new text.
  if (row >= rows_.size() || rows_[row]->kind == menu::RowKind::Separator) return false;
  gtk_menu_item_set_label(GTK_MENU_ITEM(rows_[row]->widget), std::string(text).c_str());
  return true;
}

bool Indicator::set_checked(size_t row, bool checked) {
  if (row >= rows_.size() || rows_[row]->kind != menu::RowKind::CheckItem) return false;
  Row& r = *rows_[row];
  // Setting the mark emits "toggled" as a click would; the core must not see that.
  g_signal_handler_block(r.widget, r.handler);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(r.widget), checked);
  g_signal_handler_unblock(r.widget, r.handler);
  return true;
}

bool Indicator::set_enabled(size_t row, bool enabled) {
  if (row >= rows_.size() || rows_[row]->kind == menu::RowKind::Separator) return false;
  gtk_widget_set_sensitive(rows_[row]->widget, enabled);
  return true;
}

namespace {

class IndicatorSink final : public menu::MenuHandles {
 public:
  IndicatorSink(Indicator& indicator, std::vector<std::pair<menu::Handle, size_t>> handles,
                std::chrono::milliseconds timeout)
      : indicator_(indicator), handles_(std::move(handles)), timeout_(timeout) {}

  // The text is copied into the closure because the caller's string_view may be gone by the time
  // the main loop runs it.
  cerr::Status<> set_text(menu::Handle row, std::string_view text) override {
    return on_main(
        row, [this, text = std::string(text)](size_t index) { return indicator_.set_text(index, text); });
  }
  cerr::Status<> set_checked(menu::Handle row, bool checked) override {
    return on_main(row, [this, checked](size_t index) { return indicator_.set_checked(index, checked); });
  }
  cerr::Status<> set_enabled(menu::Handle row, bool enabled) override {
    return on_main(row, [this, enabled](size_t index) { return indicator_.set_enabled(index, enabled); });
  }

 private:
  // Maps the core's handle to a row index, runs the change on the main loop and waits for it. It
  // fails for an unknown handle, for no run before the timeout, or for a row of the wrong kind,
  // which is when the operation returns false.
  cerr::Status<> on_main(menu::Handle row, std::function<bool(size_t)> operation) {
    const auto found =
        std::find_if(handles_.begin(), handles_.end(), [&](const auto& h) { return h.first == row; });
    if (found == handles_.end()) return cerr::Error("the menu has no such row");
    // Shared, so a late run after a timeout writes to memory that is still there.
    auto done = std::make_shared<bool>(false);
    const size_t index = found->second;
    const bool ran = main_loop::invoke_and_wait(
        [operation = std::move(operation), index, done] { *done = operation(index); }, timeout_);
    if (!ran) return cerr::Error("the main loop did not run the menu change");
    if (!*done) return cerr::Error("the menu row is of another kind");
    return cerr::Unit{};
  }

  Indicator& indicator_;
  std::vector<std::pair<menu::Handle, size_t>> handles_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

// Each call makes a new sink that holds a reference to this Indicator, which must stay alive while
// any sink is used.
std::shared_ptr<menu::MenuHandles> Indicator::sink(std::chrono::milliseconds timeout) {
  return std::make_shared<IndicatorSink>(*this, handles_, timeout);
}

}  // namespace vantrel_desktop::gtk
