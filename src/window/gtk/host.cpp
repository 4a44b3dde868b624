// The Linux host: a GTK 3 window holding a WebKitGTK web view. GTK is not
// thread-safe, so everything here runs on the thread that initialised it
// (the main thread); other threads only queue work for it with g_idle_add.
// (g_main_context_invoke would run the work on the calling thread whenever
// it can take the idle context, which for GTK is the wrong thread.)
// Casts without the type check: a checked cast calls the type's function,
// which is looked up at run time here like every other (see below).
#define G_DISABLE_CAST_CHECKS
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "window/host.h"

namespace tarn::window {
namespace {

// GTK and WebKitGTK are loaded when the window is first asked for, not
// linked. WebKitGTK's JavaScript engine starts a thread as soon as the
// library is loaded, and a thread that exists before main has held back the
// stop signals would take them with their default action (ending the
// process at once); loaded later, its threads inherit the held signals.
// GTK and the libraries it brings cost megabytes of memory that a launcher
// in browser mode never uses. And the launcher runs in browser mode where
// neither is installed.
//
// Every GTK, GDK and GLib function used below is a pointer of the same name
// in this namespace, so the calls read as plain GTK; they are filled from
// the loaded library.
#define TARN_GTK_FUNCTIONS(X)        \
  X(gtk_init_check)                  \
  X(gtk_window_new)                  \
  X(gtk_window_set_title)            \
  X(gtk_window_set_default_size)     \
  X(gtk_window_set_decorated)        \
  X(gtk_window_set_resizable)        \
  X(gtk_window_set_geometry_hints)   \
  X(gtk_window_move)                 \
  X(gtk_window_iconify)              \
  X(gtk_window_close)                \
  X(gtk_window_begin_move_drag)      \
  X(gtk_container_add)               \
  X(gtk_widget_get_display)          \
  X(gtk_widget_set_size_request)     \
  X(gtk_widget_show_all)             \
  X(gtk_widget_grab_focus)           \
  X(gtk_widget_destroy)              \
  X(gdk_display_get_default_seat)    \
  X(gdk_display_get_primary_monitor) \
  X(gdk_display_get_monitor)         \
  X(gdk_monitor_get_geometry)        \
  X(gdk_seat_get_pointer)            \
  X(gdk_device_get_position)         \
  X(g_idle_add_full)                 \
  X(g_main_context_pending)          \
  X(g_main_context_iteration)        \
  X(g_main_loop_new)                 \
  X(g_main_loop_run)                 \
  X(g_main_loop_quit)                \
  X(g_main_loop_unref)               \
  X(g_object_unref)                  \
  X(g_signal_connect_data)

#define TARN_DECLARE(name) decltype(&::name) name = nullptr;
TARN_GTK_FUNCTIONS(TARN_DECLARE)
#undef TARN_DECLARE

struct WebKit {
  decltype(&webkit_website_data_manager_new) dataManagerNew = nullptr;
  decltype(&webkit_web_context_new_with_website_data_manager) contextWithDataManager = nullptr;
  decltype(&webkit_web_context_new) contextNew = nullptr;
  decltype(&webkit_web_view_new_with_context) viewNew = nullptr;
  decltype(&webkit_web_view_get_settings) viewSettings = nullptr;
  decltype(&webkit_settings_set_enable_developer_extras) setDeveloperExtras = nullptr;
  decltype(&webkit_web_view_load_uri) loadURI = nullptr;
  bool gtk = false;  // every GTK function above was found

  bool loaded() const {
    return gtk && dataManagerNew && contextWithDataManager && contextNew && viewNew && viewSettings &&
           setDeveloperExtras && loadURI;
  }
};

template <class F>
void symbol(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
}

// The libraries' functions, or nothing when they cannot be loaded.
const WebKit* webkit() {
  static std::once_flag once;
  static WebKit wk;
  std::call_once(once, [] {
    // Never closed: their threads live as long as the process. WebKitGTK
    // brings GTK 3 with it, so the GTK functions come from its handle.
    void* lib = ::dlopen("libwebkit2gtk-4.1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    symbol(lib, "webkit_website_data_manager_new", wk.dataManagerNew);
    symbol(lib, "webkit_web_context_new_with_website_data_manager", wk.contextWithDataManager);
    symbol(lib, "webkit_web_context_new", wk.contextNew);
    symbol(lib, "webkit_web_view_new_with_context", wk.viewNew);
    symbol(lib, "webkit_web_view_get_settings", wk.viewSettings);
    symbol(lib, "webkit_settings_set_enable_developer_extras", wk.setDeveloperExtras);
    symbol(lib, "webkit_web_view_load_uri", wk.loadURI);
    wk.gtk = true;
#define TARN_LOAD(name)     \
  symbol(lib, #name, name); \
  wk.gtk = wk.gtk && name != nullptr;
    TARN_GTK_FUNCTIONS(TARN_LOAD)
#undef TARN_LOAD
  });
  return wk.loaded() ? &wk : nullptr;
}

}  // namespace

bool Available() {
  // Without a display GTK cannot start: the libraries (tens of megabytes)
  // are not even loaded then.
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland)) return false;
  return webkit() && gtk_init_check(nullptr, nullptr);
}

namespace host {
namespace {

// What queued work may touch. alive turns false when the window is
// destroyed, so work that runs later (a request that raced with the close)
// does nothing.
struct State {
  bool alive = true;
  GtkWidget* win = nullptr;  // nothing once GTK has destroyed it
  WebKitWebView* view = nullptr;
  GMainLoop* loop = nullptr;  // set while loop() runs
  bool quit = false;          // the loop was asked to end
};

struct Work {
  std::shared_ptr<State> st;
  std::function<void(State&)> fn;
};

// Runs fn on the GTK thread with the window's state, unless the window has
// gone by then. Returns at once.
void dispatch(const std::shared_ptr<State>& st, std::function<void(State&)> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* work = static_cast<Work*>(data);
        if (work->st->alive) work->fn(*work->st);
        return G_SOURCE_REMOVE;
      },
      new Work{st, std::move(fn)}, [](gpointer data) { delete static_cast<Work*>(data); });
}

// The drag: the page asks for it while the player holds the primary button
// on its title bar, so the window follows the pointer from where it is now
// until that button is released (the window manager moves it, or GDK does
// when there is none).
void beginDrag(State& st) {
  if (!st.win) return;
  GdkDisplay* display = gtk_widget_get_display(st.win);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(st.win), GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
}

class gtkControls : public controlImpl {
 public:
  explicit gtkControls(std::shared_ptr<State> st) : st_(std::move(st)) {}
  void Minimize() override {
    dispatch(st_, [](State& st) {
      if (st.win) gtk_window_iconify(GTK_WINDOW(st.win));
    });
  }
  void Close() override {
    dispatch(st_, [](State& st) {
      if (st.win) gtk_window_close(GTK_WINDOW(st.win));
    });
  }
  void Drag() override { dispatch(st_, beginDrag); }

 private:
  std::shared_ptr<State> st_;
};

void onDestroy(GtkWidget*, gpointer data) {
  auto* st = static_cast<State*>(data);
  st->win = nullptr;
  st->view = nullptr;
  if (st->loop) g_main_loop_quit(st->loop);
}

// The page has no use for the browser's own menu (reload, inspect...).
gboolean noContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

}  // namespace

struct Window {
  std::shared_ptr<State> st = std::make_shared<State>();
};

void Destroy::operator()(Window* w) const {
  State& st = *w->st;
  st.alive = false;
  if (st.win) gtk_widget_destroy(st.win);
  // Let GTK finish the unmapping and drop the queued work that now does
  // nothing; bounded, as a busy web view may keep sources ready.
  for (int i = 0; i < 100 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
  delete w;
}

Handle create(const Options& o, std::string& /*why*/) {
  const WebKit* wk = webkit();
  if (!wk || !gtk_init_check(nullptr, nullptr)) return nullptr;
  Handle w(new Window);
  State& st = *w->st;

  WebKitWebsiteDataManager* data = nullptr;
  if (!o.DataDir.empty()) {
    const std::string cache = o.DataDir + "/cache";
    data = wk->dataManagerNew("base-data-directory", o.DataDir.c_str(), "base-cache-directory", cache.c_str(),
                              nullptr);
  }
  WebKitWebContext* context = data ? wk->contextWithDataManager(data) : wk->contextNew();
  // A plain cast: the checked cast macro would need the library's type
  // function at link time.
  st.view = reinterpret_cast<WebKitWebView*>(wk->viewNew(context));
  g_object_unref(context);
  if (data) g_object_unref(data);

  wk->setDeveloperExtras(wk->viewSettings(st.view), FALSE);
  g_signal_connect(st.view, "context-menu", G_CALLBACK(noContextMenu), nullptr);

  st.win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(st.win), o.Title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(st.win), o.Width, o.Height);
  gtk_container_add(GTK_CONTAINER(st.win), GTK_WIDGET(st.view));
  // A plain pointer to the state is enough: Destroy destroys the widget
  // before the state can go.
  g_signal_connect(st.win, "destroy", G_CALLBACK(onDestroy), &st);
  return w;
}

void prepare(Window& w, const Options& o) {
  State& st = *w.st;
  GtkWindow* win = GTK_WINDOW(st.win);
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_resizable(win, !o.Fixed);
  if (!o.Fixed && o.MinW > 0 && o.MinH > 0) {
    GdkGeometry hints{};
    hints.min_width = o.MinW;
    hints.min_height = o.MinH;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (o.Fixed) gtk_widget_set_size_request(st.win, o.Width, o.Height);

  // Centred on the primary monitor; a monitor smaller than the window gives
  // a position before its origin, as on Windows.
  GdkDisplay* display = gtk_widget_get_display(st.win);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    GdkRectangle geo{};
    gdk_monitor_get_geometry(monitor, &geo);
    gtk_window_move(win, geo.x + (geo.width - o.Width) / 2, geo.y + (geo.height - o.Height) / 2);
  }

  gtk_widget_show_all(st.win);
  gtk_widget_grab_focus(GTK_WIDGET(st.view));
}

void navigate(Window& w, const std::string& url) {
  if (w.st->view) webkit()->loadURI(w.st->view, url.c_str());
}

std::shared_ptr<controlImpl> controls(Window& w) { return std::make_shared<gtkControls>(w.st); }

void terminate(Window& w) {
  dispatch(w.st, [](State& st) {
    st.quit = true;
    if (st.loop) g_main_loop_quit(st.loop);
  });
}

void loop(Window& w) {
  State& st = *w.st;
  if (!st.win || st.quit) return;
  st.loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(st.loop);
  g_main_loop_unref(st.loop);
  st.loop = nullptr;
}

}  // namespace host
}  // namespace tarn::window
