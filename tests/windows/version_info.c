/* Prints the version resource of each file named, as Windows reads it:
 *   version_info FILE...
 *   FILE: fixed 1.1.0.0 product 1.1.0.0 | FileVersion 1.1.0 | ProductVersion 1.1.0 | ...
 * Exits 1 when a file has no version resource. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

/* The string-table entries printed after the fixed versions, in this order; each one not found
   prints as "(missing)". */
static const char* const STRING_NAMES[] = {"FileVersion", "ProductVersion", "OriginalFilename", "FileDescription",
                                           "ProductName"};

/* Each DWORD holds two 16-bit parts, high word first, so MS 0x00010001 with LS 0x00000000 prints
   1.1.0.0. */
static void printVersion(DWORD high, DWORD low)
{
    printf("%u.%u.%u.%u", (unsigned)HIWORD(high), (unsigned)LOWORD(high), (unsigned)HIWORD(low), (unsigned)LOWORD(low));
}

/* Returns 1 when the file has a version resource and 0 otherwise, printing one line either way. */
static int printVersionInfo(const char* file)
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(file, &ignored);
    /* A size of 0 means no resource, and info stays NULL, so the free below gets NULL. */
    void* info = size ? malloc(size) : NULL;
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT length = 0;
    /* The root query "\\" yields the fixed block; a shorter length would make reading its fields
       unsafe. */
    if (!info || !GetFileVersionInfoA(file, 0, size, info) || !VerQueryValueA(info, "\\", (void**)&fixed, &length) ||
        length < sizeof *fixed) {
        printf("%s: no version resource\n", file);
        free(info);
        return 0;
    }
    printf("%s: fixed ", file);
    printVersion(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
    printf(" product ");
    printVersion(fixed->dwProductVersionMS, fixed->dwProductVersionLS);
    for (size_t i = 0; i < sizeof STRING_NAMES / sizeof STRING_NAMES[0]; ++i) {
        char query[64];
        char* value = NULL;
        /* Reads only the string table named in this path; other language tables are not consulted. */
        snprintf(query, sizeof query, "\\StringFileInfo\\040904B0\\%s", STRING_NAMES[i]);
        if (!VerQueryValueA(info, query, (void**)&value, &length)) {
            value = "(missing)";
        }
        printf(" | %s %s", STRING_NAMES[i], value);
    }
    printf("\n");
    free(info);
    return 1;
}

int main(int argc, char** argv)
{
    int found = 1;
    for (int i = 1; i < argc; ++i) {
        /* One file without a resource makes the exit status 1, and with no files named it is 0. */
        found &= printVersionInfo(argv[i]);
    }
    return found ? 0 : 1;
}
