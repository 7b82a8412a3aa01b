# A build setting whose default is derived from other settings: the cache variable `name` follows
# `derived` at every configure until it is set to something else explicitly (an empty value
# included), and from then on keeps what was set.
function(penvora_derived_setting name derived doc)
  set(last_derived_name "_${name}_DERIVED")
  if(NOT DEFINED CACHE{${name}}
     OR (DEFINED CACHE{${last_derived_name}}
         AND "$CACHE{${name}}" STREQUAL "$CACHE{${last_derived_name}}"))
    set(${name} "${derived}" CACHE STRING "${doc}" FORCE)
  endif()
  set(${last_derived_name} "${derived}" CACHE INTERNAL "")
endfunction()
