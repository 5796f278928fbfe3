"""The Python peer of the load benchmark: a threaded SimpleXMLRPCServer on a
loopback port that the system chooses (printed as "PORT <n>"), speaking
HTTP/1.1 so that connections are kept alive. Serves GetCount as the other
servers do. Runs until killed, or for --lifetime seconds (default 600)."""
import socketserver
import sys
import threading
from xmlrpc.server import SimpleXMLRPCRequestHandler, SimpleXMLRPCServer


class Handler(SimpleXMLRPCRequestHandler):
    protocol_version = "HTTP/1.1"
    rpc_paths = ()  # any path


class Server(socketserver.ThreadingMixIn, SimpleXMLRPCServer):
    daemon_threads = True
    request_queue_size = 1024


def get_count(params):
    if "VLXMLRPCKey" not in params:
        raise ValueError("Invalid access key")
    return {"Count": "1250", "Database": "badges", "Status": "ready"}


def main():
    lifetime = 600
    if "--lifetime" in sys.argv:
        lifetime = int(sys.argv[sys.argv.index("--lifetime") + 1])
    server = Server(("127.0.0.1", 0), Handler, logRequests=False, allow_none=False)
    server.register_function(get_count, "GetCount")
    print("PORT %d" % server.server_address[1], flush=True)
    threading.Timer(lifetime, server.shutdown).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
