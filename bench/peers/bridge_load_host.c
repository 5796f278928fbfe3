/* The bridge under the load benchmark: a C host that links the library,
 * answers GetCount (command 7) with the struct of three strings the other
 * servers answer, and refuses every other command with error 43. The bridge
 * listens on the port given (it takes no port 0), printed as "PORT <n>" once
 * it listens; runs until killed or for --lifetime seconds (default 600).
 *   bridge_load_host PORT KEY [--lifetime SECONDS] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bridge/server.h"

static char* countNames[] = {"Count", "Database", "Status"};
static char* countValues[] = {"1250", "badges", "ready"};
static TNameValueList countAnswer = {3, countNames, countValues};

static int32_t Host(int32_t command, void** slot) {
    if (command != 7) return 43;
    *slot = &countAnswer;
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: bridge_load_host PORT KEY [--lifetime SECONDS]\n");
        return 2;
    }
    unsigned lifetime = 600;
    for (int i = 3; i + 1 < argc; i += 2)
        if (strcmp(argv[i], "--lifetime") == 0) lifetime = (unsigned)atoi(argv[i + 1]);
    _createXMLServer();
    _setXMLServerCallBack(&Host);
    _setXMLAccessKey(argv[2]);
    _setXMLServerPort(atoi(argv[1]));
    _setXMLServerStatus(1);
    if (!_getXMLServerStatus()) {
        fprintf(stderr, "bridge_load_host: cannot listen on port %s\n", argv[1]);
        return 1;
    }
    printf("PORT %d\n", _getXMLServerPort());
    fflush(stdout);
    sleep(lifetime);
    _closeXMLServer();
    return 0;
}
