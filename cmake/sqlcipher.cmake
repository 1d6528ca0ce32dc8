# SQLCipher 4 amalgamation, fetched by scripts/setup into third_party/sqlcipher.
set(VK_SQLCIPHER_DIR ${CMAKE_SOURCE_DIR}/third_party/sqlcipher)
if(NOT EXISTS ${VK_SQLCIPHER_DIR}/sqlite3.c)
  message(FATAL_ERROR "SQLCipher source missing: run scripts/setup")
endif()
find_package(OpenSSL 3 REQUIRED)
add_library(vk_sqlcipher STATIC ${VK_SQLCIPHER_DIR}/sqlite3.c)
target_include_directories(vk_sqlcipher SYSTEM PUBLIC ${VK_SQLCIPHER_DIR})
target_compile_definitions(vk_sqlcipher
  PUBLIC SQLITE_HAS_CODEC SQLITE_TEMP_STORE=2
  PRIVATE SQLCIPHER_CRYPTO_OPENSSL SQLITE_EXTRA_INIT=sqlcipher_extra_init
          SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown SQLITE_THREADSAFE=1
          SQLITE_ENABLE_JSON1 SQLITE_DEFAULT_FOREIGN_KEYS=0 SQLITE_OMIT_LOAD_EXTENSION
          SQLITE_DQS=0 _GNU_SOURCE
          # The native side keeps no log: no SQLCipher messages on standard error.
          SQLCIPHER_OMIT_DEFAULT_LOGGING
          # Allocation statistics take one process-wide mutex on every
          # allocation, which serialises connections parsing the schema side
          # by side; nothing here reads them.
          SQLITE_DEFAULT_MEMSTATUS=0)
target_compile_options(vk_sqlcipher PRIVATE -w -include stdint.h -O2
  -fno-sanitize=all)
target_link_libraries(vk_sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
set_target_properties(vk_sqlcipher PROPERTIES POSITION_INDEPENDENT_CODE ON)
