/* Reads the version resource of vlxmlrpc.dll back the way Explorer and
 * Windows Installer do (GetFileVersionInfo, VerQueryValue) and checks it
 * against the build's version and names.
 *   version_test DLL VERSION ARCH      (ARCH: x86 or x64) */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Only check raises this count. The failures in main that leave nothing to compare return at once
   instead, and the count decides the exit status at the end. */
static int failures = 0;

/* A mismatch is printed and counted but does not stop the run, so one run shows every wrong field.
   A null got, which field returns for an absent string, is printed as "(missing)". */
static void check(int ok, const char* what, const char* got) {
    if (!ok) {
        printf("FAIL: %s (got \"%s\")\n", what, got ? got : "(missing)");
        ++failures;
    }
}

/* A string of the U.S. English, Unicode table; null when it is missing. */
static const char* field(void* info, const char* name) {
    char path[128];
    char* value = NULL;
    UINT size = 0;
    snprintf(path, sizeof path, "\\StringFileInfo\\040904B0\\%s", name);
    /* VerQueryValueA hands back a pointer into info, not a copy, so the result must not be freed
       and is valid only until info is. An empty value with size 0 counts as missing. */
    if (!VerQueryValueA(info, path, (void**)&value, &size) || size == 0) return NULL;
    return value;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        printf("usage: version_test DLL VERSION ARCH\n");
        return 2;
    }
    const char* dll = argv[1];
    const char* version = argv[2];
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(dll, &ignored);
    if (size == 0) {
        printf("FAIL: %s has no version resource (error %lu)\n", dll, GetLastError());
        return 1;
    }
    void* info = malloc(size);
    if (info == NULL || !GetFileVersionInfoA(dll, 0, size, info)) {
        printf("FAIL: cannot read the version resource of %s\n", dll);
        return 1;
    }

    VS_FIXEDFILEINFO* fixed = NULL;
    UINT fixedSize = 0;
    /* The path "\\" selects the root block, the binary version data. Its size is tested before any
       member is read. */
    if (!VerQueryValueA(info, "\\", (void**)&fixed, &fixedSize) || fixedSize < sizeof *fixed) {
        printf("FAIL: no fixed file information\n");
        return 1;
    }
    unsigned major = 0, minor = 0, patch = 0;
    /* Status 2 marks unusable arguments, as in the usage case above; status 1 is kept for what is
       wrong with the DLL. */
    if (sscanf(version, "%u.%u.%u", &major, &minor, &patch) != 3) {
        printf("FAIL: VERSION %s is not MAJOR.MINOR.PATCH\n", version);
        return 2;
    }
    char got[64];
    snprintf(got, sizeof got, "%u.%u.%u.%u", (unsigned)HIWORD(fixed->dwFileVersionMS),
             (unsigned)LOWORD(fixed->dwFileVersionMS), (unsigned)HIWORD(fixed->dwFileVersionLS),
             (unsigned)LOWORD(fixed->dwFileVersionLS));
    check(fixed->dwSignature == 0xFEEF04BD, "fixed file information signature", got);
    /* MAKELONG takes the low word first, hence minor before major: version 1.2.3 needs MAKELONG(2,
       1) = 0x00010002 and MAKELONG(0, 3) = 0x00030000. The fourth part must be 0. */
    check(fixed->dwFileVersionMS == (DWORD)MAKELONG(minor, major) &&
              fixed->dwFileVersionLS == (DWORD)MAKELONG(0, patch),
          "binary FileVersion", got);
    check(fixed->dwProductVersionMS == fixed->dwFileVersionMS &&
              fixed->dwProductVersionLS == fixed->dwFileVersionLS,
          "binary ProductVersion equals FileVersion", got);
    check(fixed->dwFileType == VFT_DLL, "file type VFT_DLL", got);

    const char* s;
    s = field(info, "FileVersion");
    check(s && strcmp(s, version) == 0, "FileVersion", s);
    s = field(info, "ProductVersion");
    check(s && strcmp(s, version) == 0, "ProductVersion", s);
    s = field(info, "ProductName");
    check(s && strcmp(s, "vlxmlrpc") == 0, "ProductName", s);
    s = field(info, "OriginalFilename");
    check(s && strcmp(s, "vlxmlrpc.dll") == 0, "OriginalFilename", s);
    s = field(info, "FileDescription");
    check(s && strstr(s, "XML-RPC") && strstr(s, argv[3]), "FileDescription names the architecture",
          s);
    /* The licences of what is linked in, the LGPL one first of all. */
    s = field(info, "LegalCopyright");
    /* Each name may stand anywhere in the text, since strstr does not test their order. */
    check(s && strstr(s, "libmicrohttpd (LGPL-2.1-or-later") && strstr(s, "OpenSSL (Apache-2.0)") &&
              strstr(s, "curl") && strstr(s, "libjpeg-turbo") &&
              strstr(s, "GCC Runtime Library Exception") && strstr(s, "mingw-w64"),
          "LegalCopyright names the linked-in licences", s);

    /* fixed and the strings from field point into this block, so it is released only after the
       last check. */
    free(info);
    if (failures == 0) printf("PASS: version resource %s of %s\n", version, dll);
    return failures == 0 ? 0 : 1;
}
