# The licence texts of what a wheel carries linked in (their licences ask that
# the notices travel with the binaries), one file per component in the wheel's
# kiv-VERSION.dist-info/licenses/third_party/, each opening with the component,
# its version and its licence; scripts/check_wheel.sh checks that each is
# there. The texts are the installed packages' own copyright files, so they
# match what was linked.
#
# One row per component: file name | component | licence | Debian package
# whose /usr/share/doc/PACKAGE/copyright holds the notices ("" for pybind11,
# whose text comes from its dist-info) | the licence text of
# /usr/share/common-licenses/ that copyright file refers to, or "" | the
# paragraph of a copyright file too large to ship whole ("License: ID"), or "".
string(REGEX MATCH "^[0-9]+" KIV_GCC_MAJOR ${CMAKE_CXX_COMPILER_VERSION})
set(KIV_THIRD_PARTY
  "llvm|LLVM|Apache-2.0 WITH LLVM-exception|llvm-${LLVM_VERSION_MAJOR}|Apache-2.0|"
  "openssl|OpenSSL (libcrypto)|Apache-2.0|libssl-dev|Apache-2.0|"
  "zlib|zlib|Zlib|zlib1g-dev||"
  "zstd|Zstandard (libzstd)|BSD-3-Clause|libzstd-dev||"
  "fmt|{fmt}|MIT|libfmt-dev||"
  "boost|Boost (headers)|BSL-1.0|libboost${Boost_VERSION_MAJOR}.${Boost_VERSION_MINOR}-dev||License: BSL-1.0"
  "libstdcxx|GCC's libstdc++|GPL-3.0-or-later WITH GCC-exception-3.1|libstdc++-${KIV_GCC_MAJOR}-dev||"
  "pybind11|pybind11|BSD-3-Clause|||")

# The stand-alone paragraph of a DEP-5 copyright file that starts with
# `heading` (after a blank line) and runs to the next blank line.
function(kiv_paragraph file heading out)
  file(READ ${file} text)
  string(FIND "${text}" "\n\n${heading}\n" at)
  if(at LESS 0)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "${text}" ${at} -1 rest)
  string(REGEX MATCH "\n${heading}\n[^\n]*(\n [^\n]*)*" paragraph "${rest}")
  set(${out} "${paragraph}" PARENT_SCOPE)
endfunction()

function(kiv_third_party_licenses destination)
  set(rows ${KIV_THIRD_PARTY})
  set(dir ${CMAKE_BINARY_DIR}/third_party_licenses)
  file(REMOVE_RECURSE ${dir})
  foreach(row IN LISTS rows)
    string(REPLACE "|" ";" f "${row}")
    list(GET f 0 name)
    list(GET f 1 component)
    list(GET f 2 licence)
    list(GET f 3 package)
    list(GET f 4 common)
    list(GET f 5 paragraph)
    if(package)
      execute_process(COMMAND dpkg-query -W -f=\${Version} ${package}
        OUTPUT_VARIABLE version RESULT_VARIABLE failed ERROR_QUIET)
      set(sources /usr/share/doc/${package}/copyright)
      set(origin "the Debian package ${package}")
    else()
      set(version ${pybind11_VERSION})
      file(GLOB sources ${pybind11_DIR}/../../../../pybind11-*.dist-info/licenses/LICENSE
        ${pybind11_DIR}/../../../../pybind11-*.dist-info/LICENSE)
      set(failed "")
      set(origin "pybind11's distribution")
    endif()
    if(common)
      list(APPEND sources /usr/share/common-licenses/${common})
    endif()
    set(text "${component} ${version}\nLicence: ${licence}\nThe notices below are those of ${origin}.\n\n")
    foreach(source IN LISTS sources)
      if(failed OR NOT EXISTS ${source})
        message(WARNING "${component}: no licence text at ${source}; the wheel will lack it")
        set(text "")
        break()
      endif()
      if(paragraph AND source MATCHES "/copyright$")
        kiv_paragraph(${source} "${paragraph}" body)
        file(STRINGS ${source} header REGEX "^(Upstream-Name|Source|Copyright): ." LIMIT_COUNT 3)
        list(JOIN header "\n" header)
        string(APPEND text "${header}\n${body}\n")
      else()
        file(READ ${source} body)
        string(APPEND text "${body}\n")
      endif()
    endforeach()
    if(text)
      file(WRITE ${dir}/${name}.txt "${text}")
    endif()
  endforeach()
  install(DIRECTORY ${dir}/ DESTINATION ${destination})
endfunction()
