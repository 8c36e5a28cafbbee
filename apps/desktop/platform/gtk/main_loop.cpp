// Threads: the toolkit's loop runs on the main thread, which alone calls into GTK; any
// thread posts work to it and may wait for that work. The flags are atomic. The wait
// mutex guards each wait's "done", which the main thread sets after the task has run,
// holding no other lock; a waiter wakes when its task has run, the loop has ended or its
// time is up, so none waits on another.
#include "main_loop.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>

#include "vantrel_platform/locking.hpp"

namespace vantrel_desktop::gtk::main_loop {

namespace {

using vantrel_platform::locking::Lock;

std::thread::id g_main_thread;
std::atomic<bool> g_ended{false};
std::atomic<bool> g_quit_requested{false};
std::atomic<int> g_exit_code{0};
vantrel_platform::locking::Mutex g_wait_mutex;
std::condition_variable g_wait_cv;

// One invoke_and_wait: shared by its caller and the task it posted.
struct Waiting {
  bool done VANTREL_GUARDED_BY(g_wait_mutex) = false;
};

gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void destroy_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void end_waits() VANTREL_EXCLUDES(g_wait_mutex) {
  {
    const Lock lock(g_wait_mutex);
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
  auto waiting = std::make_shared<Waiting>();
  post([task = std::move(task), waiting] {
    task();
    {
      const Lock lock(g_wait_mutex);
      waiting->done = true;
    }
    g_wait_cv.notify_all();
  });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Lock lock(g_wait_mutex);
  while (!waiting->done && !g_ended) {
    if (!lock.wait_until(g_wait_cv, deadline)) break;
  }
  return waiting->done;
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
