// The cost of a huge answer: a peer in a child process answers one GET with a 200 MB JSON
// list; the session reads it under a body cap (the default unless the first argument gives
// one in MB; a second argument "undeclared" leaves the length out) and, when it is whole, parses it
// as the callers do. Prints the outcome, the time and the peak resident size. Run once with the
// default cap and once with a cap above the answer ("1024") to see what an uncapped read costs.
// Also prints the sizes of the answers that the stand-ins give for 10 000 channels, against which
// the default is set.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vanta/kel/http.hpp>
#include <vanta/kel/json.hpp>

#include "testbed/adapter_stand_in.hpp"
#include "testbed/core_api.hpp"
#include "testbed/media_server_hls.hpp"

using namespace vanta::kel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t ANSWER = 200u * 1024 * 1024;
constexpr int CHANNELS = 10000;

// The peak resident size so far, in MB.
long peak_rss_mb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// Listens on a free loopback port; the child answers every connection's request with
// ANSWER bytes of a JSON list of 1 KB texts, its length declared or not (then the end of
// the body is the end of the connection).
pid_t serve_huge_answer(int& port, bool declared) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    pid_t pid = ::fork();
    if (pid != 0) {
        ::close(fd);
        return pid;
    }
    const std::string item = "\"" + std::string(1021, 'x') + "\",";
    for (;;) {
        int conn = ::accept(fd, nullptr, nullptr);
        if (conn < 0) ::_exit(0);
        char buf[4096];
        (void)::recv(conn, buf, sizeof buf, 0);
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" +
            (declared ? "Content-Length: " + std::to_string(ANSWER) : "Connection: close") +
            "\r\n\r\n";
        std::string chunk;
        while (chunk.size() < (1u << 20)) chunk += item;
        chunk.resize(1u << 20);
        bool ok = ::send(conn, head.data(), head.size(), MSG_NOSIGNAL) > 0;
        ok = ok && ::send(conn, "[", 1, MSG_NOSIGNAL) > 0;
        std::size_t sent = 1;
        while (ok && sent < ANSWER) {
            std::string piece = chunk;
            if (ANSWER - sent <= piece.size()) {
                // The last piece closes the text in flight and the list.
                piece.resize(ANSWER - sent);
                piece.replace(piece.size() - 4, 4, "\",0]");
            }
            ok = ::send(conn, piece.data(), piece.size(), MSG_NOSIGNAL) > 0;
            sent += piece.size();
        }
        ::close(conn);
    }
}

void print_sizes() {
    json core = json::array();
    json status = json::array();
    for (int c = 0; c < CHANNELS; ++c) {
        const std::string uid = "ch" + std::to_string(100000 + c);
        core.push_back(testbed::catalogue_channel(uid, c + 1, "wep").record);
        std::vector<testbed::OutputStream> streams;
        for (const char* p : {"p1", "p2", "p3", "p4"}) streams.push_back({p});
        status.push_back(testbed::output_application(uid, streams));
    }
    std::printf("10000 channels: core-API channel list %zu bytes, rtmp_status %zu bytes\n",
                dump_line(core).size(), dump_line(status).size());
}

}  // namespace

int main(int argc, char** argv) {
    print_sizes();
    const std::size_t cap =
        argc > 1 ? std::strtoull(argv[1], nullptr, 10) * 1024 * 1024 : http::DEFAULT_MAX_BODY;
    int port = 0;
    const bool declared = !(argc > 2 && std::string(argv[2]) == "undeclared");
    const pid_t child = serve_huge_answer(port, declared);
    std::printf("before the request: peak RSS %ld MB\n", peak_rss_mb());
    http::Session session(
        "127.0.0.1", port, {},
        http::Timeouts{std::chrono::milliseconds(3000), std::chrono::milliseconds(60000)}, cap);
    const auto start = Clock::now();
    std::string outcome;
    try {
        const auto res = session.get("/huge");
        const json doc = res.json_body("the huge answer");
        outcome = "read and parsed " + std::to_string(res.body.size()) + " bytes, " +
                  std::to_string(doc.size()) + " values";
    } catch (const std::exception& e) {
        outcome = e.what();
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("200 MB answer (length %s), cap %zu MB: %s\n  %.0f ms, peak RSS %ld MB\n",
                declared ? "declared" : "undeclared", cap >> 20, outcome.c_str(), ms,
                peak_rss_mb());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}
