# The product-ini signing key compiled into the updater.
#   UPDATE_PUBLIC_KEY_DER  the vendor's PKCS #1 RSAPublicKey in DER (release builds name it)
# Left empty, a fresh 1024-bit key pair is made once per build directory, under
# <build>/signing/, and its public half compiled in; the private half never leaves the build
# directory. update_builtin_public_key(<target>) adds the generated source to <target>.
set(UPDATE_PUBLIC_KEY_DER "" CACHE FILEPATH
    "DER RSAPublicKey (1024 bits) compiled into the updater; empty: generate a key pair in the build directory")

function(update_builtin_public_key target)
  if(UPDATE_PUBLIC_KEY_DER)
    set(_pub ${UPDATE_PUBLIC_KEY_DER})
    set(_priv "")
  else()
    set(_dir ${PROJECT_BINARY_DIR}/signing)
    set(_pub ${_dir}/public.der)
    set(_priv ${_dir}/private.der)
    if(NOT EXISTS ${_pub} OR NOT EXISTS ${_priv})
      find_program(UPDATE_OPENSSL openssl REQUIRED)
      file(MAKE_DIRECTORY ${_dir})
      foreach(_args
          "genrsa;-out;${_dir}/private.pem;1024"
          "rsa;-in;${_dir}/private.pem;-traditional;-outform;DER;-out;${_priv}"
          "rsa;-in;${_dir}/private.pem;-RSAPublicKey_out;-outform;DER;-out;${_pub}")
        execute_process(COMMAND ${UPDATE_OPENSSL} ${_args} RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
        if(NOT _rc EQUAL 0)
          message(FATAL_ERROR "openssl ${_args} failed (${_rc})")
        endif()
      endforeach()
      file(REMOVE ${_dir}/private.pem)
    endif()
  endif()
  set(UPDATE_SIGNING_PRIVATE_KEY "${_priv}" CACHE INTERNAL "Private half of the built-in key, if this build made it")

  file(READ ${_pub} _hex HEX)
  string(LENGTH "${_hex}" _digits)
  math(EXPR _length "${_digits} / 2")
  if(_length EQUAL 0 OR _length GREATER 2048)
    message(FATAL_ERROR "${_pub}: a DER public key of 1 to 2048 bytes expected, got ${_length}")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," UPDATE_PUBLIC_KEY_BYTES "${_hex}")
  set(UPDATE_PUBLIC_KEY_LENGTH ${_length})
  set(UPDATE_PUBLIC_KEY_SOURCE ${_pub})
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/builtinpublickey.cpp)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/builtinpublickey.cpp.in ${_out} @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_pub})
  target_sources(${target} PRIVATE ${_out})
endfunction()
