/* The library's search functions, for C and C++ hosts. */
#ifndef VESTRA_KIT_EXPORTS_H
#define VESTRA_KIT_EXPORTS_H

#include <stdint.h>

#include "commondefine.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result of searchDevice. data is a heap copy owned by the caller: release it
 * with free(). On success (code TK_OK) it is a JSON array of device
 * descriptions; otherwise the error text. */
typedef struct SearchResult {
    int32_t code;
    const char* data;
} SearchResult;

/* Receives a result code and a text. The text is lent for the call only; copy
 * it to keep it. Descriptions arrive on the library's receive thread, one call at
 * a time: return promptly, and never start a search from inside the callback. */
typedef void (*ToolkitCallback)(uint16_t code, const char* data);

/* Sends a discovery query to each address of iplist (a JSON array of IPv4
 * address texts), or a broadcast when iplist is empty or NULL, and returns after
 * TK_SEARCH_TIMEOUT seconds with every distinct description received:
 *   TK_OK                  JSON array of descriptions, each with its "ip"
 *   TK_ERR_TIMEOUT         "No device found in 2 seconds"
 *   TK_ERR_INVALID_PARAM   "IP format error"   (nothing was sent)
 *   TK_ERR_JSON_EXCEPTION  "JSON parse error"  (nothing was sent) */
SearchResult searchDevice(const char* iplist);

/* Like searchDevice but returns at once; callBack receives each distinct
 * description (code TK_OK) as it arrives, or a request error (code 3 or 16) on
 * the calling thread before this returns. A NULL callBack sends nothing. */
void searchDeviceAsync(const char* data, ToolkitCallback callBack);

#ifdef __cplusplus
}

/* Kept for compatibility: returns 0 and does nothing. The log is set up with
 * LogToolCtrl::init or SpdLogger::init. */
int initLog();
#endif

#endif
