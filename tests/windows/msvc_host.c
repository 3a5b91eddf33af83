/* A host linked the way MSVC links one: against Vestra_kit.lib, built by clang
 * for x86_64-pc-windows-msvc and lld-link, with no C runtime at all (Debian has
 * none for that target). So the Windows calls are declared here, and the result
 * text can only go back through releaseSearchResult.
 *   msvc_host.exe  sets up the log in msvc-log\host.log and writes one record,
 *                  then one broadcast search; prints "code:N data:TEXT", exits 0
 *                  when every call succeeded */
#include "exports.h"

typedef void* HANDLE;
#define STD_OUTPUT_HANDLE ((unsigned long)-11)
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void* bytes, unsigned long count,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int status);

static void write(const char* text)
{
    unsigned long length = 0;
    while (text[length]) {
        ++length;
    }
    unsigned long written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, 0);
}

static void writeNumber(int number)
{
    char digits[12];
    int at = sizeof digits - 1;
    digits[at] = '\0';
    unsigned value = number < 0 ? 0u - (unsigned)number : (unsigned)number;
    do {
        digits[--at] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    if (number < 0) {
        digits[--at] = '-';
    }
    write(digits + at);
}

void __stdcall start(void)
{
    setTraceOutput(TRACE_OUTPUT_OFF);
    const int32_t logged = vestraLogInit("msvc-log\\host.log") | vestraLogWrite(VESTRA_LOG_INFO, "msvc_host {} record");
    const SearchResult result = searchDevice("");
    write("code:");
    writeNumber(result.code);
    write(" data:");
    write(result.data);
    write("\n");
    releaseSearchResult(result.data);
    ExitProcess(result.code == TK_OK && logged == TK_OK ? 0 : 1);
}
