# SPDX-License-Identifier: GPL-2.0-or-later
# Writes the documents as they are installed in share/doc/brikk, where the
# source tree's folders are not: a link to an installed document leads to
# it there, the licence to the copyright file, anchors and web addresses
# stay, and any other link becomes its plain text with the file it named in
# brikk's source, where a reader finds it.
#   cmake -DSOURCE=DIR -DTARGET=DIR -P installed_docs.cmake
set(installed_as
    "docs/guarantees.md=guarantees.md"
    "guarantees.md=guarantees.md"
    "docs/format.md=format.md"
    "format.md=format.md"
    "docs/lzo1x-stream.md=lzo1x-stream.md"
    "lzo1x-stream.md=lzo1x-stream.md"
    "stream-decoder/stream_decoder.c=stream-decoder/stream_decoder.c"
    "stream-decoder/stream_decoder.h=stream-decoder/stream_decoder.h"
    "docs/stream-decoder/stream_decoder.c=stream-decoder/stream_decoder.c"
    "docs/stream-decoder/stream_decoder.h=stream-decoder/stream_decoder.h"
    "stream-decoder/restore.c=stream-decoder/restore.c"
    "stream-decoder/check_decoder.c=stream-decoder/check_decoder.c"
    "LICENSE=copyright"
    "CHANGELOG=changelog.gz")

function(rewrite_links from to)
    file(READ ${from} text)
    set(result "")
    while(text MATCHES "\\[([^]]*)\\]\\(([^)]*)\\)")
        set(whole "${CMAKE_MATCH_0}")
        set(label "${CMAKE_MATCH_1}")
        set(target "${CMAKE_MATCH_2}")
        string(FIND "${text}" "${whole}" at)
        string(SUBSTRING "${text}" 0 ${at} before)
        string(LENGTH "${whole}" length)
        math(EXPR after "${at} + ${length}")
        string(SUBSTRING "${text}" ${after} -1 text)
        string(APPEND result "${before}")
        string(REGEX REPLACE "#.*" "" file "${target}")
        string(REGEX MATCH "#.*" anchor "${target}")
        if(target MATCHES "^#" OR target MATCHES "://")
            string(APPEND result "${whole}")
            continue()
        endif()
        set(found "")
        foreach(pair ${installed_as})
            string(REPLACE "=" ";" pair "${pair}")
            list(GET pair 0 source_name)
            list(GET pair 1 installed_name)
            if(file STREQUAL source_name)
                set(found "${installed_name}")
            endif()
        endforeach()
        if(found)
            string(APPEND result "[${label}](${found}${anchor})")
        elseif(label STREQUAL file)
            string(APPEND result "${label} in brikk's source")
        else()
            string(APPEND result "${label} (${file} in brikk's source)")
        endif()
    endwhile()
    string(APPEND result "${text}")
    file(WRITE ${to} "${result}")
endfunction()

file(MAKE_DIRECTORY ${TARGET})
rewrite_links(${SOURCE}/README.md ${TARGET}/README.md)
rewrite_links(${SOURCE}/docs/guarantees.md ${TARGET}/guarantees.md)
rewrite_links(${SOURCE}/docs/format.md ${TARGET}/format.md)
rewrite_links(${SOURCE}/docs/lzo1x-stream.md ${TARGET}/lzo1x-stream.md)
configure_file(${SOURCE}/CHANGELOG ${TARGET}/changelog COPYONLY)
