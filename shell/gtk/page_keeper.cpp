#include "shell/gtk/page_keeper.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <utility>

#include "shell/main_thread.hpp"
#include "shell/navigation_rule.hpp"
#include "shell/page_recovery.hpp"

namespace tw::shell {

namespace {

// A page can start any number of navigations; only the newest few can still
// be waiting for their response.
constexpr std::size_t kGesturesKept = 16;

// The failure page is the shell's own and loads under this address, so that
// it has no origin of any server's.
constexpr const char* kFailureBase = "about:blank";

std::string text_of(const char* s) { return s ? std::string(s) : std::string(); }

// `text` made valid UTF-8 and escaped for HTML text and quoted attributes.
std::string markup(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  gchar* escaped = g_markup_escape_text(valid, -1);
  std::string out(escaped);
  g_free(escaped);
  g_free(valid);
  return out;
}

std::string failure_page(const PageRecovery& recovery) {
  const std::string page = markup(recovery.page());
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>This page stopped</title>\n"
         "<style>body{font:15px/1.5 sans-serif;max-width:42em;margin:4em auto;padding:0 1em;color:#222}"
         "code{word-break:break-all}button{font:inherit;padding:.4em 1.6em}</style></head>\n"
         "<body><h1>This page stopped</h1>\n<p>" +
         markup(recovery.what_happened()) + "</p>\n<p>Page: <code>" + page +
         "</code></p>\n<p><button id=\"reload\" autofocus data-page=\"" + page +
         "\">Reload</button></p>\n<script>const b = document.getElementById(\"reload\");\n"
         "b.addEventListener(\"click\", () => location.assign(b.dataset.page));\nb.focus();</script>\n"
         "</body></html>\n";
}

ProcessEnd end_of(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return ProcessEnd::OutOfMemory;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return ProcessEnd::Ended;
    case WEBKIT_WEB_PROCESS_CRASHED: break;
  }
  return ProcessEnd::Crashed;
}

class PageKeeper : public std::enable_shared_from_this<PageKeeper> {
 public:
  PageKeeper(WebKitWebView* view, std::string page, IsOurs ours, OpenOutside open)
      : view_(view), recovery_(std::move(page)), ours_(std::move(ours)), open_(std::move(open)) {}

  void connect() {
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&PageKeeper::on_decide), this);
    g_signal_connect(view_, "create", G_CALLBACK(&PageKeeper::on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&PageKeeper::on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&PageKeeper::on_load_failed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&PageKeeper::on_process_ended), this);
    g_signal_connect(view_, "destroy", G_CALLBACK(&PageKeeper::on_destroy), this);
  }

 private:
  static gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer self) {
    return static_cast<PageKeeper*>(self)->decide(decision, type) ? FALSE : TRUE;
  }
  // window.open() comes here without a new-window decision first.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    static_cast<PageKeeper*>(self)->new_window(action);
    return nullptr;
  }
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    static_cast<PageKeeper*>(self)->load_changed(event);
  }
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
    return static_cast<PageKeeper*>(self)->load_failed(text_of(uri), error) ? TRUE : FALSE;
  }
  static void on_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* k = static_cast<PageKeeper*>(self);
    k->carry_out(k->recovery_.process_ended(end_of(reason)));
  }
  static void on_destroy(GtkWidget* widget, gpointer self) {
    static_cast<PageKeeper*>(self)->gone_ = true;
    g_signal_handlers_disconnect_by_data(widget, self);
  }

  // True: let the engine decide as it would (use). False: decided here.
  bool decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        // Any frame's: it can only be decided at the main-frame response.
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const std::string address = text_of(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
        if (webkit_navigation_action_is_user_gesture(action)) note_gesture(address);
        return true;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        new_window(
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
        webkit_policy_decision_ignore(decision);
        return false;
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return true;
        const std::string address =
            text_of(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)));
        const std::string answered =
            text_of(webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response)));
        const bool ours = ours_(address) && (answered.empty() || answered == address || ours_(answered));
        const Verdict verdict = decide_main_frame(address, ours, !ours && take_gesture(address));
        if (verdict == Verdict::Show) return true;
        refused_ = address;
        if (verdict == Verdict::OpenInBrowser) open_(address);
        webkit_policy_decision_ignore(decision);
        return false;
      }
    }
    return true;
  }

  // Never a window; the browser, when asked for.
  void new_window(WebKitNavigationAction* action) {
    const std::string address = text_of(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    if (decide_new_window(address, webkit_navigation_action_is_user_gesture(action)) == Verdict::OpenInBrowser)
      open_(address);
  }

  void load_changed(WebKitLoadEvent event) {
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        failed_ = false;
        failure_loading_ = std::exchange(failure_asked_, false);
        break;
      case WEBKIT_LOAD_COMMITTED: {
        const std::string address = text_of(webkit_web_view_get_uri(view_));
        if (!failure_loading_ && ours_(address)) recovery_.committed(address);
        break;
      }
      case WEBKIT_LOAD_FINISHED:
        // A failed load finishes too; its failure has been dealt with.
        if (failed_) break;
        if (failure_loading_)
          recovery_.failure_shown();
        else
          recovery_.loaded();
        break;
      case WEBKIT_LOAD_REDIRECTED: break;
    }
  }

  // True: handled here, the engine shows no error page of its own.
  bool load_failed(const std::string& address, GError* error) {
    // Replaced by a newer load, ours included: not a failure of anything.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return false;
    failed_ = true;
    std::string message = error ? error->message : "unknown error";
    if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) &&
        address == refused_)
      message = "its address is not one of this application's pages";
    const RecoveryStep step = recovery_.load_failed(message);
    if (step != RecoveryStep::Nothing) {
      carry_out(step);
      return true;
    }
    if (failure_loading_ || ours_(address)) return false;
    // Never reached the response: the engine would show its error page under
    // this address. A link the user followed still goes to the browser,
    // which may well reach what the engine could not.
    if (decide_main_frame(address, false, take_gesture(address)) == Verdict::OpenInBrowser) open_(address);
    return true;
  }

  // Later, from the loop: the engine is still inside the signal that led here,
  // and a load started now would be mixed up with the one it is ending.
  void carry_out(RecoveryStep step) {
    if (step == RecoveryStep::Nothing) return;
    post_to_main([weak = weak_from_this(), step] {
      auto self = weak.lock();
      if (!self || self->gone_) return;
      self->failure_asked_ = step == RecoveryStep::ShowFailure;
      if (step == RecoveryStep::Reload)
        webkit_web_view_load_uri(self->view_, self->recovery_.page().c_str());
      else
        webkit_web_view_load_html(self->view_, failure_page(self->recovery_).c_str(), kFailureBase);
    });
  }

  void note_gesture(const std::string& address) {
    if (!is_web_address(address)) return;
    if (gestures_.size() == kGesturesKept) gestures_.pop_front();
    gestures_.push_back(address);
  }

  bool take_gesture(const std::string& address) {
    auto it = std::find(gestures_.rbegin(), gestures_.rend(), address);
    if (it == gestures_.rend()) return false;
    gestures_.erase(std::next(it).base());
    return true;
  }

  WebKitWebView* view_;  // owns this keeper
  PageRecovery recovery_;
  IsOurs ours_;
  OpenOutside open_;
  std::deque<std::string> gestures_;  // addresses navigated to with a user gesture, newest last
  std::string refused_;               // the last main-frame response stopped here
  bool failed_ = false;               // the main frame's current load failed
  bool failure_asked_ = false;        // the next load to start is the failure page
  bool failure_loading_ = false;      // the main frame's current load is the failure page
  bool gone_ = false;                 // the view is being destroyed
};

}  // namespace

void keep_page(WebKitWebView* view, std::string page, IsOurs ours, OpenOutside open) {
  auto keeper = std::make_shared<PageKeeper>(view, std::move(page), std::move(ours), std::move(open));
  keeper->connect();
  // Handlers go when the view is disposed, its data only when it is
  // finalized: no signal can reach a freed keeper.
  auto owner = std::make_unique<std::shared_ptr<PageKeeper>>(std::move(keeper));
  g_object_set_data_full(G_OBJECT(view), "tw-page-keeper", owner.release(),
                         +[](gpointer p) { delete static_cast<std::shared_ptr<PageKeeper>*>(p); });
}

}  // namespace tw::shell
