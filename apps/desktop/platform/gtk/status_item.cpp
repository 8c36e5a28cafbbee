// Threads: the item, its rows and the D-Bus objects are the main thread's alone. The core
// changes rows from its own threads through the item's sinks, each change run on the main
// loop (main_loop::invoke_and_wait). What such a change shares: `live_`, the item's
// pointer to itself, cleared by the item's destructor and read by the changes, both on the
// main thread; and a sink's `open_`, an atomic flag cleared by the sink's destructor on
// the core's thread and read by the changes on the main thread, so that a change the wait
// gave up on does nothing once its sink is gone.
#include "status_item.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <libdbusmenu-gtk/menu.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "collector_contracts/text.hpp"
#include "main_loop.hpp"
#include "vantrel_platform/private_dir.hpp"

namespace vantrel_desktop::gtk {

namespace cerr = collector_contracts::error;

namespace tray_svg::detail {
extern const unsigned char kSvg[];
extern const std::size_t kSvgSize;
}  // namespace tray_svg::detail

std::string_view tray_symbolic_svg() {
  return {reinterpret_cast<const char*>(tray_svg::detail::kSvg), tray_svg::detail::kSvgSize};
}

struct StatusItem::Row {
  std::function<void(const std::string&)>* on_event = nullptr;
  menu::RowKind kind = menu::RowKind::Item;
  std::string id;
  DbusmenuMenuitem* item = nullptr;
};

struct StatusItem::Bus {
  GDBusConnection* connection = nullptr;
  std::string name;  // org.kde.StatusNotifierItem-<pid>-1
  guint owner_id = 0;
  guint object_id = 0;
  guint watch_id = 0;
  GCancellable* cancel = nullptr;
  DbusmenuServer* server = nullptr;
  GVariant* pixmaps = nullptr;  // a(iiay), floating reference sunk
  std::string theme_path;
  std::function<void(int, int)> activate;  // a host's Activate(x, y)

  ~Bus() {
    if (cancel != nullptr) {
      g_cancellable_cancel(cancel);
      g_object_unref(cancel);
    }
    if (watch_id != 0) g_bus_unwatch_name(watch_id);
    if (owner_id != 0) g_bus_unown_name(owner_id);
    if (object_id != 0) g_dbus_connection_unregister_object(connection, object_id);
    if (server != nullptr) g_object_unref(server);
    if (pixmaps != nullptr) g_variant_unref(pixmaps);
    if (connection != nullptr) {
      // The unregistration and the name's release go out before the process ends.
      g_dbus_connection_flush_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
  }
};

// The served menu as a GTK menu of this process (libdbusmenu-gtk3 reads it over the bus, as
// a host does), so the popped-up rows are the same rows, clicks and changes included.
struct StatusItem::Popup {
  GtkWidget* menu = nullptr;  // a DbusmenuGtkMenu, floating reference sunk
  gulong insert_handler = 0;
  guint idle = 0;  // the pop-up once the first rows are in
  // Where an Activate that came before the rows did asked for the menu.
  std::optional<std::pair<int, int>> pending;
  std::function<void()> show_window;

  ~Popup() {
    if (idle != 0) g_source_remove(idle);
    if (menu == nullptr) return;
    if (insert_handler != 0) g_signal_handler_disconnect(menu, insert_handler);
    gtk_widget_destroy(menu);
    g_object_unref(menu);
  }

  bool has_rows() const {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    const bool any = children != nullptr;
    g_list_free(children);
    return any;
  }

  // At the host's point on the screen, or at the pointer when the host gave none; the window
  // where the menu cannot take the pointer and keyboard.
  void pop_up(int x, int y) {
    GdkWindow* root = gdk_get_default_root_window();
    if (x == 0 && y == 0) {
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
      if (pointer != nullptr) gdk_window_get_device_position(root, pointer, &x, &y, nullptr);
    }
    const GdkRectangle at{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                           nullptr);
    if (!gtk_widget_get_visible(menu)) show_window();
  }
};

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// The watcher's error text is its own to choose, of any length: the log quotes its start.
constexpr std::size_t kQuotedWatcherChars = 200;

constexpr const char* kItemXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

namespace pfile = vantrel_platform::file;

// A fresh private directory for the icon: below the runtime directory when no other user
// can write there (one who could might swap ours for a link), else below the temporary
// directory, else below the first of `fallbacks` that is, or can be made, a directory of
// this user's on a safe way. Every refusal is named in `reasons`.
std::unique_ptr<pfile::HeldPrivateDirectory> icon_directory(
    const std::vector<std::filesystem::path>& fallbacks, std::string& reasons) {
  const auto note = [&](const std::filesystem::path& base, const pfile::FileError& error) {
    reasons += (reasons.empty() ? "" : "; ") + base.string() + ": " + to_error(error).chain_text();
  };
  const auto made_in =
      [&](const std::filesystem::path& base) -> std::unique_ptr<pfile::HeldPrivateDirectory> {
    auto dir = pfile::HeldPrivateDirectory::create_in(base, "vantrel-desktop-");
    if (!dir.ok()) {
      note(base, dir.error());
      return nullptr;
    }
    return std::make_unique<pfile::HeldPrivateDirectory>(std::move(dir).value());
  };
  if (const auto runtime = pfile::private_runtime_dir()) {
    if (auto dir = made_in(*runtime)) return dir;
  } else {
    reasons = "no runtime directory of this user's alone";
  }
  if (auto dir = made_in(std::filesystem::path(g_get_tmp_dir()))) return dir;
  for (const auto& base : fallbacks) {
    if (auto opened = pfile::open_private_directory(base, pfile::WiderRights::Leave, pfile::Parents::Create);
        !opened.ok()) {
      note(base, opened.error());
      continue;
    }
    if (auto dir = made_in(base)) return dir;
  }
  return nullptr;
}

// dbusmenu labels mark a mnemonic with "_"; ours are shown as written.
std::string literal_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// The image as StatusNotifierItem pixmaps: ARGB32 in network byte order.
GVariant* pixmaps_of(const tray_icon::Image& image) {
  std::vector<guint8> argb(image.rgba.size());
  for (size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    argb[i] = image.rgba[i + 3];
    argb[i + 1] = image.rgba[i];
    argb[i + 2] = image.rgba[i + 1];
    argb[i + 3] = image.rgba[i + 2];
  }
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(image.width),
                        static_cast<gint32>(image.height),
                        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  return g_variant_ref_sink(g_variant_builder_end(&builder));
}

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

GVariant* get_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                            GError** error, gpointer data) {
  const auto& bus = *static_cast<const StatusItem::Bus*>(data);
  const std::string_view property = name;
  const std::string icon(kIconName);
  if (property == "Category") return g_variant_new_string("ApplicationStatus");
  if (property == "Id") return g_variant_new_string(std::string(menu::kTrayId).c_str());
  if (property == "Title") return g_variant_new_string(std::string(kItemTitle).c_str());
  if (property == "Status") return g_variant_new_string("Active");
  if (property == "WindowId") return g_variant_new_int32(0);
  if (property == "IconName") return g_variant_new_string(icon.c_str());
  if (property == "IconThemePath") return g_variant_new_string(bus.theme_path.c_str());
  if (property == "IconPixmap") return g_variant_ref(bus.pixmaps);
  if (property == "OverlayIconName" || property == "AttentionIconName" || property == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return no_pixmaps();
  if (property == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", icon.c_str(), no_pixmaps(), std::string(menu::kTooltip).c_str(),
                         "");
  }
  // The menu opens on a click with either button, as hosts do for an item that is a menu.
  if (property == "ItemIsMenu") return g_variant_new_boolean(TRUE);
  if (property == "Menu") return g_variant_new_object_path(std::string(kMenuPath).c_str());
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

void call_item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  const auto& bus = *static_cast<const StatusItem::Bus*>(data);
  // A host that reads ItemIsMenu opens the menu itself; one that does not sends Activate
  // for a left click, and gets the menu too. The host is answered before the menu takes
  // the pointer.
  const bool activate = std::string_view(method) == "Activate";
  gint32 x = 0;
  gint32 y = 0;
  if (activate) g_variant_get(parameters, "(ii)", &x, &y);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (activate) bus.activate(x, y);
}

// The rows come in one by one as the menu's layout is read; the menu pops up once those
// that came together are all in.
void on_popup_row(GtkMenuShell*, GtkWidget*, gint, gpointer data) {
  auto& popup = *static_cast<StatusItem::Popup*>(data);
  if (!popup.pending || popup.idle != 0) return;
  popup.idle = g_idle_add(
      [](gpointer data) -> gboolean {
        auto& popup = *static_cast<StatusItem::Popup*>(data);
        popup.idle = 0;
        if (!popup.pending) return G_SOURCE_REMOVE;
        const auto [x, y] = *popup.pending;
        popup.pending.reset();
        popup.pop_up(x, y);
        return G_SOURCE_REMOVE;
      },
      &popup);
}

void on_registered(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return;
  }
  // Cancelled: the item is gone, and so is everything the message would name.
  if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_warning("the tray host's watcher refused the tray item: \"%s\"",
              collector_contracts::text::quoted_prefix(error->message, kQuotedWatcherChars).c_str());
  }
  g_error_free(error);
}

void on_watcher_appeared(GDBusConnection* connection, const gchar*, const gchar*, gpointer data) {
  auto& bus = *static_cast<StatusItem::Bus*>(data);
  g_dbus_connection_call(connection, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", bus.name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         bus.cancel, on_registered, nullptr);
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer) {
  g_message(
      "no tray host on the session bus (org.kde.StatusNotifierWatcher); the tray icon shows once one starts");
}

void on_name_acquired(GDBusConnection* connection, const gchar*, gpointer data) {
  auto& bus = *static_cast<StatusItem::Bus*>(data);
  // Registers now if the watcher runs, and again each time its name gets a new owner.
  if (bus.watch_id == 0) {
    bus.watch_id = g_bus_watch_name_on_connection(connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  on_watcher_appeared, on_watcher_vanished, &bus, nullptr);
  }
}

void on_name_lost(GDBusConnection*, const gchar* name, gpointer) {
  g_warning("lost the tray item's bus name %s", name);
}

void on_activated(DbusmenuMenuitem*, guint, gpointer data) {
  const auto* row = static_cast<const StatusItem::Row*>(data);
  (*row->on_event)(row->id);
}

// Sets a row's label and, with it, the name a screen reader gives the row: hosts that build
// their menu widgets once keep the first label's name unless the row carries one of its own.
void set_label(DbusmenuMenuitem* item, std::string_view text) {
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, literal_label(text).c_str());
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_ACCESSIBLE_DESC,
                                 std::string(menu::accessible_name(text)).c_str());
}

}  // namespace

std::unique_ptr<StatusItem> StatusItem::create(std::span<const menu::Row> rows,
                                               std::function<void(const std::string&)> on_event,
                                               std::string& error) {
  std::unique_ptr<StatusItem> self(new StatusItem());
  self->on_event_ = std::move(on_event);

  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  if (root == nullptr) {
    error = "create tray menu";
    return nullptr;
  }
  self->root_ = root;
  for (const menu::Row& wanted : rows) {
    auto row = std::make_unique<Row>();
    row->on_event = &self->on_event_;
    row->kind = wanted.kind;
    row->id = wanted.id;
    row->item = dbusmenu_menuitem_new();
    if (row->item == nullptr) {
      error = "create tray menu item";
      return nullptr;
    }
    switch (wanted.kind) {
      case menu::RowKind::Separator:
        dbusmenu_menuitem_property_set(row->item, DBUSMENU_MENUITEM_PROP_TYPE,
                                       DBUSMENU_CLIENT_TYPES_SEPARATOR);
        break;
      case menu::RowKind::CheckItem:
        dbusmenu_menuitem_property_set(row->item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                       DBUSMENU_MENUITEM_TOGGLE_CHECK);
        dbusmenu_menuitem_property_set_int(row->item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                           wanted.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                          : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
        [[fallthrough]];
      case menu::RowKind::Item:
        set_label(row->item, wanted.text);
        dbusmenu_menuitem_property_set_bool(row->item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
        g_signal_connect(row->item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_activated),
                         row.get());
        break;
    }
    dbusmenu_menuitem_property_set_bool(row->item, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
    if (wanted.handle) self->handles_.emplace_back(*wanted.handle, self->rows_.size());
    dbusmenu_menuitem_child_append(root, row->item);
    g_object_unref(row->item);  // the root holds the item from here on
    self->rows_.push_back(std::move(row));
  }
  return self;
}

bool StatusItem::show(const tray_icon::Image& image, std::string& error,
                      const std::vector<std::filesystem::path>& fallbacks) {
  // The icon lives in a directory only this user can enter; the item hands its path to
  // the tray host as the theme path. It is written and removed through the directory's
  // descriptor, never by that path.
  std::string reasons;
  icon_dir_ = icon_directory(fallbacks, reasons);
  if (!icon_dir_) {
    error = "create tray icon directory: " + reasons;
    return false;
  }
  if (const auto written = icon_dir_->write_file(std::string(kIconName) + ".svg", tray_symbolic_svg());
      !written.ok()) {
    error = "write tray icon: " + written.error().message;
    return false;
  }

  auto bus = std::make_unique<Bus>();
  GError* gerror = nullptr;
  bus->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &gerror);
  if (bus->connection == nullptr) {
    error = std::string("tray item: connect to the session bus: ") + gerror->message;
    g_error_free(gerror);
    return false;
  }
  bus->theme_path = icon_dir_->path().string();
  bus->pixmaps = pixmaps_of(image);
  bus->cancel = g_cancellable_new();
  bus->name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  bus->activate = [this](int x, int y) { activate(x, y); };

  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  static const GDBusInterfaceVTable vtable = {call_item_method, get_item_property, nullptr, {}};
  bus->object_id = g_dbus_connection_register_object(bus->connection, std::string(kItemPath).c_str(),
                                                     g_dbus_node_info_lookup_interface(node, kItemInterface),
                                                     &vtable, bus.get(), nullptr, &gerror);
  g_dbus_node_info_unref(node);
  if (bus->object_id == 0) {
    error = std::string("tray item: export on the session bus: ") + gerror->message;
    g_error_free(gerror);
    return false;
  }

  // The server exports the menu on the same (shared) session connection.
  bus->server = dbusmenu_server_new(std::string(kMenuPath).c_str());
  dbusmenu_server_set_root(bus->server, static_cast<DbusmenuMenuitem*>(root_));

  bus->owner_id =
      g_bus_own_name_on_connection(bus->connection, bus->name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                   on_name_acquired, on_name_lost, bus.get(), nullptr);
  bus_ = std::move(bus);
  return true;
}

void StatusItem::activate(int x, int y) {
  const auto show_window = [this] { on_event_(std::string(menu::kOpenWindow)); };
  if (gdk_display_get_default() == nullptr) return show_window();
  if (!popup_) {
    auto popup = std::make_unique<Popup>();
    popup->show_window = show_window;
    std::string path(kMenuPath);
    DbusmenuGtkMenu* built = dbusmenu_gtkmenu_new(bus_->name.data(), path.data());
    if (built == nullptr) return show_window();
    popup->menu = GTK_WIDGET(g_object_ref_sink(built));
    popup->insert_handler = g_signal_connect(built, "insert", G_CALLBACK(on_popup_row), popup.get());
    popup_ = std::move(popup);
  }
  // The first time, the rows arrive over the bus after this call returns.
  if (!popup_->has_rows()) {
    popup_->pending = std::pair{x, y};
    return;
  }
  popup_->pop_up(x, y);
}

StatusItem::~StatusItem() {
  *live_ = nullptr;
  popup_.reset();
  bus_.reset();
  rows_.clear();
  if (root_ != nullptr) g_object_unref(root_);
  icon_dir_.reset();
}

bool StatusItem::set_text(size_t row, std::string_view text) {
  if (row >= rows_.size() || rows_[row]->kind == menu::RowKind::Separator) return false;
  set_label(rows_[row]->item, text);
  return true;
}

bool StatusItem::set_checked(size_t row, bool checked) {
  if (row >= rows_.size() || rows_[row]->kind != menu::RowKind::CheckItem) return false;
  // A property change is never a click: the core sees no event from it.
  dbusmenu_menuitem_property_set_int(
      rows_[row]->item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
      checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
  return true;
}

bool StatusItem::set_enabled(size_t row, bool enabled) {
  if (row >= rows_.size() || rows_[row]->kind == menu::RowKind::Separator) return false;
  dbusmenu_menuitem_property_set_bool(rows_[row]->item, DBUSMENU_MENUITEM_PROP_ENABLED,
                                      enabled ? TRUE : FALSE);
  return true;
}

namespace {

class StatusItemSink final : public menu::MenuHandles {
 public:
  StatusItemSink(std::shared_ptr<StatusItem* const> item,
                 std::vector<std::pair<menu::Handle, size_t>> handles, std::chrono::milliseconds timeout)
      : item_(std::move(item)), handles_(std::move(handles)), timeout_(timeout) {}
  ~StatusItemSink() override { *open_ = false; }
  StatusItemSink(const StatusItemSink&) = delete;
  StatusItemSink& operator=(const StatusItemSink&) = delete;

  cerr::Status<> set_text(menu::Handle row, std::string_view text) override {
    return on_main(row, [text = std::string(text)](StatusItem& item, size_t index) {
      return item.set_text(index, text);
    });
  }
  cerr::Status<> set_checked(menu::Handle row, bool checked) override {
    return on_main(row,
                   [checked](StatusItem& item, size_t index) { return item.set_checked(index, checked); });
  }
  cerr::Status<> set_enabled(menu::Handle row, bool enabled) override {
    return on_main(row,
                   [enabled](StatusItem& item, size_t index) { return item.set_enabled(index, enabled); });
  }

 private:
  cerr::Status<> on_main(menu::Handle row, std::function<bool(StatusItem&, size_t)> operation) {
    const auto found =
        std::find_if(handles_.begin(), handles_.end(), [&](const auto& h) { return h.first == row; });
    if (found == handles_.end()) return cerr::Error("the menu has no such row");
    // A change the wait gave up on still runs when the loop comes to it, by then perhaps
    // after this sink or the item is gone: it holds only what it shares with them, and
    // does nothing once either has gone.
    auto done = std::make_shared<std::optional<bool>>();
    const size_t index = found->second;
    const bool ran = main_loop::invoke_and_wait(
        [operation = std::move(operation), item = item_, open = open_, index, done] {
          if (!open->load() || *item == nullptr) return;
          *done = operation(**item, index);
        },
        timeout_);
    if (!ran) return cerr::Error("the main loop did not run the menu change");
    if (!done->has_value()) return cerr::Error("the tray item is gone");
    if (!**done) return cerr::Error("the menu row is of another kind");
    return cerr::Unit{};
  }

  std::shared_ptr<StatusItem* const> item_;
  std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(true);
  std::vector<std::pair<menu::Handle, size_t>> handles_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<menu::MenuHandles> StatusItem::sink(std::chrono::milliseconds timeout) {
  return std::make_shared<StatusItemSink>(live_, handles_, timeout);
}

}  // namespace vantrel_desktop::gtk
