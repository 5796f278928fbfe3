// vlsim: a badge station that serves its commands over XML-RPC through
// libvlxmlrpc.so, the way any host does:
//
//   1. load the library (dlopen)            5. switch the server on
//   2. create the server                    6. serve until told to stop
//   3. register the host callback           7. close the server
//   4. set the access key and the port      8. unload the library
//
// The callback (Station::answer) carries out each of the 53 commands against
// an SQLite badge database.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "Console.h"
#include "HostError.h"
#include "HostLibrary.h"
#include "Station.h"

namespace {

using vlx::sim::HostLibrary;
using vlx::sim::Station;

struct Options {
    int port = 8080;
    std::optional<std::string> key;
    std::optional<std::string> keyFile;
    std::string dataDir;
    std::string library;
    int dialogMs = 1500;
    int filterMs = 2000;
    vlx::sim::Operator dialogOperator = vlx::sim::Operator::kAccept;
    std::optional<int> consolePort;
    std::string consoleAddress = "127.0.0.1";
};

const char kUsage[] =
    "usage: vlsim [--port N] [--key KEY | --key-file FILE] [--data DIR] [--lib PATH]\n"
    "             [--dialog-ms N] [--operator accept|cancel|wait] [--filter-ms N]\n"
    "             [--console PORT [--console-address ADDR]]\n"
    "\n"
    "Simulates a badge station and serves its 54 methods over XML-RPC.\n"
    "  --port N        listen port (default 8080; 0 picks a free port and prints it)\n"
    "  --key KEY       the access key every call must carry in VLXMLRPCKey\n"
    "  --key-file F    read the access key from the first line of F\n"
    "                  (without either, a random key is made and printed once)\n"
    "  --data DIR      folder of the databases, prints and event log\n"
    "                  (default $XDG_DATA_HOME/vlsim or ~/.local/share/vlsim)\n"
    "  --lib PATH      the library to load (default: the build tree's, else " VLSIM_LIBRARY_SONAME
    ")\n"
    "  --dialog-ms N   how long a dialog waits for its operator (default 1500);\n"
    "                  SIGUSR1 accepts the pending dialog at once\n"
    "  --operator W    what happens to a dialog no one answers: accept it after\n"
    "                  --dialog-ms (the default), cancel it after --dialog-ms, or\n"
    "                  wait until someone answers in the console (or SIGUSR1)\n"
    "  --filter-ms N   how long the WhereClause of a Select may run (default 2000);\n"
    "                  a longer one is stopped with fault 24\n"
    "  --console PORT  serve the station's console, a web page, on PORT (0: a free\n"
    "                  port); its address, with the token it needs, is printed\n"
    "  --console-address ADDR\n"
    "                  the address the console listens on (default 127.0.0.1)\n";

[[noreturn]] void Fail(const std::string& message) {
    std::cerr << "vlsim: " << message << '\n';
    std::exit(1);
}

std::optional<int> ParseNumber(const std::string& text, int low, int high) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high)
        return std::nullopt;
    return static_cast<int>(value);
}

std::string ExecutableDir() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string text(path);
    return text.substr(0, text.rfind('/'));
}

bool Exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// The file's canonical path, relative to the working folder when it lies
// inside it; empty when the file does not exist.
std::string ShortPath(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return "";
    std::string full(real);
    std::free(real);
    char here[4096];
    if (getcwd(here, sizeof here) != nullptr) {
        std::string prefix = std::string(here) + "/";
        if (full.rfind(prefix, 0) == 0) return full.substr(prefix.size());
    }
    return full;
}

Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Fail(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else if (arg == "--port") {
            auto port = ParseNumber(value(), 0, 65535);
            if (!port) Fail("--port takes a number from 0 to 65535");
            options.port = *port;
        } else if (arg == "--key") {
            options.key = value();
        } else if (arg == "--key-file") {
            options.keyFile = value();
        } else if (arg == "--data") {
            options.dataDir = value();
        } else if (arg == "--lib") {
            options.library = value();
        } else if (arg == "--dialog-ms") {
            auto ms = ParseNumber(value(), 0, 86'400'000);
            if (!ms) Fail("--dialog-ms takes a number of milliseconds");
            options.dialogMs = *ms;
        } else if (arg == "--operator") {
            std::string how = value();
            if (how == "accept")
                options.dialogOperator = vlx::sim::Operator::kAccept;
            else if (how == "cancel")
                options.dialogOperator = vlx::sim::Operator::kCancel;
            else if (how == "wait")
                options.dialogOperator = vlx::sim::Operator::kWait;
            else
                Fail("--operator takes accept, cancel or wait");
        } else if (arg == "--console") {
            auto port = ParseNumber(value(), 0, 65535);
            if (!port) Fail("--console takes a port number from 0 to 65535");
            options.consolePort = *port;
        } else if (arg == "--console-address") {
            options.consoleAddress = value();
        } else if (arg == "--filter-ms") {
            auto ms = ParseNumber(value(), 1, 86'400'000);
            if (!ms) Fail("--filter-ms takes a number of milliseconds from 1");
            options.filterMs = *ms;
        } else {
            Fail("unknown option " + arg + "\n" + kUsage);
        }
    }
    if (options.key && options.keyFile) Fail("give --key or --key-file, not both");
    if (!options.consolePort && options.consoleAddress != "127.0.0.1")
        Fail("--console-address needs --console PORT");
    if (options.dataDir.empty()) {
        const char* xdg = std::getenv("XDG_DATA_HOME");
        const char* home = std::getenv("HOME");
        if (xdg != nullptr && *xdg == '/')
            options.dataDir = std::string(xdg) + "/vlsim";
        else if (home != nullptr && *home != '\0')
            options.dataDir = std::string(home) + "/.local/share/vlsim";
        else
            Fail("no --data folder and no HOME");
    }
    if (options.library.empty()) {
        // In the build tree the tool is build/tools/vlsim/vlsim and the
        // library lies in build/; elsewhere the loader's search path. Either
        // way by the SONAME: libvlxmlrpc.so is the development link, which
        // only the development package installs.
        std::string beside = ExecutableDir() + "/../../" VLSIM_LIBRARY_SONAME;
        options.library = Exists(beside) ? beside : VLSIM_LIBRARY_SONAME;
    }
    return options;
}

// Creates DIR and its parents.
void MakeFolders(const std::string& path) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            Fail("cannot create " + part + ": " + std::strerror(errno));
    }
}

std::string ReadKeyFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) Fail("cannot read the key file " + path);
    std::string key;
    std::getline(in, key);
    while (!key.empty() && (key.back() == '\r' || key.back() == ' ' || key.back() == '\t'))
        key.pop_back();
    if (key.empty()) Fail("the key file " + path + " has no key on its first line");
    return key;
}

// Letters and digits from the kernel's random source, without bias.
std::string RandomKey(size_t length = 21) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string key;
    while (key.size() < length) {
        unsigned char byte = 0;
        if (!random.read(reinterpret_cast<char*>(&byte), 1)) Fail("cannot read /dev/urandom");
        if (byte < 248) key += kAlphabet[byte % 62];  // 248 = 4 * 62
    }
    return key;
}

// A port that is free right now, for --port 0. The library listens on the
// port it is given, so vlsim asks the kernel for one and hands it over.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

std::mutex g_outputLock;

void PrintLine(const std::string& line) {
    std::lock_guard lock(g_outputLock);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The host callback is a plain C function; it forwards to the one station.
Station* g_station = nullptr;

int32_t HostCallback(int32_t command, void** slot) {
    return g_station->answer(command, slot);
}

}  // namespace

int main(int argc, char** argv) {
    Options options = ParseOptions(argc, argv);

    // Signals are taken by the main thread alone (sigwait below): block them
    // before any thread exists, so that every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string key = options.key       ? *options.key
                      : options.keyFile ? ReadKeyFile(*options.keyFile)
                                        : RandomKey();
    bool keyIsNew = !options.key && !options.keyFile;

    MakeFolders(options.dataDir);
    std::string sample = options.dataDir + "/sample.IDC";
    try {
        if (!Exists(sample)) vlx::sim::BadgeDatabase::CreateSample(sample);
    } catch (const std::exception& e) {
        Fail(e.what());
    }

    // 1. Load the library.
    std::optional<HostLibrary> library;
    try {
        library.emplace(options.library);
    } catch (const std::exception& e) {
        Fail(e.what());
    }

    // The station and its database, ready before the first call can come.
    // The feed tells the console's pages of every change.
    vlx::sim::ChangeFeed feed;
    std::optional<Station> station;
    try {
        vlx::sim::StationOptions settings;
        settings.dataDir = options.dataDir;
        settings.databasePath = sample;
        settings.dialogTime = std::chrono::milliseconds(options.dialogMs);
        settings.filterTime = std::chrono::milliseconds(options.filterMs);
        settings.requestExit = [] { kill(getpid(), SIGUSR2); };  // wakes the sigwait below
        settings.print = PrintLine;
        settings.dialogOperator = options.dialogOperator;
        settings.changed = [&feed] { feed.bump(); };
        station.emplace(*library, std::move(settings));
    } catch (const std::exception& e) {
        Fail(std::string("cannot open the sample database: ") + e.what());
    }
    g_station = &*station;

    // 2. Create the server; 3. register the callback; 4. key and port.
    library->createXMLServer();
    if (library->server() == nullptr) Fail("the library could not create its server");
    library->setXMLServerCallBack(HostCallback);
    library->setXMLAccessKey(key.c_str());

    // 5. Switch on. For --port 0 a free port is chosen; should another
    // program take it first, try the next one.
    int port = options.port;
    for (int attempt = 0; attempt < 20 && !library->getXMLServerStatus(); ++attempt) {
        port = options.port != 0 ? options.port : FreePort();
        library->setXMLServerPort(port);
        library->setXMLServerStatus(1);
        if (options.port != 0) break;
    }
    if (!library->getXMLServerStatus()) {
        library->closeXMLServer();
        Fail("cannot listen on port " + std::to_string(port) + " (is it in use?)");
    }

    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    std::string vlrpc = ShortPath(ExecutableDir() + "/../vlrpc/vlrpc");
    if (vlrpc.empty()) vlrpc = "vlrpc";
    std::string vlrpcKey, pythonKey;
    if (keyIsNew) {
        vlrpcKey = "--key " + key;
        pythonKey = "'" + key + "'";
    } else if (options.keyFile) {
        vlrpcKey = "--key-file " + *options.keyFile;
        pythonKey = "open('" + *options.keyFile + "').readline().strip()";
    } else {
        vlrpcKey = "--key \"$VLKEY\"";
        pythonKey = "os.environ['VLKEY']";
    }
    PrintLine("vlsim: listening on " + url + " (port " + std::to_string(port) + ")");
    PrintLine("vlsim: database " + station->databasePath() + " (" +
              std::to_string(station->recordCount()) + " records), data folder " + options.dataDir);
    if (keyIsNew)
        PrintLine("vlsim: access key " + key + " (made for this run; it is not shown again)");
    PrintLine("vlsim: try");
    PrintLine("  " + vlrpc + " --url " + url + " " + vlrpcKey + " GetCount");
    PrintLine(std::string("  python3 -c \"import os, xmlrpc.client as x; print(x.ServerProxy('") +
              url + "').GetCurrent({'VLXMLRPCKey': " + pythonKey + "}))\"");
    // The console, on its own daemon.
    std::optional<vlx::sim::Console> console;
    if (options.consolePort) {
        vlx::sim::ConsoleOptions consoleOptions;
        consoleOptions.address = options.consoleAddress;
        consoleOptions.port = *options.consolePort;
        consoleOptions.token = RandomKey(32);
        consoleOptions.hidden = key;
        consoleOptions.dataDir = options.dataDir;
        try {
            console.emplace(*station, feed, std::move(consoleOptions));
        } catch (const std::exception& e) {
            library->closeXMLServer();
            Fail(e.what());
        }
        PrintLine("vlsim: console on " + console->url() + " (port " +
                  std::to_string(console->port()) + "; open it in a browser)");
    }
    PrintLine("vlsim: Ctrl-C or the Exit method stops it");

    // 6. Serve until a signal or the Exit method.
    for (;;) {
        int received = 0;
        if (sigwait(&signals, &received) != 0) continue;
        if (received == SIGUSR1) {
            station->answerDialog(true);
            continue;
        }
        break;
    }

    // The console goes first: its requests read the station.
    if (console) console->stop();
    // 7. Close the server: it waits for the calls in progress (Exit's answer
    // among them), after which the callback is no longer entered.
    library->closeXMLServer();
    station->shutdown();
    g_station = nullptr;
    station.reset();
    PrintLine("vlsim: stopped");
    // 8. The library unloads with `library`.
    return 0;
}
