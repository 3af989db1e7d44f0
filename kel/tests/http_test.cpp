// The HTTP session against real sockets: peers that trickle, answer too much, or close an
// idle keep-alive connection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vanta/kel/http.hpp>

#include "testbed/scripted_server.hpp"

namespace {

using namespace std::chrono_literals;
using vanta::kel::http::HttpError;
using vanta::kel::http::Session;
using vanta::kel::http::Timeouts;
using vanta::kel::testbed::Answer;
using vanta::kel::testbed::ScriptedServer;

// A bare HTTP peer on the loopback address: on every connection it reads one request, then
// writes `answer` (one byte per `every`, or at once when zero) and closes the connection.
class RawPeer {
public:
    RawPeer(std::string answer, std::chrono::milliseconds every)
        : answer_(std::move(answer)), every_(every) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 8) != 0)
            throw std::runtime_error("raw peer cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawPeer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    int requests() const { return requests_; }

private:
    void serve() {
        while (!stop_) {
            int conn = ::accept(fd_, nullptr, nullptr);
            if (conn < 0) return;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(conn, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            ++requests_;
            const std::size_t step = every_.count() > 0 ? 1 : answer_.size();
            for (std::size_t at = 0; at < answer_.size() && !stop_; at += step) {
                if (::send(conn, answer_.data() + at, std::min(step, answer_.size() - at),
                           MSG_NOSIGNAL) < 0)
                    break;
                if (every_.count() > 0) std::this_thread::sleep_for(every_);
            }
            ::close(conn);
        }
    }

    std::string answer_;
    std::chrono::milliseconds every_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

std::chrono::milliseconds elapsed_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

// Every part of an exchange counts against one deadline: a peer sending a byte every
// 300 ms passes each read's wait but not the deadline of the whole. Were each read waited
// for on its own, the 200 bytes would take a minute; the bound of ten times the deadline
// tells the two apart however slow the machine.
TEST(HttpDeadline, TricklingPeerFailsWithinTheDeadlineNamingPeerAndDeadline) {
    constexpr auto deadline = 1000ms;
    const std::string body(200, 'x');
    ScriptedServer trickler;
    Answer slow{200, body};
    slow.trickle = 300ms;
    trickler.script("GET", "/slow", slow);
    trickler.script("POST", "/slow", slow);
    RawPeer slow_head("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Padding: " +
                          std::string(200, 'p') + "\r\nContent-Length: 2\r\n\r\n{}",
                      300ms);

    struct Case {
        const char* what;
        int port;
        const char* method;
    };
    const Case cases[] = {
        {"body trickled, GET", trickler.port(), "GET"},
        {"body trickled, POST", trickler.port(), "POST"},
        {"status line and headers trickled", slow_head.port(), "GET"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Session session("127.0.0.1", c.port, {}, Timeouts{500ms, deadline});
        const auto start = std::chrono::steady_clock::now();
        std::string error;
        try {
            if (std::string(c.method) == "GET")
                session.get("/slow");
            else
                session.post("/slow", "{}");
        } catch (const HttpError& e) {
            error = e.what();
        }
        EXPECT_LT(elapsed_since(start), 10 * deadline);
        EXPECT_NE(error.find(session.base() + "/slow"), std::string::npos) << error;
        EXPECT_NE(error.find("deadline of 1 s"), std::string::npos) << error;
    }
}

// A body over the cap fails the request, whether its length is declared or not; a body
// of exactly the cap is whole.
TEST(HttpBodyCap, AnswerOverTheCapFailsClearly) {
    constexpr std::size_t cap = 64 * 1024;
    ScriptedServer declared;
    declared.script("GET", "/big", Answer{200, std::string(cap + 1, 'x')});
    declared.script("GET", "/full", Answer{200, std::string(cap, 'x')});
    RawPeer undeclared("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(1 << 20, 'x'),
                       0ms);

    Session at_cap("127.0.0.1", declared.port(), {}, Timeouts{}, cap);
    EXPECT_EQ(at_cap.get("/full").body.size(), cap);

    for (int port : {declared.port(), undeclared.port()}) {
        Session session("127.0.0.1", port, {}, Timeouts{}, cap);
        std::string error;
        try {
            session.get("/big");
        } catch (const HttpError& e) {
            error = e.what();
        }
        EXPECT_NE(error.find("GET " + session.base() + "/big"), std::string::npos) << error;
        EXPECT_NE(error.find("over the cap of 65536 bytes"), std::string::npos) << error;
    }
}

// A peer that closes a keep-alive connection once it has answered (with or without stray
// bytes after the answer): the next request goes out on a new connection.
TEST(HttpKeepAlive, ConnectionClosedWhileIdleIsReplacedBeforeTheRequest) {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    for (const std::string& extra : {std::string(), std::string("\r\n")}) {
        SCOPED_TRACE("stray bytes: " + std::to_string(extra.size()));
        RawPeer peer(answer + extra, 0ms);
        Session session("127.0.0.1", peer.port());
        EXPECT_EQ(session.get("/a").status, 200);
        std::this_thread::sleep_for(100ms);  // the peer has closed the connection meanwhile
        EXPECT_EQ(session.get("/a").status, 200);
        EXPECT_EQ(peer.requests(), 2);
    }
}

// A request that reached the peer is never sent again, even when its connection breaks.
TEST(HttpKeepAlive, RequestSentOnceWhenThePeerClosesWithoutAnswer) {
    RawPeer closer("", 0ms);
    Session session("127.0.0.1", closer.port());
    EXPECT_THROW(session.get("/a"), HttpError);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(closer.requests(), 1);
}

}  // namespace
