# JUCE in the build: one shared static library of JUCE modules that the plug-in adapter,
# the deliverables and their tests all link, so JUCE is compiled once per tree.
#
# TONEWELL_BUILD_JUCE defaults to ON when the JUCE CMake package is installed. Targets:
#   tonewell_juce_modules (alias tonewell::juce_modules)  JUCE modules, configured for this product
#   TONEWELL_JUCE_MODULES_DIR                             the JUCE module folder (plug-in client sources)

find_package(JUCE CONFIG QUIET)
option(TONEWELL_BUILD_JUCE "Build the JUCE-based adapter, deliverables and their tests" ${JUCE_FOUND})

if(TONEWELL_BUILD_JUCE)
  if(NOT JUCE_FOUND)
    find_package(JUCE CONFIG REQUIRED)
  endif()
  find_package(PkgConfig REQUIRED)
  # Debian strips JUCE's bundled zlib, libpng and libjpeg; the system ones are linked.
  pkg_check_modules(TONEWELL_JUCE_CODECS REQUIRED IMPORTED_TARGET zlib libpng libjpeg)
  # The web browser component compiles against GTK and WebKitGTK and loads them at run time.
  pkg_check_modules(TONEWELL_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.0 gtk+-x11-3.0)
  get_target_property(TONEWELL_JUCE_MODULES_DIR juce::juce_audio_plugin_client INTERFACE_JUCE_MODULE_PATH)
endif()

# tonewell_add_juce_modules(<target> MODULES juce_core ...)
# Static library compiling the given JUCE modules once. Everything that links it sees the
# module headers and the same JUCE configuration macros, which must match across the tree.
function(tonewell_add_juce_modules target)
  cmake_parse_arguments(ARG "" "" "MODULES" ${ARGN})
  add_library(${target} STATIC)
  set(_mods)
  foreach(m IN LISTS ARG_MODULES)
    list(APPEND _mods juce::${m})
  endforeach()
  target_link_libraries(${target}
    PRIVATE ${_mods}
    PUBLIC juce::juce_recommended_config_flags juce::juce_recommended_lto_flags PkgConfig::TONEWELL_JUCE_CODECS)
  target_include_directories(${target} PRIVATE ${TONEWELL_WEBKIT_INCLUDE_DIRS})
  # JACK beside ALSA for the standalone program. The switch is read only by the audio device
  # module's own source (its headers merely default it), so it is set on that one file and
  # the rest of the tree keeps its compile lines. JUCE loads libjack at run time (dlopen), so
  # nothing links it, and a machine without it just offers no JACK devices; jack.h is needed
  # to compile. The plug-ins never create device types, so they do not change.
  if("juce_audio_devices" IN_LIST ARG_MODULES)
    find_path(TONEWELL_JACK_INCLUDE_DIR jack/jack.h)
    if(NOT TONEWELL_JACK_INCLUDE_DIR)
      message(FATAL_ERROR "jack/jack.h not found: install libjack-jackd2-dev (scripts/setup.sh)")
    endif()
    get_target_property(_tw_devices_dir juce::juce_audio_devices INTERFACE_JUCE_MODULE_PATH)
    set_source_files_properties(${_tw_devices_dir}/juce_audio_devices/juce_audio_devices.cpp
      TARGET_DIRECTORY ${target}
      PROPERTIES COMPILE_DEFINITIONS "JUCE_JACK=1;JUCE_JACK_CLIENT_NAME=\"Quillvane Guitar\""
                 INCLUDE_DIRECTORIES ${TONEWELL_JACK_INCLUDE_DIR})
  endif()
  # Frame pointers, so that a sanitizer's stack of an allocation made inside JUCE (the
  # sanitizer trees link this tree's JUCE) names the JUCE and LV2 functions above it, which the
  # leak suppressions match.
  target_compile_options(${target} PRIVATE -fno-omit-frame-pointer)
  target_compile_definitions(${target} PUBLIC
    JUCE_WEB_BROWSER=1
    JUCE_USE_CURL=0
    # FLAC and Ogg codecs are not bundled by Debian and not needed by this product.
    JUCE_USE_FLAC=0
    JUCE_USE_OGGVORBIS=0
    JUCE_USE_MP3AUDIOFORMAT=1
    JUCE_INCLUDE_ZLIB_CODE=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_MODAL_LOOPS_PERMITTED=0
    JUCE_STRICT_REFCOUNTEDPOINTER=1
    JUCE_SILENCE_XCODE_15_LINKER_WARNING=1
    JUCE_VST3_CAN_REPLACE_VST2=0
    # VST3 hosting: the VST3 SDK's implementation is compiled once, here, and serves the
    # hosted plug-in effect, the VST3 test host and the VST3 deliverable's wrapper alike.
    JUCE_PLUGINHOST_VST3=1
    # LV2 hosting for the hosted plug-in effect; lilv, serd, sord and sratom come from
    # JUCE's own module folder.
    JUCE_PLUGINHOST_LV2=1)
  # Consumers compile against the module headers with exactly the same settings.
  target_include_directories(${target} INTERFACE
    $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${target} INTERFACE
    $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# TONEWELL_JUCE_FROM: a build tree of the same sources (and JUCE) whose JUCE modules library
# this tree links instead of compiling its own. The sanitizer trees take the release tree's:
# JUCE is not ours to instrument, and it was the tree's longest compile. Its headers are still
# compiled into our sources with this tree's flags; only JUCE's own code goes uninstrumented.
set(TONEWELL_JUCE_FROM "" CACHE PATH "Build tree whose JUCE modules library is linked instead of building one")

if(TONEWELL_BUILD_JUCE AND NOT TARGET tonewell_juce_modules)
  tonewell_add_juce_modules(tonewell_juce_modules MODULES
    juce_core juce_events juce_data_structures juce_graphics
    juce_audio_basics juce_audio_formats juce_audio_processors juce_audio_utils
    juce_audio_devices juce_gui_basics juce_gui_extra juce_dsp)
  if(TONEWELL_JUCE_FROM)
    set(_tw_juce_archive ${TONEWELL_JUCE_FROM}/libtonewell_juce_modules.a)
    if(NOT EXISTS ${_tw_juce_archive})
      message(FATAL_ERROR "TONEWELL_JUCE_FROM: ${_tw_juce_archive} is not built")
    endif()
    # The library above stays only as the holder of JUCE's include folders and definitions;
    # it is never built here.
    set_target_properties(tonewell_juce_modules PROPERTIES EXCLUDE_FROM_ALL ON)
    pkg_check_modules(TONEWELL_JUCE_SYSTEM_LIBS REQUIRED IMPORTED_TARGET alsa freetype2)
    add_library(tonewell_juce_prebuilt INTERFACE)
    target_include_directories(tonewell_juce_prebuilt INTERFACE
      $<TARGET_PROPERTY:tonewell_juce_modules,INCLUDE_DIRECTORIES>)
    target_compile_definitions(tonewell_juce_prebuilt INTERFACE
      $<TARGET_PROPERTY:tonewell_juce_modules,COMPILE_DEFINITIONS>)
    target_link_libraries(tonewell_juce_prebuilt INTERFACE ${_tw_juce_archive}
      juce::juce_recommended_config_flags juce::juce_recommended_lto_flags PkgConfig::TONEWELL_JUCE_CODECS
      PkgConfig::TONEWELL_JUCE_SYSTEM_LIBS rt ${CMAKE_DL_LIBS} Threads::Threads)
    add_library(tonewell::juce_modules ALIAS tonewell_juce_prebuilt)
  else()
    add_library(tonewell::juce_modules ALIAS tonewell_juce_modules)
  endif()
endif()

# The product's identity as JUCE's plug-in client wrappers read it (JucePlugin_* macros).
# Only the wrapper sources of a deliverable are compiled with these; the JUCE modules above
# stay one shared build.
set(TONEWELL_JUCE_PLUGIN_DEFINITIONS
  JucePlugin_Name="Quillvane Guitar"
  JucePlugin_Desc="Quillvane Guitar"
  JucePlugin_Manufacturer="Quillvane"
  JucePlugin_ManufacturerWebsite=""
  JucePlugin_ManufacturerEmail=""
  JucePlugin_ManufacturerCode=0x51766e65  # 'Qvne'
  JucePlugin_PluginCode=0x51475431        # 'QGT1'
  JucePlugin_Version=1.7.3
  JucePlugin_VersionString="1.7.3"
  JucePlugin_VersionCode=0x10703
  JucePlugin_VSTUniqueID=JucePlugin_PluginCode
  JucePlugin_Vst3Category="Fx"
  JucePlugin_Vst3ComponentFlags=0
  JucePlugin_IsSynth=0
  JucePlugin_WantsMidiInput=1
  JucePlugin_ProducesMidiOutput=1
  JucePlugin_IsMidiEffect=0
  JucePlugin_EditorRequiresKeyboardFocus=0
  JucePlugin_Enable_ARA=0
  JucePlugin_Build_VST=0
  JucePlugin_Build_AU=0
  JucePlugin_Build_AUv3=0
  JucePlugin_Build_AAX=0
  JucePlugin_Build_Unity=0
  JucePlugin_Build_LV2=0)
