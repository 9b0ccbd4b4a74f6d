// A plug-in host for the process tests of the editor (plugin_host_process_test.py): loads
// the VST3 bundle through JUCE's own hosting (a JUCE-based host, as many are) or the CLAP
// library through a small host of its own (timer and descriptor support on a poll loop, the
// editor embedded into a plain X11 window), optionally with GTK 2 loaded and initialised
// first, as a GTK 2 host such as Ardour has it, and opens and closes the editor.
//
//   quillvane-editor-host --format vst3|clap --plugin PATH [--gtk2] [--strict-x-errors]
//                         --action open|probe|cycles [--count N] [--seconds S]
//
// open: opens the editor and keeps it open for S seconds (0: until killed).
// probe: N times creates the editor and releases it at once, as JUCE-based hosts probe.
// cycles: N times opens the editor, waits for its web view to be embedded, closes it.
// --strict-x-errors: any X error ends the host with code 70, as GTK 2's default handler does.
//
// Prints, one per line: "HOST READY", "EDITOR OPEN <n> <x> <y> <w> <h>", "WEBVIEW <pid>",
// "EDITOR CLOSED <n>", "GTK3 MAPPED yes|no", "CHILDREN <pids>", "FRAMEWORK PROBES <pids>" and
// "DONE"; exits 0 when all went through, 3 when the plug-in has no editor for this host, 70 on
// a strict X error.

#include "clap/abi/ClapCore.h"
#include "clap/abi/ClapExtensions.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <dirent.h>
#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string format, plugin, action = "open";
    bool gtk2 = false;
    bool strictXErrors = false;
    int count = 1;
    double seconds = 0;
};

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Children of this process (zombies included: they still have an entry).
std::vector<std::pair<int, std::string>> Children() {
    std::vector<std::pair<int, std::string>> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (dirent* entry = ::readdir(proc)) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        std::sscanf(text.c_str() + close + 2, "%c %d", &state, &ppid);
        if (ppid == ::getpid()) out.emplace_back(pid, text.substr(open + 1, close - open - 1) + ":" + state);
    }
    ::closedir(proc);
    return out;
}

void SayWebViews() {
    for (const auto& [pid, name] : Children())
        if (name.rfind("quillvane-webv", 0) == 0) Say("WEBVIEW " + std::to_string(pid));
}

// JUCE asks "gsettings" and "dconf" for the display scale and the theme when no settings
// daemon answers (as under Xvfb) and abandons a probe that takes over 200 ms without reaping it;
// on a loaded machine that leaves a zombie which is the framework's, not the editor's.
bool FrameworkProbe(const std::string& name) {
    return name.rfind("gsettings:", 0) == 0 || name.rfind("dconf:", 0) == 0;
}

void SayChildren() {
    std::string line = "CHILDREN", probes = "FRAMEWORK PROBES";
    for (const auto& [pid, name] : Children())
        (FrameworkProbe(name) ? probes : line) += " " + std::to_string(pid) + "(" + name + ")";
    Say(line);
    Say(probes);
}

void SayGtk3() {
    std::ifstream maps("/proc/self/maps");
    bool found = false;
    for (std::string line; std::getline(maps, line);)
        if (line.find("libgtk-3") != std::string::npos || line.find("libwebkit2gtk") != std::string::npos) found = true;
    Say(std::string("GTK3 MAPPED ") + (found ? "yes" : "no"));
}

int StrictXError(Display* display, XErrorEvent* event) {
    char text[256] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    std::fprintf(stderr, "X ERROR: %s (request %d)\n", text, event->request_code);
    std::fflush(stderr);
    ::_exit(70);
}

void StartGtk2() {
    void* gtk = ::dlopen("libgtk-x11-2.0.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (gtk == nullptr) {
        std::fprintf(stderr, "no GTK 2: %s\n", ::dlerror());
        std::exit(1);
    }
    using Init = int (*)(int*, char***);
    auto init = reinterpret_cast<Init>(::dlsym(gtk, "gtk_init_check"));
    if (init == nullptr || init(nullptr, nullptr) == 0) {
        std::fprintf(stderr, "GTK 2 did not start\n");
        std::exit(1);
    }
}

// ---- VST3 through JUCE's hosting -------------------------------------------------------------

void PumpJuce(double seconds, const std::function<bool()>& done = {}) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (seconds <= 0 || Clock::now() < end) {
        if (done && done()) return;
        if (!juce::dispatchNextMessageOnSystemQueue(true)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool HasWebViewChild() {
    for (const auto& [pid, name] : Children())
        if (name.rfind("quillvane-webv", 0) == 0 && name.back() != 'Z') return true;
    return false;
}

juce::JUCEApplicationBase* NoApplication() { return nullptr; }

int RunVst3(const Options& options) {
    // A JUCE-based host is a JUCE application, with JUCE's own X error handlers.
    juce::JUCEApplicationBase::createInstance = &NoApplication;
    juce::ScopedJuceInitialiser_GUI gui;
    // The module stays mapped when JUCE releases it, as in most hosts, so that its
    // process-wide objects stay visible to a leak checker at exit.
    const juce::File bundle(options.plugin);
    const juce::File module = bundle.getChildFile("Contents/x86_64-linux")
                                  .getChildFile(bundle.getFileNameWithoutExtension() + ".so");
    ::dlopen(module.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, options.plugin);
    if (types.size() != 1) {
        std::fprintf(stderr, "no VST3 plug-in in %s\n", options.plugin.c_str());
        return 1;
    }
    juce::String error;
    auto instance = format.createInstanceFromDescription(*types[0], 48000.0, 512, error);
    if (instance == nullptr) {
        std::fprintf(stderr, "cannot create the plug-in: %s\n", error.toRawUTF8());
        return 1;
    }
    Say("HOST READY");
    if (options.action == "probe") {
        for (int i = 0; i < options.count; ++i) {
            std::unique_ptr<juce::AudioProcessorEditor> editor(instance->createEditor());
            if (editor == nullptr) return 3;
            editor.reset();
            Say("EDITOR CLOSED " + std::to_string(i));
        }
    } else {
        const int rounds = options.action == "cycles" ? options.count : 1;
        for (int i = 0; i < rounds; ++i) {
            auto window = std::make_unique<juce::Component>();
            juce::AudioProcessorEditor* editor = instance->createEditorIfNeeded();
            if (editor == nullptr) return 3;
            window->setBounds(0, 0, editor->getWidth(), editor->getHeight());
            window->addAndMakeVisible(editor);
            window->addToDesktop(0);
            window->setVisible(true);
            Say("EDITOR OPEN " + std::to_string(i) + " 0 0 " + std::to_string(editor->getWidth()) + " " +
                std::to_string(editor->getHeight()));
            if (options.action == "cycles") {
                PumpJuce(30, HasWebViewChild);
                PumpJuce(0.3);
                SayWebViews();
            } else {
                PumpJuce(1.0);
                SayWebViews();
                SayGtk3();
                PumpJuce(options.seconds);
            }
            window->removeChildComponent(editor);
            instance->editorBeingDeleted(editor);
            delete editor;
            window.reset();
            PumpJuce(0.1);
            Say("EDITOR CLOSED " + std::to_string(i));
        }
    }
    SayGtk3();
    SayChildren();
    instance.reset();
    PumpJuce(0.2);
    Say("DONE");
    return 0;
}

// ---- CLAP through a small host of its own ----------------------------------------------------

class ClapHost {
public:
    explicit ClapHost(Display* display) : display(display) {
        host.clap_version = {CLAP_VERSION_MAJOR, CLAP_VERSION_MINOR, CLAP_VERSION_REVISION};
        host.host_data = this;
        host.name = "Quillvane editor test host";
        host.vendor = "Quillvane";
        host.url = "";
        host.version = "1";
        host.get_extension = &GetExtension;
        host.request_restart = [](const clap_host_t*) {};
        host.request_process = [](const clap_host_t*) {};
        host.request_callback = [](const clap_host_t* h) { Self(h)->callbackRequested = true; };
        timers.register_timer = &RegisterTimer;
        timers.unregister_timer = &UnregisterTimer;
        fds.register_fd = &RegisterFd;
        fds.modify_fd = &ModifyFd;
        fds.unregister_fd = &UnregisterFd;
        gui.resize_hints_changed = [](const clap_host_t*) {};
        gui.request_resize = [](const clap_host_t*, uint32_t, uint32_t) { return true; };
        gui.request_show = [](const clap_host_t*) { return true; };
        gui.request_hide = [](const clap_host_t*) { return true; };
        gui.closed = [](const clap_host_t*, bool) {};
    }

    bool Load(const std::string& path) {
        library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return false;
        entry = static_cast<const clap_plugin_entry_t*>(::dlsym(library, "clap_entry"));
        if (entry == nullptr || !entry->init(path.c_str())) return false;
        const auto* factory = static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
        if (factory == nullptr || factory->get_plugin_count(factory) < 1) return false;
        const auto* descriptor = factory->get_plugin_descriptor(factory, 0);
        plugin = factory->create_plugin(factory, &host, descriptor->id);
        if (plugin == nullptr || !plugin->init(plugin)) return false;
        pluginGui = static_cast<const clap_plugin_gui_t*>(plugin->get_extension(plugin, CLAP_EXT_GUI));
        pluginTimers =
            static_cast<const clap_plugin_timer_support_t*>(plugin->get_extension(plugin, CLAP_EXT_TIMER_SUPPORT));
        pluginFds =
            static_cast<const clap_plugin_posix_fd_support_t*>(plugin->get_extension(plugin, CLAP_EXT_POSIX_FD_SUPPORT));
        return true;
    }

    bool HasGui() const { return pluginGui != nullptr && pluginGui->is_api_supported(plugin, CLAP_WINDOW_API_X11, false); }

    // Creates the editor; embedded unless probing.
    bool Open(Window parent, bool embed) {
        if (!pluginGui->create(plugin, CLAP_WINDOW_API_X11, false)) return false;
        if (!embed) return true;
        pluginGui->set_scale(plugin, 1.0);
        uint32_t w = 0, h = 0;
        pluginGui->get_size(plugin, &w, &h);
        width = static_cast<int>(w);
        height = static_cast<int>(h);
        if (width > 0 && height > 0) XResizeWindow(display, parent, w, h);
        clap_window_t window{};
        window.api = CLAP_WINDOW_API_X11;
        window.x11 = parent;
        if (!pluginGui->set_parent(plugin, &window)) return false;
        return pluginGui->show(plugin);
    }

    void Close(bool shown) {
        if (shown) pluginGui->hide(plugin);
        pluginGui->destroy(plugin);
    }

    // Services timers, descriptors, callbacks and the host's own X events.
    void Run(double seconds, const std::function<bool()>& done = {}) {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (seconds <= 0 || Clock::now() < end) {
            if (done && done()) return;
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
            }
            if (callbackRequested) {
                callbackRequested = false;
                plugin->on_main_thread(plugin);
            }
            const auto now = Clock::now();
            for (auto& [id, timer] : timerTable)
                if (now >= timer.due) {
                    timer.due = now + std::chrono::milliseconds(timer.periodMs);
                    if (pluginTimers != nullptr) pluginTimers->on_timer(plugin, id);
                }
            std::vector<pollfd> polled;
            polled.push_back({ConnectionNumber(display), POLLIN, 0});
            for (const auto& [fd, flags] : fdTable) {
                short events = 0;
                if (flags & CLAP_POSIX_FD_READ) events |= POLLIN;
                if (flags & CLAP_POSIX_FD_WRITE) events |= POLLOUT;
                polled.push_back({fd, events, 0});
            }
            ::poll(polled.data(), polled.size(), 5);
            for (std::size_t i = 1; i < polled.size(); ++i) {
                if (polled[i].revents == 0 || fdTable.count(polled[i].fd) == 0 || pluginFds == nullptr) continue;
                clap_posix_fd_flags_t flags = 0;
                if (polled[i].revents & POLLIN) flags |= CLAP_POSIX_FD_READ;
                if (polled[i].revents & POLLOUT) flags |= CLAP_POSIX_FD_WRITE;
                if (polled[i].revents & (POLLERR | POLLHUP)) flags |= CLAP_POSIX_FD_ERROR;
                pluginFds->on_fd(plugin, polled[i].fd, flags);
            }
        }
    }

    void Unload() {
        if (plugin != nullptr) plugin->destroy(plugin);
        plugin = nullptr;
        if (entry != nullptr) entry->deinit();
        entry = nullptr;
        // The library stays mapped: its threads may finish after deinit, as in real hosts.
    }

    int width = 0, height = 0;

private:
    struct Timer {
        uint32_t periodMs;
        Clock::time_point due;
    };

    static ClapHost* Self(const clap_host_t* h) { return static_cast<ClapHost*>(h->host_data); }
    static const void* GetExtension(const clap_host_t* h, const char* id) {
        if (std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0) return &Self(h)->timers;
        if (std::strcmp(id, CLAP_EXT_POSIX_FD_SUPPORT) == 0) return &Self(h)->fds;
        if (std::strcmp(id, CLAP_EXT_GUI) == 0) return &Self(h)->gui;
        return nullptr;
    }
    static bool RegisterTimer(const clap_host_t* h, uint32_t period, clap_id* id) {
        auto* self = Self(h);
        *id = self->nextTimer++;
        self->timerTable[*id] = {period == 0 ? 1 : period, Clock::now()};
        return true;
    }
    static bool UnregisterTimer(const clap_host_t* h, clap_id id) { return Self(h)->timerTable.erase(id) == 1; }
    static bool RegisterFd(const clap_host_t* h, int fd, clap_posix_fd_flags_t flags) {
        return Self(h)->fdTable.emplace(fd, flags).second;
    }
    static bool ModifyFd(const clap_host_t* h, int fd, clap_posix_fd_flags_t flags) {
        auto it = Self(h)->fdTable.find(fd);
        if (it == Self(h)->fdTable.end()) return false;
        it->second = flags;
        return true;
    }
    static bool UnregisterFd(const clap_host_t* h, int fd) { return Self(h)->fdTable.erase(fd) == 1; }

    Display* display;
    clap_host_t host{};
    clap_host_timer_support_t timers{};
    clap_host_posix_fd_support_t fds{};
    clap_host_gui_t gui{};
    void* library = nullptr;
    const clap_plugin_entry_t* entry = nullptr;
    const clap_plugin_t* plugin = nullptr;
    const clap_plugin_gui_t* pluginGui = nullptr;
    const clap_plugin_timer_support_t* pluginTimers = nullptr;
    const clap_plugin_posix_fd_support_t* pluginFds = nullptr;
    std::map<clap_id, Timer> timerTable;
    std::map<int, clap_posix_fd_flags_t> fdTable;
    clap_id nextTimer = 1;
    bool callbackRequested = false;
};

int RunClap(const Options& options) {
    std::unique_ptr<Display, int (*)(Display*)> connection(XOpenDisplay(nullptr), &XCloseDisplay);
    Display* display = connection.get();
    if (display == nullptr) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    if (options.strictXErrors) XSetErrorHandler(&StrictXError);
    // On a desktop the window manager has created these; JUCE only looks them up, and with
    // one missing it asks for a property named None, which a strict host does not forgive.
    // This host stands in for the desktop as well.
    for (const char* name : {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                             "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"})
        XInternAtom(display, name, False);
    const Window parent = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1600, 1100, 0, 0, 0);
    XStoreName(display, parent, "Quillvane editor test host");
    XMapWindow(display, parent);
    XSync(display, False);

    ClapHost host(display);
    if (!host.Load(options.plugin)) {
        std::fprintf(stderr, "cannot load the CLAP plug-in %s\n", options.plugin.c_str());
        return 1;
    }
    Say("HOST READY");
    if (!host.HasGui()) {
        Say("NO GUI");
        host.Unload();
        return 3;
    }
    const bool probe = options.action == "probe";
    const int rounds = options.action == "open" ? 1 : options.count;
    for (int i = 0; i < rounds; ++i) {
        if (!host.Open(parent, !probe)) {
            std::fprintf(stderr, "the editor did not open\n");
            return 1;
        }
        if (!probe) {
            Say("EDITOR OPEN " + std::to_string(i) + " 0 0 " + std::to_string(host.width) + " " +
                std::to_string(host.height));
            if (options.action == "cycles") {
                host.Run(30, HasWebViewChild);
                host.Run(0.3);
                SayWebViews();
            } else {
                host.Run(1.0);
                SayWebViews();
                SayGtk3();
                host.Run(options.seconds);
            }
        }
        host.Close(!probe);
        host.Run(0.1);
        Say("EDITOR CLOSED " + std::to_string(i));
    }
    SayGtk3();
    SayChildren();
    host.Unload();
    XDestroyWindow(display, parent);
    XSync(display, False);
    Say("DONE");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--format") options.format = next();
        else if (a == "--plugin") options.plugin = next();
        else if (a == "--action") options.action = next();
        else if (a == "--count") options.count = std::atoi(next().c_str());
        else if (a == "--seconds") options.seconds = std::atof(next().c_str());
        else if (a == "--gtk2") options.gtk2 = true;
        else if (a == "--strict-x-errors") options.strictXErrors = true;
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (options.gtk2) StartGtk2();
    if (options.format == "vst3") return RunVst3(options);
    if (options.format == "clap") return RunClap(options);
    std::fprintf(stderr, "--format vst3 or clap\n");
    return 2;
}
