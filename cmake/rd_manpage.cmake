# Writes a program's manual page from its own --help, so the two cannot drift apart:
#
#   cmake -DPROGRAM=path -DNAME=rdesk-relay -DSUMMARY="..." -DSEE_ALSO="rdesk-host;..."
#         -DVERSION=0.2.0 -DOUT=path/rdesk-relay.1.gz -P rd_manpage.cmake
#
# The help goes verbatim into DESCRIPTION (no-fill, so its columns stay as the program prints
# them); only what roff would take as markup is escaped. The page is gzipped without a name or
# time stamp, so the same help gives the same bytes.
foreach(v PROGRAM NAME SUMMARY VERSION OUT)
    if(NOT DEFINED ${v})
        message(FATAL_ERROR "rd_manpage.cmake: ${v} is not set")
    endif()
endforeach()

# The program names itself in its help as it was started: run it under its installed name.
get_filename_component(out_dir "${OUT}" DIRECTORY)
set(as_installed "${out_dir}/bin/${NAME}")
file(MAKE_DIRECTORY "${out_dir}/bin")
file(CREATE_LINK "${PROGRAM}" "${as_installed}" SYMBOLIC)
execute_process(COMMAND ${as_installed} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR help STREQUAL "")
    message(FATAL_ERROR "${PROGRAM} --help failed (status ${rc}): ${err}")
endif()

# roff escapes: a backslash, a hyphen (kept an ASCII minus so options copy as typed), and a
# control character (. or ') at the start of a line.
function(rd_roff_escape text out)
    string(REPLACE "\\" "\\e" text "${text}")
    string(REPLACE "-" "\\-" text "${text}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

string(REGEX REPLACE "\n+$" "" help "${help}")
rd_roff_escape("${help}" body)
rd_roff_escape("${NAME}" name)
rd_roff_escape("${SUMMARY}" summary)
string(TOUPPER "${name}" title)

set(see_also "")
foreach(other ${SEE_ALSO})
    rd_roff_escape("${other}" o)
    if(see_also)
        string(APPEND see_also ",\n")
    endif()
    string(APPEND see_also ".BR ${o} (1)")
endforeach()

set(page ".\\\" Made from the output of \"${NAME} --help\"; edit the program's help, not this page.
.TH ${title} 1 \"\" \"rdesk ${VERSION}\" \"User Commands\"
.SH NAME
${name} \\- ${summary}
.SH DESCRIPTION
.nf
${body}
.fi
")
if(see_also)
    string(APPEND page ".SH SEE ALSO\n${see_also}\n")
endif()

string(REGEX REPLACE "\\.gz$" "" plain "${OUT}")
file(WRITE "${plain}" "${page}")
execute_process(COMMAND gzip -9nf "${plain}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${plain} failed")
endif()
