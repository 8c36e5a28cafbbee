// The tray item in this process on the real session bus: what its menu sink does with a
// change that the main loop comes to only after the wait for it gave up.
#include "status_item.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "main_loop.hpp"
#include "vantrel_desktop/menu.hpp"
#include "vantrel_desktop/tray_icon.hpp"

namespace vantrel_desktop::gtk {
namespace {

using namespace std::chrono_literals;

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Runs whatever the main loop has queued.
void drain_main_loop() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// `call` on a thread of its own, the main loop running meanwhile.
void off_main(const std::function<void()>& call) {
  bool done = false;
  std::thread worker([&] {
    call();
    main_loop::post([&] { done = true; });
  });
  EXPECT_TRUE(spin_until([&] { return done; }));
  worker.join();
}

// Reads the menu as a tray host does, over a bus connection of its own; the item answers
// on the main loop, which the reader spins while it waits.
class MenuReader {
 public:
  MenuReader() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address != nullptr) {
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
    }
    g_free(address);
    GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (shared != nullptr) {
      item_bus_ = g_dbus_connection_get_unique_name(shared);
      g_object_unref(shared);
    }
  }
  ~MenuReader() {
    if (connection_ != nullptr) g_object_unref(connection_);
  }
  MenuReader(const MenuReader&) = delete;
  MenuReader& operator=(const MenuReader&) = delete;

  bool ready() const { return connection_ != nullptr && !item_bus_.empty(); }

  // The label of the menu's first row, or "<unread>" when the menu cannot be read.
  std::string first_label() {
    struct Out {
      bool done = false;
      GVariant* reply = nullptr;
    } out;
    const char* no_properties[] = {nullptr};
    g_dbus_connection_call(
        connection_, item_bus_.c_str(), std::string(kMenuPath).c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii^as)", 0, -1, no_properties), G_VARIANT_TYPE("(u(ia{sv}av))"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto& o = *static_cast<Out*>(data);
          o.reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          o.done = true;
        },
        &out);
    if (!spin_until([&] { return out.done; }) || out.reply == nullptr) return "<unread>";
    std::string label = "<unread>";
    GVariant* root = g_variant_get_child_value(out.reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    if (g_variant_n_children(children) > 0) {
      GVariant* boxed = g_variant_get_child_value(children, 0);
      GVariant* child = g_variant_get_variant(boxed);
      GVariant* props = g_variant_get_child_value(child, 1);
      const gchar* text = nullptr;
      if (g_variant_lookup(props, "label", "&s", &text)) label = text;
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(out.reply);
    return label;
  }

 private:
  GDBusConnection* connection_ = nullptr;
  std::string item_bus_;
};

TEST(StatusItemSink, AChangeTheWaitGaveUpOnTouchesNeitherAGoneSinkNorAGoneItem) {
  std::string error;
  auto item = StatusItem::create(
      menu::rows(), [](const std::string&) {}, error);
  ASSERT_NE(item, nullptr) << error;
  const auto image = tray_icon::decode(tray_icon::embedded_png());
  ASSERT_TRUE(image.ok());
  ASSERT_TRUE(item->show(image.value(), error)) << error;
  MenuReader reader;
  ASSERT_TRUE(reader.ready());
  ASSERT_TRUE(spin_until([&] { return reader.first_label() == "○ Not connected"; }));

  // A change that is waited for shows at once: the reader sees the rows' changes.
  const auto sink = item->sink(10s);
  off_main([&] { EXPECT_TRUE(sink->set_text(menu::Handle::Status, "waited for").ok()); });
  EXPECT_EQ(reader.first_label(), "waited for");

  // The main loop is busy (this thread waits for the worker) until the wait has given up
  // and the sink is gone; the queued change then runs, and must leave the row alone.
  std::thread([late = item->sink(1ms)]() mutable {
    EXPECT_FALSE(late->set_text(menu::Handle::Status, "after its sink").ok());
    late.reset();
  }).join();
  drain_main_loop();
  EXPECT_EQ(reader.first_label(), "waited for");

  // The same with the item gone instead: the change must not reach it, and the sink that
  // outlives it says so.
  const auto pending = item->sink(1ms);
  std::thread([&] { EXPECT_FALSE(pending->set_text(menu::Handle::Status, "after its item").ok()); }).join();
  item.reset();
  drain_main_loop();
  std::string answer;
  off_main([&] {
    const auto status = sink->set_checked(menu::Handle::Autostart, true);
    answer = status.ok() ? "ok" : status.error().message();
  });
  EXPECT_EQ(answer, "the tray item is gone");
}

}  // namespace
}  // namespace vantrel_desktop::gtk

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!vantrel_desktop::gtk::main_loop::init(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
