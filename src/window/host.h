// The window host: what each side (win32/, gtk/) provides so that Run can
// drive either the same way. Internal to the window module.
#pragma once
#include <memory>
#include <string>

#include "window/controls.h"
#include "window/window.h"

namespace tarn::window::host {

// One live window with its web view; each side defines it.
struct Window;

// Destroying a window releases the web view and the native window.
struct Destroy {
  void operator()(Window* w) const;
};
using Handle = std::unique_ptr<Window, Destroy>;

// A new top-level window showing an empty web view, with developer tools
// and default context menus off, its data in o.DataDir, titled, sized,
// with its icon and centred; nothing when the host cannot make one, with
// the reason in why when there is more to say than that.
Handle create(const Options& o, std::string& why);

// Strips caption and frame (a fixed window loses its sizing frame too),
// centres the window on the primary screen at its exact outer size and,
// for a resizable window with both minimums positive, sets its minimum size.
void prepare(Window& w, const Options& o);

void navigate(Window& w, const std::string& url);

// The operations the control panel may call from any thread while the loop
// runs. They stay harmless after the window has gone.
std::shared_ptr<controlImpl> controls(Window& w);

// Asks the window's thread to end the loop; callable from any thread. A
// request made before the loop runs ends it as soon as it starts.
void terminate(Window& w);

// Runs the window's loop on the calling thread until the window is
// destroyed or terminate's request has run.
void loop(Window& w);

}  // namespace tarn::window::host
