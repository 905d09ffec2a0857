// A loopback HTTP/HTTPS server for the network tests, started once per test program, with a
// certificate authority made for this run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tessard::ota::testing {

class NetTestServer {
public:
    // Starts on first use; aborts the test program when the server cannot start.
    static NetTestServer& get();

    std::string http_url(const std::string& path) const;
    std::string https_url(const std::string& path, const std::string& host = "127.0.0.1") const;
    const std::filesystem::path& files_dir() const { return files_; }
    const std::filesystem::path& work_dir() const { return dir_; }
    std::string ca_pem() const;
    std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
    int http_port() const { return http_port_; }

    // Writes a file that /files/NAME serves.
    void put_file(const std::string& name, const std::string& content) const;
    // Requests the server has answered so far.
    int request_count() const;
    // The bytes a body without end (/endless, /trickle, /announce) had sent when its client went,
    // waiting for that up to `timeout`; none when the client is still there.
    std::optional<std::uint64_t> wait_ended(const std::string& tag,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    NetTestServer();
    std::filesystem::path dir_, files_;
    int http_port_ = 0, https_port_ = 0;
    int stdin_fd_ = -1;
};

// Clears every proxy variable so tests reach the loopback server directly.
void clear_proxy_env();

} // namespace tessard::ota::testing
