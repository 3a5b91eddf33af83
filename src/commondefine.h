/* Result codes and constants shared by the whole library. Usable from C and C++. */
#ifndef VESTRA_KIT_COMMONDEFINE_H
#define VESTRA_KIT_COMMONDEFINE_H

#include <stdint.h>

/* Codes are uint8_t with internal linkage, so every including C or C++ unit gets its own copy; in
   C they are not integer constant expressions, so they cannot serve as case labels there. */
static const uint8_t TK_OK = 0;
static const uint8_t TK_ERROR = 1;
static const uint8_t TK_ERR_NULL = 2;
static const uint8_t TK_ERR_INVALID_PARAM = 3;
/* The receive fuzzer passes this to Collection::result as the code for a search where no reply
   arrived. */
static const uint8_t TK_ERR_TIMEOUT = 4;
static const uint8_t TK_ERR_IO_EXCEPTION = 5;
static const uint8_t TK_ERR_INTERRUPTED = 6;
static const uint8_t TK_ERR_INCOMPLETED = 7;
/* The values are not contiguous: 8, 14, 15 and others between listed codes have no name here. */
static const uint8_t TK_ERR_ALREADY_DONE = 9;
static const uint8_t TK_ERR_SECURITY = 10;
static const uint8_t TK_ERR_PERMISSION_DENIED = 11;
static const uint8_t TK_ERR_NOT_IMPLEMENTED = 12;
static const uint8_t TK_ERR_REMOTE_EXCEPTION = 13;
/* With TK_ERR_INVALID_PARAM, the only code the request fuzzer lets the coordinator report for a
   bad request. */
static const uint8_t TK_ERR_JSON_EXCEPTION = 16;
static const uint8_t TK_ERR_FORBIDDEN = 17;
static const uint8_t TK_ERR_NO_SESSION = 18;
static const uint8_t TK_ERR_NOT_EXISTED = 19;
static const uint8_t TK_ERR_NO_SPACE = 20;
static const uint8_t TK_ERR_DATABASE_EXCEPTION = 21;
static const uint8_t TK_ERR_TOO_FREQUENTLY = 22;
static const uint8_t TK_ERR_ALREADY_EXISTED = 23;
static const uint8_t TK_ERR_VERIFY_FAILED = 24;
static const uint8_t TK_ERR_FILE_ILLEGAL = 25;
static const uint8_t TK_ERR_SIGNATURE_NO_MATCH = 32;
static const uint8_t TK_ERR_ACCOUNT_NOT_EXIST = 33;
static const uint8_t TK_ERR_NETWORK = 35;
static const uint8_t TK_ERR_UNSUPPORTED = 36;
static const uint8_t TK_ERR_VISIT_HARDWARE = 38;
static const uint8_t TK_ERR_EXCEED_LIMIT = 66;
static const uint8_t TK_ERR_SERVICE_NOT_STARTED = 67;
static const uint8_t TK_ERR_NOT_FOUND = 68;

/* Seconds that searchDevice collects replies before it returns. */
static const int TK_SEARCH_TIMEOUT = 2;

/* Sized by its literal: 15 characters plus the terminating zero, 16 bytes. */
static const char UDP_BROADCAST_ADDRESS[] = "255.255.255.255";
/* UDP port on the devices that every discovery query goes to. */
static const uint16_t DEVICE_LISTENING_PORT = 16601;

#endif
