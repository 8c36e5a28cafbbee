#include "main_loop.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace vantrel_desktop::gtk::main_loop {

namespace {

std::thread::id g_main_thread;
std::atomic<bool> g_ended{false};
std::atomic<bool> g_quit_requested{false};
std::atomic<int> g_exit_code{0};
std::mutex g_wait_mutex;
std::condition_variable g_wait_cv;

gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void destroy_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void end_waits() {
  {
    std::lock_guard lock(g_wait_mutex);
    g_ended = true;
  }
  g_wait_cv.notify_all();
}

}  // namespace

bool init(int* argc, char*** argv) {
  gtk_disable_setlocale();
  g_main_thread = std::this_thread::get_id();
  return gtk_init_check(argc, argv);
}

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void post(std::function<void()> task) {
  if (g_ended) return;
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), destroy_task);
}

bool invoke_and_wait(std::function<void()> task, std::chrono::milliseconds timeout) {
  if (on_main_thread()) {
    task();
    return true;
  }
  if (g_ended) return false;
  auto done = std::make_shared<bool>(false);
  post([task = std::move(task), done] {
    task();
    {
      std::lock_guard lock(g_wait_mutex);
      *done = true;
    }
    g_wait_cv.notify_all();
  });
  std::unique_lock lock(g_wait_mutex);
  g_wait_cv.wait_for(lock, timeout, [&] { return *done || g_ended.load(); });
  return *done;
}

int run() {
  if (!g_quit_requested) gtk_main();
  end_waits();
  return g_exit_code;
}

void quit(int code) {
  if (g_quit_requested.exchange(true)) return;
  g_exit_code = code;
  // gtk_main_quit belongs to the main thread; from elsewhere it goes through the loop.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer) -> gboolean {
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

}  // namespace vantrel_desktop::gtk::main_loop
