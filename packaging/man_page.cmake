# Writes a gzipped manual page from what a program prints for --help, so page and program
# cannot tell different stories. Run as a script:
#   cmake -DPROGRAM=<file> -DNAME=<name> -DSECTION=<n> -DSUMMARY=<text> -DVERSION=<v>
#         -DSCRATCH=<folder> -DOUTPUT=<file.n.gz> -P man_page.cmake
# The program runs in a scratch root and home with no bus and no driver, so asking for its
# help can change nothing of the builder's.
foreach(var PROGRAM NAME SECTION SUMMARY VERSION SCRATCH OUTPUT)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "man_page.cmake: ${var} is not set")
    endif()
endforeach()

file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}/root" "${SCRATCH}/home")
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=DBUS_SESSION_BUS_ADDRESS --unset=DISPLAY
            --unset=WAYLAND_DISPLAY "QD_ROOT=${SCRATCH}/root" "HOME=${SCRATCH}/home"
            "QD_DRIVER_SOCKET=${SCRATCH}/no-driver.socket" QT_QPA_PLATFORM=offscreen
            "${PROGRAM}" --help
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status TIMEOUT 20)
if(status MATCHES "[^0-9]")
    message(FATAL_ERROR "man_page.cmake: ${PROGRAM} --help: ${status}")
endif()
# Some programs print their usage on standard error, after complaining about the option.
set(text "${out}${err}")
string(REGEX REPLACE "^[^\n]*([Uu]nknown|[Ii]nvalid) (argument|parameter|option)[^\n]*\n" "" text "${text}")

# roff: backslashes are escaped and no line may start with a control character.
string(REPLACE "\\" "\\e" text "${text}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
string(REGEX REPLACE "\n+$" "" text "${text}")
if(text STREQUAL "")
    set(body ".PP\n${NAME} prints no usage text of its own.\n")
else()
    set(body ".nf\n${text}\n.fi\n")
endif()
string(TOUPPER "${NAME}" title)
file(WRITE "${SCRATCH}/page"
    ".TH \"${title}\" \"${SECTION}\" \"\" \"Quilldeck ${VERSION}\" \"Quilldeck\"\n"
    ".SH NAME\n${NAME} \\- ${SUMMARY}\n"
    ".SH DESCRIPTION\n${body}"
    ".SH SEE ALSO\n.BR qddriverctl (1),\n.BR TavrenholmMouseDriver (8)\n")
execute_process(COMMAND gzip -9nc "${SCRATCH}/page" OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE gz)
if(NOT gz EQUAL 0)
    file(REMOVE "${OUTPUT}")
    message(FATAL_ERROR "man_page.cmake: gzip failed: ${gz}")
endif()
file(REMOVE_RECURSE "${SCRATCH}")
