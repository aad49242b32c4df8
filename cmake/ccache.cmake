# Compiles through ccache when it is installed and works; a build never depends on it.
#
# The cache is keyed so that another clone of the same sources, in any folder, hits what an
# earlier build stored: paths under the source root are rewritten relative to the build folder
# (CCACHE_BASEDIR), the build folder itself is left out of the key (CCACHE_NOHASHDIR), and debug
# information names the source root as "." instead of its absolute path. Precompiled headers
# need the pch_defines and time_macros sloppiness; a freshly written header (the .gch) must not
# turn direct mode off, hence the include-file times. The cache lives where ccache keeps it by
# default, in the user's cache folder, so it outlives clones.
# The root is CORVANTIS_ROOT when the including project sets it (the fuzz project), else the source dir.
if(NOT DEFINED CORVANTIS_ROOT)
  set(CORVANTIS_ROOT ${CMAKE_SOURCE_DIR})
endif()

option(CORVANTIS_CCACHE "compile through ccache when it is installed" ON)

if(CORVANTIS_CCACHE AND NOT MSVC AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(CORVANTIS_CCACHE_PROGRAM ccache)
  find_program(CORVANTIS_ENV_PROGRAM env)
  if(CORVANTIS_CCACHE_PROGRAM AND CORVANTIS_ENV_PROGRAM)
    set(corvantis_ccache_launcher
      ${CORVANTIS_ENV_PROGRAM}
      CCACHE_BASEDIR=${CORVANTIS_ROOT}
      CCACHE_NOHASHDIR=true
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_MAXSIZE=12G
      ${CORVANTIS_CCACHE_PROGRAM})
    # A cache that cannot be used (an unwritable folder, a broken setting) fails every compile
    # it touches: try one small compile through it first, and go without it when that fails.
    set(probe_dir ${CMAKE_BINARY_DIR}/CMakeFiles/ccache-probe)
    file(MAKE_DIRECTORY ${probe_dir})
    file(WRITE ${probe_dir}/probe.cpp "int corvantis_ccache_probe() { return 0; }\n")
    execute_process(
      COMMAND ${corvantis_ccache_launcher} ${CMAKE_CXX_COMPILER} -c probe.cpp -o probe.o
      WORKING_DIRECTORY ${probe_dir}
      RESULT_VARIABLE probe_result OUTPUT_QUIET ERROR_VARIABLE probe_error)
    if(probe_result EQUAL 0)
      set(CMAKE_CXX_COMPILER_LAUNCHER ${corvantis_ccache_launcher})
      set(CMAKE_C_COMPILER_LAUNCHER ${corvantis_ccache_launcher})
    else()
      message(WARNING "ccache does not work here, building without it: ${probe_error}")
    endif()
  endif()
endif()

# Debug information names the source root "." so that objects do not depend on the clone's folder.
if(NOT MSVC)
  add_compile_options(-fdebug-prefix-map=${CORVANTIS_ROOT}=.)
endif()
