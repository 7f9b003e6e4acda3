# Which board backend a build gets when none is asked for.
#
# cdev only on a board of the kind whose header the pin table maps: a
# Raspberry Pi, as its device tree says (/proc/device-tree/compatible, which
# anyone may read, unlike the GPIO chips whose labels would tell the same). A
# PC or another ARM board may well have a GPIO chip, but not that header, and
# its programs would fail at setup. Everything else gets the simulated board.
#
#   ondrel_default_gpio(BACKEND_VAR REASON_VAR
#                       [COMPATIBLE FILE] [CHIPS TRUE|FALSE] [CROSSCOMPILING TRUE|FALSE])
#
# The optional arguments stand in for this machine, for the tests
# (cmake -DCOMPATIBLE=FILE -DCHIPS=... -P board.cmake prints the choice).
function(ondrel_default_gpio backend_var reason_var)
  cmake_parse_arguments(ARG "" "COMPATIBLE;CHIPS;CROSSCOMPILING" "" ${ARGN})
  if(NOT DEFINED ARG_COMPATIBLE)
    set(ARG_COMPATIBLE /proc/device-tree/compatible)
  endif()
  if(NOT DEFINED ARG_CHIPS)
    file(GLOB _chips /dev/gpiochip*)
    if(_chips)
      set(ARG_CHIPS TRUE)
    else()
      set(ARG_CHIPS FALSE)
    endif()
  endif()
  if(NOT DEFINED ARG_CROSSCOMPILING)
    set(ARG_CROSSCOMPILING ${CMAKE_CROSSCOMPILING})
  endif()

  set(backend sim)
  if(ARG_CROSSCOMPILING)
    set(reason "a cross build: this machine says nothing of the target's board")
  elseif(NOT EXISTS "${ARG_COMPATIBLE}")
    set(reason "no device tree, so no Raspberry Pi")
  else()
    # NUL-separated strings, most specific first: "raspberrypi,4-model-b",
    # "brcm,bcm2711".
    file(STRINGS "${ARG_COMPATIBLE}" _compatible)
    set(_model "")
    foreach(_entry IN LISTS _compatible)
      if(_entry MATCHES "^(raspberrypi,|brcm,bcm2)")
        set(_model "${_entry}")
        break()
      endif()
    endforeach()
    list(JOIN _compatible ", " _all)
    if(_model STREQUAL "")
      set(reason "not a Raspberry Pi (device tree: ${_all})")
    elseif(NOT ARG_CHIPS)
      set(reason "a Raspberry Pi (${_model}), but no /dev/gpiochip* (the GPIO character device)")
    else()
      set(backend cdev)
      set(reason "a Raspberry Pi (${_model}) with /dev/gpiochip*")
    endif()
  endif()
  set(${backend_var} ${backend} PARENT_SCOPE)
  set(${reason_var} "${reason}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  set(_args)
  foreach(_name COMPATIBLE CHIPS CROSSCOMPILING)
    if(DEFINED ${_name})
      list(APPEND _args ${_name} "${${_name}}")
    endif()
  endforeach()
  ondrel_default_gpio(_backend _reason ${_args})
  message("${_backend}: ${_reason}")
endif()
