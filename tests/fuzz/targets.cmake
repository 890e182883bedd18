# Fuzz targets. Every target is built as <name>_replay (with the tests; ctest runs it over
# its seeds and its regression inputs in tests/fuzz/regressions/<name>) and, with
# -DKX_FUZZ=ON under clang, as <name>_fuzz, a libFuzzer program (scripts/fuzz.sh runs them).
#
# Adding a target:
#   - a new demuxer:  one row  kx_fuzz_demuxer(NAME DEMUXER MUXER)   (MUXER writes its seeds; with
#                     MUXER "" the files of tests/fuzz/seeds/NAME are the seeds)
#   - a new decoder:  one row  kx_fuzz_decoder(NAME DECODER)         (its encoder writes the seeds)
#   - any other parser: tests/fuzz/NAME_fuzz.cpp defining LLVMFuzzerTestOneInput and
#     fuzz_seeds (see fuzz_target.h), and one row  kx_fuzz_target(NAME SOURCES ... LIBS ...)
# A crash input found by fuzzing goes into tests/fuzz/regressions/NAME/ once it is fixed.

if(KX_FUZZ OR KX_BUILD_TESTS)
    add_custom_target(fuzz_targets)
endif()

function(kx_fuzz_target name)
    cmake_parse_arguments(F "" "" "SOURCES;LIBS;DEFINES;INCLUDES" ${ARGN})
    if(NOT F_SOURCES)
        set(F_SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/${name}_fuzz.cpp)
    endif()
    list(APPEND F_SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_support.cpp)
    set(kinds "")
    if(KX_BUILD_TESTS)
        list(APPEND kinds replay)
    endif()
    if(KX_FUZZ)
        list(APPEND kinds fuzz)
    endif()
    foreach(kind ${kinds})
        set(t ${name}_${kind})
        if(kind STREQUAL "replay")
            add_executable(${t} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
        else()
            add_executable(${t} ${F_SOURCES})
            target_link_options(${t} PRIVATE -fsanitize=fuzzer)
        endif()
        set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
        target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz ${F_INCLUDES})
        target_compile_definitions(${t} PRIVATE ${F_DEFINES})
        target_link_libraries(${t} PRIVATE ${F_LIBS} tqutil)
        add_dependencies(fuzz_targets ${t})
    endforeach()
    if(KX_BUILD_TESTS)
        add_test(NAME fuzz_replay.${name}
                 COMMAND ${name}_replay ${CMAKE_SOURCE_DIR}/tests/fuzz/regressions/${name})
        set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS "fuzz" SKIP_RETURN_CODE 77)
    endif()
endfunction()

# kx_fuzz_demuxer(NAME DEMUXER MUXER [OPTIONS "key=value:..."])
# A demuxer without a writer in the suite (MUXER "") takes its seeds from tests/fuzz/seeds/NAME.
function(kx_fuzz_demuxer name demuxer muxer)
    cmake_parse_arguments(D "" "OPTIONS" "" ${ARGN})
    kx_fuzz_target(${name} SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/demux_fuzz.cpp LIBS tqformat tqcodec
                   DEFINES KX_FUZZ_DEMUXER="${demuxer}" KX_FUZZ_MUXER="${muxer}"
                           KX_FUZZ_DEMUXER_OPTIONS="${D_OPTIONS}"
                           KX_FUZZ_SEED_DIR="${CMAKE_SOURCE_DIR}/tests/fuzz/seeds/${name}")
endfunction()

function(kx_fuzz_decoder name decoder)
    kx_fuzz_target(${name} SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/decode_fuzz.cpp LIBS tqcodec
                   DEFINES KX_FUZZ_DECODER="${decoder}")
endfunction()

if(NOT KX_FUZZ AND NOT KX_BUILD_TESTS)
    return()
endif()

# Containers: probing, then each demuxer on its own.
kx_fuzz_demuxer(demux_probe "" tqtest)
kx_fuzz_demuxer(demux_wav wav wav)
kx_fuzz_demuxer(demux_y4m yuv4mpegpipe yuv4mpegpipe)
kx_fuzz_demuxer(demux_rawvideo rawvideo rawvideo OPTIONS "video_size=8x4:pixel_format=yuv420p")
kx_fuzz_demuxer(demux_pcm s16le s16le OPTIONS "sample_rate=8000:ch_layout=mono")
kx_fuzz_demuxer(demux_srt srt srt)
kx_fuzz_demuxer(demux_matroska matroska matroska)
kx_fuzz_demuxer(demux_tqtest tqtest tqtest)
kx_fuzz_demuxer(demux_mov mov mp4)
kx_fuzz_demuxer(demux_ogg ogg ogg)
kx_fuzz_demuxer(demux_flac flac flac)
kx_fuzz_demuxer(demux_mp3 mp3 mp3)
kx_fuzz_demuxer(demux_aac aac adts)
kx_fuzz_demuxer(demux_ivf ivf ivf)
kx_fuzz_demuxer(demux_h264 h264 h264)
kx_fuzz_demuxer(demux_hevc hevc hevc)
kx_fuzz_demuxer(demux_webvtt webvtt webvtt)
kx_fuzz_demuxer(demux_ass ass ass)
kx_fuzz_demuxer(demux_png_pipe png_pipe image2pipe)
kx_fuzz_demuxer(demux_jpeg_pipe jpeg_pipe image2pipe)
kx_fuzz_demuxer(demux_avi avi "")  # seeds written by an outside tool: tests/fuzz/seeds/demux_avi

# Decoders.
kx_fuzz_decoder(decode_rawvideo rawvideo)
kx_fuzz_decoder(decode_pcm_s16le pcm_s16le)
kx_fuzz_decoder(decode_pcm_s24le pcm_s24le)
kx_fuzz_decoder(decode_pcm_alaw pcm_alaw)
kx_fuzz_decoder(decode_subrip subrip)
kx_fuzz_decoder(decode_text text)
kx_fuzz_decoder(decode_ass ass)
kx_fuzz_decoder(decode_webvtt webvtt)
kx_fuzz_decoder(decode_dvdsub dvdsub)
kx_fuzz_decoder(decode_tqtestvideo tqtestvideo)
kx_fuzz_decoder(decode_tqtestaudio tqtestaudio)
kx_fuzz_decoder(decode_tqtestsub tqtestsub)
# Decoders wrapping outside codec libraries (the replay of a decoder this build lacks exits
# with the skip code, so ctest counts it as skipped).
foreach(d libopenh264 libde265 libdav1d libvpx libvpx-vp9 libtheora png mjpeg libopus libvorbis flac libmpg123
        libfaad)
    string(REPLACE "-" "_" dn ${d})
    kx_fuzz_decoder(decode_${dn} ${d})
endforeach()

# Bitstream parsers of the codec library.
foreach(c h264 hevc vp9 av1 aac mp3 flac opus vorbis)
    kx_fuzz_target(parse_${c} SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/parse_fuzz.cpp LIBS tqcodec
                   DEFINES KX_FUZZ_PARSER_CODEC="${c}")
endforeach()

# Text parsers of the libraries.
kx_fuzz_target(expr)
kx_fuzz_target(parseutils)
kx_fuzz_target(filtergraph LIBS tqfilter)

# The tools' own parsers.
if(TARGET korvex_core)
    foreach(t korvex_options korvex_preset)
        kx_fuzz_target(${t} SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/${t}_fuzz.cpp
                       ${CMAKE_SOURCE_DIR}/tests/fuzz/tool_names.cpp LIBS korvex_core DEFINES KX_FUZZ_TOOL="korvex")
    endforeach()
endif()
if(TARGET sondrix_core)
    kx_fuzz_target(sondrix_options SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/sondrix_options_fuzz.cpp
                   ${CMAKE_SOURCE_DIR}/tests/fuzz/tool_names.cpp LIBS sondrix_core DEFINES KX_FUZZ_TOOL="sondrix")
endif()
if(TARGET trackmelder_core)
    set(kx_gps_fuzz_support ${CMAKE_SOURCE_DIR}/tests/gps/gpmf_builder_support.cpp
        ${CMAKE_SOURCE_DIR}/tests/gps/gpmf_exercise_support.cpp ${CMAKE_SOURCE_DIR}/tests/gps/mp4_writer_support.cpp)
    kx_fuzz_target(gpmf SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/gpmf_fuzz.cpp ${kx_gps_fuzz_support}
                   LIBS trackmelder_core INCLUDES ${CMAKE_SOURCE_DIR}/tests/gps)
    kx_fuzz_target(mp4_reader SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/mp4_reader_fuzz.cpp ${kx_gps_fuzz_support}
                   LIBS trackmelder_core INCLUDES ${CMAKE_SOURCE_DIR}/tests/gps)
endif()
if(TARGET sorvan-cli_core)
    kx_fuzz_target(grammar LIBS sorvan-cli_core)
    kx_fuzz_target(speech_audio SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/speech_audio_fuzz.cpp
                   ${CMAKE_SOURCE_DIR}/tests/speech/speech_support.cpp
                   ${CMAKE_SOURCE_DIR}/tests/support/test_files.cpp LIBS sorvan-cli_core
                   INCLUDES ${CMAKE_SOURCE_DIR}/tests/speech ${CMAKE_SOURCE_DIR}/tests
                   DEFINES KX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KX_BINARY_DIR="${CMAKE_BINARY_DIR}")
endif()
if(TARGET qpf)
    kx_fuzz_target(plyth_file LIBS qpf)
endif()
