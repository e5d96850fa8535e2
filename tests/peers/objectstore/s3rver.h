/*
 * Spawns an S3-compatible server as a child process, learns its port from the line it prints, and
 * sends it PUT and DELETE requests through libcurl. Start comes first, because the request methods
 * build their URLs from the port it parsed. Stop, which the destructor also runs, ends and reaps
 * the child by the pid that Start stored.
 */
#pragma once

// s3rver on a free loopback port over a temporary data directory, with the map bucket made at
// start. Objects are put unsigned. A missing s3rver fails the test that wants it.

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "build_paths.h"
#include "support/error.h"
#include "support/format.h"

extern char** environ;

namespace tarn::peers {

class S3rver {
 public:
  S3rver() = default;
  // A copy would hold the same pid, and both destructors would signal and reap it.
  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;
  ~S3rver() { Stop(); }

  // Starts on `data_dir`; with a key and certificate it serves https.
  Error Start(const std::string& data_dir, const std::string& cert = "", const std::string& key = "") {
    const std::string bin = testutil::kS3rverPath;
    if (::access(bin.c_str(), X_OK) != 0) return Errorf("s3rver missing at %s: run scripts/install-peers.sh", bin);
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the duplicate made on descriptor 1
    // lacks the flag, so it survives the exec.
    if (::pipe2(out, O_CLOEXEC) != 0) return Error("s3rver: pipe failed");
    std::vector<std::string> args = {bin,
                                     "-d",
                                     data_dir,
                                     "-a",
                                     "127.0.0.1",
                                     "-p",
                                     "0",
                                     "--silent",
                                     "--no-vhost-buckets",
                                     "--configure-bucket",
                                     "bucket-task-map"};
    if (!cert.empty()) args.insert(args.end(), {"--cert", cert, "--key", key});
    std::vector<char*> argv;
    // These pointers refer into the strings of args, which must not change from here until the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const int rc = ::posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      // Keeps Stop from signalling a process that was never started.
      pid_ = -1;
      return Errorf("s3rver: spawn failed (%d)", rc);
    }
    // "S3rver listening on 127.0.0.1:<port>"
    std::string text;
    char buf[256];
    // If the child exits early, read returns 0 and port_ keeps its initial 0, which is reported
    // below with the output so far.
    for (;;) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      const size_t at = text.find("listening on 127.0.0.1:");
      // A read may end in the middle of the port number, so the newline is awaited before parsing.
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        // 23 is the length of the searched text; stoi stops at the first non-digit.
        port_ = std::stoi(text.substr(at + 23));
        break;
      }
    }
    ::close(out[0]);
    if (port_ == 0) return Errorf("s3rver did not start: %s", text);
    return {};
  }

  // Killed outright when it does not end on SIGTERM within a hang guard.
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      pid_t ended = 0;
      // waitpid gives 0 while the child runs, so this polls for about 10 seconds (200 times 50
      // ms).
      for (int i = 0; i < 200 && (ended = ::waitpid(pid_, nullptr, WNOHANG)) == 0; ++i) ::usleep(50000);
      if (ended == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
      // Makes a second Stop do nothing.
      pid_ = -1;
    }
  }

  int port() const { return port_; }
  std::string Endpoint(const std::string& scheme = "http") const { return Sprintf("%s://127.0.0.1:%d", scheme, port_); }

  // Puts `body` under `key` of the map bucket (plain http).
  Error Put(const std::string& key, const std::string& body) const { return Send("PUT", key, body); }
  Error Delete(const std::string& key) const { return Send("DELETE", key, ""); }

 private:
  Error Send(const char* method, const std::string& key, const std::string& body) const {
    CURL* c = curl_easy_init();
    const std::string url = Endpoint() + "/bucket-task-map/" + key;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
    // libcurl keeps only the pointer, so body must outlive the transfer; the explicit size lets it
    // contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // Discards the response, which libcurl would otherwise write to standard output.
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    // Integer division accepts any 2xx status: 204 / 100 is 2, 404 / 100 is 4.
    if (rc != CURLE_OK || status / 100 != 2) return Errorf("s3rver %s %s: curl %d, status %d", method, key, rc, status);
    return {};
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tarn::peers
