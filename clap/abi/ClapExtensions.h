/*
 * Declares the optional function tables that a host and a plug-in obtain from each other through
 * get_extension. The plug-in fills in the clap_plugin_ tables for the host to call, and the
 * clap_host_ tables work the other way round. Many features use both halves: the plug-in reports a
 * change through the host's table, and the host then reads the new value through the plug-in's.
 * The id string alone tells the receiver which struct to cast to, so an id and its table must stay
 * matched.
 */
#pragma once

// Our C declaration of the CLAP extensions this product offers or uses: audio and note
// ports, parameters, state streams, latency, tail, editor, and the host's timer and
// file-descriptor services.

#include "clap/abi/ClapCore.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- audio ports ------------------------------------------------------------------------

#define CLAP_EXT_AUDIO_PORTS "clap.audio-ports"
// Port types are compared as text, not by pointer, because host and plug-in hold separate copies
// of the string.
#define CLAP_PORT_MONO "mono"
#define CLAP_PORT_STEREO "stereo"

// Bits to be combined. A main port has to be at index 0, with at most one per direction.
enum {
    CLAP_AUDIO_PORT_IS_MAIN = 1 << 0,
    CLAP_AUDIO_PORT_SUPPORTS_64BITS = 1 << 1,
    CLAP_AUDIO_PORT_PREFERS_64BITS = 1 << 2,
    CLAP_AUDIO_PORT_REQUIRES_COMMON_SAMPLE_SIZE = 1 << 3,
};

typedef struct clap_audio_port_info {
    // Identifies the port independently of its index, so it should stay the same when ports are
    // reordered.
    clap_id id;
    char name[CLAP_NAME_SIZE];
    uint32_t flags;
    uint32_t channel_count;
    const char* port_type;
    // Id of the port in the other direction that may share this port's buffer, or CLAP_INVALID_ID
    // if in-place processing is not supported.
    clap_id in_place_pair;
} clap_audio_port_info_t;

typedef struct clap_plugin_audio_ports {
    // Inputs and outputs are numbered separately, so index 0 exists once for each direction that
    // has ports.
    uint32_t (*count)(const clap_plugin_t* plugin, bool is_input);
    bool (*get)(const clap_plugin_t* plugin, uint32_t index, bool is_input, clap_audio_port_info_t* info);
} clap_plugin_audio_ports_t;

// ---- note ports -------------------------------------------------------------------------

#define CLAP_EXT_NOTE_PORTS "clap.note-ports"

// supported_dialects is a mask of these bits, while preferred_dialect names one of them. CLAP and
// MIDI together give 1 | 2 = 3.
enum {
    CLAP_NOTE_DIALECT_CLAP = 1 << 0,
    CLAP_NOTE_DIALECT_MIDI = 1 << 1,
    CLAP_NOTE_DIALECT_MIDI_MPE = 1 << 2,
    CLAP_NOTE_DIALECT_MIDI2 = 1 << 3,
};

typedef struct clap_note_port_info {
    clap_id id;
    uint32_t supported_dialects;
    uint32_t preferred_dialect;
    char name[CLAP_NAME_SIZE];
} clap_note_port_info_t;

typedef struct clap_plugin_note_ports {
    uint32_t (*count)(const clap_plugin_t* plugin, bool is_input);
    bool (*get)(const clap_plugin_t* plugin, uint32_t index, bool is_input, clap_note_port_info_t* info);
} clap_plugin_note_ports_t;

// ---- parameters -------------------------------------------------------------------------

#define CLAP_EXT_PARAMS "clap.params"

// The values jump from bit 10 to bit 15. They are shared with the host, so the gap must not be
// closed by renumbering.
enum {
    CLAP_PARAM_IS_STEPPED = 1 << 0,
    CLAP_PARAM_IS_PERIODIC = 1 << 1,
    CLAP_PARAM_IS_HIDDEN = 1 << 2,
    CLAP_PARAM_IS_READONLY = 1 << 3,
    CLAP_PARAM_IS_BYPASS = 1 << 4,
    CLAP_PARAM_IS_AUTOMATABLE = 1 << 5,
    CLAP_PARAM_IS_AUTOMATABLE_PER_NOTE_ID = 1 << 6,
    CLAP_PARAM_IS_AUTOMATABLE_PER_KEY = 1 << 7,
    CLAP_PARAM_IS_AUTOMATABLE_PER_CHANNEL = 1 << 8,
    CLAP_PARAM_IS_AUTOMATABLE_PER_PORT = 1 << 9,
    CLAP_PARAM_IS_MODULATABLE = 1 << 10,
    CLAP_PARAM_REQUIRES_PROCESS = 1 << 15,
    CLAP_PARAM_IS_ENUM = 1 << 16,
};
typedef uint32_t clap_param_info_flags;

typedef struct clap_param_info {
    // Saved automation refers to this id, so it must survive reordering of the parameters;
    // param_index is just a position in the current list.
    clap_id id;
    clap_param_info_flags flags;
    void* cookie;
    char name[CLAP_NAME_SIZE];
    // Slash-separated group path for display, such as "Filter/Envelope"; empty for a parameter
    // outside any group.
    char module[CLAP_PATH_SIZE];
    // Events and get_value use this plain range rather than 0..1. With a range of 20 to 220, the
    // midpoint travels as 120.
    double min_value;
    double max_value;
    double default_value;
} clap_param_info_t;

typedef struct clap_plugin_params {
    uint32_t (*count)(const clap_plugin_t* plugin);
    bool (*get_info)(const clap_plugin_t* plugin, uint32_t param_index, clap_param_info_t* param_info);
    bool (*get_value)(const clap_plugin_t* plugin, clap_id param_id, double* out_value);
    // The text goes into the caller's buffer, and the capacity includes the terminating null.
    bool (*value_to_text)(const clap_plugin_t* plugin, clap_id param_id, double value, char* out_buffer,
                          uint32_t out_buffer_capacity);
    bool (*text_to_value)(const clap_plugin_t* plugin, clap_id param_id, const char* param_value_text,
                          double* out_value);
    // Delivers parameter events when no process call is there to carry them. It never runs at the
    // same time as process, but uses the audio thread while the plug-in is active and the main
    // thread otherwise.
    void (*flush)(const clap_plugin_t* plugin, const clap_input_events_t* in, const clap_output_events_t* out);
} clap_plugin_params_t;

// Bits to be combined: new values along with new text give 1 | 2 = 3. RESCAN_ALL covers changes
// such as added or removed parameters and is allowed only while the plug-in is deactivated.
enum {
    CLAP_PARAM_RESCAN_VALUES = 1 << 0,
    CLAP_PARAM_RESCAN_TEXT = 1 << 1,
    CLAP_PARAM_RESCAN_INFO = 1 << 2,
    CLAP_PARAM_RESCAN_ALL = 1 << 3,
};
typedef uint32_t clap_param_rescan_flags;

typedef struct clap_host_params {
    void (*rescan)(const clap_host_t* host, clap_param_rescan_flags flags);
    void (*clear)(const clap_host_t* host, clap_id param_id, uint32_t flags);
    void (*request_flush)(const clap_host_t* host);
} clap_host_params_t;

// ---- state ------------------------------------------------------------------------------

#define CLAP_EXT_STATE "clap.state"

// Short reads mean the caller must loop: if 60 of 100 bytes arrive, it asks for the remaining 40
// at buffer + 60, and stops on 0 or a negative result.
typedef struct clap_istream {
    void* ctx;
    // Bytes read; 0 at end of stream, -1 on error. May return fewer bytes than asked for.
    int64_t (*read)(const struct clap_istream* stream, void* buffer, uint64_t size);
} clap_istream_t;

// A short write is not a failure; the caller offers the rest again from the first unwritten byte.
typedef struct clap_ostream {
    void* ctx;
    // Bytes written; -1 on error. May write fewer bytes than offered.
    int64_t (*write)(const struct clap_ostream* stream, const void* buffer, uint64_t size);
} clap_ostream_t;

typedef struct clap_plugin_state {
    bool (*save)(const clap_plugin_t* plugin, const clap_ostream_t* stream);
    bool (*load)(const clap_plugin_t* plugin, const clap_istream_t* stream);
} clap_plugin_state_t;

typedef struct clap_host_state {
    // Tells the host that the plug-in's state differs from what was last saved. Called on the main
    // thread.
    void (*mark_dirty)(const clap_host_t* host);
} clap_host_state_t;

// ---- latency and tail -------------------------------------------------------------------

#define CLAP_EXT_LATENCY "clap.latency"

typedef struct clap_plugin_latency {
    uint32_t (*get)(const clap_plugin_t* plugin);  // samples
} clap_plugin_latency_t;

typedef struct clap_host_latency {
    // Makes the host read the latency again so that it can realign this plug-in's output with
    // other tracks.
    void (*changed)(const clap_host_t* host);
} clap_host_latency_t;

#define CLAP_EXT_RENDER "clap.render"

enum { CLAP_RENDER_REALTIME = 0, CLAP_RENDER_OFFLINE = 1 };
typedef int32_t clap_plugin_render_mode;

typedef struct clap_plugin_render {
    // True means that the plug-in cannot run faster or slower than real time, for instance because
    // it depends on hardware, which rules out offline rendering.
    bool (*has_hard_realtime_requirement)(const clap_plugin_t* plugin);  // [main-thread]
    bool (*set)(const clap_plugin_t* plugin, clap_plugin_render_mode mode);  // [main-thread]
} clap_plugin_render_t;

#define CLAP_EXT_TAIL "clap.tail"

typedef struct clap_plugin_tail {
    uint32_t (*get)(const clap_plugin_t* plugin);  // samples; UINT32_MAX = infinite
} clap_plugin_tail_t;

typedef struct clap_host_tail {
    void (*changed)(const clap_host_t* host);
} clap_host_tail_t;

// ---- editor -----------------------------------------------------------------------------

#define CLAP_EXT_GUI "clap.gui"
// The window API also sets the unit of editor sizes: cocoa uses logical points, win32 and x11
// physical pixels.
#define CLAP_WINDOW_API_WIN32 "win32"
#define CLAP_WINDOW_API_COCOA "cocoa"
#define CLAP_WINDOW_API_X11 "x11"
#define CLAP_WINDOW_API_WAYLAND "wayland"

// Declared as plain types so that this header needs no platform headers. An X11 window id is an
// integer, not a pointer, hence the unsigned long.
typedef void* clap_hwnd;
typedef void* clap_nsview;
typedef unsigned long clap_xwnd;

typedef struct clap_window {
    const char* api;
    // The api string tells which member is valid: "x11" means that x11 is to be read. The members
    // share storage, so reading another one would misread the handle.
    union {
        clap_nsview cocoa;
        clap_xwnd x11;
        clap_hwnd win32;
        void* ptr;
    };
} clap_window_t;

typedef struct clap_gui_resize_hints {
    bool can_resize_horizontally;
    bool can_resize_vertically;
    // The two ratio numbers below matter only when this is true; 16 and 9 keep a width of 1600 at
    // a height of 900.
    bool preserve_aspect_ratio;
    uint32_t aspect_ratio_width;
    uint32_t aspect_ratio_height;
} clap_gui_resize_hints_t;

// An embedded editor goes through create, set_scale, size negotiation, set_parent and show, and
// ends with destroy. These calls come on the main thread.
typedef struct clap_plugin_gui {
    bool (*is_api_supported)(const clap_plugin_t* plugin, const char* api, bool is_floating);
    bool (*get_preferred_api)(const clap_plugin_t* plugin, const char** api, bool* is_floating);
    bool (*create)(const clap_plugin_t* plugin, const char* api, bool is_floating);
    void (*destroy)(const clap_plugin_t* plugin);
    bool (*set_scale)(const clap_plugin_t* plugin, double scale);
    bool (*get_size)(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height);
    bool (*can_resize)(const clap_plugin_t* plugin);
    bool (*get_resize_hints)(const clap_plugin_t* plugin, clap_gui_resize_hints_t* hints);
    // Rewrites the proposed size in place to the nearest one the editor can take, without resizing
    // anything; set_size then applies it.
    bool (*adjust_size)(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height);
    bool (*set_size)(const clap_plugin_t* plugin, uint32_t width, uint32_t height);
    // Embeds the editor in the host's window, whereas set_transient keeps a floating editor above
    // it.
    bool (*set_parent)(const clap_plugin_t* plugin, const clap_window_t* window);
    bool (*set_transient)(const clap_plugin_t* plugin, const clap_window_t* window);
    void (*suggest_title)(const clap_plugin_t* plugin, const char* title);
    bool (*show)(const clap_plugin_t* plugin);
    bool (*hide)(const clap_plugin_t* plugin);
} clap_plugin_gui_t;

typedef struct clap_host_gui {
    void (*resize_hints_changed)(const clap_host_t* host);
    // False means that the host refused and the editor has to keep its present size.
    bool (*request_resize)(const clap_host_t* host, uint32_t width, uint32_t height);
    bool (*request_show)(const clap_host_t* host);
    bool (*request_hide)(const clap_host_t* host);
    // With was_destroyed true, the host still calls the plug-in's gui destroy to acknowledge it.
    void (*closed)(const clap_host_t* host, bool was_destroyed);
} clap_host_gui_t;

// ---- host services for the editor's event loop on Linux ----------------------------------

#define CLAP_EXT_TIMER_SUPPORT "clap.timer-support"

typedef struct clap_plugin_timer_support {
    void (*on_timer)(const clap_plugin_t* plugin, clap_id timer_id);
} clap_plugin_timer_support_t;

typedef struct clap_host_timer_support {
    // The host writes the new id to timer_id, passes it to on_timer and expects it back in
    // unregister_timer. It may lengthen a very short period.
    bool (*register_timer)(const clap_host_t* host, uint32_t period_ms, clap_id* timer_id);
    bool (*unregister_timer)(const clap_host_t* host, clap_id timer_id);
} clap_host_timer_support_t;

#define CLAP_EXT_POSIX_FD_SUPPORT "clap.posix-fd-support"

// Used both as the set of conditions to watch and, in on_fd, as those that are ready. Read and
// write together give 1 | 2 = 3.
enum {
    CLAP_POSIX_FD_READ = 1 << 0,
    CLAP_POSIX_FD_WRITE = 1 << 1,
    CLAP_POSIX_FD_ERROR = 1 << 2,
};
typedef uint32_t clap_posix_fd_flags_t;

typedef struct clap_plugin_posix_fd_support {
    void (*on_fd)(const clap_plugin_t* plugin, int fd, clap_posix_fd_flags_t flags);
} clap_plugin_posix_fd_support_t;

typedef struct clap_host_posix_fd_support {
    bool (*register_fd)(const clap_host_t* host, int fd, clap_posix_fd_flags_t flags);
    bool (*modify_fd)(const clap_host_t* host, int fd, clap_posix_fd_flags_t flags);
    bool (*unregister_fd)(const clap_host_t* host, int fd);
} clap_host_posix_fd_support_t;

#ifdef __cplusplus
}
#endif
