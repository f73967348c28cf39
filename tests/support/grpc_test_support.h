// Test clients for the gRPC server: generic unary and server-streaming calls
// with raw message bytes, raw HTTP/2 requests through curl and nghttp, and a
// launcher for the real server binary on a free loopback port.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "tests/support/free_port.h"
#include "tests/support/grpc_client_errno.h"
#include "tests/support/time_scale.h"

namespace ostrane::testing {

// A client channel to 127.0.0.1:`port` that accepts replies of any size.
inline std::shared_ptr<grpc::Channel> loopback_channel(int port) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

// The reply of the unary `method` of a generated `stub`, called with a
// deadline `timeout` away; a status other than OK fails the test with its
// text.
template <class Stub, class Request, class Reply>
Reply call_ok(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Reply*),
              const Request& request, std::chrono::seconds timeout) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  Reply reply;
  const grpc::Status status = (stub.*method)(&context, request, &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return reply;
}

inline grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

inline std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

struct CallResult {
  grpc::Status status;
  std::vector<std::string> messages;  // reply messages, raw bytes
};

// One unary call of `method` with the request message `request` (raw bytes).
inline CallResult unary_call(grpc::Channel& channel, const std::string& method, const std::string& request) {
  grpc::GenericStub stub(std::shared_ptr<grpc::Channel>(&channel, [](grpc::Channel*) {}));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + ostrane_test::scaled(std::chrono::seconds(20)));
  grpc::ByteBuffer in = to_buffer(request);
  grpc::ByteBuffer out;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, method, grpc::StubOptions(), &in, &out,
                 [&done](grpc::Status status) { done.set_value(std::move(status)); });
  CallResult result;
  result.status = done.get_future().get();
  if (result.status.ok()) result.messages.push_back(to_string(out));
  return result;
}

// A call that sends every message of `requests` (possibly none), closes its
// side and reads every reply; with `cancel_after` it cancels once that many
// replies arrived.
inline CallResult stream_call(grpc::Channel& channel, const std::string& method,
                              const std::vector<std::string>& requests,
                              std::optional<size_t> cancel_after = std::nullopt) {
  grpc::GenericStub stub(std::shared_ptr<grpc::Channel>(&channel, [](grpc::Channel*) {}));
  grpc::CompletionQueue queue;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + ostrane_test::scaled(std::chrono::seconds(20)));
  auto call = stub.PrepareCall(&context, method, &queue);
  auto wait = [&queue] {
    void* tag = nullptr;
    bool ok = false;
    EXPECT_TRUE(queue.Next(&tag, &ok));
    return ok;
  };
  CallResult result;
  call->StartCall(reinterpret_cast<void*>(1));
  bool open = wait();
  for (const auto& request : requests) {
    if (!open) break;
    call->Write(to_buffer(request), reinterpret_cast<void*>(2));
    open = wait();
  }
  if (open) {
    call->WritesDone(reinterpret_cast<void*>(3));
    wait();
  }
  for (;;) {
    grpc::ByteBuffer reply;
    call->Read(&reply, reinterpret_cast<void*>(4));
    if (!wait()) break;
    result.messages.push_back(to_string(reply));
    if (cancel_after && result.messages.size() == *cancel_after) context.TryCancel();
  }
  call->Finish(&result.status, reinterpret_cast<void*>(5));
  wait();
  queue.Shutdown();
  void* tag;
  bool ok;
  while (queue.Next(&tag, &ok)) {
  }
  return result;
}

// gRPC's length-prefixed framing of one message.
inline std::string grpc_frame(const std::string& message, uint8_t flag = 0) {
  std::string out(5, '\0');
  out[0] = static_cast<char>(flag);
  uint32_t n = static_cast<uint32_t>(message.size());
  out[1] = static_cast<char>(n >> 24);
  out[2] = static_cast<char>(n >> 16);
  out[3] = static_cast<char>(n >> 8);
  out[4] = static_cast<char>(n);
  return out + message;
}

// `message` framed and repeated past 5 MiB: more than the stream window the
// server grants before it reads anything (4 MiB), so an answer that does not
// wait for the whole body comes while the client is still sending it.
inline std::string body_past_stream_window(const std::string& message) {
  const std::string framed = grpc_frame(message);
  std::string body;
  while (body.size() <= 5 * 1024 * 1024) body += framed;
  return body;
}

// Response headers and trailers of a raw HTTP/2 request.
struct ResponseHeaders {
  std::string headers;  // "name: value" lines (lower-case names), each after a newline
  // The value of the header or trailer `name`, or "" when it is absent.
  std::string header(const std::string& name) const {
    std::istringstream in(headers);
    std::string line;
    std::string found;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind(name + ":", 0) == 0) {
        found = line.substr(name.size() + 1);
        if (!found.empty() && found.front() == ' ') found.erase(0, 1);
      }
    }
    return found;
  }
  bool has_header(const std::string& name) const { return headers.find("\n" + name + ":") != std::string::npos; }
};

struct HttpResult : ResponseHeaders {
  std::string body;
};

// A scratch directory for one external client run, removed with the object.
class ClientScratch {
 public:
  explicit ClientScratch(const std::string& body) {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("ostrane-h2-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "body", std::ios::binary) << body;
  }
  ~ClientScratch() { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  std::string read(const char* name) const {
    std::stringstream s;
    s << std::ifstream(dir_ / name, std::ios::binary).rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path dir_;
};

inline std::string grpc_request_headers(const std::vector<std::string>& extra_headers) {
  std::string out = " -H 'content-type: application/grpc' -H 'te: trailers'";
  for (const auto& h : extra_headers) out += " -H '" + h + "'";
  return out;
}

// A raw HTTP/2 POST (prior knowledge, clear text) of `body` to `path`, with
// the reply body's bytes. curl drops an answer that the server completes
// while the request is still being sent (it takes the reset that follows
// for an error), so use this only where the server reads the whole request
// before it answers; use h2_post elsewhere.
inline HttpResult curl_post(int port, const std::string& path, const std::string& body,
                            const std::vector<std::string>& extra_headers = {}) {
  ClientScratch scratch(body);
  std::string command = "curl -s --http2-prior-knowledge -X POST" + grpc_request_headers(extra_headers) +
                        " --data-binary @" + scratch.path("body") + " -D " + scratch.path("headers") + " -o " +
                        scratch.path("out") + " 'http://127.0.0.1:" + std::to_string(port) + path + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  HttpResult result;
  result.headers = "\n" + scratch.read("headers");
  result.body = scratch.read("out");
  return result;
}

// What h2_post saw of the reply: the headers, the body's size and any reset.
struct FrameLog : ResponseHeaders {
  size_t body_bytes = 0;  // payload of the DATA frames received
  std::string reset;      // error code of a RST_STREAM received ("NO_ERROR", ...), "" for none
  std::string log;        // the client's whole log, for failure messages
};

// A raw HTTP/2 POST of `body` to `path` through nghttp, recording the frames
// received. nghttp keeps a complete answer that comes before the request is
// fully sent and the RST_STREAM(NO_ERROR) after it, as HTTP/2 asks of a
// client: a server may answer from the headers alone.
inline FrameLog h2_post(int port, const std::string& path, const std::string& body,
                        const std::vector<std::string>& extra_headers = {}) {
  ClientScratch scratch(body);
  std::string command = "nghttp -v -n -t 30s -d " + scratch.path("body") + grpc_request_headers(extra_headers) +
                        " 'http://127.0.0.1:" + std::to_string(port) + path + "' > " + scratch.path("log") +
                        " 2>&1";
  int rc = std::system(command.c_str());
  FrameLog result;
  result.log = scratch.read("log");
  EXPECT_EQ(rc, 0) << command << "\n" << result.log;
  // Lines such as "[  0.001] recv (stream_id=13) grpc-status: 1",
  // "[  0.001] recv DATA frame <length=22, flags=0x00, stream_id=13>" and
  // "[  0.001] recv RST_STREAM frame <...>" then "          (error_code=NO_ERROR(0x00))".
  std::istringstream in(result.log);
  std::string line;
  bool reset_next = false;
  while (std::getline(in, line)) {
    if (reset_next) {
      size_t at = line.find("(error_code=");
      if (at != std::string::npos) {
        at += 12;
        result.reset = line.substr(at, line.find('(', at) - at);
      }
      reset_next = false;
    } else if (size_t at = line.find("] recv (stream_id="); at != std::string::npos) {
      result.headers += "\n" + line.substr(line.find(") ", at) + 2);
    } else if (size_t at = line.find("] recv DATA frame <length="); at != std::string::npos) {
      result.body_bytes += std::stoul(line.substr(at + 26));
    } else if (line.find("] recv RST_STREAM frame") != std::string::npos) {
      reset_next = true;
    }
  }
  result.headers += "\n";
  return result;
}

using ostrane_test::free_port;

inline bool port_accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// True when process `pid` holds a socket listening on TCP `port` (any
// address, IPv4 or IPv6): the sockets listening there, from the kernel's
// tables, against the descriptors of the process.
inline bool listens_on(pid_t pid, int port) {
  std::vector<std::string> listening;  // "socket:[inode]"
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local remote state queues timer retransmits uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) listening.push_back("socket:[" + inode + "]");
    }
  }
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    for (const std::string& socket : listening) {
      if (target == socket) return true;
    }
  }
  return false;
}

#ifdef OSTRANE_BINARY
// A port argument of ServerProcess: any free loopback port.
inline constexpr int any_port = 0;

// The real server binary, started on 127.0.0.1:<port> with temporary
// directories for every path variable and `extra_args` after the bind
// address; killed when the object goes. With `any_port`, a port taken by
// another process between the choice and the server's bind (tests beside
// this one open connections and listeners all the time) makes wait_ready
// start the server again on another port.
class ServerProcess {
 public:
  // `descriptor_limit`, when given, is set as both the soft and the hard
  // limit on open descriptors of the server process.
  explicit ServerProcess(std::map<std::string, std::string> extra_env = {}, int port = any_port,
                         std::vector<std::string> extra_args = {}, std::optional<rlim_t> descriptor_limit = {})
      : port_(port == any_port ? free_port() : port),
        any_port_(port == any_port),
        args_(std::move(extra_args)),
        descriptor_limit_(descriptor_limit) {
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("ostrane-server-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(dir_);
    env_ = {{"TELEMETRY_DIR", (dir_ / "telemetry").string()}, {"ADMIN_DATA_DIR", (dir_ / "admin").string()},
            {"TILE_CACHE_DIR", (dir_ / "tiles").string()},    {"OSTRANE_STATE_DIR", (dir_ / "state").string()},
            {"ESP32_UDP_ENABLED", "false"},                   {"USE_GPSD", "false"},
            {"GPSD_HOST", "127.0.0.1:1"},                     {"NO_COLOR", "1"}};
    for (auto& [k, v] : extra_env) env_[k] = v;
    start();
  }
  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The directory holding the server's data directories.
  const std::filesystem::path& dir() const { return dir_; }

  // Kills the server as a power cut would (SIGKILL) and starts it again
  // over the same directories and port.
  void kill_and_restart() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    exited_ = false;
    start();
  }

  // Waits until the port accepts connections (or the process ended); the
  // limit is scaled.
  bool wait_ready(std::chrono::seconds limit = std::chrono::seconds(20)) {
    for (int attempt = 1;; ++attempt) {
      auto end = std::chrono::steady_clock::now() + ostrane_test::scaled(limit);
      while (std::chrono::steady_clock::now() < end) {
        // Ready when the port accepts and the listener is this server's:
        // another process may have bound the port first, and this one
        // then ends with "Address already in use".
        if (port_accepts(port_) && listens_on(pid_, port_)) return true;
        if (exit_status(std::chrono::milliseconds(0))) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      const bool clash = exited_ && (stderr_text() + stdout_text()).find("Address already in use") != std::string::npos;
      if (!any_port_ || !clash || attempt == 5) return false;
      port_ = free_port();
      exited_ = false;
      start();
    }
  }

  // The exit status once the process has ended within `limit`.
  std::optional<int> exit_status(std::chrono::milliseconds limit) {
    if (exited_) return status_;
    auto end = std::chrono::steady_clock::now() + limit;
    do {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }

  std::string stdout_text() const { return read(dir_ / "stdout"); }
  std::string stderr_text() const { return read(dir_ / "stderr"); }

  // Waits (scaled `limit`) until the standard output holds `text` at least
  // `count` times; a failure shows what the server printed.
  ::testing::AssertionResult wait_for_output(const std::string& text, size_t count = 1,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto seen = [&] {
      const std::string out = stdout_text();
      size_t n = 0;
      for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
      return n;
    };
    if (ostrane_test::eventually([&] { return seen() >= count; }, limit)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "waited " << ostrane_test::scaled(limit).count() << " ms for " << count
                                         << " x \"" << text << "\", saw " << seen()
                                         << "; the server's output:\n" << stdout_text() << stderr_text();
  }

 private:
  static std::string read(const std::filesystem::path& p) {
    std::stringstream s;
    s << std::ifstream(p, std::ios::binary).rdbuf();
    return s.str();
  }

  void start() {
    const std::string bind = "127.0.0.1:" + std::to_string(port_);
    std::vector<const char*> argv = {OSTRANE_BINARY, "--bind-address", bind.c_str()};
    for (const std::string& arg : args_) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      for (auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
      if (descriptor_limit_) {
        const rlimit limit{*descriptor_limit_, *descriptor_limit_};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      ::execv(OSTRANE_BINARY, const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
  }

  int port_;
  const bool any_port_;
  const std::vector<std::string> args_;
  const std::optional<rlim_t> descriptor_limit_;
  std::map<std::string, std::string> env_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};
#endif  // OSTRANE_BINARY

}  // namespace ostrane::testing
