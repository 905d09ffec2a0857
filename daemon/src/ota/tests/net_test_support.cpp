/*
 * Builds the loopback server used by the network tests: it makes a temporary directory, has
 * openssl create a CA and a server certificate there, and starts a Python script as a child
 * process. The two processes are tied by pipes. The child announces its ports on its standard
 * output, and its standard input stays open as long as this program lives. Afterwards tests talk
 * to it over HTTP and by writing files into the directory it serves.
 */
#include "daemon/src/ota/tests/net_test_support.h"

#include "daemon/src/ota/https.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tessard::ota::testing {

namespace {

// The output is discarded, so a failure prints the command itself. It then aborts, since no
// network test can run without the certificates.
void run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
        std::fprintf(stderr, "test setup failed: %s\n", cmd.c_str());
        std::abort();
    }
}

// A file that cannot be opened yields an empty string, not an error.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

void clear_proxy_env() {
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"})
        unsetenv(n);
}

NetTestServer& NetTestServer::get() {
    // Lives until exit; the server then sees the end of its input and stops.
    static NetTestServer* server = [] {
        auto* s = new NetTestServer();
        // atexit takes a plain function, so the lambda cannot capture the path and needs a static
        // copy. The copy is made before the handler is registered, which means the handler runs
        // before the copy is destroyed.
        static std::filesystem::path dir = s->dir_;
        std::atexit([] {
            // The overload with an error code does not throw when the removal fails, which matters
            // while the program is exiting.
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
        return s;
    }();
    return *server;
}

NetTestServer::NetTestServer() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/ota-net-test-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir_ = tmpl;
    files_ = dir_ / "files";
    std::filesystem::create_directories(files_);
    const std::string d = dir_.string();
    // A CA and a server certificate for 127.0.0.1 only (so "localhost" fails the name check).
    run("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Tessard Test CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    {
        // The inner scope closes the stream, and so flushes the file, before openssl reads it
        // below.
        std::ofstream ext(dir_ / "server.ext");
        ext << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
               "subjectAltName=IP:127.0.0.1\n";
    }
    run("cd " + d + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout server.key -out server.csr -subj '/CN=127.0.0.1'");
    run("cd " + d + " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out server.pem -days 2 -extfile server.ext");

    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) std::abort();
    pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        // The child must drop its copy of the writing end. If it kept one, its own input would
        // stay open and it would not notice this program ending.
        close(in_pipe[1]);
        close(out_pipe[0]);
        execl("/usr/bin/python3", "python3", TESSARD_OTA_TEST_SERVER, files_.c_str(), (dir_ / "server.pem").c_str(),
              (dir_ / "server.key").c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and buffers inherited from
        // the parent, and the parent then sees the output close without a READY line.
        _exit(127);
    }
    close(in_pipe[0]);
    // Needed for the read loop below: while the parent held a writing end itself, a child that
    // died early would leave it waiting forever.
    close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];
    std::string line;
    char c;
    while (read(out_pipe[0], &c, 1) == 1 && c != '\n') line += c;
    close(out_pipe[0]);
    // Both ports are chosen by the server and must be present, as in "READY 40001 40002".
    if (std::sscanf(line.c_str(), "READY %d %d", &http_port_, &https_port_) != 2) {
        std::fprintf(stderr, "test server did not start: '%s'\n", line.c_str());
        std::abort();
    }
}

std::string NetTestServer::http_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
}

std::string NetTestServer::https_url(const std::string& path, const std::string& host) const {
    return "https://" + host + ":" + std::to_string(https_port_) + path;
}

std::string NetTestServer::ca_pem() const { return slurp(ca_file()); }

void NetTestServer::put_file(const std::string& name, const std::string& content) const {
    // Replaces an earlier file of the same name. The stream closes on return, so a request made
    // after the call finds the whole content.
    std::ofstream out(files_ / name, std::ios::binary | std::ios::trunc);
    out << content;
}

// Goes through the client under test, so the environment must let it reach the server. It gives -1
// when the request or the reading fails.
int NetTestServer::request_count() const {
    auto r = HttpsClient().get(http_url("/count"));
    if (!r) return -1;
    auto body = r->read_all(1u << 10, "count");
    return body ? std::stoi(*body) : -1;
}

// Asks every 20 ms, taking a failed request or another status than 200 as "not yet". The deadline
// is checked after the request, so even a timeout of zero asks once. The steady clock keeps
// changes of the system time out of the wait.
std::optional<std::uint64_t> NetTestServer::wait_ended(const std::string& tag, std::chrono::milliseconds timeout) const {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto r = HttpsClient().get(http_url("/ended/" + tag)); r && r->head().status == 200)
            if (auto body = r->read_all(64, "answer")) return std::stoull(*body);
        if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace tessard::ota::testing
