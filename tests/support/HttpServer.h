// An HTTP or HTTPS server on 127.0.0.1 inside the test process, serving the files below a root
// directory with byte-range support, and failing on request in the ways real servers do.
//
//   vff::test::HttpServer server(vff::test::MediaPath(""));
//   std::string url = server.Url("h264_aac.mp4");            // http://127.0.0.1:<port>/h264_aac.mp4
//   server.SetFault(vff::test::HttpServer::Fault_t::Stall, 65536);  // responses stop at byte 65536
//
// HTTPS: make a throw-away CA with MakeTestCertificates and pass its server certificate; give the
// library the CA file (AVFormatContextOptions_t::caFile). Thread-safe; the destructor ends any
// stalled response and stops the server.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace vff::test {

class HttpServer {
public:
    enum class Fault_t {
        None,
        // The connection closes when the body reaches file offset `atOffset`; a request that
        // resumes at that offset is served (what a reconnect gets past).
        DropMidBody,
        // Every response that reaches `atOffset` closes there, resumed ones too: reads keep failing.
        DropAlways,
        // The body stops at `atOffset` until ReleaseStalls or the end; a resumed request is served.
        Stall,
        // Every response that reaches `atOffset` stops there until ReleaseStalls, resumed ones
        // too: each reconnect stalls again.
        StallAlways,
        // From `atOffset` on, the body goes at 1,000 bytes per second (100 every 100 ms).
        Trickle,
        // A body without length that never ends: the file, then zero bytes.
        EndlessBody,
        NotFound,     // 404
        ServerError,  // 500
        // Byte ranges are ignored, as simple servers do: every response is the whole file (200).
        IgnoreRanges,
        // Both: ranges are ignored, and every response closes at `atOffset`.
        IgnoreRangesDropAlways,
        // A request for a range that starts past byte 0 gets another range: the one from byte 0
        // (206, its Content-Range saying so).
        RangeFromStart,
        // ... gets the whole file (200), as if the server served no ranges.
        RangeAsWholeFile,
        // ... gets its range of a file said to be twice as long (206, the Content-Range's total
        // doubled); the body ends where the file does.
        RangeOfLongerFile,
        // Byte ranges are ignored and the length is not told: every response is the whole file,
        // sent chunked (200), as servers that stream what they serve do.
        IgnoreRangesChunked,
    };

    // Plain HTTP.
    explicit HttpServer(std::string root);
    // HTTPS with a PEM certificate and key.
    HttpServer(std::string root, std::string const& certFile, std::string const& keyFile);
    HttpServer(HttpServer const&) = delete;
    HttpServer& operator=(HttpServer const&) = delete;
    ~HttpServer();

    int Port() const { return port_; }
    // "http://127.0.0.1:<port>/<name>" (or https); `userInfo` ("user:pass") goes before the host.
    std::string Url(std::string const& name, std::string const& userInfo = "") const;

    // Later responses (of the file `onlyName`, when given) fail this way, `times` times (a body
    // fault counts when it strikes); negative: until changed.
    void SetFault(Fault_t fault, std::size_t atOffset = 0, int times = -1, std::string onlyName = "");
    // Lets the stalled responses end (their connections close).
    void ReleaseStalls();
    // Requests of `name` are answered with a redirect (302) to `target`.
    void SetRedirect(std::string const& name, std::string const& target);
    // Requests received for one file name, or in all.
    int Requests(std::string const& name) const;
    int Requests() const;

private:
    struct FaultPlan_t {
        Fault_t fault = Fault_t::None;
        std::size_t atOffset = 0;
        int times = -1;
        std::string onlyName;
        std::uint64_t id = 0;  // which SetFault call made the plan
    };

    void Start(std::string root);
    // Counts the request; the fault it meets (None when it starts beyond a body fault's offset).
    FaultPlan_t FaultFor(std::string const& name, std::size_t rangeStart);
    // A body fault strikes: false when its plan has been used up or replaced meanwhile.
    bool Strike(FaultPlan_t const& plan);
    void Use();  // one use of the plan (lock_ held)
    // Whether a body chunk at `offset` may be sent (shortened to stop at the fault's offset);
    // false once the fault strikes (after the stall, for a stall).
    bool BodyMayGo(FaultPlan_t const& plan, std::size_t offset, std::size_t& chunk, bool& struck);
    // Waits until stalls are released or the server stops.
    void WaitStalled();
    // Waits `milliseconds` unless the server stops first; false once it stops.
    bool Pause(int milliseconds);
    void ServeFile(std::string const& name, std::string const& root, httplib::Request const& request,
                   httplib::Response& response);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool https_ = false;

    mutable std::mutex lock_;  // guards everything below
    // Waited on under lock_ by a stalled response until stallEpoch_ moves on or stopping_ is set,
    // and by a trickling or endless body's pause until stopping_ is set.
    std::condition_variable stallEnded_;
    FaultPlan_t plan_;
    std::map<std::string, int> requests_;
    std::map<std::string, std::string> redirects_;
    int totalRequests_ = 0;
    std::uint64_t stallEpoch_ = 0;  // advanced by ReleaseStalls and the destructor
    bool stopping_ = false;
};

struct TestCertificates_t {
    std::string caFile;        // the throw-away CA
    std::string certFile;      // a server certificate for 127.0.0.1 signed by the CA
    std::string keyFile;
    std::string strangerCertFile;  // a self-signed certificate for 127.0.0.1 the CA did not sign
    std::string strangerKeyFile;
};

// Makes the certificates with the openssl CLI into `dir` (once per directory and process).
TestCertificates_t MakeTestCertificates(std::string const& dir);

}  // namespace vff::test
