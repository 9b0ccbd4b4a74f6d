// quillvane-webview: the editor's web view as a program of its own. A host may have GTK 2
// (or anything else) loaded; GTK 3 and WebKitGTK live only here. The editor starts this
// program, embeds its GtkPlug window through XEmbed and drives it over the socket given
// on the command line (see WebViewProtocol.h):
//
//   quillvane-webview --socket-fd N --parent-pid P [--user-agent TEXT]
//
// Every navigation asks the editor first; new windows are never opened here. The program
// ends when the editor says so, when the socket closes, and when its parent dies.

#include "plugin/webview/WebViewProtocol.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using tonewell::webview::Message;
using tonewell::webview::MessageType;

struct Arguments {
    int socketFd = -1;
    long parentPid = -1;
    std::string userAgent;
};

bool ParseNumber(const char* text, long& out) {
    if (text == nullptr || *text == '\0') return false;
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 0) return false;
    out = value;
    return true;
}

bool ParseArguments(int argc, char** argv, Arguments& args) {
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) return false;
        const std::string flag = argv[i];
        long number = 0;
        if (flag == "--socket-fd" && ParseNumber(argv[i + 1], number) && number <= 1024)
            args.socketFd = static_cast<int>(number);
        else if (flag == "--parent-pid" && ParseNumber(argv[i + 1], number) && number > 0)
            args.parentPid = number;
        else if (flag == "--user-agent" && std::strlen(argv[i + 1]) < 1024)
            args.userAgent = argv[i + 1];
        else
            return false;
    }
    return args.socketFd >= 0 && args.parentPid > 0;
}

[[noreturn]] void End(int code) {
    // No teardown of WebKit or GTK: the X server and WebKit's own processes clean up after
    // a closed connection, and nothing here holds data worth flushing.
    ::_exit(code);
}

class WebView {
public:
    WebView(int socketFd, const std::string& userAgent) : fd(socketFd) {
        WebKitSettings* settings = webkit_settings_new();
        // No GPU path: it is the part most likely to fail under a virtual or remote display.
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        if (!userAgent.empty()) webkit_settings_set_user_agent(settings, userAgent.c_str());
        view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_settings(settings));
        g_object_unref(settings);

        plug = gtk_plug_new(0);
        gtk_container_add(GTK_CONTAINER(plug), GTK_WIDGET(view));
        g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), this);
        g_signal_connect(view, "load-failed", G_CALLBACK(OnLoadFailed), this);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), this);
        g_signal_connect(plug, "destroy", G_CALLBACK(OnPlugDestroyed), this);
        gtk_widget_show_all(plug);
        gtk_widget_grab_focus(GTK_WIDGET(view));
    }

    void SayHello() {
        Message hello;
        hello.type = MessageType::Hello;
        hello.version = tonewell::webview::kProtocolVersion;
        hello.id = static_cast<std::uint64_t>(gtk_plug_get_id(GTK_PLUG(plug)));
        Send(hello);
        g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), OnSocket, this);
    }

private:
    void Send(const Message& message) {
        const auto bytes = tonewell::webview::Encode(message);
        if (!bytes) return;
        for (;;) {
            if (::send(fd, bytes->data(), bytes->size(), MSG_NOSIGNAL) >= 0) return;
            if (errno == EINTR) continue;
            End(0); // the editor is gone
        }
    }

    void Handle(const Message& m) {
        switch (m.type) {
        case MessageType::Load:
            if (!m.text.empty()) webkit_web_view_load_uri(view, m.text.c_str());
            break;
        case MessageType::Decision: {
            const auto it = decisions.find(m.id);
            if (it == decisions.end()) break;
            if (m.allow)
                webkit_policy_decision_use(it->second);
            else
                webkit_policy_decision_ignore(it->second);
            g_object_unref(it->second);
            decisions.erase(it);
            break;
        }
        case MessageType::Resize:
            if (m.width > 0 && m.height > 0 && m.width <= 32768 && m.height <= 32768)
                gtk_window_resize(GTK_WINDOW(plug), static_cast<int>(m.width), static_cast<int>(m.height));
            break;
        case MessageType::Focus: gtk_widget_grab_focus(GTK_WIDGET(view)); break;
        case MessageType::Quit: End(0);
        default: break; // types this side sends; a confused editor changes nothing
        }
    }

    void ReadSocket() {
        static std::vector<std::uint8_t> buffer(tonewell::webview::kMaxPacketBytes);
        for (int i = 0; i < 64; ++i) {
            const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
            if (got < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                End(0);
            }
            if (got == 0) End(0);
            if (static_cast<std::size_t>(got) > buffer.size()) continue; // oversized: dropped
            const auto m = tonewell::webview::Decode({buffer.data(), static_cast<std::size_t>(got)});
            if (m) Handle(*m);
        }
    }

    gboolean DecidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
        switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* frame = webkit_navigation_action_get_frame_name(action);
            // A navigation aimed at a named frame stays with that frame, as in the editor's
            // other web views; everything else asks the editor.
            if (frame != nullptr && *frame != '\0') return FALSE;
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri == nullptr || decisions.size() >= tonewell::webview::kMaxPendingDecisions) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            Message ask = tonewell::webview::TextMessage(MessageType::Navigation, uri);
            ask.id = nextDecision++;
            if (!tonewell::webview::Encode(ask)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            decisions.emplace(ask.id, WEBKIT_POLICY_DECISION(g_object_ref(decision)));
            Send(ask);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri != nullptr) Send(tonewell::webview::TextMessage(MessageType::NewWindow, uri));
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            // What cannot be shown would otherwise turn into a download.
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (webkit_response_policy_decision_is_mime_type_supported(response))
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        default: return FALSE;
        }
    }

    void LoadChanged(WebKitLoadEvent event) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        const char* uri = webkit_web_view_get_uri(view);
        Send(tonewell::webview::TextMessage(MessageType::PageFinished, uri != nullptr ? uri : ""));
    }

    gboolean LoadFailed(GError* error) {
        // A refused or replaced navigation is not a network error.
        if (error != nullptr && (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                                 g_error_matches(error, WEBKIT_POLICY_ERROR,
                                                 WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)))
            return TRUE;
        std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
        if (!tonewell::webview::IsCleanText(text) || text.size() > 4096) text = "load failed";
        Send(tonewell::webview::TextMessage(MessageType::NetworkError, text));
        // The editor decides what to show instead; WebKit's own error page stays away.
        return TRUE;
    }

    static gboolean OnSocket(gint, GIOCondition, gpointer self) {
        static_cast<WebView*>(self)->ReadSocket();
        return G_SOURCE_CONTINUE;
    }
    static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
        return static_cast<WebView*>(self)->DecidePolicy(decision, type);
    }
    static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        static_cast<WebView*>(self)->LoadChanged(event);
    }
    static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer self) {
        return static_cast<WebView*>(self)->LoadFailed(error);
    }
    static void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
        auto* me = static_cast<WebView*>(self);
        me->Send(tonewell::webview::TextMessage(
            MessageType::NetworkError, reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                           ? "the page's web process exceeded its memory limit"
                                           : "the page's web process ended unexpectedly"));
    }
    static void OnPlugDestroyed(GtkWidget*, gpointer) { End(0); }

    int fd;
    GtkWidget* plug = nullptr;
    WebKitWebView* view = nullptr;
    std::unordered_map<std::uint64_t, WebKitPolicyDecision*> decisions;
    std::uint64_t nextDecision = 1;
};

} // namespace

int main(int argc, char** argv) {
    // First of all: end with the editor's process, even if it dies before the next line.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    Arguments args;
    if (!ParseArguments(argc, argv, args)) {
        std::fprintf(stderr, "quillvane-webview: usage: quillvane-webview --socket-fd N --parent-pid P "
                             "[--user-agent TEXT]\n");
        return 2;
    }
    // The parent may have died between starting this program and the line above.
    if (static_cast<long>(::getppid()) != args.parentPid) return 0;
    ::signal(SIGPIPE, SIG_IGN);

    struct stat info {};
    if (::fstat(args.socketFd, &info) != 0 || !S_ISSOCK(info.st_mode)) {
        std::fprintf(stderr, "quillvane-webview: descriptor %d is not a socket\n", args.socketFd);
        return 2;
    }

    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "quillvane-webview: cannot open the X display\n");
        return 3;
    }
    WebView webView(args.socketFd, args.userAgent);
    webView.SayHello();
    gtk_main();
    End(0);
}
