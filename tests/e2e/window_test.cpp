// The native window on a virtual X display: every test starts its own Xvfb
// on a display number the server picks itself, and looks at the windows on
// it through Xlib as any other X client would. There is no window manager:
// what a manager would do for a minimise request is observed as the request
// itself (the ICCCM WM_CHANGE_STATE message), and GDK moves a dragged window
// itself. The pointer is driven through the XTEST extension.
//
// The first tests call Run in this process (GTK on the test's main thread);
// the others run the real tarn-launcher with the development portal.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "e2e/support.h"
#include "support/build_paths.h"
#include "window/controls.h"
#include "window/window.h"

// Last: Xlib defines macros (Status, Bool, None...) that other headers use
// as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace tarn::e2e {
namespace {

const std::string title = "TARN Launcher";
constexpr int width = 1140, height = 560;
constexpr int screenW = 1920, screenH = 1080;

// A virtual X server for one test program.
struct Xvfb {
  std::unique_ptr<Child> server;
  std::string display;  // ":N"

  Xvfb() {
    // -displayfd: the server takes the first free display number and
    // writes it to the given descriptor once it accepts clients.
    // -noreset: by default the server resets whenever its last client
    // leaves, and refuses whoever connects during the reset; the tests
    // connect and disconnect one client after another.
    server = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                                 std::to_string(screenW) + "x" + std::to_string(screenH) + "x24", "-nolisten",
                                 "tcp", "-noreset"},
        EnvChanges{}, true);
    auto n = server->line("");
    if (!n || n->empty()) throw std::runtime_error("Xvfb did not start");
    display = ":" + *n;
    // It may still be settling in when it has named its display; GTK in
    // this process must find it ready.
    Display* probe = nullptr;
    waitFor([&] { return (probe = XOpenDisplay(display.c_str())) != nullptr; });
    if (!probe) throw std::runtime_error("Xvfb does not accept clients on " + display);
    XCloseDisplay(probe);
  }
  ~Xvfb() {
    server->signal(SIGTERM);
    server->wait();
  }
};

Xvfb* xvfb = nullptr;

struct Found {
  ::Window id = 0;
  int x = 0, y = 0, w = 0, h = 0;
  bool viewable = false;
};

// A window can go between listing it and asking about it; Xlib's default
// answer to that error would end the test program.
int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

// A client connection to the test's display.
class X {
 public:
  X() : dpy_(XOpenDisplay(xvfb->display.c_str())) {
    if (!dpy_) throw std::runtime_error("cannot open " + xvfb->display);
  }
  ~X() { XCloseDisplay(dpy_); }
  X(const X&) = delete;
  X& operator=(const X&) = delete;
  Display* dpy() const { return dpy_; }

  // The top-level window with that name, as xwininfo -root -tree shows it.
  std::optional<Found> find(const std::string& name) {
    XSync(dpy_, False);
    ::Window root = DefaultRootWindow(dpy_), parent = 0, *children = nullptr;
    unsigned n = 0;
    std::optional<Found> out;
    if (!XQueryTree(dpy_, root, &root, &parent, &children, &n)) return out;
    for (unsigned i = 0; i < n && !out; ++i) {
      char* got = nullptr;
      if (XFetchName(dpy_, children[i], &got) && got) {
        if (name == got) out = describe(children[i]);
        XFree(got);
      }
    }
    if (children) XFree(children);
    return out;
  }

  // The window's pixel at (x, y) as 0xRRGGBB.
  unsigned long pixel(::Window w, int x, int y) {
    XImage* img = XGetImage(dpy_, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return 0;
    unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
    XDestroyImage(img);
    return p;
  }

  void pointerTo(int x, int y) {
    XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
    XSync(dpy_, False);
  }
  void button1(bool down) {
    XTestFakeButtonEvent(dpy_, 1, down ? True : False, CurrentTime);
    XSync(dpy_, False);
  }

  // Listens for the requests clients send to the window manager.
  void watchRoot() {
    XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
    XSync(dpy_, False);
  }
  // Whether w has asked the window manager to iconify it.
  bool askedToIconify(::Window w) {
    const Atom changeState = XInternAtom(dpy_, "WM_CHANGE_STATE", False);
    XEvent ev;
    while (XCheckTypedEvent(dpy_, ClientMessage, &ev)) {
      if (ev.xclient.window == w && ev.xclient.message_type == changeState &&
          ev.xclient.data.l[0] == IconicState)
        return true;
    }
    return false;
  }

 private:
  Found describe(::Window w) {
    Found f;
    f.id = w;
    XWindowAttributes a;
    if (XGetWindowAttributes(dpy_, w, &a)) {
      f.w = a.width;
      f.h = a.height;
      f.viewable = a.map_state == IsViewable;
    }
    ::Window child = 0;
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &f.x, &f.y, &child);
    return f;
  }

  Display* dpy_ = nullptr;
};

// The page's native title bar (#0f0f12), drawn only when the page was opened
// with native=1: seeing it means the page has loaded in native mode.
constexpr unsigned long titleBarColour = 0x0f0f12;

std::optional<Found> waitForWindow(X& x) {
  std::optional<Found> f;
  waitFor([&] { return (f = x.find(title)) && f->viewable; });
  return f;
}

bool windowGone(X& x) {
  return waitFor([&] {
    auto f = x.find(title);
    return !f || !f->viewable;
  });
}

class NativeWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb = new Xvfb();
    XSetErrorHandler(ignoreXErrors);
    // Before GTK's first use in this process: it opens this display.
    setenv("DISPLAY", xvfb->display.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete xvfb;
    xvfb = nullptr;
  }
};

// ---- Run in this process ------------------------------------------------------

window::Options pageOptions(const std::string& dataDir) {
  return {.URL = "about:blank",
          .Title = title,
          .Width = width,
          .Height = height,
          .Fixed = true,
          .IconID = 32512,
          .DataDir = dataDir};
}

TEST_F(NativeWindow, AvailableWithADisplay) { EXPECT_TRUE(window::Available()); }

// Active is false before Run, true while the loop runs and false after,
// whichever way the loop ended: the stop signal or the window's own close.
TEST_F(NativeWindow, RunShowsTheWindowUntilStoppedOrClosed) {
  ASSERT_TRUE(window::Available());
  for (bool byClose : {false, true}) {
    SCOPED_TRACE(byClose ? "closed" : "stopped");
    TempDir dir;
    std::stop_source stop;
    window::Controls ctl;
    EXPECT_FALSE(ctl.Active());
    std::optional<Found> seen;
    bool activeWhileShown = false;
    std::thread observer([&] {
      X x;
      seen = waitForWindow(x);
      // The window may show a moment before Run fills the Controls.
      activeWhileShown = waitFor([&] { return ctl.Active(); });
      if (byClose) {
        ctl.Close();
      } else {
        stop.request_stop();
      }
      // Whatever happens, Run must not wait forever.
      if (!windowGone(x)) stop.request_stop();
    });
    auto st = window::Run(stop.get_token(), &ctl, pageOptions(dir.path.string()));
    observer.join();
    EXPECT_TRUE(st.has_value());
    EXPECT_FALSE(ctl.Active());
    ASSERT_TRUE(seen);
    EXPECT_TRUE(activeWhileShown);
    EXPECT_EQ(seen->w, width);
    EXPECT_EQ(seen->h, height);
    EXPECT_EQ(seen->x, (screenW - width) / 2);
    EXPECT_EQ(seen->y, (screenH - height) / 2);
    X x;
    EXPECT_FALSE(x.find(title) && x.find(title)->viewable);
  }
}

// A stop that came before Run ends the loop as soon as it begins; Run with
// no Controls still shows the window.
TEST_F(NativeWindow, StopBeforeRunAndRunWithoutControls) {
  TempDir dir;
  {
    std::stop_source stop;
    stop.request_stop();
    window::Controls ctl;
    EXPECT_TRUE(window::Run(stop.get_token(), &ctl, pageOptions(dir.path.string())).has_value());
    EXPECT_FALSE(ctl.Active());
  }
  {
    std::stop_source stop;
    bool shown = false;
    std::thread observer([&] {
      X x;
      shown = waitForWindow(x).has_value();
      stop.request_stop();
    });
    EXPECT_TRUE(window::Run(stop.get_token(), nullptr, pageOptions(dir.path.string())).has_value());
    observer.join();
    EXPECT_TRUE(shown);
  }
}

// ---- the launcher -------------------------------------------------------------

// One development portal (status, links and access documents) for the suite.
std::unique_ptr<Child> portal;
std::string portalAddr;

class LauncherWindow : public NativeWindow {
 protected:
  static void SetUpTestSuite() {
    NativeWindow::SetUpTestSuite();
    portal = std::make_unique<Child>(std::vector<std::string>{tarn::build::portalExe()}, EnvChanges{}, true);
    auto at = portal->line("listen ");
    if (!at) throw std::runtime_error("tarn-portal did not start");
    portalAddr = *at;
  }
  static void TearDownTestSuite() {
    portal.reset();
    NativeWindow::TearDownTestSuite();
  }

  TempDir dir;
  fs::path data() const { return dir.path / "cfg" / "tarn-launcher"; }
  fs::path log() const { return data() / "launcher.log"; }
  fs::path opened() const { return dir.path / "opened.txt"; }

  void SetUp() override {
    writeFile(dir.path / "bin" / "xdg-open",
              "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened().string() + "'\n", true);
  }

  std::unique_ptr<Child> start(std::vector<std::string> args, const std::string& display) const {
    const std::string portalURL = "http://" + portalAddr;
    EnvChanges env = {
        {"HOME", (dir.path / "home").string()},
        {"XDG_CONFIG_HOME", (dir.path / "cfg").string()},
        {"PATH", (dir.path / "bin").string() + ":" + std::getenv("PATH")},
        {"DISPLAY", display},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"TARN_STATUS_URL", portalURL + "/launcher/status.json"},
        {"TARN_LINKS_URL", portalURL + "/launcher/links.json"},
        {"TARN_ACCESS_URL", portalURL + "/launcher/access.json"},
        {"TARN_RELEASE_URL", portalURL + "/launcher/release.json"},
    };
    std::vector<std::string> argv = {
        tarn::build::launcherExe(), "-ui",      "127.0.0.1:0", "-localbase", std::to_string(freeBase(42)),
        "-discovery-pub=",          "-portable"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, env, false);
  }

  // The control panel's host:port once the launcher says it runs.
  std::string panel() const { return panelAddress(log()); }
};

// Waits until the page has drawn its native title bar in the window.
bool pageShown(X& x, const Found& win) {
  return waitFor([&] { return x.pixel(win.id, 200, 8) == titleBarColour; }, 3 * patience);
}

void screenshot(const fs::path& to) {
  Child shot({"/usr/bin/import", "-window", "root", to.string()}, {{"DISPLAY", xvfb->display}}, false);
  EXPECT_EQ(shot.wait(), 0);
}

// The launcher opens its page in the window; the page's title bar gestures
// reach the window through the control panel; closing the window ends the
// launcher with status 0.
TEST_F(LauncherWindow, ShowsThePageMinimisesDragsAndCloses) {
  X x;
  auto launcher = start({}, xvfb->display);
  const std::string at = panel();
  ASSERT_FALSE(at.empty());
  auto win = waitForWindow(x);
  ASSERT_TRUE(win) << "no window named " << title;
  EXPECT_EQ(win->w, width);
  EXPECT_EQ(win->h, height);
  EXPECT_EQ(win->x, (screenW - width) / 2);
  EXPECT_EQ(win->y, (screenH - height) / 2);
  ASSERT_TRUE(pageShown(x, *win)) << "the page's native title bar never appeared";

  // Drag: the player presses the primary button on the title bar (the page
  // asks for the drag itself) and moves the pointer; once the window has
  // started to follow, it follows the pointer step for step until the button
  // is released.
  int px = win->x + 300, py = win->y + 16;
  x.pointerTo(px, py);
  x.button1(true);
  int step = 0;
  const bool followed = waitFor([&] {
    px += (++step % 2) ? 20 : -20;
    x.pointerTo(px, py);
    std::this_thread::sleep_for(50ms);
    auto now = x.find(title);
    return now && now->x != win->x;
  });
  EXPECT_TRUE(followed) << "the window did not follow the dragging pointer";
  auto before = x.find(title);
  ASSERT_TRUE(before);
  x.pointerTo(px + 100, py + 50);
  EXPECT_TRUE(waitFor([&] {
    auto now = x.find(title);
    return now && now->x == before->x + 100 && now->y == before->y + 50;
  })) << "the window did not keep to the pointer";
  x.button1(false);
  auto moved = x.find(title);
  ASSERT_TRUE(moved);
  x.pointerTo(px + 300, py + 200);
  std::this_thread::sleep_for(200ms);
  auto after = x.find(title);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->x, moved->x) << "the window kept following after the button was released";
  EXPECT_EQ(after->y, moved->y);
  // The route answers the same way when the request comes from elsewhere.
  EXPECT_EQ(http("POST", at, "/win/drag").status, 200);
  x.pointerTo(px, py);  // a drag without a held button ends at the next motion

  // Minimise: the window asks the window manager to iconify it.
  x.watchRoot();
  auto minimized = http("POST", at, "/win/minimize");
  EXPECT_EQ(minimized.status, 200);
  EXPECT_EQ(minimized.body, "");
  EXPECT_TRUE(waitFor([&] { return x.askedToIconify(moved->id); }));

  // For whoever looks at the run: the window as the player sees it.
  screenshot(fs::path(tarn::build::binaryDir()) / "window-e2e.png");

  // Close: the window goes and the whole launcher ends cleanly.
  EXPECT_EQ(http("POST", at, "/win/close").status, 200);
  EXPECT_EQ(launcher->wait(), 0);
  EXPECT_TRUE(windowGone(x));
  const std::string text = readFile(log());
  EXPECT_EQ(text.find("falling back"), std::string::npos) << text;
  EXPECT_TRUE(fs::is_directory(data() / "webview2"))
      << "the web view keeps its data in the launcher's folder";
  EXPECT_TRUE(readFile(opened()).empty()) << "no browser beside the window";
}

// The termination signal ends the window's loop and the launcher cleanly.
TEST_F(LauncherWindow, TerminationSignalEndsTheWindow) {
  X x;
  auto launcher = start({}, xvfb->display);
  ASSERT_TRUE(waitForWindow(x));
  launcher->signal(SIGTERM);
  EXPECT_EQ(launcher->wait(), 0);
  EXPECT_TRUE(windowGone(x));
}

// Without a window the launcher is in browser mode: the page opens in the
// browser and the window routes answer 404.
TEST_F(LauncherWindow, BrowserModeHasNoWindow) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string display;
  } cases[] = {
      {"-browser", {"-browser"}, xvfb->display},
      {"no display to open", {}, ":" + std::to_string(1000 + ::getpid() % 1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(opened());
    fs::remove(log());  // the panel's address is read from this run's log
    X x;
    auto launcher = start(c.args, c.display);
    const std::string at = panel();
    ASSERT_FALSE(at.empty());
    ASSERT_TRUE(waitFor([&] { return !readFile(opened()).empty(); })) << "the browser was not asked";
    EXPECT_EQ(readFile(opened()), "http://" + at + "\n");
    for (const char* route : {"/win/minimize", "/win/drag", "/win/close"}) {
      auto r = http("POST", at, route);
      EXPECT_EQ(r.status, 404) << route;
      EXPECT_TRUE(r.body.starts_with("404 page not found")) << route;
    }
    EXPECT_FALSE(x.find(title));
    EXPECT_TRUE(launcher->running());
    launcher->signal(SIGTERM);
    EXPECT_EQ(launcher->wait(), 0);
    EXPECT_EQ(readFile(log()).find("native window unavailable"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarn::e2e
