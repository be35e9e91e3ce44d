// The only translation unit that includes gRPC (it compiles slowly).
#include "grpc_exporter.hpp"

#include "otlp_proto.hpp"

#include <vyrn/core/tls_roots.hpp>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/stub_options.h>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace vyrn::telemetry {

namespace {

constexpr const char* kExportMethod = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

std::string_view status_code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "CANCELLED";
    case grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED: return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL: return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
    default: return "UNKNOWN";
  }
}

std::string read_system_roots() {
  const auto& file = root_certificate_file();
  if (!file) throw std::runtime_error("cannot find the system's root certificates");
  const std::string& path = *file;
  std::ifstream in(path, std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) pem.clear();
  if (pem.empty()) {
    throw std::runtime_error(fmt::format("cannot read the root certificates from {}", path));
  }
  return pem;
}

class GrpcExporter final : public SpanExporter {
 public:
  explicit GrpcExporter(std::shared_ptr<grpc::Channel> channel) : stub_(std::move(channel)) {}

  std::optional<std::string> export_batch(const Resource& resource,
                                          std::span<const SpanRecord> spans,
                                          Clock::time_point deadline) override {
    const std::string body = encode_export_request(resource, spans);
    grpc::Slice slice(body);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             deadline - Clock::now()));

    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    grpc::Status status;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return std::string("export cancelled");
      current_ = &context;
    }
    stub_.UnaryCall(&context, kExportMethod, grpc::StubOptions(), &request, &response,
                    [&](grpc::Status s) {
                      std::lock_guard lock(mutex);
                      status = std::move(s);
                      done = true;
                      cv.notify_all();  // under the lock: the waiter cannot leave before
                    });
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return done; });
    }
    {
      std::lock_guard lock(mutex_);
      current_ = nullptr;
    }
    if (status.ok()) return std::nullopt;
    return fmt::format("{}: {}", status_code_name(status.error_code()), status.error_message());
  }

  void cancel() noexcept override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (current_ != nullptr) current_->TryCancel();
  }

 private:
  grpc::GenericStub stub_;
  std::mutex mutex_;
  bool cancelled_ = false;
  grpc::ClientContext* current_ = nullptr;
};

}  // namespace

Endpoint parse_endpoint(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    throw std::invalid_argument(fmt::format("invalid endpoint URL: {}", parsed.error().message()));
  }
  const auto& u = *parsed;
  Endpoint endpoint;
  if (u.scheme_id() == boost::urls::scheme::https) {
    endpoint.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::http) {
    throw std::invalid_argument(
        fmt::format("unsupported URL scheme `{}` (expected http or https)", u.scheme()));
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    throw std::invalid_argument("the endpoint URL has no host");
  }
  std::uint16_t port = endpoint.tls ? 443 : 80;
  if (u.has_port()) {
    if (u.port().empty() || u.port_number() == 0) {
      throw std::invalid_argument(fmt::format("invalid port `{}` in the endpoint URL", u.port()));
    }
    port = u.port_number();
  }
  endpoint.target = fmt::format("{}:{}", std::string_view(u.encoded_host()), port);
  return endpoint;
}

std::unique_ptr<SpanExporter> make_grpc_exporter(const Endpoint& endpoint) {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (endpoint.tls) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = read_system_roots();
    credentials = grpc::SslCredentials(options);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  grpc::ChannelArguments args;
  auto channel = grpc::CreateCustomChannel(endpoint.target, credentials, args);
  if (!channel) throw std::runtime_error("cannot create a gRPC channel");
  return std::make_unique<GrpcExporter>(std::move(channel));
}

}  // namespace vyrn::telemetry
