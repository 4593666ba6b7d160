// The start-up hook, which starts the UI server and opens the main window,
// and the run-event callback, which stops every server when the application
// ends. Both run on the main thread, called by the window shell.
#pragma once

#include <chrono>
#include <string>

#include "base/result.hpp"
#include "shell/app.hpp"

namespace tw {

// Starts the UI server, waits until it accepts connections, then creates the
// window "main" at "http://127.0.0.1:{port}"; the window's web view is
// prepared (App::prepare_window) once the server is started, before the
// wait. Writes "UI server ready on port {port}" and "Window created for
// {address}" to stderr. An error carries the user's message; the shell turns
// it into a failed start-up.
//
// A failure after the UI server was started stops it before returning, so a
// server that never became ready (and that orphan reaping could therefore not
// find by its port) does not outlive the failed start.
Status setup_app(shell::App& app, std::chrono::milliseconds ready_deadline = std::chrono::seconds(60));

// Checks that `address` parses as a URL; the error is "bad url: {parser's text}".
Status check_url(const std::string& address);

// On the Exit event: lock the registry and stop every server. A poisoned lock
// stops nothing, and every other event is left alone.
void on_run_event(shell::App& app, shell::RunEvent event);

}  // namespace tw
