// The client drives libcurl's multi-socket interface from Asio: every socket that curl
// wants watched is wrapped (not owned) in a stream_descriptor whose readiness waits feed
// curl_multi_socket_action, and curl's one timer is a steady_timer. All curl calls of a
// client run on one strand, so the multi handle, the socket table and the transfer table
// need no lock; many transfers share that strand and the connections of one multi handle.
// Every curl call that may reach OpenSSL (a connection's handshake, reads and writes, its
// close) runs in a NoForkSection: OpenSSL has no fork handlers, and its locks for the whole
// process (the caches of algorithms that each handshake looks up, the random generators)
// must not reach a child held by a thread of ours.

#include "testing.hpp"

#include <vyrn/core/error.hpp>
#include <vyrn/core/fork.hpp>
#include <vyrn/core/keep_alive.hpp>
#include <vyrn/core/runtime.hpp>
#include <vyrn/core/text.hpp>
#include <vyrn/core/tls_roots.hpp>
#include <vyrn/http/client.hpp>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace vyrn::http {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;
using Handler = asio::any_completion_handler<void(std::exception_ptr, Response)>;

namespace {

// ---- checks made before anything is sent ----------------------------------------------

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// A field value may hold visible characters, blanks, tabs and bytes from 0x80 on, but no
// other control character: CR and LF would split the header, NUL would cut it.
bool is_valid_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// A request that passed every check, in the form curl takes it.
struct Prepared {
  std::string url;
  std::string shown_url;  // the URL without userinfo, for error texts
  std::vector<std::string> header_lines;
  std::optional<std::string> body;
  // What the request sends that text coming back must not show; null when nothing.
  std::shared_ptr<const SecretSet> secrets;
};

Prepared prepare(std::string url, std::vector<Header> headers, std::optional<std::string> body) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) {
    if (boost::urls::parse_uri_reference(url)) {
      throw Error::http("invalid URL: not an absolute URL: " + url_for_display(url));
    }
    throw Error::http("invalid URL: not a valid URL");
  }
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    throw Error::http("invalid URL: unsupported scheme: " + std::string(parsed->scheme()));
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    throw Error::http("invalid URL: no host: " + url_for_display(url));
  }

  Prepared out;
  SecretSet secrets;
  if (parsed->has_password()) {
    // curl sends the userinfo as Basic credentials, made of the decoded parts.
    secrets.add_basic_credentials(parsed->user(), parsed->password());
    secrets.add(parsed->encoded_password());
  }
  out.shown_url = url_for_display(url);
  out.url = std::move(url);
  out.body = std::move(body);

  bool has_content_type = false;
  bool has_expect = false;
  out.header_lines.reserve(headers.size() + 2);
  for (auto& header : headers) {
    if (!is_valid_name(header.name)) throw Error::http("invalid header name");
    if (!is_valid_value(header.value)) {
      throw Error::http("invalid value for header " + header.name);
    }
    has_content_type = has_content_type || equals_ignoring_ascii_case(header.name, "Content-Type");
    has_expect = has_expect || equals_ignoring_ascii_case(header.name, "Expect");
    if (equals_ignoring_ascii_case(header.name, "Authorization") ||
        equals_ignoring_ascii_case(header.name, "Proxy-Authorization")) {
      secrets.add_authorization(header.value);
    }
    // curl drops "Name:" with nothing after the colon; "Name;" sends an empty value.
    out.header_lines.push_back(header.value.empty() ? header.name + ";"
                                                    : header.name + ": " + header.value);
  }
  if (!has_content_type) {
    // Without a body curl would otherwise announce a form; "Content-Type:" suppresses it.
    out.header_lines.push_back(out.body ? "Content-Type: application/json" : "Content-Type:");
  }
  // No "Expect: 100-continue" round trip before large bodies.
  if (!has_expect) out.header_lines.push_back("Expect:");
  if (!secrets.empty()) out.secrets = std::make_shared<const SecretSet>(std::move(secrets));
  return out;
}

// TCP keep-alive on every connection (set_tcp_keep_alive): the request waiting on a peer
// that vanished fails instead of hanging for good. A refusal leaves the system's own
// settings in place: not worth failing the request.
int on_socket_created(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) (void)set_tcp_keep_alive(fd);
  return CURL_SOCKOPT_OK;
}

// libcurl's set-up of the whole process, made when this code is loaded, before any thread
// of ours runs, as libcurl asks. Made on first use instead, it would be under a lock (this
// function's static, libcurl's own) that a child forked meanwhile finds held for good.
const CURLcode g_curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT);

void global_init() {
  if (g_curl_ready != CURLE_OK) throw Error::http("could not initialise libcurl");
}

// One transfer, from the moment it is handed to the strand until it completes.
struct Transfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  Prepared request;
  std::string body;
  char error[CURL_ERROR_SIZE] = {};
  Handler handler;
  // Where the handler runs; tracked, so its context keeps running until the handler has.
  asio::any_io_executor handler_executor;

  // Boost 1.81's any_completion_handler move assignment recurses without end: the handler
  // is only ever move-constructed.
  explicit Transfer(Handler h) : handler(std::move(h)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) {
      NoForkSection section;
      curl_easy_cleanup(easy);
    }
    curl_slist_free_all(headers);
  }
};

size_t on_body(char* data, size_t size, size_t count, void* userp) {
  auto* transfer = static_cast<Transfer*>(userp);
  try {
    transfer->body.append(data, size * count);
  } catch (...) {
    return 0;  // curl fails the transfer with a write error
  }
  return size * count;
}

// A socket that curl asked us to watch. The descriptor is curl's; it is released, never
// closed, when curl stops using it.
struct Watch {
  Watch(const Strand& strand, curl_socket_t fd) : descriptor(strand), fd(fd) {}

  void stop() {
    if (released) return;
    released = true;
    descriptor.release();
  }

  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
  bool released = false;
};

// Every client that runs its transfers on one execution context. When the context shuts
// down (its runtime is destroyed), the transfers still in flight are dropped with their
// handlers, as Asio's own services drop theirs: a waiting request owns its client, so
// otherwise the two would keep each other, and the context, alive for good.
class ClientRegistry final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ClientRegistry(asio::execution_context& context) : service(context) {}

  void add(std::weak_ptr<Client::Impl> client);

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::vector<std::weak_ptr<Client::Impl>> clients_;
};

}  // namespace

class Client::Impl : public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(std::optional<std::string> ca_file) : ca_file_(std::move(ca_file)) {
    global_init();
    multi_ = curl_multi_init();
    if (multi_ == nullptr) throw Error::http("could not create an HTTP transfer set");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Runs when the last coroutine and the Client have let go; no handler of this client can
  // run any more (they hold it weakly), so the tables are ours alone.
  ~Impl() {
    closing_ = true;
    for (auto& [fd, watch] : watches_) watch->stop();
    watches_.clear();
    if (timer_) timer_->cancel();
    NoForkSection section;
    for (auto& [id, transfer] : transfers_) curl_multi_remove_handle(multi_, transfer->easy);
    transfers_.clear();
    curl_multi_cleanup(multi_);
  }

  // The strand of this client, made on first use from the caller's execution context.
  Strand bind(const asio::any_io_executor& caller) {
    std::lock_guard lock(bind_mutex_);
    if (!strand_) {
      const asio::any_io_executor pool = home_pool(caller);
      hold_ = RuntimeHold::of(pool);
      asio::use_service<ClientRegistry>(
          asio::query(pool, asio::execution::context_as<asio::execution_context&>))
          .add(weak_from_this());
      strand_.emplace(asio::make_strand(pool));
      timer_.emplace(*strand_);
    }
    return *strand_;
  }

  // The execution context shuts down and no handler of it runs any more: the transfers
  // in flight end here, their handlers destroyed without being called.
  void abandon() {
    std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> dropped;
    {
      NoForkSection section;
      std::lock_guard lock(bind_mutex_);
      closing_ = true;
      for (auto& [fd, watch] : watches_) watch->stop();
      watches_.clear();
      if (timer_) timer_->cancel();
      for (auto& [id, transfer] : transfers_) curl_multi_remove_handle(multi_, transfer->easy);
      dropped.swap(transfers_);
    }
    in_flight_.fetch_sub(dropped.size(), std::memory_order_release);
    // Each handler may own this client: destroyed with no lock held.
  }

  // Called by the initiating coroutine: hooks up cancellation, then hands the request to
  // the strand.
  void start(const Strand& strand, Prepared request, Handler handler,
             const asio::any_io_executor& handler_executor) {
    auto transfer = std::make_unique<Transfer>(std::move(handler));
    transfer->id = next_id_.fetch_add(1, std::memory_order_relaxed);
    transfer->request = std::move(request);
    transfer->handler_executor =
        asio::prefer(handler_executor, asio::execution::outstanding_work.tracked);

    auto slot = asio::get_associated_cancellation_slot(transfer->handler);
    if (slot.is_connected()) {
      slot.template emplace<Canceller>(weak_from_this(), strand, transfer->id);
    }
    in_flight_.fetch_add(1, std::memory_order_relaxed);
    asio::post(strand, [self = shared_from_this(), t = std::move(transfer)]() mutable {
      self->add(std::move(t));
    });
  }

  std::size_t in_flight() const noexcept { return in_flight_.load(std::memory_order_acquire); }

 private:
  struct Canceller {
    std::weak_ptr<Impl> impl;
    Strand strand;
    std::uint64_t id;

    Canceller(std::weak_ptr<Impl> impl, Strand strand, std::uint64_t id)
        : impl(std::move(impl)), strand(std::move(strand)), id(id) {}

    void operator()(asio::cancellation_type type) {
      using ct = asio::cancellation_type;
      if ((type & (ct::terminal | ct::partial | ct::total)) == ct::none) return;
      if (auto self = impl.lock()) {
        asio::post(strand, [self, id = id] { self->cancel(id); });
      }
    }
  };

  // ---- on the strand ------------------------------------------------------------------

  void add(std::unique_ptr<Transfer> transfer) {
    std::string failure = configure(*transfer);
    if (failure.empty()) {
      NoForkSection section;
      const CURLMcode rc = curl_multi_add_handle(multi_, transfer->easy);
      if (rc != CURLM_OK) failure = curl_multi_strerror(rc);
    }
    if (!failure.empty()) {
      auto error = Error::http("request to " + transfer->request.shown_url +
                               " could not be started: " + failure);
      fail(std::move(transfer), std::make_exception_ptr(std::move(error)));
      return;
    }
    const auto id = transfer->id;
    transfers_.emplace(id, std::move(transfer));
  }

  std::string configure(Transfer& t) {
    t.easy = curl_easy_init();
    if (t.easy == nullptr) return "out of memory";
    for (const auto& line : t.request.header_lines) {
      curl_slist* next = curl_slist_append(t.headers, line.c_str());
      if (next == nullptr) return "out of memory";
      t.headers = next;
    }
    CURL* e = t.easy;
    const char* body = t.request.body ? t.request.body->data() : "";
    const auto body_size =
        static_cast<curl_off_t>(t.request.body ? t.request.body->size() : 0);
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
    };
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_URL, t.request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, body_size);
    set(CURLOPT_POSTFIELDS, body);
    set(CURLOPT_HTTPHEADER, t.headers);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_ERRORBUFFER, t.error);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SOCKOPTFUNCTION, &on_socket_created);
    // An empty proxy turns off the proxy variables of the environment.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (ca_file_) {
      set(CURLOPT_CAINFO, ca_file_->c_str());
    } else if (const auto& roots = root_certificate_file()) {
      set(CURLOPT_CAINFO, roots->c_str());
    }
    if (rc != CURLE_OK) return curl_easy_strerror(rc);
#if LIBCURL_VERSION_NUM >= 0x075700
    // A transfer removed while its host name is looked up (a cancel, the runtime's end,
    // the client's) leaves the resolver thread to end by itself, and free what it holds,
    // instead of joining it: the lookup may take seconds (a DNS server that does not
    // answer), and the removal runs on the client's strand, inside a NoForkSection. The
    // thread holds nothing of the transfer's. A libcurl older than the one built against
    // refuses the option and joins as before: not worth failing the request.
    (void)curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
#endif
    return {};
  }

  void cancel(std::uint64_t id) {
    auto node = transfers_.extract(id);
    if (node.empty()) return;  // already completed: nothing to do
    {
      NoForkSection section;
      curl_multi_remove_handle(multi_, node.mapped()->easy);
    }
    fail(std::move(node.mapped()),
         std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
  }

  // Hands every finished transfer its outcome.
  void drain() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode result = msg->data.result;
      void* p = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &p);
      const auto id = static_cast<Transfer*>(p)->id;
      auto node = transfers_.extract(id);
      {
        NoForkSection section;
        curl_multi_remove_handle(multi_, easy);
      }
      if (node.empty()) continue;
      finish(std::move(node.mapped()), result);
    }
  }

  void finish(std::unique_ptr<Transfer> t, CURLcode result) {
    if (result != CURLE_OK) {
      std::string detail = t->error[0] != '\0' ? std::string(t->error)
                                               : std::string(curl_easy_strerror(result));
      // curl's text may quote what the peer sent.
      if (t->request.secrets) detail = t->request.secrets->redact(detail);
      auto error = Error::http("request to " + t->request.shown_url + " failed: " + detail);
      fail(std::move(t), std::make_exception_ptr(std::move(error)));
      return;
    }
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    Response response(static_cast<int>(status), std::move(t->body), t->request.secrets);
    deliver(std::move(t), nullptr, std::move(response));
  }

  void fail(std::unique_ptr<Transfer> t, std::exception_ptr error) {
    deliver(std::move(t), std::move(error), Response());
  }

  // The handler runs on its own executor, never inside a curl call.
  void deliver(std::unique_ptr<Transfer> t, std::exception_ptr error, Response response) {
    Handler handler = std::move(t->handler);
    asio::any_io_executor ex = std::move(t->handler_executor);
    t.reset();
    in_flight_.fetch_sub(1, std::memory_order_release);
    asio::post(ex, [h = std::move(handler), error, r = std::move(response)]() mutable {
      std::move(h)(error, std::move(r));
    });
  }

  // ---- curl's callbacks, always inside a curl call made on the strand -----------------

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    if (self->closing_) return 0;
    auto it = self->watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != self->watches_.end()) {
        it->second->stop();
        self->watches_.erase(it);
      }
      return 0;
    }
    std::shared_ptr<Watch> watch;
    if (it != self->watches_.end()) {
      watch = it->second;
    } else {
      watch = std::make_shared<Watch>(*self->strand_, fd);
      boost::system::error_code ec;
      watch->descriptor.assign(fd, ec);
      if (ec) {
        watch->released = true;
        return -1;
      }
      self->watches_.emplace(fd, watch);
    }
    watch->want = what;
    self->arm(watch);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    if (self->closing_) return 0;
    self->timer_->cancel();
    if (timeout_ms < 0) return 0;
    self->timer_->expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_->async_wait(
        asio::bind_executor(*self->strand_, [weak = self->weak_from_this()](auto ec) {
          if (ec) return;
          if (auto s = weak.lock()) s->on_timeout();
        }));
    return 0;
  }

  void arm(const std::shared_ptr<Watch>& w) {
    if ((w->want & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->descriptor.async_wait(
          asio::posix::stream_descriptor::wait_read,
          asio::bind_executor(*strand_, [weak = weak_from_this(), w](auto ec) {
            w->reading = false;
            if (auto s = weak.lock()) s->on_ready(w, CURL_CSELECT_IN, ec);
          }));
    }
    if ((w->want & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->descriptor.async_wait(
          asio::posix::stream_descriptor::wait_write,
          asio::bind_executor(*strand_, [weak = weak_from_this(), w](auto ec) {
            w->writing = false;
            if (auto s = weak.lock()) s->on_ready(w, CURL_CSELECT_OUT, ec);
          }));
    }
  }

  void on_ready(const std::shared_ptr<Watch>& w, int direction, boost::system::error_code ec) {
    if (w->released || ec == asio::error::operation_aborted) return;
    const int wanted = direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
    if ((w->want & wanted) == 0) return;  // curl no longer waits for this direction
    int running = 0;
    {
      NoForkSection section;
      curl_multi_socket_action(multi_, w->fd, ec ? CURL_CSELECT_ERR : direction, &running);
    }
    drain();
    if (!w->released) arm(w);
  }

  void on_timeout() {
    int running = 0;
    {
      NoForkSection section;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    drain();
  }

  // Keeps the execution context of strand_, timer_ and the watches in being (stopped,
  // once its runtime is gone) for as long as this client has them; released last.
  RuntimeHold hold_;
  std::optional<std::string> ca_file_;
  CURLM* multi_ = nullptr;
  std::mutex bind_mutex_;
  std::optional<Strand> strand_;
  std::optional<asio::steady_timer> timer_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<std::size_t> in_flight_{0};
  bool closing_ = false;
};

void ClientRegistry::add(std::weak_ptr<Client::Impl> client) {
  std::lock_guard lock(mutex_);
  std::erase_if(clients_, [](const auto& c) { return c.expired(); });
  clients_.push_back(std::move(client));
}

void ClientRegistry::shutdown() {
  std::vector<std::shared_ptr<Client::Impl>> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& c : clients_) {
      if (auto client = c.lock()) live.push_back(std::move(client));
    }
    clients_.clear();
  }
  for (const auto& client : live) client->abandon();
}

Client::Client() : impl_(std::make_shared<Impl>(std::nullopt)) {}
Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

namespace {

asio::awaitable<Response> send(std::shared_ptr<Client::Impl> impl, std::string url,
                               std::vector<Header> headers, std::optional<std::string> body) {
  Prepared request = prepare(std::move(url), std::move(headers), std::move(body));
  const Strand strand = impl->bind(co_await asio::this_coro::executor);
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, Response)>(
      [&impl, &strand, &request](auto handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler, strand);
        impl->start(strand, std::move(request), Handler(std::move(handler)), ex);
      },
      asio::use_awaitable);
}

}  // namespace

// Not a coroutine itself: the request holds the client's state from this call on, so the
// Client may go before the request is awaited.
asio::awaitable<Response> Client::post(std::string url, std::vector<Header> headers,
                                       std::optional<std::string> json_body) {
  return send(impl_, std::move(url), std::move(headers), std::move(json_body));
}

struct ClientAccess {
  static Client make(std::shared_ptr<Client::Impl> impl) { return Client(std::move(impl)); }
  static const Client::Impl& impl(const Client& c) { return *c.impl_; }
};

namespace testing {

Client client_trusting(std::string ca_file) {
  return ClientAccess::make(std::make_shared<Client::Impl>(std::move(ca_file)));
}

std::size_t transfers_in_flight(const Client& client) {
  return ClientAccess::impl(client).in_flight();
}

}  // namespace testing

}  // namespace vyrn::http
