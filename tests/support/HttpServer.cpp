/*
 * Serves files from a directory over HTTP or HTTPS on loopback and spoils replies on demand. Each
 * request first passes the redirect table, then takes a copy of the current fault plan, which
 * shapes the status, the ranges or the body. Faults that strike inside a body are settled later,
 * chunk by chunk, while httplib pulls the content. Test threads and handler threads share the
 * plan, the counters and the stall state under one lock, and a condition variable wakes waiting
 * handlers on release or shutdown.
 */
#include "support/HttpServer.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <vector>

namespace vff::test {
namespace {

// Upper limit for one read and write; faults may shrink a chunk further.
constexpr std::size_t kChunkBytes = 64 * 1024;

// First byte the request asks for ("Range: bytes=a-b", or a suffix "bytes=-n").
std::size_t RangeStart(httplib::Request const& request, std::uintmax_t size) {
    if (request.ranges.empty()) return 0;
    // Only the first range counts. For a suffix, httplib leaves `first` negative: the last 500
    // bytes of 2000 start at 1500, and a suffix as long as the file or longer starts at 0.
    auto [first, last] = request.ranges.front();
    if (first >= 0) return static_cast<std::size_t>(first);
    return last >= 0 && static_cast<std::uintmax_t>(last) < size ? static_cast<std::size_t>(size - last) : 0;
}

// Throws on any non-zero result. The command's output is discarded, so the exception carries only
// the command line.
void Run(std::string const& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("command failed: " + command);
    }
}

}  // namespace

HttpServer::HttpServer(std::string root) : server_(std::make_unique<httplib::Server>()) { Start(std::move(root)); }

HttpServer::HttpServer(std::string root, std::string const& certFile, std::string const& keyFile)
    : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())), https_(true) {
    if (!server_->is_valid()) throw std::runtime_error("HttpServer: unusable certificate " + certFile);
    Start(std::move(root));
}

HttpServer::~HttpServer() {
    {
        // The flag changes under the lock, so a handler cannot test it, miss the notification and
        // sleep on. Stalled handlers must wake before the join, because the listening thread waits
        // for them to finish.
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        ++stallEpoch_;
    }
    stallEnded_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string HttpServer::Url(std::string const& name, std::string const& userInfo) const {
    std::string url = https_ ? "https://" : "http://";
    if (!userInfo.empty()) url += userInfo + "@";
    return url + "127.0.0.1:" + std::to_string(port_) + "/" + name;
}

void HttpServer::SetFault(Fault_t fault, std::size_t atOffset, int times, std::string onlyName) {
    std::lock_guard<std::mutex> guard(lock_);
    // The new id keeps replies that still carry an older plan from using up this one. A `times` of
    // zero or less never runs out.
    plan_ = FaultPlan_t{fault, atOffset, times, std::move(onlyName), plan_.id + 1};
}

void HttpServer::ReleaseStalls() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Frees only the stalls waiting now, since each waits for the number to differ from the
        // one it saw; a later stall waits for the next release.
        ++stallEpoch_;
    }
    stallEnded_.notify_all();
}

// Redirected requests are not counted, but requests for missing files are.
int HttpServer::Requests(std::string const& name) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = requests_.find(name);
    return found == requests_.end() ? 0 : found->second;
}

int HttpServer::Requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return totalRequests_;
}

// Picks the fault for one reply and counts the request. A fault that does not depend on the body
// offset is used up here, while a body fault is used up only when Strike() finds that the reply
// has got that far.
HttpServer::FaultPlan_t HttpServer::FaultFor(std::string const& name, std::size_t rangeStart) {
    std::lock_guard<std::mutex> guard(lock_);
    ++requests_[name];
    ++totalRequests_;
    bool rangeFault = plan_.fault == Fault_t::RangeFromStart || plan_.fault == Fault_t::RangeAsWholeFile ||
                      plan_.fault == Fault_t::RangeOfLongerFile;
    // A reply that starts at byte 0 anyway would not show these faults, so it leaves the plan
    // unspent.
    if (rangeFault && rangeStart == 0) return FaultPlan_t{};
    bool resumable = plan_.fault == Fault_t::DropMidBody || plan_.fault == Fault_t::Stall;
    bool bodyFault = resumable || plan_.fault == Fault_t::DropAlways || plan_.fault == Fault_t::StallAlways ||
                     plan_.fault == Fault_t::IgnoreRangesDropAlways;
    // With atOffset 1000, a request resumed at 1000 gets past DropMidBody or Stall and can finish.
    // DropAlways and StallAlways still hit it there and spare only requests from 1001 on.
    bool pastFault = resumable ? rangeStart >= plan_.atOffset : rangeStart > plan_.atOffset;
    // Every reply of a server that ignores ranges starts at byte 0, and so reaches the drop.
    if (plan_.fault == Fault_t::IgnoreRangesDropAlways) pastFault = false;
    if (plan_.fault == Fault_t::None || (!plan_.onlyName.empty() && plan_.onlyName != name) ||
        (bodyFault && pastFault)) {
        return FaultPlan_t{};
    }
    FaultPlan_t plan = plan_;
    if (!bodyFault) Use();
    return plan;
}

// Several replies may hold copies of the same plan. Whichever reaches the offset first spends it;
// false means that it has run out or been replaced since.
bool HttpServer::Strike(FaultPlan_t const& plan) {
    std::lock_guard<std::mutex> guard(lock_);
    if (plan_.id != plan.id || plan_.fault == Fault_t::None) return false;
    Use();
    return true;
}

// The caller must hold `lock_`. With times 2 the first use leaves 1 and the second clears the
// plan; the id is kept, so the next SetFault() still gets a fresh one.
void HttpServer::Use() {
    if (plan_.times > 0 && --plan_.times == 0) plan_ = FaultPlan_t{Fault_t::None, 0, -1, "", plan_.id};
}

// Called before each chunk: true lets it go, perhaps shortened, and false ends the reply. `struck`
// belongs to one reply and must persist between calls.
bool HttpServer::BodyMayGo(FaultPlan_t const& plan, std::size_t offset, std::size_t& chunk, bool& struck) {
    if (plan.fault == Fault_t::Trickle) {
        if (offset < plan.atOffset) {
            chunk = std::min(chunk, plan.atOffset - offset);
            return true;
        }
        // About 1000 bytes a second from here on, until the client leaves or the server stops.
        chunk = std::min<std::size_t>(chunk, 100);
        return Pause(100);
    }
    bool bodyFault = plan.fault == Fault_t::DropMidBody || plan.fault == Fault_t::DropAlways ||
                     plan.fault == Fault_t::Stall || plan.fault == Fault_t::StallAlways ||
                     plan.fault == Fault_t::IgnoreRangesDropAlways;
    if (!bodyFault) return true;
    // For a fault at 100000 the chunks are 65536 and then 34464 bytes, and the next call, at
    // offset 100000, strikes.
    std::size_t left = plan.atOffset > offset ? plan.atOffset - offset : 0;
    if (left > 0) {
        chunk = std::min(chunk, left);  // stop exactly at the fault's offset
        return true;
    }
    if (struck) return true;
    struck = true;
    if (!Strike(plan)) return true;  // used up meanwhile: serve the rest
    // A released stall does not resume the body; the reply is cut off just as in a drop.
    if (plan.fault == Fault_t::Stall || plan.fault == Fault_t::StallAlways) WaitStalled();
    return false;
}

// True once the time has passed, false as soon as the server stops. ReleaseStalls() does not
// shorten it, and Pause(0) merely asks whether the server is still running.
bool HttpServer::Pause(int milliseconds) {
    std::unique_lock<std::mutex> lock(lock_);
    return !stallEnded_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return stopping_; });
}

void HttpServer::SetRedirect(std::string const& name, std::string const& target) {
    std::lock_guard<std::mutex> guard(lock_);
    redirects_[name] = target;
}

void HttpServer::WaitStalled() {
    std::unique_lock<std::mutex> lock(lock_);
    std::uint64_t epoch = stallEpoch_;
    stallEnded_.wait(lock, [&] { return stopping_ || stallEpoch_ != epoch; });
}

void HttpServer::Start(std::string root) {
    server_->Get(R"(/(.+))", [this, root](httplib::Request const& request, httplib::Response& response) {
        std::string name = request.matches[1];
        std::string target;
        {
            // The lock covers only the lookup, because FaultFor() takes the same non-recursive
            // mutex later.
            std::lock_guard<std::mutex> guard(lock_);
            auto found = redirects_.find(name);
            if (found != redirects_.end()) target = found->second;
        }
        if (!target.empty()) {
            response.set_redirect(target);
            return;
        }
        ServeFile(name, root, request, response);
    });
    // Binding happens before the thread starts, so the port is known to Url() once the constructor
    // returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("HttpServer: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void HttpServer::ServeFile(std::string const& name, std::string const& root, httplib::Request const& request,
                           httplib::Response& response) {
    std::filesystem::path path = std::filesystem::path(root) / name;
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    // This runs before the 404 checks, so a request for a missing file is counted too and can use
    // up a fault.
    FaultPlan_t plan = FaultFor(name, RangeStart(request, error ? 0 : size));
    if (plan.fault == Fault_t::NotFound || error || name.find("..") != std::string::npos) {
        response.status = 404;
        return;
    }
    if (plan.fault == Fault_t::ServerError) {
        response.status = 500;
        return;
    }
    // httplib cuts the range out after this handler; its own request object is not const.
    auto& ranges = const_cast<httplib::Request&>(request).ranges;
    // Without ranges httplib sends the whole file with status 200. RangeAsWholeFile differs from
    // IgnoreRanges only in FaultFor(), which spares requests that start at byte 0.
    if (plan.fault == Fault_t::IgnoreRanges || plan.fault == Fault_t::RangeAsWholeFile ||
        plan.fault == Fault_t::IgnoreRangesDropAlways || plan.fault == Fault_t::IgnoreRangesChunked)
        ranges.clear();
    // Still a partial reply, but one from byte 0 to the end, whatever start was asked for.
    if (plan.fault == Fault_t::RangeFromStart) ranges = {{0, -1}};
    // A 1000-byte file is announced as 2000 bytes; reads past its real end get nothing, which ends
    // the reply.
    std::size_t const announced = plan.fault == Fault_t::RangeOfLongerFile ? 2 * size : size;
    auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
    if (plan.fault == Fault_t::EndlessBody) {
        // No length is given and done() is never called, so the body lasts until the client goes
        // or the server stops.
        response.set_content_provider("application/octet-stream", [this, file](std::size_t, httplib::DataSink& sink) {
            std::vector<char> buffer(kChunkBytes, 0);  // zeros once the file is used up
            if (*file) file->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            return Pause(0) && sink.write(buffer.data(), buffer.size());
        });
        return;
    }
    if (plan.fault == Fault_t::IgnoreRangesChunked) {
        response.set_chunked_content_provider("application/octet-stream", [this, file](std::size_t, httplib::DataSink& sink) {
            std::vector<char> buffer(kChunkBytes);
            file->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            auto const got = static_cast<std::size_t>(file->gcount());
            // done() sends the closing chunk, so the client sees a complete body although it was
            // never told the length.
            if (got == 0) sink.done();
            return got == 0 || (Pause(0) && sink.write(buffer.data(), got));
        });
        return;
    }
    // Shared, because the provider is called repeatedly after this handler has returned.
    auto struck = std::make_shared<bool>(false);
    // httplib cuts the requested byte range out of this provider's content.
    response.set_content_provider(
        announced, "application/octet-stream",
        [this, file, plan, struck](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            std::size_t chunk = std::min(length, kChunkBytes);
            if (!BodyMayGo(plan, offset, chunk, *struck)) return false;  // closes the connection
            std::vector<char> buffer(chunk);
            file->seekg(static_cast<std::streamoff>(offset));
            file->read(buffer.data(), static_cast<std::streamsize>(chunk));
            auto got = static_cast<std::size_t>(file->gcount());
            return got > 0 && sink.write(buffer.data(), got);
        });
}

// Makes a CA, a server certificate signed by it and a self-signed stranger for the same address,
// which only a check of the issuer can tell apart from the real one.
TestCertificates_t MakeTestCertificates(std::string const& dir) {
    static std::mutex madeLock;
    static std::set<std::string> made;  // guarded by madeLock
    TestCertificates_t files{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key", dir + "/stranger.pem",
                             dir + "/stranger.key"};
    // Held throughout, so a second caller waits until the files are complete.
    std::lock_guard<std::mutex> guard(madeLock);
    if (made.count(dir)) return files;
    std::filesystem::create_directories(dir);
    std::string const d = "'" + dir + "'";
    Run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=test-ca -keyout " + d + "/ca.key -out " + d +
        "/ca.pem");
    Run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + d + "/server.key -out " + d +
        "/server.csr");
    // The temporary stream is closed at the end of this statement, so openssl reads a finished
    // file. Clients match an IP address against this extension.
    std::ofstream(dir + "/san.ext") << "subjectAltName=IP:127.0.0.1\n";
    Run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -days 1" +
        " -extfile " + d + "/san.ext -out " + d + "/server.pem");
    Run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
        " -keyout " + d + "/stranger.key -out " + d + "/stranger.pem");
    // Recorded only after every command has worked, so a failed attempt is made again on the next
    // call.
    made.insert(dir);
    return files;
}

}  // namespace vff::test
