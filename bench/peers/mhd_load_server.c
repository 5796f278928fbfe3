/* The bare HTTP ceiling of the load benchmark: libmicrohttpd in the threading
 * mode our listener uses (a thread per connection, internal polling with
 * poll), answering every request with the fixed GetCount response of the
 * other servers, without reading XML. Listens on a loopback port that the
 * system chooses, printed as "PORT <n>"; runs until killed or for
 * --lifetime seconds (default 600). */
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const char kBody[] =
    "<?xml version=\"1.0\"?>\r\n<methodResponse>\r\n<params>\r\n<param>\r\n<value><struct>\r\n"
    "<member><name>Count</name><value><string>1250</string></value></member>\r\n"
    "<member><name>Database</name><value><string>badges</string></value></member>\r\n"
    "<member><name>Status</name><value><string>ready</string></value></member>\r\n"
    "</struct></value>\r\n</param>\r\n</params>\r\n</methodResponse>\r\n";

static enum MHD_Result Answer(void* cls, struct MHD_Connection* connection, const char* url,
                              const char* method, const char* version, const char* data,
                              size_t* size, void** context) {
    (void)cls, (void)url, (void)method, (void)version, (void)data;
    if (*context == NULL) { /* the head is in */
        *context = (void*)1;
        return MHD_YES;
    }
    if (*size != 0) { /* body data: dropped */
        *size = 0;
        return MHD_YES;
    }
    struct MHD_Response* r =
        MHD_create_response_from_buffer(sizeof kBody - 1, (void*)kBody, MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/xml");
    const enum MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, r);
    MHD_destroy_response(r);
    return result;
}

int main(int argc, char** argv) {
    unsigned lifetime = 600;
    for (int i = 1; i + 1 < argc; i += 2)
        if (strcmp(argv[i], "--lifetime") == 0) lifetime = (unsigned)atoi(argv[i + 1]);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, (struct sockaddr*)&a, len) != 0 || listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, (struct sockaddr*)&a, &len) != 0) {
        perror("mhd_load_server");
        return 1;
    }
    struct MHD_Daemon* d =
        MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION |
                             MHD_USE_POLL | MHD_USE_ITC,
                         ntohs(a.sin_port), NULL, NULL, &Answer, NULL, MHD_OPTION_LISTEN_SOCKET, fd,
                         MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_CONNECTION_LIMIT, 256u,
                         MHD_OPTION_CONNECTION_MEMORY_LIMIT, (size_t)16 * 1024, MHD_OPTION_END);
    if (d == NULL) {
        fprintf(stderr, "mhd_load_server: cannot start\n");
        return 1;
    }
    printf("PORT %d\n", ntohs(a.sin_port));
    fflush(stdout);
    sleep(lifetime);
    MHD_stop_daemon(d);
    return 0;
}
