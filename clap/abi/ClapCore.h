/*
 * Defines the binary contract between a host and a plug-in that are compiled separately. The host
 * asks the entry for a factory by id, reads descriptors from it and has it create a plug-in bound
 * to a host object; after that, the two sides call each other through the function pointers in
 * those two structs. One process call carries a block's transport, audio buffers and event lists.
 * Field order, types and sizes are the contract itself, so inserting or reordering a field shifts
 * the later offsets and breaks existing binaries without a compile error.
 */
#pragma once

// Our C declaration of the CLAP plug-in ABI core (version 1.x): entry, plug-in factory,
// descriptor, plug-in and host objects, processing block, audio buffers and events.
// Plain C layout so that any CLAP host or plug-in binary agrees with it.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define CLAP_EXPORT __declspec(dllexport)
#else
// Keeps the symbol visible to the host's loader even when the build hides symbols by default.
#define CLAP_EXPORT __attribute__((visibility("default")))
#endif

#define CLAP_VERSION_MAJOR 1
#define CLAP_VERSION_MINOR 2
#define CLAP_VERSION_REVISION 0

// These sizes fix char arrays embedded in shared structs, so changing one changes their layout.
// The terminating null counts: a name holds at most 255 bytes of text.
#define CLAP_NAME_SIZE 256
#define CLAP_PATH_SIZE 1024

typedef uint32_t clap_id;
// Reserved to mean "no id", so a real port, parameter or timer must not use it.
#define CLAP_INVALID_ID UINT32_MAX

typedef struct clap_version {
    uint32_t major;
    uint32_t minor;
    uint32_t revision;
} clap_version_t;

// Tests the major number alone: 1.0.0 and 1.2.0 pass, 0.9.0 does not. Being static inline, it can
// be included in many source files without clashing at link time.
static inline bool clap_version_is_compatible(clap_version_t v) { return v.major >= 1; }

// ---- host -------------------------------------------------------------------------------

typedef struct clap_host {
    clap_version_t clap_version;
    void* host_data;
    const char* name;
    const char* vendor;
    const char* url;
    const char* version;
    // Returns the host's function table for the id, or null if it has none. The caller casts the
    // result to the struct that belongs to that id.
    const void* (*get_extension)(const struct clap_host* host, const char* extension_id);
    void (*request_restart)(const struct clap_host* host);
    void (*request_process)(const struct clap_host* host);
    // Asks for a later on_main_thread call. It may be called from any thread, which lets the audio
    // thread hand over work it must not do itself.
    void (*request_callback)(const struct clap_host* host);
} clap_host_t;

// ---- events -----------------------------------------------------------------------------

#define CLAP_CORE_EVENT_SPACE_ID 0

// Placed first in the event structs, so a header pointer can be cast to the full event once
// space_id and type have been checked. Type numbers mean something only within their space.
typedef struct clap_event_header {
    uint32_t size;  // size of the whole event, header included, in bytes
    uint32_t time;  // sample offset within the block
    uint16_t space_id;
    uint16_t type;
    uint32_t flags;
} clap_event_header_t;

enum {
    CLAP_EVENT_IS_LIVE = 1 << 0,
    CLAP_EVENT_DONT_RECORD = 1 << 1,
};

enum {
    CLAP_EVENT_NOTE_ON = 0,
    CLAP_EVENT_NOTE_OFF = 1,
    CLAP_EVENT_NOTE_CHOKE = 2,
    CLAP_EVENT_NOTE_END = 3,
    CLAP_EVENT_NOTE_EXPRESSION = 4,
    CLAP_EVENT_PARAM_VALUE = 5,
    CLAP_EVENT_PARAM_MOD = 6,
    CLAP_EVENT_PARAM_GESTURE_BEGIN = 7,
    CLAP_EVENT_PARAM_GESTURE_END = 8,
    CLAP_EVENT_TRANSPORT = 9,
    CLAP_EVENT_MIDI = 10,
    CLAP_EVENT_MIDI_SYSEX = 11,
    CLAP_EVENT_MIDI2 = 12,
};

// Wildcards widen the match: a note-off with note_id -1, channel -1 and key 60 addresses key 60 on
// all channels of its port.
typedef struct clap_event_note {
    clap_event_header_t header;
    int32_t note_id;  // -1 when unspecified
    int16_t port_index;
    int16_t channel;  // 0..15, -1 = wildcard
    int16_t key;      // 0..127, -1 = wildcard
    double velocity;  // 0..1
} clap_event_note_t;

typedef struct clap_event_param_value {
    clap_event_header_t header;
    clap_id param_id;
    // The pointer the plug-in published in clap_param_info, handed back to spare a lookup. It can
    // be null, and then param_id has to be used.
    void* cookie;
    int32_t note_id;
    int16_t port_index;
    int16_t channel;
    int16_t key;
    double value;
} clap_event_param_value_t;

typedef struct clap_event_param_gesture {
    clap_event_header_t header;
    clap_id param_id;
} clap_event_param_gesture_t;

typedef int64_t clap_beattime;
typedef int64_t clap_sectime;
// Positions are fixed-point integers, which avoids rounding drift: 1.5 beats is stored as 1.5 *
// 2^31 = 3221225472. Divide by the factor as a double, since integer division would drop the
// fraction.
#define CLAP_BEATTIME_FACTOR (1LL << 31)
#define CLAP_SECTIME_FACTOR (1LL << 31)

// The HAS bits tell which transport fields hold valid data; test them before reading tempo,
// positions or time signature.
enum {
    CLAP_TRANSPORT_HAS_TEMPO = 1 << 0,
    CLAP_TRANSPORT_HAS_BEATS_TIMELINE = 1 << 1,
    CLAP_TRANSPORT_HAS_SECONDS_TIMELINE = 1 << 2,
    CLAP_TRANSPORT_HAS_TIME_SIGNATURE = 1 << 3,
    CLAP_TRANSPORT_IS_PLAYING = 1 << 4,
    CLAP_TRANSPORT_IS_RECORDING = 1 << 5,
    CLAP_TRANSPORT_IS_LOOP_ACTIVE = 1 << 6,
    CLAP_TRANSPORT_IS_WITHIN_PRE_ROLL = 1 << 7,
};

typedef struct clap_event_transport {
    clap_event_header_t header;
    uint32_t flags;
    clap_beattime song_pos_beats;
    clap_sectime song_pos_seconds;
    double tempo;      // beats per minute
    double tempo_inc;  // per sample
    clap_beattime loop_start_beats;
    clap_beattime loop_end_beats;
    clap_sectime loop_start_seconds;
    clap_sectime loop_end_seconds;
    clap_beattime bar_start;
    int32_t bar_number;
    uint16_t tsig_num;
    uint16_t tsig_denom;
} clap_event_transport_t;

typedef struct clap_event_midi {
    clap_event_header_t header;
    uint16_t port_index;
    uint8_t data[3];
} clap_event_midi_t;

// The size below counts the bytes in buffer, while header.size covers just this struct. Copying
// the struct copies the pointer and not the data.
typedef struct clap_event_midi_sysex {
    clap_event_header_t header;
    uint16_t port_index;
    const uint8_t* buffer;  // owned by the sender, valid during the process call
    uint32_t size;
} clap_event_midi_sysex_t;

typedef struct clap_input_events {
    void* ctx;
    uint32_t (*size)(const struct clap_input_events* list);
    const clap_event_header_t* (*get)(const struct clap_input_events* list, uint32_t index);
} clap_input_events_t;

typedef struct clap_output_events {
    void* ctx;
    // Returns false if the event was not taken. Events have to be pushed in order of their time.
    bool (*try_push)(const struct clap_output_events* list, const clap_event_header_t* event);
} clap_output_events_t;

// ---- processing -------------------------------------------------------------------------

typedef struct clap_audio_buffer {
    // Indexed as data32[channel][frame]. A block uses either data32 or data64, according to the
    // sample size chosen for the port.
    float** data32;
    double** data64;
    uint32_t channel_count;
    uint32_t latency;
    // Bit n set hints that channel n holds one value throughout the block; 0b10 marks channel 1.
    // The buffer must still be filled in full.
    uint64_t constant_mask;
} clap_audio_buffer_t;

typedef int32_t clap_process_status;
enum {
    CLAP_PROCESS_ERROR = 0,
    CLAP_PROCESS_CONTINUE = 1,
    CLAP_PROCESS_CONTINUE_IF_NOT_QUIET = 2,
    CLAP_PROCESS_TAIL = 3,
    CLAP_PROCESS_SLEEP = 4,
};

typedef struct clap_process {
    int64_t steady_time;
    uint32_t frames_count;
    // Null when the host has no transport to report.
    const clap_event_transport_t* transport;
    const clap_audio_buffer_t* audio_inputs;
    clap_audio_buffer_t* audio_outputs;
    uint32_t audio_inputs_count;
    uint32_t audio_outputs_count;
    const clap_input_events_t* in_events;
    const clap_output_events_t* out_events;
} clap_process_t;

// ---- plug-in ----------------------------------------------------------------------------

typedef struct clap_plugin_descriptor {
    clap_version_t clap_version;
    const char* id;
    const char* name;
    const char* vendor;
    const char* url;
    const char* manual_url;
    const char* support_url;
    const char* version;
    const char* description;
    const char* const* features;  // null-terminated
} clap_plugin_descriptor_t;

typedef struct clap_plugin {
    const clap_plugin_descriptor_t* desc;
    void* plugin_data;
    bool (*init)(const struct clap_plugin* plugin);
    void (*destroy)(const struct clap_plugin* plugin);
    // Until deactivate, the frames_count of a block stays within these two limits, so buffers can
    // be allocated here for max_frames_count.
    bool (*activate)(const struct clap_plugin* plugin, double sample_rate, uint32_t min_frames_count,
                     uint32_t max_frames_count);
    void (*deactivate)(const struct clap_plugin* plugin);
    // The calls nest: activate, start_processing, process any number of times, stop_processing,
    // deactivate.
    bool (*start_processing)(const struct clap_plugin* plugin);
    void (*stop_processing)(const struct clap_plugin* plugin);
    void (*reset)(const struct clap_plugin* plugin);
    clap_process_status (*process)(const struct clap_plugin* plugin, const clap_process_t* process);
    const void* (*get_extension)(const struct clap_plugin* plugin, const char* id);
    void (*on_main_thread)(const struct clap_plugin* plugin);
} clap_plugin_t;

#define CLAP_PLUGIN_FACTORY_ID "clap.plugin-factory"

typedef struct clap_plugin_factory {
    uint32_t (*get_plugin_count)(const struct clap_plugin_factory* factory);
    const clap_plugin_descriptor_t* (*get_plugin_descriptor)(const struct clap_plugin_factory* factory,
                                                             uint32_t index);
    // Returns null for an unknown plugin_id. The host must call init on the result before using it
    // further, and releases it through its own destroy.
    const clap_plugin_t* (*create_plugin)(const struct clap_plugin_factory* factory, const clap_host_t* host,
                                          const char* plugin_id);
} clap_plugin_factory_t;

typedef struct clap_plugin_entry {
    clap_version_t clap_version;
    bool (*init)(const char* plugin_path);
    void (*deinit)(void);
    const void* (*get_factory)(const char* factory_id);
} clap_plugin_entry_t;

#ifdef __cplusplus
}
#endif
