/* A Windows test host: loads vlxmlrpc.dll the way the real host does
 * (LoadLibraryA, every export found by its exact name with GetProcAddress),
 * registers a cdecl callback and serves. A script drives it over loopback
 * through XML-RPC and over its standard input with one command a line, run
 * on the main thread as the host runs its exports:
 *
 *   create | close | on | off | port N | key TEXT | status | quit
 *
 * Every command answers one line "ok server=S status=S port=P". The host
 * answers the XML-RPC commands from fixed data; the image commands hand over
 * GDI bitmaps drawn by rules that the script knows (see draw_dib), and the
 * host remembers each handle so that GetStatus can report whether the DLL
 * deleted it.
 *
 *   win_test_host DLL PORT KEY */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct NameValueList {
    int32_t count;
    char** names;
    char** values;
} NameValueList;

typedef int32_t(__cdecl* HostCallback)(int32_t command, void** slot);

typedef void(__cdecl* VoidFn)(void);
typedef void(__cdecl* SetCallbackFn)(HostCallback);
typedef uint8_t(__cdecl* GetStatusFn)(void);
typedef void(__cdecl* SetStatusFn)(uint8_t);
typedef int32_t(__cdecl* GetPortFn)(void);
typedef void(__cdecl* SetPortFn)(int32_t);
typedef void(__cdecl* SetKeyFn)(const char*);

static VoidFn createXMLServer, closeXMLServer;
static SetCallbackFn setXMLServerCallBack;
static GetStatusFn getXMLServerStatus;
static SetStatusFn setXMLServerStatus;
static GetPortFn getXMLServerPort;
static SetPortFn setXMLServerPort;
static SetKeyFn setXMLAccessKey;
static void** xmlServer;

/* ---- bitmaps */

#define MAX_GIVEN 256
static CRITICAL_SECTION givenLock;
static HGDIOBJ given[MAX_GIVEN];
static int givenCount;
static HGDIOBJ foreignObject; /* a brush handed over as a bitmap */

static void remember(HGDIOBJ h) {
    EnterCriticalSection(&givenLock);
    if (givenCount < MAX_GIVEN) given[givenCount++] = h;
    LeaveCriticalSection(&givenLock);
}

/* The byte at byte index i of visual row y (0 = top) of a depth-bit image. */
static uint8_t pattern_byte(int depth, int y, int i) {
    return (uint8_t)((y * 31 + i * 7 + depth * 3) & 0xFF);
}

/* Palette entry k of a depth-bit image. */
static RGBQUAD pattern_colour(int depth, int k) {
    RGBQUAD q;
    q.rgbRed = (BYTE)((k * 37 + depth) & 0xFF);
    q.rgbGreen = (BYTE)((k * 91) & 0xFF);
    q.rgbBlue = (BYTE)((k * 13 + 5) & 0xFF);
    q.rgbReserved = 0;
    return q;
}

enum { PATTERN_W = 13, PATTERN_H = 7, SMOOTH_W = 64, SMOOTH_H = 48 };

/* A DIB section of depth bits, 13 x 7, rows bottom-up when bottomUp: every
 * byte of every row, the padding and the bits past the last pixel included,
 * follows pattern_byte, so that the DLL has to clear what is no image. */
static HBITMAP draw_dib(int depth, int bottomUp) {
    struct {
        BITMAPINFOHEADER h;
        RGBQUAD colours[256];
    } info;
    memset(&info, 0, sizeof info);
    info.h.biSize = sizeof info.h;
    info.h.biWidth = PATTERN_W;
    info.h.biHeight = bottomUp ? PATTERN_H : -PATTERN_H;
    info.h.biPlanes = 1;
    info.h.biBitCount = (WORD)depth;
    info.h.biCompression = BI_RGB;
    if (depth <= 8) {
        int k;
        info.h.biClrUsed = 1u << depth;
        for (k = 0; k < (1 << depth); ++k) info.colours[k] = pattern_colour(depth, k);
    }
    void* bits = NULL;
    HBITMAP bmp = CreateDIBSection(NULL, (BITMAPINFO*)&info, DIB_RGB_COLORS, &bits, NULL, 0);
    if (bmp == NULL || bits == NULL) return NULL;
    const int stride = (PATTERN_W * depth + 31) / 32 * 4;
    int y, i;
    for (y = 0; y < PATTERN_H; ++y) {
        uint8_t* row = (uint8_t*)bits + (size_t)(bottomUp ? PATTERN_H - 1 - y : y) * stride;
        for (i = 0; i < stride; ++i) row[i] = pattern_byte(depth, y, i);
    }
    GdiFlush();
    return bmp;
}

/* A 24-bit gradient for the JPEG form: red grows to the right, green
 * downwards, blue is constant. */
static HBITMAP draw_smooth(void) {
    BITMAPINFO info;
    memset(&info, 0, sizeof info);
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = SMOOTH_W;
    info.bmiHeader.biHeight = -SMOOTH_H;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = NULL;
    HBITMAP bmp = CreateDIBSection(NULL, &info, DIB_RGB_COLORS, &bits, NULL, 0);
    if (bmp == NULL || bits == NULL) return NULL;
    const int stride = (SMOOTH_W * 24 + 31) / 32 * 4;
    int x, y;
    for (y = 0; y < SMOOTH_H; ++y) {
        uint8_t* row = (uint8_t*)bits + (size_t)y * stride;
        for (x = 0; x < SMOOTH_W; ++x) {
            row[3 * x + 0] = 128;              /* blue */
            row[3 * x + 1] = (uint8_t)(y * 5); /* green */
            row[3 * x + 2] = (uint8_t)(x * 4); /* red */
        }
    }
    GdiFlush();
    return bmp;
}

/* A device-dependent bitmap at the screen's depth, 16 x 8, drawn with GDI:
 * the left half RGB(200, 10, 30), the right half RGB(20, 150, 240). */
static HBITMAP draw_compatible(void) {
    HDC screen = GetDC(NULL);
    HBITMAP bmp = CreateCompatibleBitmap(screen, 16, 8);
    HDC dc = CreateCompatibleDC(screen);
    ReleaseDC(NULL, screen);
    if (bmp == NULL || dc == NULL) return NULL;
    HGDIOBJ old = SelectObject(dc, bmp);
    RECT left = {0, 0, 8, 8}, right = {8, 0, 16, 8};
    HBRUSH red = CreateSolidBrush(RGB(200, 10, 30));
    HBRUSH blue = CreateSolidBrush(RGB(20, 150, 240));
    FillRect(dc, &left, red);
    FillRect(dc, &right, blue);
    SelectObject(dc, old);
    DeleteObject(red);
    DeleteObject(blue);
    DeleteDC(dc);
    return bmp;
}

static int screen_depth(void) {
    HDC screen = GetDC(NULL);
    const int bits = GetDeviceCaps(screen, BITSPIXEL) * GetDeviceCaps(screen, PLANES);
    ReleaseDC(NULL, screen);
    return bits;
}

/* Bitmaps that the host keeps selected into memory device contexts of its
 * own while it hands them over (which the DLL must refuse and leave alone),
 * and the last one it selected out again before handing it over. */
#define MAX_SELECTED 256
static HDC selectedDC[MAX_SELECTED];
static HBITMAP selectedBitmap[MAX_SELECTED];
static HGDIOBJ selectedOld[MAX_SELECTED];
static int selectedCount;
static HBITMAP deselected;

static HBITMAP draw_selected(void) {
    if (selectedCount == MAX_SELECTED) return NULL;
    HBITMAP bmp = draw_dib(24, 1);
    HDC dc = CreateCompatibleDC(NULL);
    if (bmp == NULL || dc == NULL) return NULL;
    selectedOld[selectedCount] = SelectObject(dc, bmp);
    if (selectedOld[selectedCount] == NULL) return NULL;
    selectedDC[selectedCount] = dc;
    selectedBitmap[selectedCount] = bmp;
    ++selectedCount;
    return bmp;
}

/* The last bitmap handed over while selected, selected out of its device
 * context (which is deleted) and handed over again. */
static HBITMAP deselect_last(void) {
    if (selectedCount == 0) return NULL;
    --selectedCount;
    SelectObject(selectedDC[selectedCount], selectedOld[selectedCount]);
    DeleteDC(selectedDC[selectedCount]);
    deselected = selectedBitmap[selectedCount];
    return deselected;
}

/* How many of the bitmaps still selected are alive and can be drawn into
 * and read back through their device context. */
static void selected_status(int* live, int* usable) {
    int i;
    *live = *usable = 0;
    for (i = 0; i < selectedCount; ++i) {
        BITMAP bm;
        if (GetObjectA(selectedBitmap[i], sizeof bm, &bm) == sizeof bm) ++*live;
        const COLORREF colour = RGB(i & 0xFF, 77, 200);
        SetPixel(selectedDC[i], 3, 2, colour);
        if (GetPixel(selectedDC[i], 3, 2) == colour) ++*usable;
    }
}

/* ---- the callback */

static const char* lookup(const NameValueList* list, const char* name) {
    int32_t i;
    if (list == NULL) return NULL;
    for (i = 0; i < list->count; ++i)
        if (_stricmp(list->names[i], name) == 0) return list->values[i];
    return NULL;
}

static char* countNames[] = {"Current", "Selected", "Total"};
static char* countValues[] = {"3", "1", "42"};
static NameValueList countAnswer = {3, countNames, countValues};

static char* fieldNames[] = {"Datakey", "FirstName"};
static char* fieldValues[] = {"D0001", "Jose"};
static NameValueList fieldAnswer = {2, fieldNames, fieldValues};

static uint8_t busyAnswer = 1;
static int8_t lastErrorAnswer = -5;
static int32_t handleAnswer = 123456789;

/* GetStatus: what became of the handles handed over. The answer must stay
 * valid until the callback has returned; the callback is never entered twice
 * at once for the same command, so one answer per command suffices. */
enum { STATUS_VALUES = 8 };
static char statusValues[STATUS_VALUES][32];
static char* statusValuePtrs[STATUS_VALUES];
static char* statusNames[STATUS_VALUES] = {"Given",          "Live",          "ForeignLive",
                                           "ScreenDepth",    "Selected",      "SelectedLive",
                                           "SelectedUsable", "DeselectedLive"};
static NameValueList statusAnswer;

static NameValueList* status_answer(void) {
    int live = 0, i;
    EnterCriticalSection(&givenLock);
    for (i = 0; i < givenCount; ++i) {
        BITMAP bm;
        if (GetObjectA(given[i], sizeof bm, &bm) != 0) ++live;
    }
    snprintf(statusValues[0], sizeof statusValues[0], "%d", givenCount);
    LeaveCriticalSection(&givenLock);
    snprintf(statusValues[1], sizeof statusValues[1], "%d", live);
    snprintf(statusValues[2], sizeof statusValues[2], "%d",
             foreignObject != NULL && GetObjectType(foreignObject) == OBJ_BRUSH);
    snprintf(statusValues[3], sizeof statusValues[3], "%d", screen_depth());
    int selectedLive, selectedUsable;
    selected_status(&selectedLive, &selectedUsable);
    snprintf(statusValues[4], sizeof statusValues[4], "%d", selectedCount);
    snprintf(statusValues[5], sizeof statusValues[5], "%d", selectedLive);
    snprintf(statusValues[6], sizeof statusValues[6], "%d", selectedUsable);
    snprintf(statusValues[7], sizeof statusValues[7], "%d",
             deselected != NULL && GetObjectType(deselected) == OBJ_BITMAP);
    for (i = 0; i < STATUS_VALUES; ++i) statusValuePtrs[i] = statusValues[i];
    statusAnswer.count = STATUS_VALUES;
    statusAnswer.names = statusNames;
    statusAnswer.values = statusValuePtrs;
    return &statusAnswer;
}

/* One handle per image command (15 to 18), which may run at the same time. */
static uint32_t imageAnswers[4];

static int32_t image_answer(int32_t command, const NameValueList* request, void** slot) {
    uint32_t* const imageAnswer = &imageAnswers[command - 15];
    const char* index = lookup(request, "ImageIndex");
    HGDIOBJ h = NULL;
    if (index == NULL || strcmp(index, "smooth") == 0) {
        h = draw_smooth();
    } else if (strcmp(index, "ddb") == 0) {
        h = draw_compatible();
    } else if (strcmp(index, "selected") == 0 || strcmp(index, "deselected") == 0) {
        /* The host's own: not remembered among the handles handed over. */
        h = index[0] == 's' ? draw_selected() : deselect_last();
        if (h == NULL) return 41;
        *imageAnswer = (uint32_t)(uintptr_t)h;
        *slot = imageAnswer;
        return 0;
    } else if (strcmp(index, "brush") == 0) {
        /* Not a bitmap: the DLL must refuse it and leave it alone. */
        if (foreignObject == NULL) foreignObject = CreateSolidBrush(RGB(1, 2, 3));
        *imageAnswer = (uint32_t)(uintptr_t)foreignObject;
        *slot = imageAnswer;
        return 0;
    } else {
        const int depth = atoi(index);
        h = draw_dib(depth, depth == 1 || depth == 8 || depth == 16);
    }
    if (h == NULL) return 41;
    remember(h);
    *imageAnswer = (uint32_t)(uintptr_t)h;
    *slot = imageAnswer;
    return 0;
}

static int32_t __cdecl on_command(int32_t command, void** slot) {
    const NameValueList* request = (const NameValueList*)*slot;
    switch (command) {
        case 1: /* IsBusy: an 8-bit boolean */
            *slot = &busyAnswer;
            return 0;
        case 2: /* GetLastCommandError: an 8-bit integer */
            *slot = &lastErrorAnswer;
            return 0;
        case 7: /* GetCount */
            *slot = &countAnswer;
            return 0;
        case 8: /* GetFields: slow, for closing while a call runs */
            Sleep(1500);
            *slot = &fieldAnswer;
            return 0;
        case 10: /* GetStatus */
            *slot = status_answer();
            return 0;
        case 12: /* GetVLHandle: a 32-bit integer */
            *slot = &handleAnswer;
            return 0;
        case 15:
        case 16:
        case 17:
        case 18:
            return image_answer(command, request, slot);
        case 21: /* First: a command */
            return 0;
        case 22: /* Next: fails with the host's error 7 */
            return 7;
        default:
            return 43;
    }
}

/* ---- main */

typedef void (*AnyFn)(void);

/* An export by its exact name; the program ends when it is missing. Through
 * AnyFn, the one function type that converts to every other. */
static AnyFn find(HMODULE dll, const char* name) {
    FARPROC p = GetProcAddress(dll, name);
    if (p == NULL) {
        fprintf(stderr, "win_test_host: export %s not found\n", name);
        exit(3);
    }
    return (AnyFn)p;
}

static void report(void) {
    printf("ok server=%d status=%d port=%d\n", *xmlServer != NULL, getXMLServerStatus(),
           getXMLServerPort());
    fflush(stdout);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: win_test_host DLL PORT KEY\n");
        return 2;
    }
    InitializeCriticalSection(&givenLock);
    HMODULE dll = LoadLibraryA(argv[1]);
    if (dll == NULL) {
        fprintf(stderr, "win_test_host: cannot load %s (%lu)\n", argv[1], GetLastError());
        return 3;
    }
    createXMLServer = (VoidFn)find(dll, "_createXMLServer");
    closeXMLServer = (VoidFn)find(dll, "_closeXMLServer");
    setXMLServerCallBack = (SetCallbackFn)find(dll, "_setXMLServerCallBack");
    getXMLServerStatus = (GetStatusFn)find(dll, "_getXMLServerStatus");
    setXMLServerStatus = (SetStatusFn)find(dll, "_setXMLServerStatus");
    getXMLServerPort = (GetPortFn)find(dll, "_getXMLServerPort");
    setXMLServerPort = (SetPortFn)find(dll, "_setXMLServerPort");
    setXMLAccessKey = (SetKeyFn)find(dll, "_setXMLAccessKey");
    xmlServer = (void**)(intptr_t)find(dll, "_XMLServer");
    if (*xmlServer != NULL) {
        fprintf(stderr, "win_test_host: _XMLServer is set before _createXMLServer\n");
        return 4;
    }

    createXMLServer();
    setXMLServerCallBack(on_command);
    setXMLAccessKey(argv[3]);
    setXMLServerPort(atoi(argv[2]));
    setXMLServerStatus(1);
    report();

    char line[256];
    while (fgets(line, sizeof line, stdin) != NULL) {
        line[strcspn(line, "\r\n")] = '\0';
        if (strcmp(line, "create") == 0) {
            createXMLServer(); /* the callback stays registered across close */
        } else if (strcmp(line, "close") == 0) {
            closeXMLServer();
        } else if (strcmp(line, "on") == 0) {
            setXMLServerStatus(1);
        } else if (strcmp(line, "off") == 0) {
            setXMLServerStatus(0);
        } else if (strncmp(line, "port ", 5) == 0) {
            setXMLServerPort(atoi(line + 5));
        } else if (strncmp(line, "key ", 4) == 0) {
            setXMLAccessKey(line + 4);
        } else if (strcmp(line, "quit") == 0) {
            break;
        } else if (strcmp(line, "status") != 0) {
            printf("error unknown command %s\n", line);
            fflush(stdout);
            continue;
        }
        report();
    }
    closeXMLServer();
    FreeLibrary(dll);
    return 0;
}
