/*
 * Runs an HTTP server on loopback that sends a status line and then header bytes without end. One
 * thread accepts clients and starts a further thread for each, which sends until the client goes
 * or the stop flag is set. Every loop polls for at most 20 ms before it looks at the flag again,
 * so the destructor can join all threads without waiting on a client.
 */
#include "support/EndlessHeaderServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vff::test {

EndlessHeaderServer::EndlessHeaderServer(Mode_t mode) : mode_(mode) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one, which getsockname() then reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 8) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // The destructor does not run when a constructor throws, so the socket is closed here.
        if (listener_ >= 0) close(listener_);
        throw std::runtime_error("EndlessHeaderServer: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
}

EndlessHeaderServer::~EndlessHeaderServer() {
    stopping_.store(true);
    // The acceptor is joined first, so `connections_` can no longer grow while it is walked
    // without the lock.
    acceptor_.join();
    for (std::thread& connection : connections_) connection.join();
    close(listener_);
}

std::string EndlessHeaderServer::Url(std::string const& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

void EndlessHeaderServer::Accept() {
    while (!stopping_.load()) {
        pollfd ready{listener_, POLLIN, 0};
        if (poll(&ready, 1, 20) <= 0) continue;
        int connection = accept(listener_, nullptr, nullptr);
        if (connection < 0) continue;
        std::lock_guard<std::mutex> guard(lock_);
        connections_.emplace_back([this, connection] {
            Serve(connection);
            close(connection);
        });
    }
}

// Sends as fast as the client takes it, so that only the client's own bounds can end it.
void EndlessHeaderServer::Serve(int connection) const {
    char request[4096];
    (void)recv(connection, request, sizeof request, 0);
    std::string const status = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n";
    if (send(connection, status.data(), status.size(), MSG_NOSIGNAL) < 0) return;
    std::string const piece = mode_ == Mode_t::ManyHeaders ? "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n"
                                                           : "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    // 11 is the length of "X-Endless: "; no line end ever follows it.
    if (mode_ == Mode_t::OneEndlessLine && send(connection, "X-Endless: ", 11, MSG_NOSIGNAL) < 0) return;
    while (!stopping_.load()) {
        pollfd writable{connection, POLLOUT, 0};
        if (poll(&writable, 1, 20) <= 0) continue;
        // MSG_DONTWAIT keeps a full buffer from blocking past the stop flag, and EAGAIN only means
        // try again. MSG_NOSIGNAL turns a closed client into an error instead of a SIGPIPE.
        if (send(connection, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) return;
    }
}

}  // namespace vff::test
