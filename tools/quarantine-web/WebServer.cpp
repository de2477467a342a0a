/*
 * Takes a TCP connection from its acceptance to its end, as plain HTTP or as a WebSocket page. The
 * accept loop hands a socket to an HttpSession, which reads a request, asks the gate for a
 * verdict, and either sends the response and reads again or gives its socket to a new Page. A
 * session lives through the shared_ptr that its pending handler holds, so it ends when a handler
 * returns without starting another operation. The waiting list and the page count are shared
 * between connections without a lock, so the io_context must be run by one thread.
 */
#include "WebServer.h"

#include <deque>
#include <list>
#include <memory>
#include <optional>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace QuarantineWeb {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t MaxHeader = 16 * 1024;
constexpr std::size_t MaxBody = 4 * 1024;

// How many pages are open; shared by all sessions.
struct Counts {
    // Changed only by Page's constructor and destructor, so a page counts from before its
    // handshake until its last reference goes.
    std::size_t pages = 0;
};
Counts counts;

class HttpSession;

} // namespace

// The connections that are no page yet, oldest first.
class WebServer::Waiting {
public:
    using List = std::list<std::weak_ptr<HttpSession>>;

    // The iterator stays valid while other entries come and go, as std::list promises, so a
    // session can keep it and take itself out later. The weak_ptr keeps no session alive.
    List::iterator Add(std::weak_ptr<HttpSession> session)
    {
        return sessions.insert(sessions.end(), std::move(session));
    }
    void Remove(List::iterator place) { sessions.erase(place); }
    std::size_t Size() const { return sessions.size(); }
    // Closes the oldest connection, which leaves the list at once.
    void DropOldest();

private:
    List sessions;
};

namespace {

class Page : public PageSink, public std::enable_shared_from_this<Page> {
public:
    Page(tcp::socket socket, Hub& hub) : ws(std::move(socket)), hub(hub) { ++counts.pages; }
    ~Page() override { --counts.pages; }

    void Start(Request request)
    {
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws.read_message_max(WebServer::MaxPageMessage);
        ws.auto_fragment(false); // a reply goes out as one frame, however long
        ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(beast::http::field::server, "quarantine-web");
            // The gate has seen the token offered beside this subprotocol.
            response.set(beast::http::field::sec_websocket_protocol, HttpGate::Protocol);
        }));
        // HttpSession has already read the upgrade request from the socket, so it is passed in
        // here rather than read again. If the handshake fails, the page was never attached and
        // ends with this handler.
        ws.async_accept(request, [self = shared_from_this()](error_code error) {
            if (error) {
                return;
            }
            self->id = self->hub.Attach(self);
            self->Read();
        });
    }

    void Deliver(std::string text) override
    {
        if (closing) {
            return;
        }
        // The queue includes the message being written, so 4096 entries are the limit and the next
        // one closes the socket. That makes the pending read fail, and its handler detaches the
        // page from the hub; until then, closing turns further messages away.
        if (queue.size() >= WebServer::MaxPageBacklog) {
            // A page that does not read is dropped rather than buffered without end.
            closing = true;
            error_code ignored;
            beast::get_lowest_layer(ws).socket().close(ignored);
            return;
        }
        queue.push_back(std::move(text));
        // A message stays at the front until its write has ended, so a size of 1 means that no
        // write is running. A second message makes the size 2 and just waits: the handler in Write
        // sends it next. Two writes at once are not allowed on a WebSocket stream.
        if (queue.size() == 1) {
            Write();
        }
    }

private:
    void Read()
    {
        ws.async_read(buffer, [self = shared_from_this()](error_code error, std::size_t) { self->Received(error); });
    }

    void Received(error_code error)
    {
        if (error) {
            Leave();
            return;
        }
        if (!ws.got_text()) {
            hub.FromPage(id, "\xff"); // answered as a message that is no UTF-8 text
        } else {
            hub.FromPage(id, beast::buffers_to_string(buffer.data()));
        }
        // The next read appends to the buffer, so without this the following message would arrive
        // with this one still in front of it.
        buffer.consume(buffer.size());
        Read();
    }

    void Write()
    {
        ws.text(true);
        ws.async_write(asio::buffer(queue.front()), [self = shared_from_this()](error_code error, std::size_t) {
            if (error) {
                self->Leave();
                return;
            }
            self->queue.pop_front();
            if (!self->queue.empty()) {
                self->Write();
            }
        });
    }

    void Leave()
    {
        // A broken connection can fail both the read and the write, and each handler comes here.
        // Setting the id to 0 makes the second call do nothing, so the hub gets one Detach.
        if (id != 0) {
            hub.Detach(id);
            id = 0;
        }
    }

    websocket::stream<beast::tcp_stream> ws;
    Hub& hub;
    beast::flat_buffer buffer;
    std::deque<std::string> queue;
    PageId id = 0;
    bool closing = false;
};

// One connection in its HTTP phase: Read, Handle and Send follow one another, with one operation
// pending at a time. It holds its place in the waiting list until it is upgraded, evicted or
// destroyed.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, Hub& hub, HttpGate& gate, std::shared_ptr<WebServer::Waiting> waiting)
        : stream(std::move(socket)), hub(hub), gate(gate), waiting(std::move(waiting))
    {
    }
    ~HttpSession() { Leave(); }

    static void Start(tcp::socket socket, Hub& hub, HttpGate& gate, const std::shared_ptr<WebServer::Waiting>& waiting)
    {
        auto session = std::make_shared<HttpSession>(std::move(socket), hub, gate, waiting);
        // Both this and Read need the shared_ptr that owns the session, which does not exist yet
        // while the constructor runs.
        session->place = waiting->Add(session);
        session->Read();
    }

    // Made to go for a newer connection: whatever it waits for ends now.
    void Evict()
    {
        // Leaving first lowers the list's size at once, although the object lives on until the
        // handler of its cancelled operation has run.
        Leave();
        stream.close();
    }

    void Read()
    {
        // A Beast parser serves for one message, so each request gets a new one. The buffer is
        // kept, as it may already hold the start of the next request.
        parser.emplace();
        parser->header_limit(MaxHeader);
        parser->body_limit(MaxBody);
        stream.expires_after(WebServer::UnauthenticatedTime);
        beast::http::async_read(stream, buffer, *parser,
                                [self = shared_from_this()](error_code error, std::size_t) { self->Handle(error); });
    }

private:
    void Handle(error_code error)
    {
        if (error == beast::http::error::end_of_stream || error == beast::error::timeout ||
            error == asio::error::operation_aborted) {
            Shut();
            return;
        }
        if (error) {
            // A request the parser refused: answer it plainly and close.
            auto response = std::make_shared<Response>(beast::http::status::bad_request, 11);
            response->set(beast::http::field::content_type, "text/plain; charset=utf-8");
            response->set("X-Content-Type-Options", "nosniff");
            response->body() = "Bad request: " + error.message() + "\n";
            // After a parse error the start of a next request cannot be found, so the connection
            // must not be reused; Send's handler sees this flag and shuts it.
            response->keep_alive(false);
            response->prepare_payload();
            Send(response);
            return;
        }
        Request request = parser->release();
        HttpGate::Verdict verdict = gate.Handle(request);
        if (verdict.upgrade) {
            if (counts.pages >= WebServer::MaxPages) {
                verdict.response = Response(beast::http::status::service_unavailable, request.version());
                verdict.response.set(beast::http::field::content_type, "text/plain; charset=utf-8");
                verdict.response.body() = "Too many pages are open\n";
                verdict.response.keep_alive(false);
                verdict.response.prepare_payload();
            } else {
                // A page now: out of the connections that may be made to go.
                Leave();
                stream.expires_never();
                // The socket moves to the page, and no new operation is started here, so the
                // session ends with the current handler.
                std::make_shared<Page>(stream.release_socket(), hub)->Start(std::move(request));
                return;
            }
        }
        Send(std::make_shared<Response>(std::move(verdict.response)));
    }

    void Send(const std::shared_ptr<Response>& response)
    {
        stream.expires_after(WebServer::UnauthenticatedTime);
        // The write refers to the response without copying it, so the handler's capture keeps it
        // alive until the write has ended.
        beast::http::async_write(stream, *response,
                                 [self = shared_from_this(), response](error_code error, std::size_t) {
                                     if (error || !response->keep_alive()) {
                                         self->Shut();
                                         return;
                                     }
                                     self->Read();
                                 });
    }

    void Shut()
    {
        error_code ignored;
        // Ends the sending side alone; the socket itself closes when the session is destroyed.
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    void Leave()
    {
        if (place) {
            waiting->Remove(*place);
            place.reset();
        }
    }

    beast::tcp_stream stream;
    Hub& hub;
    HttpGate& gate;
    beast::flat_buffer buffer;
    std::optional<beast::http::request_parser<beast::http::string_body>> parser;
    std::shared_ptr<WebServer::Waiting> waiting;
    std::optional<WebServer::Waiting::List::iterator> place; // while in the list
};

} // namespace

void WebServer::Waiting::DropOldest()
{
    while (!sessions.empty()) {
        const auto oldest = sessions.front().lock();
        if (!oldest) {
            sessions.pop_front();
            continue;
        }
        // Evict takes the session out of the list itself, so there is no pop here. The locked
        // pointer keeps the session alive during the call.
        oldest->Evict();
        return;
    }
}

WebServer::WebServer(asio::io_context& io, unsigned short port, Hub& hub)
    : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), port)), waiting(std::make_shared<Waiting>()),
      hub(hub)
{
}

std::size_t WebServer::Unauthenticated() const
{
    return waiting->Size();
}

unsigned short WebServer::Port() const
{
    return acceptor.local_endpoint().port();
}

void WebServer::Start(HttpGate& httpGate)
{
    // Set before the first accept, whose handler dereferences it. The gate comes here and not to
    // the constructor because main needs the bound port to make it; it must outlive the accept
    // loop.
    gate = &httpGate;
    Accept();
}

void WebServer::Stop()
{
    error_code ignored;
    acceptor.close(ignored);
}

void WebServer::Accept()
{
    acceptor.async_accept([this](error_code error, tcp::socket socket) {
        // An accept may have succeeded with its handler still queued when Stop closes the
        // acceptor. The error is then empty, and the second test is what ends the loop.
        if (error == asio::error::operation_aborted || !acceptor.is_open()) {
            return;
        }
        if (!error) {
            // Checked before the new session is added: at 64 the oldest goes, leaving 63, and the
            // new one makes 64 again.
            if (waiting->Size() >= MaxUnauthenticated) {
                waiting->DropOldest();
            }
            HttpSession::Start(std::move(socket), hub, *gate, waiting);
        }
        // Accepts again after a failed accept too, so that one bad connection does not end the
        // loop.
        Accept();
    });
}

} // namespace QuarantineWeb
