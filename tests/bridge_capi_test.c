/* A host written in C: proves that bridge/server.h compiles as C and drives
 * the exports as a C host would, with a callback of its own and raw HTTP
 * calls on loopback. Exits 0 when every check holds. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "bridge/server.h"

/* Counts failed checks over the whole run; a failure does not stop the test, and main turns the
   total into the exit status at the end. */
static int failures = 0;

/* The do/while (0) wrapper makes the macro one statement, so it can stand under an if without
   braces. cond is evaluated once. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

static char* countNames[] = {"Current", "Selected", "Total"};
static char* countValues[] = {"1", "5", "25"};
/* The count must match the two parallel arrays. All three are static because the callback hands
   out only a pointer, which is read after it has returned. */
static TNameValueList countList = {3, countNames, countValues};
static uint32_t badge = 0;
static int32_t lastCommand = -1;
static int32_t sawDatakey = 0;

/* The slot works both ways: on entry it holds the request list, on return the answer. The return
   value is the result code, 0 for success. */
static int32_t host(int32_t command, void** slot) {
    lastCommand = command;
    switch (command) {
        case 7: /* GetCount */
            *slot = &countList;
            return 0;
        case 15: /* GetBadgeImage: the request list arrives in the slot */
            *slot = &badge;
            return 0;
        case 26: { /* Delete */
            const TNameValueList* request = (const TNameValueList*)*slot;
            int32_t i;
            for (i = 0; i < request->count; ++i)
                if (strcmp(request->names[i], "Datakey") == 0 &&
                    strcmp(request->values[i], "17") == 0)
                    sawDatakey = 1;
            /* Code 3 is no success, so the boolean 1 that main looks for shows that the member
               Datakey = 17 came through intact. */
            return sawDatakey ? 0 : 3;
        }
        default:
            return 0;
    }
}

/* Returns 0 when no port could be had. The socket is closed again so that the server can bind the
   port itself. */
static int32_t freePort(void) {
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    int32_t port = 0;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    /* Zeroing leaves sin_port at 0, which asks the system to pick a port; getsockname then tells
       which one. */
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr*)&addr, sizeof addr) == 0 &&
        getsockname(fd, (struct sockaddr*)&addr, &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

/* Posts a methodCall of method with one struct member VLXMLRPCKey = key and
 * one more member; returns the response (headers and body) in a static buffer,
 * or an empty text. Reads until the peer closes (Connection: close). */
static const char* call(int32_t port, const char* method, const char* key, const char* name,
                        const char* value) {
    /* Each call overwrites this buffer, so an answer must be checked before the next call. */
    static char response[1 << 16];
    char body[2048], request[4096];
    struct sockaddr_in addr;
    /* Ends a read after 30 seconds of silence, so a server that never answers fails the checks
       instead of hanging the test. */
    struct timeval timeout = {30, 0};
    size_t got = 0;
    int fd;
    /* The arguments go into the XML unescaped, so they must not contain markup characters. */
    snprintf(body, sizeof body,
             "<?xml version=\"1.0\"?><methodCall><methodName>%s</methodName><params><param>"
             "<value><struct><member><name>VLXMLRPCKey</name><value><string>%s</string></value>"
             "</member><member><name>%s</name><value><string>%s</string></value></member>"
             "</struct></value></param></params></methodCall>",
             method, key, name, value);
    snprintf(request, sizeof request,
             "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
             "Connection: close\r\nContent-Length: %zu\r\n\r\n%s",
             strlen(body), body);
    response[0] = '\0';
    fd = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)port);
    if (connect(fd, (struct sockaddr*)&addr, sizeof addr) == 0 &&
        send(fd, request, strlen(request), 0) == (ssize_t)strlen(request)) {
        ssize_t n;
        /* One byte stays reserved for the terminator. recv gives 0 when the peer closes and -1 on
           a timeout; both end the loop and keep what has arrived. */
        while (got + 1 < sizeof response &&
               (n = recv(fd, response + got, sizeof response - 1 - got, 0)) > 0)
            got += (size_t)n;
    }
    response[got] = '\0';
    close(fd);
    return response;
}

int main(void) {
    /* A row of 2 pixels at 24 bits takes 6 bytes and is padded to 8, a multiple of four. Bytes run
       blue, green, red, so 00 00 FF is red. */
    const uint8_t pixels[8] = {0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0x00}; /* red, green */
    const char* answer;
    int32_t port;

    /* Without a server nothing happens. */
    CHECK(_XMLServer == NULL);
    CHECK(_getXMLServerPort() == -1);
    CHECK(_getXMLServerStatus() == 0);
    _setXMLServerPort(1);
    _setXMLServerStatus(1);
    _setXMLAccessKey("key");
    _closeXMLServer();
    CHECK(_XMLServer == NULL);

    _createXMLServer();
    CHECK(_XMLServer != NULL);
    /* The default port, not the 1 set earlier: settings made without a server are not kept. */
    CHECK(_getXMLServerPort() == 8080);
    CHECK(_getXMLServerStatus() == 0);
    _setXMLServerCallBack(host);
    _setXMLAccessKey("CHostKey");
    port = freePort();
    _setXMLServerPort(port);
    _setXMLServerStatus(1);
    CHECK(_getXMLServerStatus() != 0);
    CHECK(_getXMLServerPort() == port);

    answer = call(port, "GetCount", "CHostKey", "Probe", "1");
    /* Comparing with answer itself demands the match at the very start, which an empty response
       fails. */
    CHECK(strstr(answer, "HTTP/1.1 200") == answer);
    CHECK(strstr(answer, "text/xml") != NULL);
    CHECK(strstr(answer, "<name>Total</name>\r\n      <value><string>25</string></value>") != NULL);
    CHECK(lastCommand == 7);

    answer = call(port, "Delete", "CHostKey", "Datakey", "17");
    CHECK(strstr(answer, "<value><boolean>1</boolean></value>") != NULL);
    CHECK(sawDatakey == 1);

    answer = call(port, "Delete", "wrong", "Datakey", "17");
    CHECK(strstr(answer, "<value><int>42</int></value>") != NULL);
    CHECK(strstr(answer, "Invalid access key") != NULL);

    badge = _createBitmap(2, 1, 24, pixels, NULL, 0);
    CHECK(badge != 0);
    answer = call(port, "GetBadgeImage", "CHostKey", "ImageType", "bmp");
    /* Base64 turns 42 4D into the bits 010000 100100 1101, and the first two groups, 16 and 36,
       are Q and k. */
    CHECK(strstr(answer, "<value><base64>Qk") != NULL); /* "BM" */
    /* The handle is dead once the image is answered, so the host gives the bitmap away and needs a
       new one for each answer. */
    CHECK(_isBitmap(badge) == 0);

    _setXMLServerStatus(0);
    CHECK(_getXMLServerStatus() == 0);
    _closeXMLServer();
    CHECK(_XMLServer == NULL);
    CHECK(_getXMLServerPort() == -1);

    if (failures == 0) printf("bridge C host: all checks passed\n");
    /* The count itself is not returned, since an exit status keeps only its low 8 bits and 256
       failures would read as 0. */
    return failures == 0 ? 0 : 1;
}
