# Writes Debian's changelog of the package from CHANGELOG.md: one entry for
# each version whose heading carries its release date, "## 1.4.0
# (2026-12-20)", the newest first, which must be the project's version.
# (The versions before 1.4.0 have no date, and were never packaged with a
# changelog; CHANGELOG.md keeps them.)
#   cmake -DCHANGELOG=CHANGELOG.md -DOUT=FILE -DVERSION=V -DMAINTAINER=M -P debian_changelog.cmake
cmake_minimum_required(VERSION 3.25)
file(READ ${CHANGELOG} text)
set(text "\n${text}")
set(heading "\n## ([0-9]+\\.[0-9]+\\.[0-9]+) \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)\n")
string(REGEX MATCHALL "${heading}" headings "${text}")
if(NOT headings)
  message(FATAL_ERROR "${CHANGELOG} has no version heading with a date")
endif()

# day_of_week(OUT Y M D): Sun..Sat, by Sakamoto's method.
function(day_of_week out y m d)
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${m} - 1")
  list(GET offsets ${index} offset)
  if(m LESS 3)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR day "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${d}) % 7")
  set(names Sun Mon Tue Wed Thu Fri Sat)
  list(GET names ${day} name)
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# entry_text(OUT BODY): the Markdown of one version as the lines of a Debian
# entry, each indented: "### Added" as "  Added:", "- " as "  * ".
function(entry_text out body)
  string(REGEX REPLACE "\n\n+" "\n\n" body "\n${body}")
  string(REGEX REPLACE "\n  " "\n    " body "${body}")
  string(REGEX REPLACE "\n- " "\n  * " body "${body}")
  string(REGEX REPLACE "\n### ([^\n]+)" "\n  \\1:" body "${body}")
  # Paragraphs: every line that is still at the margin.
  string(REGEX REPLACE "\n([^ \n])" "\n  \\1" body "${body}")
  string(STRIP "${body}" body)
  set(${out} "  ${body}" PARENT_SCOPE)
endfunction()

set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(debian "")
set(first TRUE)
foreach(h IN LISTS headings)
  string(REGEX MATCH "${heading}" _ "${h}")
  set(version ${CMAKE_MATCH_1})
  set(y ${CMAKE_MATCH_2})
  math(EXPR m "1${CMAKE_MATCH_3} - 100")
  set(dd ${CMAKE_MATCH_4})
  math(EXPR d "1${dd} - 100")
  if(first AND NOT version STREQUAL VERSION)
    message(FATAL_ERROR "the newest version in ${CHANGELOG} is ${version}, the project's is ${VERSION}")
  endif()
  set(first FALSE)
  # The body runs to the next version's heading.
  string(FIND "${text}" "${h}" start)
  string(LENGTH "${h}" length)
  math(EXPR start "${start} + ${length}")
  string(SUBSTRING "${text}" ${start} -1 body)
  string(FIND "${body}" "\n## " end)
  string(SUBSTRING "${body}" 0 ${end} body)
  entry_text(body "${body}")
  day_of_week(weekday ${y} ${m} ${d})
  math(EXPR month_index "${m} - 1")
  list(GET months ${month_index} month)
  string(APPEND debian "mervolt (${version}) unstable; urgency=medium\n\n${body}\n\n"
         " -- ${MAINTAINER}  ${weekday}, ${dd} ${month} ${y} 00:00:00 +0000\n\n")
endforeach()
string(STRIP "${debian}" debian)
file(WRITE ${OUT} "${debian}\n")
