// A loopback HTTP server whose responses never finish their headers: after the status line it
// sends header after header, or one header line that never ends, until the client goes or the
// server stops. (A real server library cannot be made to do this.)
//
//   vff::test::EndlessHeaderServer server(vff::test::EndlessHeaderServer::Mode_t::OneEndlessLine);
//   std::string url = server.Url("a.mp4");
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vff::test {

class EndlessHeaderServer {
public:
    enum class Mode_t { ManyHeaders, OneEndlessLine };

    explicit EndlessHeaderServer(Mode_t mode);
    EndlessHeaderServer(EndlessHeaderServer const&) = delete;
    EndlessHeaderServer& operator=(EndlessHeaderServer const&) = delete;
    ~EndlessHeaderServer();

    std::string Url(std::string const& name) const;

private:
    void Accept();
    void Serve(int connection) const;

    Mode_t mode_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex lock_;  // guards connections_
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace vff::test
